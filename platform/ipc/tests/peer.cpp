// The other process of the inter-process tests.
//
//   ipc_test_peer serve <class> <title> [delay ms] [class to answer]
//       makes a window of <class> that other processes find; prints "ready <pid>", then one
//       line per message: "copydata <code> <hex>" (answered with 1000 + the length, after the
//       delay; with a class to answer, the answer is what that window gives for a copy of the
//       record, plus 1) and "post <msg> <wParam> <lParam>"; WM_CLOSE ends it.
//   ipc_test_peer serve-private <class> <title>
//       the same window, but its class is not exported.
//   ipc_test_peer call <class> <code> <hex> <msg> <wParam> <lParam>
//       finds the window, sends it the record (prints "result <value> <error>"), then posts the
//       message (prints "posted <ok>").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/ipc.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

int g_delay = 0;
std::u16string g_answerClass;

std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const void* p, std::size_t n) {
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
        out += b;
    }
    return out;
}

LRESULT proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
        std::printf("copydata %lu %s\n", static_cast<unsigned long>(cds->dwData),
                    toHex(cds->lpData, cds->cbData).c_str());
        std::fflush(stdout);
        if (g_delay) usleep(static_cast<useconds_t>(g_delay) * 1000);
        if (!g_answerClass.empty()) {
            HWND back = FindWindowW(g_answerClass.c_str(), nullptr);
            COPYDATASTRUCT copy = *cds;
            return SendMessageW(back, WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd),
                                reinterpret_cast<LPARAM>(&copy)) +
                   1;
        }
        return 1000 + static_cast<LRESULT>(cds->cbData);
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
    }
    if (msg >= WM_USER) {
        std::printf("post %u %lu %ld\n", msg, static_cast<unsigned long>(wp),
                    static_cast<long>(lp));
        std::fflush(stdout);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int serve(const std::string& cls, const std::string& title, bool exported) {
    const std::u16string c = talmo::toUtf16(cls), t = talmo::toUtf16(title);
    if (exported) talmo::ipc::exportWindowClass(c);
    talmo::ipc::start();
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = c.c_str();
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(0, c.c_str(), t.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr);
    if (!h) return 3;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
        DispatchMessageW(&m);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (cmd == "serve" || cmd == "serve-private") {
        if (argc >= 5) g_delay = std::atoi(argv[4]);
        if (argc >= 6) g_answerClass = talmo::toUtf16(argv[5]);
        return serve(argv[2], argc >= 4 ? argv[3] : "", cmd == "serve");
    }
    if (cmd == "call" && argc >= 8) {
        talmo::ipc::start();
        const std::u16string c = talmo::toUtf16(argv[2]);
        HWND h = FindWindowW(c.c_str(), nullptr);
        if (!h) {
            std::printf("notfound\n");
            return 1;
        }
        auto bytes = fromHex(argv[4]);
        COPYDATASTRUCT cds{std::strtoul(argv[3], nullptr, 0), static_cast<DWORD>(bytes.size()),
                           bytes.data()};
        SetLastError(0);
        LRESULT r = SendMessageW(h, WM_COPYDATA, reinterpret_cast<WPARAM>(h),
                                 reinterpret_cast<LPARAM>(&cds));
        std::printf("result %ld %u\n", static_cast<long>(r), GetLastError());
        BOOL ok = PostMessageW(h, static_cast<UINT>(std::strtoul(argv[5], nullptr, 0)),
                               std::strtoul(argv[6], nullptr, 0), std::strtol(argv[7], nullptr, 0));
        std::printf("posted %d\n", ok);
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
