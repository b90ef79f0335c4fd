// The player's firmware image file: its header, the CRC-32 of its checked area and its version
// text.
//
//   verifyFirmwareImage(u"C:\\fw\\new.img")   // 0 verified, 5 bad header, 7 CRC differs, ...
//   readFirmwareVersion(u"E:\\System\\fw.img", offset)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talmo::devices {

// Results of verifyFirmwareImage: the failure, plus the clean-up bits of what could not be
// closed.
inline constexpr std::uint32_t kFirmwareVerified = 0;
inline constexpr std::uint32_t kFirmwareOpenFailed = 1;
inline constexpr std::uint32_t kFirmwareMappingFailed = 2;
inline constexpr std::uint32_t kFirmwareViewFailed = 3;
inline constexpr std::uint32_t kFirmwareBadHeader = 5;
inline constexpr std::uint32_t kFirmwareCrcMismatch = 7;
inline constexpr std::uint32_t kFirmwareUnmapFailed = 0x10;
inline constexpr std::uint32_t kFirmwareCloseMappingFailed = 0x20;
inline constexpr std::uint32_t kFirmwareCloseFileFailed = 0x40;

// The largest image a player of the family takes; a larger file is refused unread.
inline constexpr std::uint64_t kLargestFirmwareImage = std::uint64_t{64} << 20;

// The image's CRC-32: the reflected table of 0x04C11DB7, initial value 0, no final inversion.
std::uint32_t firmwareCrc(const std::uint8_t* data, std::size_t size);

// Checks the header (the magic "QSOS" or header version 0x00010200; the image's length held at
// offset 20, equal to the file's size, larger than the 32-byte header and at most
// kLargestFirmwareImage) and compares the CRC-32 of everything after the header with the one
// held at offset 12; says the outcome on standard output. The image is opened and mapped
// read-only, and nothing is read past its end.
std::uint32_t verifyFirmwareImage(const std::u16string& path);

// Whether the image's header is whole: the magic or the header version, a length that is the
// file's own and covers more than the header, and the 12-byte version text at `versionOffset`
// inside the file. Checked before every write.
bool firmwareHeaderIsSound(const std::u16string& path, std::uint32_t versionOffset);

// Whether a copy may be put back on the player by a repair: a sound header and a CRC-32 that
// verifies, whatever the verification switch says, since the player may not start without it.
bool firmwareImageRestorable(const std::u16string& path, std::uint32_t versionOffset);

// The 12-byte version text at `offset`, converted with the ANSI code page; empty when the file
// cannot be read or holds fewer than 12 bytes there.
std::u16string readFirmwareVersion(const std::u16string& path, std::uint32_t offset);

}  // namespace talmo::devices
