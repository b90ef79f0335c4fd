/*
 * Builds and caches test audio files on demand, prepares throwaway folders, and asks external
 * programs what a file contains. Paths start as native strings under the build directory; the
 * helpers that open or remove files turn them into Windows form first, while shell commands get
 * the native form, quoted. Fixtures and shared files are made once and then reused through an
 * existence check, whereas scratch folders are rebuilt on each call. The mutagen and ffprobe
 * helpers run a command and parse its line-based output into a map or a struct. Failing to make a
 * fixture or scratch folder throws.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "win/file.h"
#include "win/utf.h"

namespace talmo::tags::test {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string buildDir() {
    return env("TALMO_BUILD_DIR", "/tmp");
}

// Tests by opening for reading, so a file that is there but cannot be opened counts as missing.
bool exists(const std::string& nativePath) {
    FILE* f = _wfopen(windowsPath(nativePath).c_str(), u"rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// A name no other test process uses at the same time.
std::string uniqueSuffix() {
    // The counter separates calls within one process; the clock value mixed with the counter's
    // address separates processes.
    static int counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(++counter) + "." +
           std::to_string(static_cast<unsigned long long>(now) ^
                          reinterpret_cast<std::uintptr_t>(&counter));
}

}  // namespace

// Only the prefix and the slashes change: "/tmp/a.mp3" becomes "C:\tmp\a.mp3". The native path
// should be absolute, since "a.mp3" would give "C:a.mp3", which has no root.
std::u16string windowsPath(const std::string& nativePath) {
    std::u16string out = u"C:";
    for (char16_t c : toUtf16(nativePath))
        out += c == u'/' ? u'\\' : c;
    return out;
}

std::string fixture(const std::string& name) {
    std::string folder = buildDir() + "/testhome/tags-fixtures";
    std::string path = folder + "/" + name;
    // An existing file is returned as it stands, so a change to the generator script shows only
    // after the old fixture is deleted.
    if (!exists(path)) {
        std::string script = env("TALMO_SOURCE_DIR", ".") + "/tags/tests/make_fixtures.py";
        std::string cmd = "/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(folder) +
                          " " + shellQuote(name);
        if (!talmo::testkit::runCommand(cmd).ok())
            throw std::runtime_error("fixture failed: " + name);
    }
    return path;
}

std::u16string fixturePath(const std::string& name) {
    return windowsPath(fixture(name));
}

std::string scratchFolder(const std::string& name) {
    std::string folder = buildDir() + "/testhome/tags-scratch/" + name;
    // A run killed in the middle of a test may have left a mount below the folder (the read-only
    // and full-disk cases mount there): let go of those first, or the folder cannot be renewed.
    std::string cmd = "findmnt -rn -o TARGET 2>/dev/null | awk -v p=" + shellQuote(folder + "/") +
                      " 'index($0 \"/\", p) == 1' | sort -r | while read -r m; do umount -l \"$m\" "
                      "2>/dev/null; done; chmod -R u+w " +
                      shellQuote(folder) + " 2>/dev/null; rm -rf " + shellQuote(folder) +
                      " && mkdir -p " + shellQuote(folder);
    if (!talmo::testkit::runCommand(cmd).ok()) throw std::runtime_error("cannot make " + folder);
    return folder;
}

std::vector<std::uint8_t> readFile(const std::string& nativePath) {
    FILE* f = _wfopen(windowsPath(nativePath).c_str(), u"rb");
    if (!f) throw std::runtime_error("cannot read " + nativePath);
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(f);
    return bytes;
}

void writeFile(const std::string& nativePath, const std::vector<std::uint8_t>& bytes) {
    FILE* f = _wfopen(windowsPath(nativePath).c_str(), u"wb");
    if (!f) throw std::runtime_error("cannot write " + nativePath);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The source is read whole and closed before the target is opened for writing.
void copyFile(const std::string& from, const std::string& to) {
    writeFile(to, readFile(from));
}

std::map<std::string, std::string> mutagenTags(const std::string& nativePath) {
    // translate=False keeps the frames as the file's own tag version has them instead of
    // converting them. Newlines in texts become spaces, so that each frame stays on one output
    // line for the parser below.
    static const char* script = R"PY(
import sys
from mutagen.id3 import ID3
path = sys.argv[1]
t = ID3(path, translate=False)
print("version\t" + ".".join(map(str, t.version)))
for k, f in t.items():
    if k.startswith("APIC"):
        print(k + "\t<%d bytes %s>" % (len(f.data), f.mime))
    else:
        print(k + "\t" + str(f).replace("\n", " ") + "\tenc" + str(int(getattr(f, "encoding", -1))))
with open(path, "rb") as fh:
    fh.seek(-128, 2)
    b = fh.read(128)
if b[:3] == b"TAG":
    def s(x): return x.split(b"\0")[0].decode("latin-1")
    print("v1.title\t" + s(b[3:33]))
    print("v1.artist\t" + s(b[33:63]))
    print("v1.album\t" + s(b[63:93]))
    print("v1.year\t" + s(b[93:97]))
    print("v1.comment\t" + s(b[97:125]))
    print("v1.track\t" + str(b[126] if b[125] == 0 else -1))
    print("v1.genre\t" + str(b[127]))
)PY";
    // The shared scratch folder may not exist yet when no test of this process made one.
    std::filesystem::create_directories(buildDir() + "/testhome/tags-scratch");
    std::string py = buildDir() + "/testhome/tags-scratch/.mutagen_dump." + uniqueSuffix() + ".py";
    writeFile(py, std::vector<std::uint8_t>(script, script + std::string(script).size()));
    int status = 0;
    std::string text =
        run("/usr/bin/python3 " + shellQuote(py) + " " + shellQuote(nativePath), &status);
    // Removed before the status is looked at, so a failed run leaves no script behind either.
    _wremove(windowsPath(py).c_str());
    std::map<std::string, std::string> out;
    // A failed script gives an empty map, not an exception; tests then see missing keys.
    if (status != 0) return out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            std::string value = line.substr(tab + 1);
            // Text frames end in an encoding field: "TIT2\tNew\tenc1" gives "TIT2" -> "New" and
            // "TIT2.enc" -> "1". Searching from the right keeps an earlier "\tenc" inside the text
            // itself.
            std::size_t encTab = value.rfind("\tenc");
            if (encTab != std::string::npos) {
                out[line.substr(0, tab) + ".enc"] = value.substr(encTab + 4);
                value = value.substr(0, encTab);
            }
            out[line.substr(0, tab)] = value;
        }
        pos = end + 1;
    }
    return out;
}

Probe ffprobe(const std::string& nativePath) {
    std::string text =
        run("ffprobe -v error -select_streams a:0 -show_entries "
            "stream=bit_rate,duration,sample_rate,channels -of "
            "default=noprint_wrappers=1 " +
            shellQuote(nativePath));
    Probe p;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            // A value ffprobe does not know leaves the field at its zero default.
            if (v != "N/A") {
                if (k == "bit_rate") p.bitRate = std::atoll(v.c_str());
                if (k == "duration") p.duration = std::atof(v.c_str());
                if (k == "sample_rate") p.sampleRate = std::atoll(v.c_str());
                if (k == "channels") p.channels = std::atoi(v.c_str());
            }
        }
        pos = end + 1;
    }
    return p;
}

std::string runPeer(const std::string& script, const std::string& arguments) {
    int status = 0;
    std::string out =
        run("/usr/bin/python3 " + shellQuote(env("TALMO_SOURCE_DIR", ".") + "/" + script) + " " +
                arguments,
            &status);
    // A non-fatal check: the test is marked failed, but the output is still returned to the
    // caller.
    EXPECT_EQ(status, 0) << script << " " << arguments;
    return out;
}

std::string sharedFile(const std::string& folder, const std::string& name,
                       const std::function<void(const std::string&)>& make) {
    const std::string dir = buildDir() + "/testhome/" + folder;
    run("mkdir -p " + shellQuote(dir));
    const std::string path = dir + "/" + name;
    // `make` must create the file at exactly this path; the result is not checked afterwards, and
    // an existing file is never remade.
    if (!exists(path)) make(path);
    return path;
}

}  // namespace talmo::tags::test
