// The flows that put files on the player: the firmware check, the restore of missing system
// files and the boot-loader update. Every image, font and boot loader is verified in full
// before anything is written to the Support folder or the player, and a file there is replaced
// only by a complete copy (the old one stays whole until then).
#include <QDesktopServices>
#include <QUrl>
#include <atomic>

#include "agent_box.h"
#include "agent_ids.h"
#include "agent_settings.h"
#include "app_services.h"
#include "beside_messages.h"
#include "database_set.h"
#include "download_dlg.h"
#include "firmware_image.h"
#include "main_frame.h"
#include "registry_access.h"
#include "tokenizer.h"
#include "update_info.h"
#include "utils.h"
#include "volume_soundness.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/http.h"
#include "win/path.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/volume_guard.h"
#include "win/whole_reads.h"

namespace agent {

namespace {

constexpr UINT kStyleFailure = 0x10010;
constexpr UINT kStyleNotice = 0x10040;
constexpr UINT kStyleOffer = 0x10024;
constexpr DWORD kIdentityOffset = 585;
constexpr UINT kNoHost = 192;          // "%s": the setting that names the update host
constexpr UINT kSizeMissing = 193;     // the description gives no image size
constexpr UINT kVersionUnknown = 194;  // no firmware version of the player is known
constexpr UINT kCheckRunning = 195;    // a firmware check already runs or waits
constexpr UINT kVolumeCheck = 797;     // the player's disk must be checked: nothing is written
constexpr UINT kVolumeUnread = 189;    // the player's disk could not be read: nothing written

bool notesLanguage(const std::u16string& code) {
    return code == u"kor" || code == u"eng" || code == u"jpn";
}

bool sameNoCase(std::u16string_view a, std::u16string_view b) {
    return talmo::toLowerCase(a) == talmo::toLowerCase(b);
}

// The player's root from `deviceletter`: a drive root "X:\" of the drive table, nothing else.
std::u16string playerRoot() {
    const std::u16string root = GetDeviceLetter();
    if (root.size() != 3 || root[1] != u':' || root[2] != u'\\') return u"";
    const char16_t letter = static_cast<char16_t>(root[0] & ~0x20);
    if (letter < u'A' || letter > u'Z') return u"";
    return std::u16string{letter, u':', u'\\'};
}

// A path below the player's root with each name in the case the volume spells it (the FAT
// volume ignores case); names that do not exist yet are kept as given. Empty without a player.
std::u16string playerPath(std::initializer_list<std::u16string> names) {
    std::u16string path = playerRoot();
    if (path.empty()) return u"";
    talmo::fs::NameLookup lookup;
    for (const std::u16string& name : names) {
        if (!IsBareFileName(name)) return u"";
        std::u16string next = path;
        if (next.back() != u'\\') next += u'\\';
        next += name;
        if (const auto found = lookup.find(next)) {
            next = path;
            if (next.back() != u'\\') next += u'\\';
            next += *found;
        }
        path = next;
    }
    return path;
}

// Whether the player's volume takes this agent's writes, asked before a flow fetches anything.
// The volume is guarded here as the windows guard it (the layer then refuses every write on it
// until the connection's read found it sound): a power cut inside a save may have left a file on
// freed clusters, which any new file or folder placed on the player could take. A volume that
// must be checked is told (what happened, what to do) and nothing is written; a read that failed
// is told too, and read again at the next ask. True without a player: nothing is placed then.
bool playerTakesWrites(HWND owner) {
    const std::u16string root = playerRoot();
    if (root.empty()) return true;
    const std::u16string data = root + u"System\\Data";
    talmo::devices::guardPlayerVolume(root, data);
    const talmo::fs::VolumeState state = talmo::fs::guardedVolumeState(root);
    // The read keeps the set's bytes for a database's open in this process: the agent opens none.
    talmo::fs::forgetWholeReads();
    if (state == talmo::fs::VolumeState::ReadFailed) {
        ShellTrace(u"The player's volume at " + root + u" could not be read: nothing placed");
        talmo::fs::forgetVolumeState(root);
        AgentMessageBox(kVolumeUnread, kStyleFailure, owner);
        return false;
    }
    if (state == talmo::fs::VolumeState::MustBeChecked || talmo::devices::secondNameStands(data) ||
        talmo::fs::volumeTurnedReadOnly(root)) {
        ShellTrace(u"The player's volume at " + root + u" must be checked: nothing placed");
        AgentMessageBox(kVolumeCheck, kStyleFailure, owner);
        return false;
    }
    return true;
}

std::u16string supportFolder() {
    return GetProgramFolder() + u"\\Support";
}

// Where the Support copy of `name` goes; a fresh installation gets its Support folder here.
std::u16string supportCopy(const std::u16string& name) {
    const std::u16string folder = supportFolder();
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryW(folder.c_str(), nullptr);
    return folder + u"\\" + name;
}

// A description that gives no image size names an image no check can accept: it is refused
// before anything is fetched. The user is told once per published image (and whenever asking).
void refuseSizelessImage(const UPDATE_INFO& info, BOOL report, HWND owner) {
    const std::u16string mark = info.strSection + u" " + info.strVersion + u" " + info.strTarget;
    ShellTrace(u"Firmware: no image size published for " + mark + u", nothing fetched");
    if (!report && GetRefusedFirmware() == mark) return;
    SetRefusedFirmware(mark);
    AgentMessageBox(kSizeMissing, kStyleFailure, owner);
}

// Puts `source` at `target`: the read-only mark is cleared and the copy replaces the target only
// once it is complete, so a failed copy leaves the old file whole.
bool placeFile(const std::u16string& source, const std::u16string& target, bool onPlayer) {
    if (target.empty()) return false;
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    const bool ok = CopyFileRaw(source, target) != FALSE;
    if (ok && onPlayer) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    ShellTrace(u"Place " + target + (ok ? u": done" : u": failed"));
    return ok;
}

bool digestMatches(const std::u16string& path, const std::string& digest) {
    return digest.empty() || talmo::http::fileSha256(path) == digest;
}

// A firmware image fit for the player: its size, its header and CRC, and its digest when given.
bool imageVerified(const std::u16string& path, LONG size, const std::string& digest) {
    if (size <= 0 || GetFileLength(path) != static_cast<std::uint64_t>(size)) return false;
    if (!talmo::devices::firmwareHeaderIsSound(path, kIdentityOffset)) return false;
    if (talmo::devices::verifyFirmwareImage(path) != talmo::devices::kFirmwareVerified)
        return false;
    return digestMatches(path, digest);
}

bool fontVerified(const std::u16string& path, LONG size, const std::string& digest) {
    const std::uint64_t length = GetFileLength(path);
    if (length == 0) return false;
    if (size > 0 && length != static_cast<std::uint64_t>(size)) return false;
    return digestMatches(path, digest);
}

std::u16string firmwareSection(const std::u16string& model, const std::u16string& mode) {
    std::u16string section = GetDeviceProductID(model);
    if (mode == u"MTP") section += u"_MTP";
    return section;
}

// firmware.inf, fetched while the agent answers its messages (a request that comes meanwhile
// waits its turn in the queue instead of the fetch).
BOOL FetchFirmwareInf(const std::u16string& address, UPDATE_INFO& info) {
    const std::u16string language = GetUILanguage();
    BOOL fetched = FALSE;
    RunBesideMessages([&](const std::atomic<bool>& stopping) {
        fetched = DownloadFirmwareInf(address, language, info, [&] { return !stopping.load(); });
    });
    return fetched;
}

}  // namespace

void CMainFrame::QueueDeviceJob(const DeviceJob& job) {
    bool repeated = m_runningFlow == job.kind;
    for (const DeviceJob& waiting : m_deviceJobs)
        repeated = repeated || waiting.kind == job.kind;
    if (repeated) {
        // A check the user asked for is answered even when it is one too many.
        if (job.kind == DeviceFlow::firmware && job.report)
            AgentMessageBox(kCheckRunning, kStyleNotice, job.owner);
        return;
    }
    m_deviceJobs.push_back(job);
    if (m_runningFlow != DeviceFlow::none) {
        ShellTrace(std::string_view("Device flow queued"));
        return;  // the running flow's loop takes it next
    }
    while (!m_deviceJobs.empty() && hwnd_) {
        const DeviceJob next = m_deviceJobs.front();
        m_deviceJobs.pop_front();
        m_runningFlow = next.kind;
        switch (next.kind) {
            case DeviceFlow::firmware:
                OnCheckFirmwareUpdate(next.owner, next.report);
                break;
            case DeviceFlow::restore:
                OnRestoreDeviceFiles(next.needs);
                break;
            case DeviceFlow::bootloader:
                OnCheckBootloaderUpdate();
                break;
            case DeviceFlow::none:
                break;
        }
        m_runningFlow = DeviceFlow::none;
        ShellTrace(std::string_view("Device flow done"));
    }
}

BOOL CMainFrame::IsMatchingFirmwareImage(const std::u16string& path, unsigned major, unsigned minor,
                                         const std::u16string& folder, const std::u16string& mode,
                                         LONG size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    LARGE_INTEGER length{};
    GetFileSizeEx(file, &length);
    char identity[12] = {};
    DWORD got = 0;
    const bool read =
        SetFilePointer(file, kIdentityOffset, nullptr, FILE_BEGIN) == kIdentityOffset &&
        ReadFile(file, identity, sizeof identity, &got, nullptr) && got == 12;
    CloseHandle(file);
    if (!read) return FALSE;
    std::u16string text;
    for (char c : identity) {
        if (c == 0) break;
        text += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    if (std::count(text.begin(), text.end(), u'-') != 2) return FALSE;
    CTokenizer tokens(text, '-', '"');
    if (tokens.GetCount() != 3) return FALSE;
    const std::u16string version = talmo::toLowerCase(tokens.GetToken(1));
    const std::u16string language = talmo::toLowerCase(tokens.GetToken(2));
    const std::u16string code = talmo::toLowerCase(tokens.GetToken(3));
    unsigned parts[2] = {0, 0};
    SplitVersionText(version, parts, 2);
    if (parts[0] != major || parts[1] != minor) return FALSE;
    if (length.QuadPart != size) return FALSE;
    if (!sameNoCase(language, folder)) return FALSE;
    const bool modeMatches = (mode == u"UMS" && code == u"um") || (mode == u"MTP" && code == u"mt");
    if (!modeMatches) return FALSE;
    // The CRC always, whatever the verification switch says: the player may not start without it.
    return talmo::devices::firmwareImageRestorable(path, kIdentityOffset) ? TRUE : FALSE;
}

BOOL CMainFrame::RestoreFirmwareFromSupport(unsigned major, unsigned minor,
                                            const std::u16string& folder,
                                            const std::u16string& mode, LONG size,
                                            const std::u16string& playerImage) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((supportFolder() + u"\\*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    std::u16string match;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string path = supportFolder() + u"\\" + found.cFileName;
        if (IsMatchingFirmwareImage(path, major, minor, folder, mode, size)) {
            match = path;
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (match.empty()) return FALSE;
    ShellTrace(u"Firmware restored from " + match);
    return placeFile(match, playerImage, true) ? TRUE : FALSE;
}

void CMainFrame::OnCheckFirmwareUpdate(HWND owner, BOOL report) {
    if (m_bFirmwareUpdateBusy == 1) {
        if (report) AgentMessageBox(kCheckRunning, kStyleNotice, owner);
        return;
    }
    unsigned major = 0, minor = 0;
    GetInstalledFirmwareVersion(major, minor);
    if (major == 0 && minor == 0) {  // no player version is known
        if (report) AgentMessageBox(kVersionUnknown, kStyleNotice, owner);
        return;
    }
    const std::u16string folder = DeviceLanguageFolder(GetDeviceLanguage());
    const std::u16string model = GetProductID();
    const std::u16string imageName = LoadResString(ModelImageStringId(model));
    const std::u16string host = UpdateHost(true);
    const std::u16string address = UpdateAddress(host, folder, u"firmware.inf");
    const std::u16string mode = GetDeviceMode();
    if (!playerTakesWrites(owner)) return;
    m_bFirmwareUpdateBusy = 1;
    ShellTrace(talmo::text::format(u"Firmware check: installed %u.%u", major, minor));
    auto finish = [&] { m_bFirmwareUpdateBusy = 0; };

    UPDATE_INFO info;
    info.strSection = firmwareSection(model, mode);
    if (host.empty()) {
        if (report)
            AgentMessageBox(talmo::text::format(LoadResString(kNoHost).c_str(), u"firmwarehost"),
                            kStyleFailure, owner);
        return finish();
    }
    if (address.empty() || !FetchFirmwareInf(address, info)) {
        if (report) AgentMessageBox(167, kStyleFailure, owner);
        return finish();
    }
    const std::u16string playerImage = playerPath({u"System", imageName});
    const unsigned published[2] = {info.nVersion, info.nRevision};
    const unsigned installed[2] = {major, minor};
    bool offer = IsNewerVersion(published, installed, 2);
    bool upToDate = !offer && IsNewerVersion(installed, published, 2);
    if (!upToDate && info.nImageSize <= 0) {
        refuseSizelessImage(info, report, owner);
        return finish();
    }
    if (!offer && !upToDate) {
        const std::uint64_t length = playerImage.empty() ? 0 : GetFileLength(playerImage);
        if (info.nImageSize > 0 && length == static_cast<std::uint64_t>(info.nImageSize)) {
            upToDate = true;
        } else {
            if ((sameNoCase(model, u"TALMO Q5") || sameNoCase(model, u"Q5 6X lite")) &&
                !playerImage.empty() &&
                RestoreFirmwareFromSupport(major, minor, folder, mode, info.nImageSize,
                                           playerImage)) {
                if (!report) return finish();
                upToDate = true;
            } else {
                AgentMessageBox(659, kStyleNotice, owner);
            }
        }
    }
    if (upToDate) {
        if (report)
            AgentMessageBox(talmo::text::format(LoadResString(173).c_str(), info.strInfo.c_str()),
                            kStyleNotice, owner);
        return finish();
    }
    if (offer) {
        const std::u16string text = talmo::text::format(
            LoadResString(175).c_str(), info.strInfo.c_str(), info.strVersion.c_str());
        if (AgentMessageBox(text, kStyleOffer, owner) != IDYES) return finish();
    }
    if (info.strTarget.empty()) {
        AgentMessageBox(179, kStyleFailure, owner);
        return finish();
    }
    CFirmwareDownloadDlg dialog(info.strUrl, info.strTarget, info.strHistory);
    if (dialog.DoModal() != IDOK) {
        if (dialog.m_nStatus == 3) AgentMessageBox(179, kStyleFailure, owner);
        return finish();
    }
    const std::u16string downloaded = CachePath(info.strTarget);
    bool placed = false;
    if (!imageVerified(downloaded, info.nImageSize, info.strSha256)) {
        ShellTrace(std::string_view("Firmware: the downloaded image is not verified"));
    } else if (placeFile(downloaded, supportCopy(info.strTarget), false)) {
        // The main program takes the image's name from here: only once the copy is there.
        SetProductRegString(model, info.strTarget);
        placed = placeFile(downloaded, playerImage, true);
    }
    DeleteFileW(downloaded.c_str());
    if (!placed) {
        AgentMessageBox(179, kStyleFailure, owner);
        return finish();
    }
    AgentMessageBox(176, kStyleNotice, owner);
    if (dialog.m_bHistoryReady == 1 && notesLanguage(GetUILanguage())) {
        const std::u16string notes = CachePath(u"history(firmware).txt");
        ShellTrace(u"Open " + notes);
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(QString::fromStdU16String(talmo::fs::displayPath(notes))));
    }
    finish();
}

BOOL CMainFrame::OnRestoreDeviceFiles(LPARAM needs) {
    HWND owner = FindWindowW(kMainProgramClass, nullptr);
    const std::u16string folder = DeviceLanguageFolder(GetDeviceLanguage());
    const std::u16string model = GetProductID();
    const std::u16string address = UpdateAddress(UpdateHost(true), folder, u"firmware.inf");
    UPDATE_INFO info;
    info.strSection = firmwareSection(model, GetDeviceMode());
    ShellTrace(talmo::text::format(u"Restore device files %d", static_cast<int>(needs & 3)));
    if (!playerTakesWrites(owner)) return FALSE;
    if (address.empty() || !FetchFirmwareInf(address, info)) return FALSE;

    // One file: downloaded, verified, into Support, then onto the player.
    auto restore = [&](const std::u16string& url, const std::u16string& name,
                       const std::u16string& playerTarget, bool image) -> bool {
        if (name.empty()) {
            AgentMessageBox(179, kStyleFailure, owner);
            return false;
        }
        CFirmwareDownloadDlg dialog(url, name, info.strHistory);
        if (dialog.DoModal() != IDOK) {
            if (dialog.m_nStatus == 3) AgentMessageBox(179, kStyleFailure, owner);
            return false;
        }
        const std::u16string downloaded = CachePath(name);
        const bool verified = image ? imageVerified(downloaded, info.nImageSize, info.strSha256)
                                    : fontVerified(downloaded, info.nFontSize, info.strFontSha256);
        bool placed = false;
        if (verified && placeFile(downloaded, supportCopy(name), false)) {
            if (image) SetProductRegString(model, name);
            placed = placeFile(downloaded, playerTarget, true);
        }
        DeleteFileW(downloaded.c_str());
        if (!placed) AgentMessageBox(179, kStyleFailure, owner);
        return placed;
    };
    if (needs & 1) {
        if (info.nImageSize <= 0) {
            refuseSizelessImage(info, FALSE, owner);
            return FALSE;
        }
        const std::u16string target =
            playerPath({u"System", LoadResString(ModelImageStringId(model))});
        if (!restore(info.strUrl, info.strTarget, target, true)) return FALSE;
    }
    if (needs & 2) {
        std::u16string fontFolder = playerPath({u"System", u"Font"});
        if (!fontFolder.empty() &&
            GetFileAttributesW(fontFolder.c_str()) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(fontFolder.c_str(), nullptr);
        const std::u16string target =
            info.strFont.empty() ? u"" : playerPath({u"System", u"Font", info.strFont});
        if (!restore(info.strFontUrl, info.strFont, target, false)) return FALSE;
    }
    return TRUE;
}

BOOL CMainFrame::OnCheckBootloaderUpdate() {
    const std::u16string folder = AddressPart(545);
    const std::u16string address = UpdateAddress(UpdateHost(true), folder, u"bootloader.inf");
    const std::u16string model = GetProductID();
    unsigned installed[2] = {0, 0};
    GetInstalledBootloaderVersion(model, installed[0], installed[1]);
    UPDATE_INFO info;
    info.strSection = GetDeviceProductID(model);
    ShellTrace(
        talmo::text::format(u"Boot loader check: installed %u.%u", installed[0], installed[1]));
    if (!playerTakesWrites(FindWindowW(kMainProgramClass, nullptr))) return FALSE;
    BOOL described = FALSE;
    if (!address.empty())
        RunBesideMessages([&](const std::atomic<bool>& stopping) {
            described = DownloadBootloaderInf(address, info, [&] { return !stopping.load(); });
        });
    if (!described) return FALSE;
    const unsigned published[2] = {info.nVersion, info.nRevision};
    if (!IsNewerVersion(published, installed, 2)) return FALSE;
    // Its format carries no check of its own and no one is asked: only a digest lets it on.
    if (info.strSha256.empty()) {
        ShellTrace(std::string_view("Boot loader: no digest published, nothing placed"));
        return FALSE;
    }
    BOOL fetched = FALSE;
    RunBesideMessages([&](const std::atomic<bool>& stopping) {
        fetched = DownloadBootloaderFile(info, [&] { return !stopping.load(); });
    });
    if (!fetched) {
        ShellTrace(std::string_view("Boot loader: the image was not fetched whole"));
        return FALSE;
    }
    const std::u16string downloaded = CachePath(info.strTarget);
    const std::u16string target = playerPath({info.strTarget});
    if (!placeFile(downloaded, target, true)) {
        DeleteFileW(downloaded.c_str());
        return FALSE;  // the value stays, so the next connection tries again
    }
    SetProductRegString(model + u"_Bootloader", info.strVersion);
    return TRUE;
}

}  // namespace agent
