/*
 * Traces each box before anything else, then returns a nonzero scripted answer without showing it;
 * the id overload loads its text and forwards.
 */
#include "agent_box.h"

#include "agent_ids.h"
#include "utils.h"

namespace agent {

int AgentMessageBox(const std::u16string& text, UINT style, HWND) {
    ShellTrace(u"AgentMessageBox: " + text);
    if (const int scripted = ScriptedMessageAnswer()) return scripted;
    return ShowMessageBox(text, LoadResString(IDS_CAPTION), style);
}

int AgentMessageBox(UINT id, UINT style, HWND owner) {
    return AgentMessageBox(LoadResString(id), style, owner);
}

}  // namespace agent
