// The main program's application object: start-up, single instance, the language bundle and the
// long-lived objects of the program.
#pragma once

#include <memory>
#include <string>

#include "app_state.h"
#include "shell_host.h"
#include "win/base.h"

class CMainFrame;

// The application object: the shared state of the windows, and the start-up, the single instance
// and the language bundle of the program, with the frame it owns.
class CTHubApp : public CAppState {
  public:
    CTHubApp();
    ~CTHubApp() override;

    // `commandLine` is the program's first argument (empty for none). TRUE to run the message
    // loop; FALSE to end at once with ExitCode().
    BOOL InitInstance(const std::u16string& commandLine, int showCommand = 1);
    int ExitInstance();
    void FindLanguageModules();
    // Sends the hand-off record with `path` to a running frame (nothing for texts with '/').
    static void HandOffCommandLine(HWND window, const std::u16string& path);
    // The path handed over for a command line: quotes removed, the full path of an existing
    // file; a native path is taken in its Windows form first.
    static std::u16string PrepareCommandLine(const std::u16string& commandLine);
    // 0 after a hand-off or a silent second instance, 1 after any other failure.
    int ExitCode() const { return m_nExitCode; }
    // The frame this object made (null before InitInstance made it).
    CMainFrame* Frame() { return m_frame.get(); }

    HANDLE m_hMutex = nullptr;

  private:
    std::unique_ptr<CMainFrame> m_frame;
    int m_nExitCode = 1;
};

// The program's own strings (103 and 587), the resource source before a bundle is loaded.
void InstallProgramStrings();

// What the core services ask of the windows, answered by the running program.
class CTHubShellHost : public IShellHost {
  public:
    explicit CTHubShellHost(CTHubApp& app) : m_app(app) {}
    int GetVolume() override;
    void SetVolume(int volume) override;
    bool GetLibraryWindowRect(RECT& rect) override;
    void PaintPass() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void WaitWithMessages(DWORD milliseconds) override;
    void ShowDatabaseError(const std::u16string& description) override;
    bool IsLyricsDBLoaded() override;
    int IsLyrics(const std::u16string& path) override;
    std::int64_t CurrentTime() override;

  private:
    CTHubApp& m_app;
};
