// The identity a drive reports to a SCSI INQUIRY: vendor, product and serial fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reads the identity of the device behind drive `letter` (one character, "E"). `identity` is
// emptied, then holds exactly three texts when the device answered in full: vendor (8
// characters), product (16) and serial (20), each byte of the answer one character, blanks and
// zero bytes kept. The volume is opened for reading only; nothing is written to the drive.
// Answers false when the volume could not be opened; true otherwise, even when the device gave no
// identity (a failed command, a bad status or an answer shorter than 56 bytes leaves the list
// empty): callers look at the list.
bool queryDriveIdentity(std::u16string_view letter, std::vector<std::u16string>& identity);

// The player node whose `DeviceID` occurs in `identity` (a drive's vendor followed by its product,
// or an MTP canonical name), both sides lower-cased, the DeviceIDs of the node list tried in
// ascending ordinal order; an empty DeviceID matches nothing. With `guidRequired`, the identity
// must also hold the five groups of the player's device interface class. Stores the node's name
// ("Dev1") in `node` on a match. The one rule by which every component recognises the player.
bool matchDeviceIdentity(const std::u16string& identity, bool guidRequired, std::u16string& node);
