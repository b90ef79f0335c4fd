// 200 MB through CProgramDownloadDlg's worker (Qt offscreen) against `curl -s -o` of the same
// address from the same loopback server, three runs each, medians and their ratio (target
// <= 1.1).
//   agent_download_bench [SCRATCH]   (TALMO_SOURCE_DIR names the sources)
#include <signal.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "download_dlg.h"
#include "qt_message_pump.h"
#include "update_info.h"
#include "win/http.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The line comes back without its newline, and is empty when the file cannot be opened.
static std::string firstLine(const sfs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

int main(int argc, char** argv) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    if (!source) {
        std::fprintf(stderr, "set TALMO_SOURCE_DIR\n");
        return 2;
    }
    // Has to be set before the QApplication is constructed, which is when Qt chooses its platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("TALMO_MESSAGE_ANSWER");
    const sfs::path scratch = argc > 1 ? argv[1] : "/tmp/agent-download-bench";
    sfs::remove_all(scratch);
    sfs::create_directories(scratch / "server");
    sfs::create_directories(scratch / "cache");
    // The variable comes first and the reopening second, so that the import below goes to the
    // scratch store.
    setenv("TALMO_REGISTRY", (scratch / "registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    std::u16string cache = *talmo::fs::toWindows((scratch / "cache").string()), escaped;
    // Registry text needs each backslash doubled: C:\a is written as C:\\a.
    for (char16_t c : cache) {
        if (c == u'\\') escaped += u'\\';
        escaped += c;
    }
    // Points the cache shell folder at the scratch folder, where the loop below expects the
    // finished setup.run.
    talmo::registry::importText(
        u"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows"
        u"\\CurrentVersion\\Explorer\\Shell Folders]\n\"cache\"=\"" +
        escaped + u"\"\n");

    // 200 MB of a pattern, served as it is.
    {
        // Each block shifts the pattern: byte 10 of block 2 is (310 + 14) & 0xFF = 68. The
        // enclosing scope closes the stream, so the body is complete on disk before the server
        // starts.
        std::ofstream out(scratch / "server" / "body0", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mb = 0; mb < 200; ++mb) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 31 + mb * 7) & 0xFF);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::ofstream(scratch / "server" / "routes.json")
        << R"([{"match":"/setup.run","body":"body0","mode":"normal"}])";
    // The shell puts the server in the background and prints its process id. The server's own
    // output is sent elsewhere, so the id is all that comes through the pipe and pclose does not
    // wait for the server to end.
    const std::string start = std::string("/usr/bin/python3 ") + source +
                              "/platform/http/tests/loopback_server.py " +
                              (scratch / "server").string() + " >/dev/null 2>&1 & echo $!";
    FILE* p = popen(start.c_str(), "r");
    char pidText[32] = {};
    if (!p || !std::fgets(pidText, sizeof pidText, p)) return 1;
    pclose(p);
    const int serverPid = std::atoi(pidText);
    // Waits until the server has written its port file, for about 5 seconds at most (500 times 10
    // ms).
    for (int i = 0; i < 500 && !sfs::exists(scratch / "server" / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string url =
        "http://127.0.0.1:" + firstLine(scratch / "server" / "port") + "/setup.run";

    // QApplication keeps references to the count and the array, so both must live as long as it
    // does.
    int qargc = 1;
    char name[] = "agent_download_bench";
    char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    talmo::thread::QtMessagePump pump;

    std::vector<double> ours, reference, layer;
    for (int run = 0; run < 3; ++run) {
        // Removed before the clock starts, so that a file left by the previous run neither costs
        // time nor passes for a new download.
        sfs::remove(scratch / "cache" / "setup.run");
        const auto t0 = Clock::now();
        agent::CProgramDownloadDlg dialog(talmo::toUtf16(url), u"setup.run", u"");
        const int result = dialog.DoModal();
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // 200u << 20 is 209,715,200 bytes, the 200 blocks of 1 MiB written above; a shorter file
        // ends the benchmark with an error.
        if (result != 1 || sfs::file_size(scratch / "cache" / "setup.run") != 200u << 20) {
            std::fprintf(stderr, "download failed (status %d)\n", dialog.m_nStatus);
            kill(serverPid, SIGTERM);
            return 1;
        }
        {
            // Every run writes a new file: no old one to free inside the timing.
            sfs::remove(scratch / "layer.bin");
            const auto t2 = Clock::now();
            talmo::http::TransferRequest request;
            request.url = url;
            // 1 GiB, well above the size of the body.
            request.limit = 1ull << 30;
            talmo::http::FileDownload download;
            download.run(request, *talmo::fs::toWindows((scratch / "layer.bin").string()));
            layer.push_back(std::chrono::duration<double>(Clock::now() - t2).count());
        }
        sfs::remove(scratch / "curl.bin");
        const auto t1 = Clock::now();
        // This time also includes starting a shell and the curl process, while the worker runs
        // inside this process.
        const std::string curl = "curl -s -o " + (scratch / "curl.bin").string() + " " + url;
        if (std::system(curl.c_str()) != 0) return 1;
        reference.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    }
    // The server runs in the background and would not end with this program.
    kill(serverPid, SIGTERM);
    const double a = benchsupport::median(ours), b = benchsupport::median(reference);
    std::printf("(the HTTP layer alone: %.3f s)\n", benchsupport::median(layer));
    // The ratio is the worker's median over curl's: 0.22 s against 0.20 s gives 1.10, and more
    // than 1 means the worker is slower.
    std::printf("200 MB download: worker %.3f s (%.1f MB/s), curl %.3f s (%.1f MB/s), ratio %.2f\n",
                a, 200 / a, b, 200 / b, a / b);
    sfs::remove_all(scratch);
    return 0;
}
