// Finding the player: the removable drive whose device answers an identity that a configured
// player node names.
#include <cstring>
#include <map>

#include "bridge.h"
#include "common/drive_identity.h"
#include "common/registry_utils.h"
#include "held_file.h"
#include "player_db.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/text.h"
#include "win/volume_guard.h"

namespace talmo::mediabridge {

namespace {

// The identity the drive of `letter` answers now (vendor, product, serial), or false.
bool identityOf(char16_t letter, std::vector<std::u16string>& identity) {
    queryDriveIdentity(std::u16string_view(&letter, 1), identity);
    return identity.size() == 3;
}

std::u16string deviceNameOf(const std::u16string& node) {
    PCRegistryUtils settings;
    std::u16string vendor, product;
    settings.getVendorID(node, vendor);
    settings.getProductID(node, product);
    return vendor + u" " + product;
}

// The search over B: to Y:. Only removable drives are asked: a fixed disk is never the player.
bool findPlayerLocked(BridgeState& s) {
    for (char16_t letter = u'B'; letter <= u'Y'; ++letter) {
        const char16_t root[] = {letter, u':', u'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_REMOVABLE) continue;
        std::vector<std::u16string> identity;
        if (!identityOf(letter, identity)) continue;
        std::u16string node;
        if (!matchDeviceIdentity(identity[0] + identity[1], false, node)) continue;
        s.player.root = root;
        s.player.deviceKey = node;
        s.player.serial = identity[2];
        s.player.vendor = identity[0];
        s.player.product = identity[1];
        s.player.deviceName = deviceNameOf(node);
        return true;
    }
    return false;
}

// Whether the known root's drive is still removable and answers the same identity.
bool stillThere(const PlayerLocation& p) {
    if (p.root.size() < 3 || GetDriveTypeW(p.root.c_str()) != DRIVE_REMOVABLE) return false;
    std::vector<std::u16string> identity;
    return identityOf(p.root[0], identity) && identity[0] == p.vendor && identity[1] == p.product &&
           identity[2] == p.serial;
}

}  // namespace

namespace {
thread_local std::u16string t_readRoot, t_readFolder;
}  // namespace

PlayerReadFor::PlayerReadFor(const std::u16string& root, const std::u16string& fullFolder) {
    t_readRoot = root;
    t_readFolder = talmo::fs::withoutTrailingBackslashes(fullFolder);
}

PlayerReadFor::~PlayerReadFor() {
    t_readRoot.clear();
    t_readFolder.clear();
}

const std::u16string& PlayerReadFor::root() {
    return t_readRoot;
}

const std::u16string& PlayerReadFor::folder() {
    return t_readFolder;
}

bool getPlayerRoot(std::u16string& root) {
    if (!t_readRoot.empty()) {
        root = t_readRoot;
        return true;
    }
    BridgeState& s = state();
    std::lock_guard lock(s.mutex);
    // The run of sends the known root was last found still there in: the player's identity is
    // asked once a command, not at every path of every song.
    static std::uint64_t checkedInRun = 0;
    const std::uint64_t run = sendRunUnderWayId();
    if (!s.player.root.empty()) {
        if (run && checkedInRun == run) {
            root = s.player.root;
            return true;
        }
        if (stillThere(s.player)) {
            checkedInRun = run;
            root = s.player.root;
            return true;
        }
        checkedInRun = 0;
        // Unplugged, or another volume took the letter: nothing may act on it as the player.
        s.player = PlayerLocation{};
        s.failedSearch = false;
    }
    const std::uint64_t generation = talmo::fs::driveTableGeneration();
    if (s.failedSearch && s.failedAt == generation) return false;
    if (findPlayerLocked(s)) {
        s.failedSearch = false;
        root = s.player.root;
        // Nothing is written to the player before its files were read in this connection.
        talmo::fs::guardVolume(root, readPlayerVolumeWhole);
        return true;
    }
    s.failedSearch = true;
    s.failedAt = generation;
    return false;
}

bool lookupNameByPath(std::u16string_view devicePath) {
    // CanonicalName -> node, scanned as the DeviceID map is (a gap or a node without the value
    // ends the scan; a later node with the same text replaces an earlier one).
    std::map<std::u16string, std::u16string> names;
    DeviceRegistry registry;
    DWORD count = 0;
    registry.readMaxDeviceCount(count);
    PCRegistryUtils& settings = registry.settings();
    for (DWORD n = 0; n < count; ++n) {
        std::u16string node = u"Dev";
        for (char c : std::to_string(n))
            node.push_back(static_cast<char16_t>(c));
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, settings.nodeKey(node).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            break;
        RegCloseKey(key);
        std::u16string text;
        if (!settings.getNodeText(node, u"CanonicalName", text)) break;
        names[text] = node;
    }
    auto upper = [](std::u16string t) {
        for (char16_t& c : t)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        return t;
    };
    const std::u16string path = upper(std::u16string(devicePath));
    for (const auto& [name, node] : names) {
        if (name.empty() || path.find(upper(name)) == std::u16string::npos) continue;
        const std::u16string deviceName = deviceNameOf(node);
        BridgeState& s = state();
        std::lock_guard lock(s.mutex);
        s.player.deviceName = deviceName;
        return true;
    }
    return false;
}

HRESULT readSerialNumber(WMDMID* out) {
    const std::u16string serial = playerLocation().serial;
    if (serial.empty()) return WMDM_E_NOTSUPPORTED;
    const std::string bytes = talmo::text::toNarrow(serial);
    out->dwVendorID = 0xFFFF;
    std::memset(out->pID, 0, sizeof out->pID);
    std::memcpy(out->pID, bytes.data(), std::min<std::size_t>(bytes.size(), 20));
    out->SerialNumberLength = 20;
    return S_OK;
}

PlayerLocation playerLocation() {
    BridgeState& s = state();
    std::lock_guard lock(s.mutex);
    return s.player;
}

}  // namespace talmo::mediabridge
