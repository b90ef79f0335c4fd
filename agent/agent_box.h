// The agent's message boxes: caption string 104, traced, answered by TALMO_MESSAGE_ANSWER in tests.
#pragma once

#include <string>

#include "app_services.h"

namespace agent {

// `owner` of another process (the main program's window handed over with a request) is not used:
// the box is raised on its own.
int AgentMessageBox(const std::u16string& text, UINT style, HWND owner = nullptr);
int AgentMessageBox(UINT id, UINT style, HWND owner = nullptr);

}  // namespace agent
