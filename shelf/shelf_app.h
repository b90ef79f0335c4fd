// The application: one copy at a time, the main frame, and the commands the application handles
// (About, Exit).
#pragma once

#include <cstdio>
#include <memory>

#include "main_frame.h"

namespace shelf {

class CQsShelfApp {
  public:
    // The tray, the message boxes and the standard output the program uses.
    CQsShelfApp(ITrayHost& tray, IMessageSink& messages, std::FILE* out = stdout);
    ~CQsShelfApp();

    // Whether another copy's tray window answers (in this process or another).
    static bool AnotherCopyRuns();

    // Start-up: ends at once (false, exit code 0) when another copy runs; creates the main frame,
    // which is never shown (false, exit code 1, when that fails).
    bool InitInstance();
    int ExitCode() const { return exitCode_; }

    CMainFrame* MainFrame() const { return frame_.get(); }

    static bool HandlesCommand(UINT command) {
        return command == ID_APP_ABOUT || command == ID_APP_EXIT;
    }
    void OnCommand(UINT command);
    // Shows the About box modally.
    void OnAppAbout();
    // Closes the main frame, which ends the program.
    void OnAppExit();
    // The main frame is gone: the event loop ends.
    void OnMainFrameDestroyed();

  private:
    ITrayHost& tray_;
    IMessageSink& messages_;
    std::FILE* out_;
    std::unique_ptr<CMainFrame> frame_;
    int exitCode_ = 0;
};

}  // namespace shelf
