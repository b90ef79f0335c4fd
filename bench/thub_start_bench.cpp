// tHub's start-up: from exec to the first exposed player window, on the 50,000-song library of
// the library database benchmarks, Korean user interface, warm (a first start is thrown away).
// The library's compaction (asked at every start, skipped when the library has no free page) is
// printed apart, with the control's and the skin's times (from the program's trace), and the
// ratio to a bare Qt program that shows one window (bench_qt_window), the two in rounds whose
// order turns. Offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   bench_thub_start [--rounds=N] [--trace]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_fixture.h"
#include "win/registry.h"
#include "win/utf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

pid_t spawn(const std::string& program) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    benchlibrary::require(
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0, "spawn");
    return pid;
}

// The time of the first trace line starting with `prefix` ("<ms> <text>").
std::optional<long long> traced(const std::string& file, const std::string& prefix,
                                std::string* rest = nullptr) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        if (line.compare(sp + 1, prefix.size(), prefix) == 0) {
            if (rest) *rest = line.substr(sp + 1 + prefix.size());
            return std::atoll(line.c_str());
        }
    }
    return std::nullopt;
}

void setText(const char16_t* key, const char16_t* name, const std::u16string& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * 2));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    bool showTrace = false;  // --trace: the last start's trace, to see where its time went
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--rounds=", 0) == 0)
            rounds = std::max(3, std::atoi(argv[i] + 9));
        if (std::string(argv[i]) == "--trace") showTrace = true;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // An installation of its own beside the build's bin/ (hard links need the same disk).
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const std::string build = bin.parent_path().string();
    std::string tmpl = build + "/thub-start-XXXXXX";
    benchlibrary::require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    const std::string dir = tmpl;
    for (const char* d : {"bin/Skins", "config", "data", "cache", "runtime", "home", "library"})
        fs::create_directories(dir + "/" + d);
    fs::permissions(dir + "/runtime", fs::perms::owner_all);
    for (const char* f : {"tHub", "talmo-regsvr"})
        fs::create_hard_link(bin / f, dir + "/bin/" + f);
    for (auto& e : fs::directory_iterator(bin))
        if (e.path().extension() == ".lang")
            fs::copy_file(e.path(), dir + "/bin/" + e.path().filename().string());
    fs::copy_file(bin / "Skins/Default.skin", dir + "/bin/Skins/Default.skin");
    benchlibrary::require(
        std::system(("cp -al '" + build + "/lib' '" + dir + "/lib'").c_str()) == 0, "modules");

    const std::string trace = dir + "/trace.txt";
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("TALMO_REGISTRY", (dir + "/config/registry.db").c_str(), 1);
    ::setenv("TALMO_DRIVES", ("T=" + dir + "/library:fixed").c_str(), 1);
    ::setenv("TALMO_TRACE", trace.c_str(), 1);
    ::setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    talmo::registry::reopenStore();
    setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
    setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
    setText(u"Software\\Talmo\\Talmo Hub", u"language", u"kor");
    std::printf("building the 50,000-song library...\n");
    benchlibrary::build(dir + "/library", 45000, 5000);
    benchlibrary::require(
        std::system(("cd '" + dir +
                     "' && bin/talmo-regsvr --install --only-components lib/*.so > /dev/null")
                        .c_str()) == 0,
        "registration");

    auto load = [] {
        std::ifstream in("/proc/loadavg");
        std::string one;
        in >> one;
        return one;
    };
    const std::string loadBefore = load();
    std::vector<double> total, compaction, control, skin, bare, ratio;
    for (int round = 0; round <= rounds; ++round) {
        double thub = 0, compact = 0, controlMs = 0, skinMs = 0, bareMs = 0;
        auto runThub = [&] {
            fs::remove(trace);
            const long long start = nowMs();
            pid_t pid = spawn(dir + "/bin/tHub");
            std::optional<long long> exposed;
            for (int i = 0; i < 6000 && !(exposed = traced(trace, "Player window exposed")); ++i)
                std::this_thread::sleep_for(2ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            benchlibrary::require(exposed.has_value(), "the player window was never exposed");
            std::string compactText;
            traced(trace, "CompactDatabase ", &compactText);
            compact = std::atof(compactText.c_str());
            const auto c0 = traced(trace, "OnCreate 10 "), c1 = traced(trace, "OnCreate 11 ");
            const auto s0 = traced(trace, "Create 3 "), s1 = traced(trace, "Create 5 ");
            thub = static_cast<double>(*exposed - start);
            controlMs = c0 && c1 ? static_cast<double>(*c1 - *c0) - compact : 0;
            skinMs = s0 && s1 ? static_cast<double>(*s1 - *s0) : 0;
        };
        auto runBare = [&] {
            const long long bareStart = nowMs();
            fs::remove(dir + "/bare.txt");
            ::setenv("TALMO_TRACE", (dir + "/bare.txt").c_str(), 1);
            pid_t peer = spawn((bin / "bench_qt_window").string());
            ::waitpid(peer, nullptr, 0);
            ::setenv("TALMO_TRACE", trace.c_str(), 1);
            auto bareExposed = traced(dir + "/bare.txt", "exposed");
            benchlibrary::require(bareExposed.has_value(), "the bare window was never exposed");
            bareMs = static_cast<double>(*bareExposed - bareStart);
        };
        // The order turns every round, so that neither side always runs first.
        if (round % 2) {
            runBare();
            runThub();
        } else {
            runThub();
            runBare();
        }
        if (round == 0) continue;  // warm-up
        total.push_back(thub);
        compaction.push_back(compact);
        control.push_back(controlMs);
        skin.push_back(skinMs);
        bare.push_back(bareMs);
        ratio.push_back(thub / bareMs);
    }
    using benchsupport::median;
    auto range = [](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char text[48];
        std::snprintf(text, sizeof text, "[%.0f-%.0f]", *lo, *hi);
        return std::string(text);
    };
    const double t = median(total), c = median(compaction), b = median(bare);
    std::printf("load average %s before, %s after\n", loadBefore.c_str(), load().c_str());
    std::printf(
        "exec to the first exposed player window: %.0f ms %s (median of %d rounds; goal "
        "300 ms)\n",
        t, range(total).c_str(), rounds);
    std::printf("  compaction of the library:            %.0f ms %s\n", c,
                range(compaction).c_str());
    std::printf("  without compaction:                   %.0f ms\n", t - c);
    std::printf("  application control (no compaction):  %.0f ms\n", median(control));
    std::printf("  skin package (unpack, apply, delete): %.0f ms\n", median(skin));
    std::printf("bare Qt one-window program:             %.0f ms %s\n", b, range(bare).c_str());
    auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("ratio (ours / bare, per round):         %.2f [%.2f-%.2f]\n", median(ratio), *lo,
                *hi);
    if (showTrace) {
        std::ifstream in(trace);
        std::string line;
        while (std::getline(in, line))
            std::printf("trace: %s\n", line.c_str());
    }
    fs::remove_all(dir);
    return 0;
}
