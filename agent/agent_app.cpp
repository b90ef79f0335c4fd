/*
 * Starts and ends the agent: InitInstance takes the named mutex, looks for language bundles, loads
 * the one for the UI language and then creates the frame window, returning FALSE when no bundle or
 * window can be had. When the mutex already exists, the command line goes to the running agent's
 * window instead. A non-null m_hMutex means this process owns the mutex, and ExitInstance relies
 * on that.
 */
#include "agent_app.h"

#include "agent_box.h"
#include "agent_ids.h"
#include "common/resources.h"
#include "registry_access.h"
#include "utils.h"
#include "win/file.h"
#include "win/mutex.h"
#include "win/path.h"

namespace agent {

void InstallAgentStrings() {
    auto own = std::make_shared<talmo::resources::Bundle>();
    own->strings = {{IDS_NO_RESOURCES,
                     u"Required resource file cannot be loaded.\nPlease reinstall Talmo Hub."}};
    talmo::resources::install(own);
}

CAgentApp::CAgentApp(talmo::tray::ITrayHost& tray) : tray_(tray) {}

CAgentApp::~CAgentApp() {
    m_frame.reset();
    ExitInstance();
}

int CAgentApp::ExitInstance() {
    // The handle is cleared after release, so the destructor's call does nothing once main has
    // already called this.
    if (m_hMutex) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    return 0;
}

void CAgentApp::FindLanguageModules() {
    const std::u16string folder = GetProgramFolder();
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\tHub*.lang").c_str(), &fd);
    // No match leaves the list empty, which InitInstance takes as a missing bundle and ends the
    // start.
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            m_arLangModules.push_back(folder + u"\\" + fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

BOOL CAgentApp::InitInstance(const std::u16string& commandLine) {
    ShellTrace(std::string_view("Agent InitInstance"));
    // 1-2: one running agent; a later one hands its command line over and ends.
    m_hMutex = CreateMutexW(nullptr, TRUE, kAgentMutex);
    // GetLastError must be read before another call can overwrite it. A second agent gets a handle
    // but not ownership, so the handle is closed without ReleaseMutex.
    if (m_hMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
        if (HWND frame = FindWindowW(kAgentClass, nullptr)) {
            ShellTrace(std::string_view("Second agent: hand-off"));
            COPYDATASTRUCT record{};
            record.dwData = COPYDATA_OPEN_COMMAND_LINE;
            // The characters and one zero byte, as the running agent has always been sent.
            std::u16string text = commandLine;
            text.push_back(0);
            record.cbData = static_cast<DWORD>(2 * commandLine.size() + 1);
            record.lpData = text.data();
            // SendMessageW returns only after the running agent has handled the record, so
            // pointing into the local text is enough.
            SendMessageW(frame, WM_COPYDATA, reinterpret_cast<WPARAM>(frame),
                         reinterpret_cast<LPARAM>(&record));
        } else {
            ShellTrace(std::string_view("Second agent: no window"));
        }
        return FALSE;
    }
    if (!m_hMutex) return FALSE;
    // 3-4: no sockets, controls or 3-D controls to set up here.
    // 5.
    FindLanguageModules();
    if (m_arLangModules.empty()) {
        ShellTrace(std::string_view("No language bundle"));
        return FALSE;
    }
    // 6-8.
    static const std::pair<const char16_t*, const char16_t*> files[] = {
        {u"kor", u"tHubKor.lang"}, {u"eng", u"tHubEng.lang"}, {u"jpn", u"tHubJpn.lang"},
        {u"fre", u"tHubFre.lang"}, {u"ger", u"tHubGer.lang"}, {u"chs", u"tHubChs.lang"},
        {u"cht", u"tHubCht.lang"}};
    const std::u16string language = GetUILanguage();
    // A UI language outside the table keeps the Korean bundle; "eng" makes the loop pick
    // tHubEng.lang.
    std::u16string file = u"tHubKor.lang";
    for (const auto& [code, name] : files)
        if (language == code) file = name;
    const std::u16string chosen = GetProgramFolder() + u"\\" + file;
    // FindLanguageModules showed only that some bundle exists, so the chosen one is checked by
    // itself.
    if (!PathFileExistsW(chosen.c_str())) {
        AgentMessageBox(IDS_NO_RESOURCES, MB_ICONSTOP);
        return FALSE;
    }
    m_langModule.Load(chosen);
    ShellTrace(u"Language bundle: " + file);
    m_frame = std::make_unique<CMainFrame>(tray_);
    if (!m_frame->CreateAgentWindow()) {
        m_frame.reset();
        return FALSE;
    }
    return TRUE;
}

}  // namespace agent
