// The files the main program keeps on the player besides the music: its identity file, its
// system folders, the font and the firmware image; the firmware text, ejection, the player's
// folder, and the start of the two clean-up runs.
#include <algorithm>
#include <thread>

#include "common/drive_identity.h"
#include "common/eject_report.h"
#include "common/time_size_format.h"
#include "copy_temporaries.h"
#include "database_set.h"
#include "device_client.h"
#include "firmware_image.h"
#include "id_texts.h"
#include "player_root.h"
#include "registry_access.h"
#include "shell_host.h"
#include "tokenizer.h"
#include "utils.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/volume.h"
#include "win/volume_guard.h"
#include "win/volume_state.h"
#include "win/window.h"

namespace {

using devicelink::SameText;
using talmo::com::Variant;

constexpr char16_t kGuidFile[] = u"System\\Data\\guid.dat";
// The folder of the player's database set (and of its identity file).
constexpr char16_t kDataFolder[] = u"System\\Data";
constexpr char16_t kFontFile[] = u"System\\Font\\CJK12.fnt";
constexpr DWORD kGuidBytes = 520;
constexpr std::size_t kGuidKeptChars = 43;
// Where the computer keeps the claims of players that cannot hold their identity file (one value
// per player, named after its device key).
constexpr char16_t kClaimsKey[] = u"Software\\Talmo\\Talmo Hub\\PlayerClaims";
constexpr UINT kNotADrive = 202;  // the connected player has no drive to stop

// The folders every player must have, in the order they are looked for.
constexpr const char16_t* kSystemFolders[] = {
    u"System",      u"System\\Data",    u"System\\Font",     u"Media\\Music",  u"Media\\Photo",
    u"Media\\Text", u"Media\\Playlist", u"Service\\Audible", u"Service\\Parms"};

// The model-dependent names (bundle string ids).
struct ModelFiles {
    const char16_t* model;
    UINT font, firmware, registryName, defaultFirmware;
};
constexpr ModelFiles kModels[] = {
    {u"TALMO Q5", 632, 629, 625, 636},
    {u"Q5 6X lite", 634, 631, 627, 638},
    {u"Q5 20XB", 633, 630, 626, 637},
};

const ModelFiles* modelFiles() {
    const std::u16string product = GetProductID();
    for (const ModelFiles& m : kModels)
        if (SameText(product, m.model)) return &m;
    return nullptr;
}

std::u16string withBackslash(std::u16string root) {
    if (!root.empty() && root.back() != u'\\') root += u'\\';
    return root;
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file name from the bundle or the registry is used only as one plain component.
bool plainName(const std::u16string& name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/:") == std::u16string::npos;
}

}  // namespace

// ---- Identity file

int CDeviceClient::GetDeviceGUID(std::u16string& text) {
    text.clear();
    if (IsAnyConnected() == 0) return 0;
    const std::u16string root = withBackslash(GetDeviceRoot());
    if (root.empty()) return 0;
    if (!devicelink::IsDriveRoot(root)) {
        const std::u16string name = devicelink::RememberedPlayerName(root);
        char16_t value[kGuidBytes / 2] = {};
        DWORD bytes = sizeof value;
        if (name.empty() || RegGetValueW(HKEY_CURRENT_USER, kClaimsKey, name.c_str(), RRF_RT_REG_SZ,
                                         nullptr, value, &bytes) != ERROR_SUCCESS)
            return 0;
        text.assign(value, std::min<std::size_t>(std::char_traits<char16_t>::length(value),
                                                 kGuidKeptChars));
        return text.empty() ? 0 : 1;
    }
    HANDLE h = CreateFileW((root + kGuidFile).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    unsigned char buffer[kGuidBytes] = {};
    DWORD read = 0;
    const BOOL ok = ReadFile(h, buffer, kGuidBytes, &read, nullptr);
    CloseHandle(h);
    if (!ok || read == 0) return 0;
    // The file is the player's: at most 520 bytes are read, an odd last byte is dropped and the
    // text ends at its first zero unit even when the file has none.
    const std::size_t units = std::min<std::size_t>(read / 2, kGuidKeptChars);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return 1;
}

int CDeviceClient::SaveDeviceGUID(const std::u16string& text) {
    if (IsAnyConnected() == 0) return 0;
    const std::u16string root = withBackslash(GetDeviceRoot());
    if (root.empty()) return 0;
    // A volume that must be checked takes no write: a new file could land on a damaged chain.
    if (VolumeMustBeChecked()) {
        tellVolumeNeedsCheck();
        return 0;
    }
    if (!devicelink::IsDriveRoot(root)) {
        // The link cannot write the player's own files: the claim stays on this computer.
        const std::u16string name = devicelink::RememberedPlayerName(root);
        const std::u16string value = text.substr(0, kGuidKeptChars);
        return !name.empty() &&
                       RegSetKeyValueW(HKEY_CURRENT_USER, kClaimsKey, name.c_str(), REG_SZ,
                                       value.c_str(),
                                       static_cast<DWORD>((value.size() + 1) * 2)) == ERROR_SUCCESS
                   ? 1
                   : 0;
    }
    unsigned char buffer[kGuidBytes] = {};
    const std::size_t units = std::min<std::size_t>(text.size(), kGuidBytes / 2 - 1);
    for (std::size_t i = 0; i < units; ++i) {
        buffer[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        buffer[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    // Written beside the old file and renamed over it: an unplug leaves the old or the new one.
    const std::u16string path = root + kGuidFile;
    const std::u16string temp = path + u".new";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, buffer, kGuidBytes, &written, nullptr) && written == kGuidBytes &&
                    FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok || !MoveFileExW(temp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return 0;
    }
    return 1;
}

// ---- Temporaries of unfinished copies

void CDeviceClient::removeStaleTemporaries() {
    // A removal a departure left running is over before the next one begins.
    if (m_pTemporariesSweep) {
        m_pTemporariesSweep->RequestStop();
        WaitForTemporariesSweep();
        m_pTemporariesSweep.reset();
    }
    const std::u16string root = withBackslash(m_strDeviceRoot);
    if (!devicelink::IsDriveRoot(root)) return;
    // Every folder a transfer writes to: the songs' artist folders below the music folder (the
    // link's and the player's own), the pictures' and the recordings' folders.
    std::vector<std::u16string> folders{root + u"Media\\Music"};
    try {
        if (auto portable = GetPortable()) {
            for (auto get :
                 {&IPCPortable6_CE001::get_musicFolder, &IPCPortable6_CE001::get_photoFolder,
                  &IPCPortable6_CE001::get_alternateFolder}) {
                BSTR text = nullptr;
                if (SUCCEEDED(((*portable).*get)(&text)) && text && SysStringLen(text) > 0) {
                    std::u16string folder(text, SysStringLen(text));
                    while (folder.size() > root.size() && folder.back() == u'\\')
                        folder.pop_back();
                    // Only what lies on the player, and never its root as a whole.
                    if (folder.size() > root.size() && devicelink::LiesBelow(folder, root))
                        folders.push_back(folder);
                }
                SysFreeString(text);
            }
        }
    } catch (...) {
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::u16string> walked;
    for (const std::u16string& folder : folders) {
        // A folder below one already walked was walked with it.
        if (std::any_of(walked.begin(), walked.end(), [&](const std::u16string& done) {
                return devicelink::LiesBelow(folder, done);
            }))
            continue;
        walked.push_back(folder);
    }
    // The walk runs on a worker: the window thread only hears of its end, by a posted message
    // to a window that outlives the worker (the client waits for it before it goes).
    HWND window = m_hWnd;
    m_pTemporariesSweep = std::make_unique<devicelink::CTemporariesSweep>(
        root, std::move(walked), beforeTemporariesWalk, [window] {
            if (window) PostMessageW(window, kTemporariesSwept, 0, 0);
        });
}

void CDeviceClient::stopTemporariesSweep() {
    if (m_pTemporariesSweep) m_pTemporariesSweep->RequestStop();
}

void CDeviceClient::WaitForTemporariesSweep() {
    if (!m_pTemporariesSweep) return;
    m_pTemporariesSweep->Wait();
    noteSweptTemporaries();
}

void CDeviceClient::noteSweptTemporaries() {
    if (!m_pTemporariesSweep) return;
    for (const std::u16string& path : m_pTemporariesSweep->TakeRemoved())
        note(u"Removed the temporary of an unfinished copy: " + path);
    if (const DWORD e = m_pTemporariesSweep->TakeForceError()) {
        note(
            u"The removals of unfinished copies' temporaries could not be forced to the player "
            u"(error " +
            talmo::toUtf16(std::to_string(e)) + u")");
        Host().SetStatusText(LoadResString(devicelink::kRemovalsNotForcedText));
    }
}

// ---- The player's volume

bool CDeviceClient::VolumeMustBeChecked() {
    const std::u16string root = withBackslash(m_strDeviceRoot);
    // A player the control alone reaches has no volume of ours to read.
    if (!devicelink::IsDriveRoot(root)) return false;
    const std::u16string data = root + kDataFolder;
    const talmo::fs::VolumeState state = m_volume.state(root, data);
    // A read that failed once (a loose cable, a player slow to answer) is no damage: the state
    // is forgotten so that the next write reads again, and is refused as a failed read while the
    // player still cannot be read, rather than every write of the connection refused.
    if (state == talmo::fs::VolumeState::ReadFailed) {
        talmo::fs::forgetVolumeState(root);
        return false;
    }
    if (state == talmo::fs::VolumeState::MustBeChecked || talmo::devices::secondNameStands(data))
        return true;
    // A driver that met a broken chain during the connection turned the volume read-only: that
    // is damage to repair, not a write-protected player.
    bool setReadOnly = false;
    if (talmo::fs::volumeSetReadOnlyByDriver(root, setReadOnly) && setReadOnly) {
        m_volume.markDamaged(root);
        return true;
    }
    return false;
}

std::u16string CDeviceClient::VolumeCheckText() {
    // Damage an unplug left and the driver's own read-only turn ask the same repair, but the
    // user is told which one happened: a player never unplugged must not read as one.
    const std::u16string root = withBackslash(m_strDeviceRoot);
    // The read freed the space of a file written onto the player since it was last unplugged:
    // the user is told which files to look at and copy again, not only to repair.
    std::vector<std::u16string> written;
    if (devicelink::IsDriveRoot(root) && talmo::fs::volumeSpaceFreed(root, written)) {
        std::u16string list;
        for (const std::u16string& path : written)
            list += (list.empty() ? u"" : u"\n") + path;
        return written.empty() ? LoadResString(kSpaceFreedUnnamedText)
                               : devicelink::FillPlaces(LoadResString(kSpaceFreedText), {list});
    }
    bool setReadOnly = false;
    const bool turned = devicelink::IsDriveRoot(root) &&
                        talmo::fs::volumeSetReadOnlyByDriver(root, setReadOnly) && setReadOnly;
    return LoadResString(turned ? kVolumeTurnedReadOnlyText : kVolumeDamagedText);
}

void CDeviceClient::noteVolumeMustBeChecked() {
    const std::u16string root =
        withBackslash(m_strDeviceRoot.empty() ? GetDeviceRoot() : m_strDeviceRoot);
    if (!root.empty()) m_volume.markDamaged(root);
}

// ---- System folders

void CDeviceClient::VerifyDeviceDB() {
    const std::u16string root = withBackslash(GetDeviceRoot());
    if (root.empty()) return;
    for (const char16_t* folder : kSystemFolders) {
        if (!exists(root + folder)) {
            RecoverMBX();
            return;
        }
    }
}

int CDeviceClient::RecoverMBX() {
    if (IsAnyConnected() == 0) return 0;
    shellhost::WaitCursor wait;
    try {
        auto portable = GetPortable();
        if (!portable || FAILED(readDeviceRoot())) return 0;
        talmo::com::Bstr root(m_strDeviceRoot);
        return SUCCEEDED(portable->RecoverMBX(root.get())) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// ---- Font and firmware

int CDeviceClient::CopySupportFiles() {
    return CopySupportFiles(GetDeviceRoot());
}

int CDeviceClient::CopySupportFiles(const std::u16string& deviceRoot) {
    const std::u16string root = withBackslash(deviceRoot);
    if (root.empty()) return 0;
    const ModelFiles* model = modelFiles();
    const std::u16string fontName = model ? LoadResString(model->font) : std::u16string();
    if (!plainName(fontName)) return 0;  // no name for this model: nothing to keep
    const std::u16string target = root + kFontFile;
    const std::u16string source = GetProgramFolder() + u"\\Support\\" + fontName;
    if (!exists(target)) {
        if (!exists(source)) return 2;
        const DWORD sizeKB = static_cast<DWORD>(GetFileLength(source) / 1024);
        try {
            LONG freeKB = 0;
            auto portable = GetPortable();
            if (portable &&
                SUCCEEDED(portable->transferGetDiskFreeSpace(Variant(target), 4, &freeKB)) &&
                static_cast<std::int64_t>(sizeKB) >= freeKB) {
                Host().MessageBox(
                    devicelink::FillPlaces(LoadResString(407), {FormatSizeKB(sizeKB)}),
                    MB_ICONSTOP);
                return 0;
            }
        } catch (...) {
        }
        // CopyFileRaw puts the copy in place only once it is whole.
        if (!CopyFileRaw(source, target)) DeleteFileW(target.c_str());
        return 1;
    }
    if (!exists(source)) {
        if (CopyFileRaw(target, source))
            SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
        else
            DeleteFileW(source.c_str());
    }
    return 1;
}

int CDeviceClient::CopySystemFiles() {
    return CopySystemFiles(GetDeviceRoot());
}

int CDeviceClient::CopySystemFiles(const std::u16string& deviceRoot) {
    const std::u16string root = withBackslash(deviceRoot);
    if (root.empty()) return 0;
    const ModelFiles* model = modelFiles();
    if (!model) return 0;
    const std::u16string playerName = LoadResString(model->firmware);
    const std::u16string valueName = LoadResString(model->registryName);
    if (!plainName(playerName)) return 0;
    // The PC file's name is stored under the table's name; older installations kept it under the
    // product text, which is read second.
    std::u16string pcName = plainName(valueName) ? GetProductRegString(valueName) : u"";
    if (pcName.empty()) pcName = GetProductRegString(GetProductID());
    if (!plainName(pcName)) {
        pcName = LoadResString(model->defaultFirmware);
        if (!plainName(pcName)) return 0;
        if (plainName(valueName)) SetProductRegString(valueName, pcName);
    }
    const std::u16string target = root + u"System\\" + playerName;
    const std::u16string source = GetProgramFolder() + u"\\Support\\" + pcName;
    // Firmware is code the player runs: only an image whose header and CRC check out is copied
    // to it, or kept from it.
    const auto sound = [](const std::u16string& path) {
        return talmo::devices::verifyFirmwareImage(path) == talmo::devices::kFirmwareVerified;
    };
    if (!exists(target)) {
        if (!exists(source) || !sound(source)) return 2;
        const DWORD sizeKB = static_cast<DWORD>(GetFileLength(source) / 1024);
        try {
            LONG freeKB = 0;
            auto portable = GetPortable();
            if (portable &&
                SUCCEEDED(portable->transferGetDiskFreeSpace(Variant(target), 4, &freeKB)) &&
                static_cast<std::int64_t>(sizeKB) >= freeKB) {
                Host().MessageBox(
                    devicelink::FillPlaces(LoadResString(407), {FormatSizeKB(sizeKB)}),
                    MB_ICONSTOP);
                return 0;
            }
        } catch (...) {
        }
        if (!CopyFileW(source.c_str(), target.c_str(), FALSE) || !sound(target)) {
            DeleteFileW(target.c_str());
            return 0;
        }
        return 1;
    }
    if (!exists(source) && sound(target)) {
        if (CopyFileW(target.c_str(), source.c_str(), FALSE) && sound(source))
            SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
        else
            DeleteFileW(source.c_str());
    }
    return 0;
}

int CDeviceClient::GetFirmwareVersion(std::u16string& firmware, std::u16string& language,
                                      std::u16string& mode, std::u16string& productId) {
    firmware.clear();
    language.clear();
    mode.clear();
    // The player needs the pause after its connect; a read later than that does not wait.
    const auto pause = std::chrono::milliseconds(m_nFirmwareReadDelayMs);
    const auto since = std::chrono::steady_clock::now() - m_connectedAt;
    if (since < pause) std::this_thread::sleep_for(pause - since);
    try {
        auto portable = GetPortable();
        if (!portable) return 0;
        BSTR text = nullptr;
        if (FAILED(portable->getFirmwareVersion(&text))) {
            SysFreeString(text);
            return 0;
        }
        const std::u16string value = text ? std::u16string(text) : std::u16string();
        SysFreeString(text);
        BSTR id = nullptr;
        portable->getPortableID(&id);
        productId = id ? std::u16string(id) : std::u16string();
        SysFreeString(id);
        CTokenizer tokens(value, '-', '"');
        firmware = devicelink::LowerText(tokens.GetToken(1));
        language = devicelink::LowerText(tokens.GetToken(2));
        mode = devicelink::LowerText(tokens.GetToken(3));
        return 1;
    } catch (...) {
        return 0;
    }
}

// ---- Ejection, the player's folder and the clean-up runs

void CDeviceClient::EjectDevice() {
    if (IsAnyConnected() == 0) {
        Host().MessageBox(LoadResString(157), MB_ICONSTOP);
        return;
    }
    const std::u16string root = withBackslash(GetDeviceRoot());
    // Only the drive that answers the connected player's identity is stopped.
    if (!IsPlayerDrive(root)) {
        Host().MessageBox(LoadResString(kNotADrive), MB_ICONINFORMATION);
        return;
    }
    SetLastError(ERROR_SUCCESS);
    const BOOL stopped = EjectVolume(root.c_str());
    const DWORD error = GetLastError();
    Host().MessageBox(EjectResultText(stopped != FALSE, error),
                      stopped ? MB_ICONINFORMATION : MB_ICONSTOP);
}

int CDeviceClient::IsPlayerDrive(const std::u16string& root) {
    if (root.size() != 3 || root[1] != u':' || root[2] != u'\\') return 0;
    if (GetDriveTypeW(root.c_str()) != DRIVE_REMOVABLE) return 0;
    std::vector<std::u16string> identity;
    queryDriveIdentity(std::u16string_view(root.data(), 1), identity);
    std::u16string node;
    return identity.size() == 3 && matchDeviceIdentity(identity[0] + identity[1], false, node);
}

void CDeviceClient::ShowDeviceProperties() {
    if (IsAnyConnected() == 0) return;
    const std::u16string root = withBackslash(GetDeviceRoot());
    if (root.empty()) return;
    // The player's volume as the user asks about it: its label, file system and space.
    char16_t label[MAX_PATH + 1] = {}, system[MAX_PATH + 1] = {};
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, system,
                               MAX_PATH + 1) ||
        !GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) {
        Host().MessageBox(LoadResString(706), MB_ICONWARNING);
        return;
    }
    const auto size = [](std::uint64_t bytes) {
        const std::uint64_t kb = bytes / 1024;
        return FormatSizeKB(static_cast<DWORD>(std::min<std::uint64_t>(kb, 0xFFFFFFFFu)));
    };
    const std::uint64_t used = total.QuadPart - free.QuadPart;
    Host().MessageBox(
        devicelink::FillPlaces(LoadResString(705),
                               {label[0] ? std::u16string(label) : LoadResString(707), system,
                                size(total.QuadPart), size(used), size(free.QuadPart)}),
        MB_ICONINFORMATION);
}

void CDeviceClient::RunCleanupAll() {
    Host().RunCleanupDialog(*this, 0, {});
}

void CDeviceClient::RunCleanupPlaylists(const std::vector<std::uint32_t>& playlistIds) {
    Host().RunCleanupDialog(*this, 1, playlistIds);
}
