// Helpers shared by the core-service tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/resources.h"
#include "shell_host.h"
#include "win/registry.h"

namespace shelltest {

// A fresh folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return root_; }
    std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
    void write(std::string_view rel, std::string_view bytes) const;
    std::string read(std::string_view rel) const;

  private:
    std::string root_;
};

// The output of a shell command (stdout and stderr), and its exit status.
struct Result {
    std::string out;
    int status = -1;
};
Result run(const std::string& command);
// Single-quoted for the shell.
std::string quote(std::string_view s);
// Whether `cmp` finds the two files identical.
bool same(const std::string& a, const std::string& b);

// A registry store of its own (TALMO_REGISTRY) for the test's life.
class OwnRegistry {
  public:
    explicit OwnRegistry(const TempDir& dir);
    // Imports .reg lines after the header; fails the test when the text does not parse.
    void import(std::u16string_view lines) const;
    std::u16string exportKey(HKEY root, std::u16string_view key) const;
};

// Sets an environment variable for the object's life.
class EnvOverride {
  public:
    EnvOverride(const char* name, const std::string& value);
    ~EnvOverride();

  private:
    std::string name_, old_;
    bool had_ = false;
};

// Drives for this process only (TALMO_DRIVES), read at once.
void useDrives(const std::string& list);
// The Windows form of a Linux path.
std::u16string win(const std::string& native);

// Runs `body` in a child process whose file size is limited to `limitBytes` (SIGXFSZ ignored);
// answers what the body answered (or -1 when the child died).
int inLimitedChild(long limitBytes, const std::function<int()>& body);

// A string table installed as the language bundle for the test's life.
class Strings {
  public:
    explicit Strings(std::vector<std::pair<unsigned, std::u16string>> strings,
                     std::vector<talmo::resources::RawResource> raw = {});
    ~Strings();
};

// A host that records what the core asked of the windows.
class RecordingHost : public IShellHost {
  public:
    RecordingHost() { InstallShellHost(this); }
    ~RecordingHost() override { InstallShellHost(nullptr); }
    int GetVolume() override { return volume; }
    void SetVolume(int v) override {
        volume = v;
        volumesSet.push_back(v);
    }
    bool GetLibraryWindowRect(RECT& r) override {
        if (!hasLibraryWindow) return false;
        r = libraryRect;
        return true;
    }
    void PaintPass() override { ++paints; }
    void BeginWaitCursor() override { ++waitDepth, ++waits; }
    void EndWaitCursor() override { --waitDepth; }
    void WaitWithMessages(DWORD ms) override { waitsMs.push_back(ms); }
    void ShowDatabaseError(const std::u16string& text) override { errors.push_back(text); }
    bool IsLyricsDBLoaded() override { return lyricsLoaded; }
    int IsLyrics(const std::u16string& path) override {
        lyricsAsked.push_back(path);
        return lyricsAnswer;
    }
    std::int64_t CurrentTime() override { return now; }

    int volume = 0;
    std::vector<int> volumesSet;
    bool hasLibraryWindow = false;
    RECT libraryRect{};
    int paints = 0;
    int waits = 0;      // wait cursors shown
    int waitDepth = 0;  // 0 once every one ended
    std::vector<DWORD> waitsMs;
    std::vector<std::u16string> errors;
    bool lyricsLoaded = false;
    int lyricsAnswer = 0;
    std::vector<std::u16string> lyricsAsked;
    std::int64_t now = 1000000;
};

std::u16string u(std::string_view utf8);
std::string n(std::u16string_view utf16);

}  // namespace shelltest
