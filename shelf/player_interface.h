// The player's device interface. No Linux driver registers the player's interface class, so the
// interface is present while the drive table holds a removable drive whose identity (the vendor
// and product its device answers) names a configured player node, by the rule every component
// recognises the player by. A player in MTP mode has no volume, and a fixed drive is never the
// player.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace shelf {

// One member of the interface: a drive and the identity it answered.
struct PlayerDrive {
    char16_t letter = 0;
    std::vector<std::u16string> identity;  // vendor, product, serial
    std::u16string root() const { return {letter, u':', u'\\'}; }
    bool operator==(const PlayerDrive&) const = default;
};

// The members present now, in the order of their letters.
std::vector<PlayerDrive> playerDrives();

// Opens the interface as the Stop command does and writes its lines to `out`: each member is named
// by its whole disk's device node, and opening it checks that its drive is still there with the
// same identity; the first that opens is the one. False when none does (there is no player).
bool openPlayerInterface(std::FILE* out, PlayerDrive& opened);

}  // namespace shelf
