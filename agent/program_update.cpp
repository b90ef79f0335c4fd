// The program update: the installed version against update.inf, the offer, the main program
// asked to close, the download (other mirrors when the address cannot be reached), and the
// installer run from a private folder once its digest matched or the user accepted an
// unverified file.
#include "agent_box.h"
#include "agent_ids.h"
#include "agent_settings.h"
#include "app_services.h"
#include "beside_messages.h"
#include "download_dlg.h"
#include "link_select_dlg.h"
#include "main_frame.h"
#include "registry_access.h"
#include "update_info.h"
#include "utils.h"
#include "win/file.h"
#include "win/path.h"
#include "win/shell_execute.h"
#include "win/text.h"

namespace agent {

namespace {

constexpr UINT kStyleFailure = 0x10010;
constexpr UINT kStyleNotice = 0x10040;
constexpr UINT kStyleOffer = 0x10024;
constexpr UINT kDefaultSecondButton = 0x100;  // MB_DEFBUTTON2: No is the default
constexpr UINT kNoHost = 192;                 // "%s": the setting that names the update host

bool notesLanguage(const std::u16string& code) {
    return code == u"kor" || code == u"eng" || code == u"jpn";
}

// "scheme://host[:port]" of an address, for the question about an unverified file.
std::u16string hostOf(const std::u16string& url) {
    // With a scheme of four letters the colon is at 4 and the host starts at 7, past both slashes,
    // so the search for the next slash cannot stop inside the separator. Without a scheme the
    // search starts at 0, and without a later slash the whole address is given.
    const std::size_t scheme = url.find(u"://");
    const std::size_t start = scheme == std::u16string::npos ? 0 : scheme + 3;
    return url.substr(0, url.find(u'/', start));
}

// update.inf or links.inf, fetched while the agent answers its messages.
template <typename Result>
BOOL fetchBesideMessages(BOOL (*download)(const std::u16string&, Result&,
                                          const std::function<bool()>&),
                         const std::u16string& address, Result& result) {
    // The work writes `fetched` and `result` through references, so both must stay alive until
    // RunBesideMessages has returned.
    BOOL fetched = FALSE;
    RunBesideMessages([&](const std::atomic<bool>& stopping) {
        // The download takes a "go on" test, the opposite of the stop flag, hence the negation.
        fetched = download(address, result, [&] { return !stopping.load(); });
    });
    return fetched;
}

}  // namespace

// Messages are answered during the fetches, so a second request can arrive while this one is still
// running; the busy flag drops it. Each way out has to clear the flag, or later checks would
// return at once. Once a download is complete, that duty passes to InstallProgram.
void CMainFrame::OnCheckProgramUpdate(HWND owner, BOOL report) {
    if (m_bProgramUpdateBusy == 1) return;
    std::u16string path = GetProgramPath();
    if (path.empty()) path = GetProgramFolder() + u"\\tHub";
    // These zeros stay when the program's version cannot be read, so the installed version is then
    // compared as 0.0.0.0.
    unsigned installed[4] = {0, 0, 0, 0};
    unsigned number = 0, revision = 0;
    WORD parts[4] = {};
    if (GetProgramVersionNumbers(path, number, revision, parts))
        for (int i = 0; i < 4; ++i)
            installed[i] = parts[i];
    const std::u16string folder = AddressPart(545);
    const std::u16string host = UpdateHost(false);
    const std::u16string address = UpdateAddress(host, folder, u"update.inf");
    m_bProgramUpdateBusy = 1;
    ShellTrace(talmo::text::format(u"Program update check: installed %u.%u.%u.%u", installed[0],
                                   installed[1], installed[2], installed[3]));

    UPDATE_INFO info;
    if (host.empty()) {
        // Nothing to connect to: the user is told which setting names the server.
        if (report)
            AgentMessageBox(talmo::text::format(LoadResString(kNoHost).c_str(), u"updatehost"),
                            kStyleFailure, owner);
        m_bProgramUpdateBusy = 0;
        return;
    }
    // An empty address counts as a failed fetch, and the order of the test keeps it from being
    // requested.
    if (address.empty() || !fetchBesideMessages(&DownloadUpdateInf, address, info)) {
        if (report) AgentMessageBox(167, kStyleFailure, owner);
        m_bProgramUpdateBusy = 0;
        return;
    }
    if (!IsNewerVersion(info.aParts, installed, 4)) {
        if (report)
            AgentMessageBox(talmo::text::format(LoadResString(173).c_str(), info.strInfo.c_str()),
                            kStyleNotice, owner);
        m_bProgramUpdateBusy = 0;
        return;
    }
    std::u16string version = info.strVersion;
    if (info.nBeta == 1)
        version =
            talmo::text::format(u"%s (%s)", info.strVersion.c_str(), LoadResString(172).c_str());
    const std::u16string offer =
        talmo::text::format(LoadResString(171).c_str(), info.strInfo.c_str(), version.c_str());
    if (AgentMessageBox(offer, kStyleOffer, owner) != IDYES) {
        m_bProgramUpdateBusy = 0;
        return;
    }
    if (HWND main = FindWindowW(kMainProgramClass, nullptr)) {
        ShellTrace(std::string_view("Program update: main program asked to close"));
        // Posted rather than sent, so the agent goes on to the download without waiting for the
        // main program to handle the request.
        PostMessageW(main, UWM_MAIN_CLOSE, 0, 0);
    }

    // The digest always comes from the first description: a mirror only gives addresses.
    const std::string digest = info.strSha256;
    // Copies, because choosing a mirror replaces all three while the digest above stays.
    std::u16string url = info.strUrl, target = info.strTarget, history = info.strHistory;
    std::string received;
    int historyReady = 0;
    // Each pass tries one address. Only a finished download leaves the loop for the installer, and
    // only status 2 leads to the choice of a mirror and another pass; the other outcomes end the
    // update.
    while (true) {
        CProgramDownloadDlg dialog(url, target, history);
        if (dialog.DoModal() == IDOK) {
            received = dialog.m_strSha256;
            historyReady = dialog.m_bHistoryReady;
            break;
        }
        // Status 1 ends without a message, while a status other than 1 and 2 is reported as a
        // failure below.
        if (dialog.m_nStatus == 1) {
            m_bProgramUpdateBusy = 0;
            return;
        }
        if (dialog.m_nStatus != 2) {
            AgentMessageBox(179, kStyleFailure, owner);
            m_bProgramUpdateBusy = 0;
            return;
        }
        std::vector<LINK_INFO> links;
        // The list comes from the first host on each pass, even after a mirror has failed. A
        // failed fetch or an empty list ends the update without a message.
        if (!fetchBesideMessages(&DownloadLinksInf, UpdateAddress(host, folder, u"links.inf"),
                                 links) ||
            links.empty()) {
            m_bProgramUpdateBusy = 0;
            return;
        }
        CLinkSelectDlg select(links);
        if (select.DoModal() != IDOK) {
            m_bProgramUpdateBusy = 0;
            return;
        }
        const std::u16string mirror = MirrorHost(host, select.m_strChosenUrl);
        UPDATE_INFO mirrored;
        if (mirror.empty() ||
            !fetchBesideMessages(&DownloadUpdateInf, UpdateAddress(mirror, folder, u"update.inf"),
                                 mirrored)) {
            AgentMessageBox(167, kStyleFailure, owner);
            m_bProgramUpdateBusy = 0;
            return;
        }
        // Address, file name and history change together, so they belong to the same description.
        // The mirror's own digest is not taken over: its file still has to match the first one.
        url = mirrored.strUrl;
        target = mirrored.strTarget;
        history = mirrored.strHistory;
    }
    // `url` is the address of the last pass, so a question about an unverified file names the host
    // the file was requested from.
    InstallProgram(owner, url, target, digest, received, historyReady);
}

// Takes the finished download from the cache path of `target`, settles whether it may run, and
// starts a copy of it. Each way out clears the busy flag that OnCheckProgramUpdate set.
void CMainFrame::InstallProgram(HWND owner, const std::u16string& url, const std::u16string& target,
                                const std::string& digest, const std::string& received,
                                int historyReady) {
    const std::u16string installer = CachePath(target);
    // Ends the update before a copy exists: the download is deleted and the flag cleared. The
    // message is left out when the user has refused, since that is no failure.
    auto give_up = [&](bool report) {
        DeleteFileW(installer.c_str());
        if (report) AgentMessageBox(179, kStyleFailure, owner);
        m_bProgramUpdateBusy = 0;
    };
    if (!digest.empty()) {
        // An exact text comparison, so both digests must be written in the same letter case.
        if (received != digest) {
            ShellTrace(std::string_view("Program update: the installer's digest does not match"));
            give_up(true);
            return;
        }
    } else {
        const std::u16string question =
            talmo::text::format(LoadResString(180).c_str(), hostOf(url).c_str());
        if (AgentMessageBox(question, kStyleOffer | kDefaultSecondButton, owner) != IDYES) {
            give_up(false);
            return;
        }
    }
    // A folder of our own in the temporary folder: no one else can have put a file at the name.
    char16_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::u16string privateFolder = talmo::fs::createPrivateFolder(temp, "thub-setup-");
    const std::u16string copy = privateFolder + u"\\" + target;
    // The order matters: without a private folder `copy` would be just a backslash and the file
    // name, and the mode can be set only once the copy exists. Mode 0700 lets the owner alone
    // read, write and run it.
    bool started = !privateFolder.empty() && CopyFileRaw(installer, copy) &&
                   talmo::fs::setFileMode(copy.c_str(), 0700);
    // The cached download goes whether or not the copy succeeded, since only the copy is run.
    DeleteFileW(installer.c_str());
    if (started) {
        std::u16string parameters;
        if (historyReady == 1 && notesLanguage(GetUILanguage()))
            // The installer is a program of this system: it gets the path in its own form.
            parameters =
                QuoteCommandLine({talmo::fs::displayPath(CachePath(u"history(plus).txt"))});
        // The record only points into `copy` and `parameters`, so both must outlive the call.
        SHELLEXECUTEINFOW execute{};
        execute.cbSize = sizeof execute;
        execute.fMask = SEE_MASK_FLAG_NO_UI;
        execute.lpVerb = u"open";
        execute.lpFile = copy.c_str();
        execute.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        execute.nShow = SW_SHOWNORMAL;
        started = ShellExecuteExW(&execute) != FALSE;
        ShellTrace(u"Program update: installer " + copy + u" " + parameters +
                   (started ? u" started" : u" failed"));
    }
    if (!started) {
        // Removed only when the start failed; after a successful start the folder stays, because
        // the installer runs from it.
        if (!privateFolder.empty()) talmo::fs::removeTree(privateFolder);
        AgentMessageBox(179, kStyleFailure, owner);
        m_bProgramUpdateBusy = 0;
        return;
    }
    // Posted, so this method can finish with the frame's members before the frame handles the
    // close.
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    m_bProgramUpdateBusy = 0;
}

}  // namespace agent
