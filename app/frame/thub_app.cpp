/*
 * Runs the program's start-up and shut-down, and answers requests from the core services.
 * InitInstance goes in a fixed order: claim the named mutex, load one language bundle, make the
 * device client and audio engine, then build the frame on top of them. A second process stops at
 * the mutex and sends its command line by WM_COPYDATA to the window of the first. The destructor
 * undoes this in reverse and gives up the mutex last. The shell host reads the same application
 * object, so its methods allow for parts that do not exist yet.
 */
#include "thub_app.h"

#include <QApplication>
#include <algorithm>
#include <ctime>

#include "app_services.h"
#include "common/resources.h"
#include "main_frame.h"
#include "plugin_manager.h"
#include "registry_access.h"
#include "utils.h"
#include "win/file.h"
#include "win/mutex.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/window.h"

// Message 587 is shown when a bundle is absent or fails to load, so its text has to be installed
// before InitInstance runs.
void InstallProgramStrings() {
    auto own = std::make_shared<talmo::resources::Bundle>();
    own->strings = {
        {103, u"Windows socket initialization failed."},
        {587, u"Required resource file cannot be loaded.\nPlease reinstall Talmo Hub."}};
    talmo::resources::install(own);
}

CTHubApp::CTHubApp() = default;

// The frame holds a reference to this object, so it goes while the device client and engine still
// exist. m_pMainWnd only borrows the frame's address and is cleared with it.
CTHubApp::~CTHubApp() {
    m_frame.reset();
    m_pMainWnd = nullptr;
    m_deviceClient.reset();
    m_audioEngine.reset();
    ExitInstance();
}

// Clearing the handle makes a second call harmless, which matters because the destructor calls
// this again after an explicit call.
int CTHubApp::ExitInstance() {
    if (m_hMutex) {
        // Let go of it first: an application object made again in this process (tests) must
        // find it free.
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    return m_nExitCode;
}

// Collects matches without choosing one: InitInstance only checks that the list is not empty, then
// picks its bundle by language. FindFirstFileW already delivers the first match, hence the
// do-while.
void CTHubApp::FindLanguageModules() {
    const std::u16string folder = GetProgramFolder();
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\tHub*.lang").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            m_arLangModules.push_back(folder + u"\\" + fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::u16string CTHubApp::PrepareCommandLine(const std::u16string& commandLine) {
    std::u16string text = commandLine;
    // A native path travels in the Windows form; what cannot (addresses) keeps its '/'.
    if (!text.empty() && text[0] == u'/') {
        std::u16string windows = talmo::fs::internalPath(text);
        if (!windows.empty()) text = windows;
    }
    // A quoted "C:\Music\a.mp3" becomes C:\Music\a.mp3; the quotes must go before the existence
    // test, as they are not part of the name.
    text.erase(std::remove(text.begin(), text.end(), u'"'), text.end());
    // A relative name is made full here, in the process that received it, because the running
    // instance may have another current folder. Text that names nothing existing is returned as it
    // is.
    if (!text.empty() && text.find(u'/') == std::u16string::npos && PathFileExistsW(text.c_str()))
        return talmo::fs::fullWindowsPath(text);
    return text;
}

namespace {

// Only a file that can be read goes to the player: a missing path, a folder or an option such
// as --help would otherwise be listed as if it were a song.
bool NamesReadableFile(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

}  // namespace

// An empty path passes both checks and is sent as a record without data.
void CTHubApp::HandOffCommandLine(HWND window, const std::u16string& path) {
    if (path.find(u'/') != std::u16string::npos) {
        ShellTrace(u"HandOffCommandLine refused: " + path);
        return;
    }
    if (!path.empty() && !NamesReadableFile(path)) {
        ShellTrace(u"HandOffCommandLine refused, not a readable file: " + path);
        return;
    }
    COPYDATASTRUCT record{};
    record.dwData = COPYDATA_OPEN_COMMAND_LINE;
    // The size is in bytes without a terminator: a path of 10 characters gives 20, so the receiver
    // must take the length from cbData. SendMessageW returns only after the receiver has handled
    // the message, which keeps the borrowed buffer valid.
    record.cbData = static_cast<DWORD>(path.size() * 2);
    record.lpData = path.empty() ? nullptr : const_cast<char16_t*>(path.data());
    SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

BOOL CTHubApp::InitInstance(const std::u16string& commandLine, int showCommand) {
    // Failure is assumed from the start, so an early return needs no code of its own; only the
    // hand-off and the successful end set 0.
    m_nExitCode = 1;
    ShellTrace(std::string_view("InitInstance"));
    // 1-2: one instance; a later one hands its command line over and ends.
    m_hMutex = CreateMutexW(nullptr, TRUE, u"Talmo Hub");
    // GetLastError must be read straight after CreateMutexW, before another call can replace its
    // value. An already existing mutex is opened without ownership, so the handle is closed but
    // not released, and cleared so that ExitInstance leaves it alone.
    if (m_hMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
        m_nExitCode = 0;
        HWND frame = FindWindowW(u"TalmoHubHideWnd", nullptr);
        if (!frame) {
            ShellTrace(std::string_view("Second instance: no frame"));
            return FALSE;
        }
        ShellTrace(std::string_view("Second instance: hand-off"));
        HandOffCommandLine(frame, PrepareCommandLine(commandLine));
        return FALSE;
    }
    // 3-5.
    g_nOSVersionCode = GetOSVersionCode();
    // 6-9: the language bundle.
    FindLanguageModules();
    if (m_arLangModules.empty()) {
        ShellTrace(std::string_view("No language bundle"));
        return FALSE;
    }
    const std::u16string language = GetUILanguage();
    static const std::pair<const char16_t*, const char16_t*> files[] = {
        {u"kor", u"tHubKor.lang"}, {u"eng", u"tHubEng.lang"}, {u"jpn", u"tHubJpn.lang"},
        {u"fre", u"tHubFre.lang"}, {u"ger", u"tHubGer.lang"}, {u"chs", u"tHubChs.lang"},
        {u"cht", u"tHubCht.lang"}};
    // This stays in force when the language matches no entry: "eng" selects tHubEng.lang, while an
    // unlisted "spa" keeps tHubKor.lang.
    std::u16string file = u"tHubKor.lang";
    for (const auto& [value, name] : files)
        if (language == value) file = name;
    const std::u16string chosen = GetProgramFolder() + u"\\" + file;
    // Without its bundle the program has no menus, dialogs or texts: it cannot run.
    if (!PathFileExistsW(chosen.c_str()) || !m_langModule.Load(chosen)) {
        AppMessageBox(587, MB_ICONSTOP);
        return FALSE;
    }
    ShellTrace(u"Language bundle: " + file);
    // 10.
    OleInitialize(nullptr);
    // 11.
    if (!HasLocalGUID()) CreateLocalGUID();
    // Taken back once the windows have been placed: a start that fails before leaves the first
    // placement (both windows shown, centred) to the next start.
    g_bResetRequested = IsResetRequested();
    // 12: the long-lived objects, then the frame.
    IShellFactory* factory = GetShellFactory();
    if (!factory) return FALSE;
    m_deviceClient = factory->CreateDeviceLink();
    m_audioEngine = factory->CreatePlaybackEngine();
    if (!m_deviceClient || !m_audioEngine) return FALSE;
    m_frame = std::make_unique<CMainFrame>(*this);
    // Set before Create, so code that runs during window creation can already reach the main
    // window through it.
    m_pMainWnd = m_frame.get();
    if (!m_frame->Create()) {
        ShellTrace(std::string_view("Frame creation failed"));
        return FALSE;
    }
    // 13.
    ShowWindow(m_frame->GetSafeHwnd(), showCommand);
    // 14: a file named on our own command line opens by the hand-off route too.
    if (!commandLine.empty()) {
        // Unlike a second instance, which also hands over an empty command line, this start sends
        // only a real argument. If the window is not found, the file is not opened but the start
        // still succeeds.
        if (HWND frame = FindWindowW(u"TalmoHubHideWnd", nullptr))
            HandOffCommandLine(frame, PrepareCommandLine(commandLine));
    }
    m_nExitCode = 0;
    return TRUE;
}

// Before the engine exists the answer is 50; a volume set in that time is dropped, not kept for
// later.
int CTHubShellHost::GetVolume() {
    return m_app.m_audioEngine ? m_app.m_audioEngine->GetVolume() : 50;
}

void CTHubShellHost::SetVolume(int volume) {
    if (m_app.m_audioEngine) m_app.m_audioEngine->SetVolume(volume);
}

// On false, `rect` is left untouched.
bool CTHubShellHost::GetLibraryWindowRect(RECT& rect) {
    ILibraryWindow* library = m_app.GetMediaLibraryWnd();
    if (!library) return false;
    library->GetWindowRect(rect);
    return true;
}

void CTHubShellHost::PaintPass() {
    PumpWaitingMessages(PM_QS_PAINT);
}

// Qt stacks override cursors, so each call needs its own EndWaitCursor. Without a QApplication, as
// in a process with only a core application, both do nothing.
void CTHubShellHost::BeginWaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CTHubShellHost::EndWaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::restoreOverrideCursor();
}

// The leading :: selects the global function; without it this method would call itself forever.
void CTHubShellHost::WaitWithMessages(DWORD milliseconds) {
    ::WaitWithMessages(milliseconds);
}

void CTHubShellHost::ShowDatabaseError(const std::u16string& description) {
    AppMessageBox(description, MB_ICONSTOP);
}

bool CTHubShellHost::IsLyricsDBLoaded() {
    return m_app.Frame() && m_app.Frame()->m_bLyricsDBLoaded;
}

int CTHubShellHost::IsLyrics(const std::u16string& path) {
    return g_pluginManager.IsLyrics(path);
}

std::int64_t CTHubShellHost::CurrentTime() {
    return static_cast<std::int64_t>(std::time(nullptr));
}
