// LDBAutoGetLyricsW for 1,000 MP3s whose tags have room, against the loopback lyrics service
// (instant replies), on a local disk: songs per second and TCP connections used.
//   lyricstore_bench [SCRATCH]   (run from the build tree; TALMO_SOURCE_DIR names the sources)
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lyricstore.h"
#include "win/file.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"

namespace sfs = std::filesystem;

// A request whose callbacks do nothing: whatever the library passes to them is dropped, and main
// judges a song by the return value alone.
struct Request : LDBRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};

// Returns the first line without its newline, enough for the server's one-value files; a missing
// file gives an empty string.
static std::string readAll(const sfs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// Starts a local HTTP server that plays the lyrics service, points the registry at it, loads the
// plug-in from the build tree and asks it for the lyrics of 1,000 identical MP3s. The exit status
// depends on the number marked, not on the speed.
int main(int argc, char** argv) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    if (!source) {
        std::fprintf(stderr, "set TALMO_SOURCE_DIR\n");
        return 2;
    }
    const sfs::path scratch = argc > 1 ? argv[1] : "/tmp/lyricstore-bench";
    // Whatever the scratch folder held is deleted, including a folder named on the command line.
    sfs::remove_all(scratch);
    sfs::create_directories(scratch / "server");
    // Set before the store is reopened, so that the host written further down goes into this
    // scratch registry.
    setenv("TALMO_REGISTRY", (scratch / "registry.db").c_str(), 1);
    talmo::registry::reopenStore();

    // 1,000 tagged MP3s with room in their tags.
    const sfs::path first = scratch / "song0.mp3";
    std::string cmd = std::string("/usr/bin/python3 ") + source +
                      "/lyrics/tests/mp3_peer.py make " + first.string() + " 3";
    if (std::system(cmd.c_str()) != 0) return 1;
    for (int i = 1; i < 1000; ++i)
        sfs::copy_file(first, scratch / ("song" + std::to_string(i) + ".mp3"));

    // The service: every lyrics page answers at once with two timed lines.
    std::ofstream(scratch / "server" / "body0")
        << "<html>\r\n1\r\n[00:01:00]first line\n[00:02:00]second line";
    std::ofstream(scratch / "server" / "routes.json")
        << R"([{"match":"lyrics_sdk_unicode","body":"body0","mode":"normal"}])";
    // The shell puts the server in the background and saves its process number, which the kill at
    // the end reads.
    cmd = std::string("/usr/bin/python3 ") + source + "/platform/http/tests/loopback_server.py " +
          (scratch / "server").string() + " & echo $! > " + (scratch / "server.pid").string();
    std::system(cmd.c_str());
    // The server starts on its own time, so its port can be read only once the file that holds it
    // exists.
    while (!sfs::exists(scratch / "server" / "port"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::u16string host =
        talmo::text::toWide("127.0.0.1:" + readAll(scratch / "server" / "port"), CP_UTF8);
    // REG_SZ data is sized in bytes with the closing null: a host of 14 characters takes (14 + 1)
    // * 2 = 30.
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceHost", REG_SZ,
                    host.c_str(), static_cast<DWORD>((host.size() + 1) * 2));

    // Goes up two levels from the executable: /x/bin/bench leads to /x/lib/Plugins/LyricStore.so.
    const std::string lib = sfs::canonical("/proc/self/exe").parent_path().parent_path().string() +
                            "/lib/Plugins/LyricStore.so";
    // RTLD_NOW binds the functions while loading, so an unresolved one fails here and not inside
    // the timed loop.
    void* h = dlopen(lib.c_str(), RTLD_NOW);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    // decltype takes the signatures from the header without calling or linking the functions, so a
    // changed declaration carries over to these pointers.
    auto init = reinterpret_cast<decltype(&LDBInitPlayerInfo)>(dlsym(h, "LDBInitPlayerInfo"));
    auto fetch = reinterpret_cast<decltype(&LDBAutoGetLyricsW)>(dlsym(h, "LDBAutoGetLyricsW"));
    const std::string ini = talmo::text::toNarrow(
        talmo::fs::toWindows((sfs::path(lib).parent_path() / "PlayerInfos.ini").string())
            .value_or(u""),
        CP_UTF8);
    if (init(ini.c_str()) <= 0) return 1;

    int ok = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        // Held in a variable of its own because the request keeps just a pointer to the
        // characters, which must stay valid through the call. The conversion falls inside the
        // measured time.
        const std::u16string path =
            talmo::fs::toWindows((scratch / ("song" + std::to_string(i) + ".mp3")).string())
                .value_or(u"");
        Request r;
        r.isWide = 1;
        r.artistText = u"Artist";
        r.titleText = u"Title";
        r.filePath = path.c_str();
        // The return values are summed, so the final test for 1000 relies on a marked song
        // returning 1.
        ok += fetch(&r);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "LDBAutoGetLyricsW: %d of 1000 songs marked in %.2f s: %.0f songs/s (target >= 100)\n", ok,
        seconds, 1000 / seconds);
    // Read before the server is stopped; the server keeps this figure in its folder.
    std::printf("TCP connections used: %s (target 1)\n",
                readAll(scratch / "server" / "connections").c_str());
    std::system(("kill $(cat " + (scratch / "server.pid").string() + ")").c_str());
    return ok == 1000 ? 0 : 1;
}
