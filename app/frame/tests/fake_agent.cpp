// A stand-in for the tray agent: its hidden window "TalmoAgentWnd" logs every request it gets to
// the file TALMO_FAKE_AGENT_LOG names ("<ms> <message> <wParam> <lParam>"). It ends by itself after
// a minute. "fake_agent --post <message>" instead posts that message to the main program's frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "win/ipc.h"
#include "win/window.h"

namespace {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void logLine(const std::string& text) {
    const char* file = std::getenv("TALMO_FAKE_AGENT_LOG");
    if (!file) return;
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%lld %s\n", nowMs(), text.c_str());
        std::fclose(f);
    }
}

LRESULT CALLBACK agentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER) {
        PostQuitMessage(0);
        return 0;
    }
    if (msg >= WM_USER) {
        logLine(std::to_string(msg) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    talmo::ipc::start();
    if (argc >= 3 && std::string(argv[1]) == "--post") {
        HWND frame = FindWindowW(u"TalmoHubHideWnd", nullptr);
        return frame && PostMessageW(frame, std::stoul(argv[2]), 0, 0) ? 0 : 1;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = agentProc;
    wc.lpszClassName = u"TalmoAgentWnd";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, u"TalmoAgentWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    if (!hwnd) return 1;
    SetTimer(hwnd, 1, 60000, nullptr);
    logLine("ready " + std::to_string(getpid()));
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
        DispatchMessageW(&m);
    return 0;
}
