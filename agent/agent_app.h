// The agent's application object: one running copy (the mutex "Talmo Hub Agent"), the language
// bundle, and the hidden frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/resource_module.h"
#include "main_frame.h"

namespace agent {

// The one text the agent holds itself (string 587), installed before any bundle.
void InstallAgentStrings();

class CAgentApp {
  public:
    explicit CAgentApp(talmo::tray::ITrayHost& tray);
    ~CAgentApp();

    // `commandLine`: the program's command line as Windows quotes it, handed to a running agent.
    BOOL InitInstance(const std::u16string& commandLine);
    int ExitInstance();
    void FindLanguageModules();

    CMainFrame* MainFrame() const { return m_frame.get(); }

    HANDLE m_hMutex = nullptr;
    CResourceModule m_langModule;
    std::vector<std::u16string> m_arLangModules;

  private:
    talmo::tray::ITrayHost& tray_;
    std::unique_ptr<CMainFrame> m_frame;
};

}  // namespace agent
