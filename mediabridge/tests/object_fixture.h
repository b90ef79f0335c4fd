// Shared by the tests of songs sent through the provider: a progress that records what it hears
// (and on which thread), and the fixture's helpers for sources, inserts, metadata and commands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "storage_fixture.h"
#include "win/file.h"

namespace bridgetest {

// Starts `program` with `args`, its output thrown away; the caller waits for the process.
inline pid_t startQuietly(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Records what a call reports, on which thread it hears the start, and, at its first Progress,
// what the device says meanwhile. A threaded call's end can be waited for.
class Watcher final : public talmo::com::SimpleUnknown<Watcher, IWMDMProgress2, IWMDMProgress> {
  public:
    Watcher() : SimpleUnknown(1) {}
    HRESULT Begin(DWORD) override {
        note("Begin");
        std::lock_guard lock(mutex_);
        thread = std::this_thread::get_id();
        begun_ = true;
        return S_OK;
    }
    HRESULT Progress(DWORD) override {
        note("Progress");
        if (onProgress) onProgress();
        onProgress = nullptr;
        return cancel ? WMDM_E_USER_CANCELLED : S_OK;
    }
    HRESULT End() override {
        note("End");
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return S_OK;
    }
    HRESULT End2(HRESULT hr) override {
        note("End2");
        std::lock_guard lock(mutex_);
        ended = hr;
        result_ = true;
        changed_.notify_all();
        return S_OK;
    }
    // True when the call's end was told within a minute (End2, and End after a Begin).
    bool waitEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return result_ && (!begun_ || ended_); });
    }
    std::vector<std::string> calls;
    std::function<void()> onProgress;
    bool cancel = false;
    HRESULT ended = S_OK;
    std::thread::id thread;

  private:
    friend class talmo::com::SimpleUnknown<Watcher, IWMDMProgress2, IWMDMProgress>;
    ~Watcher() = default;
    void note(const char* what) {
        std::lock_guard lock(mutex_);
        calls.push_back(what);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool begun_ = false, ended_ = false, result_ = false;
};

class MediaBridgeObjects : public MediaBridgeStorage {
  protected:
    void SetUp() override {
        MediaBridgeStorage::SetUp();
        std::filesystem::create_directories(dir_ + "/src");
        mapDrives();
    }
    // Whether strace runs here (the tests that inject the player's errors through it skip else).
    static bool straceCanTrace() {
        int status = -1;
        run("strace -o /dev/null true 2>&1", &status);
        return status == 0;
    }
    // A line of strace's (-y) that forces the registry's store: its files or its folder, on this
    // computer's own disk, not the player's.
    bool isSettingsForce(const std::string& line) const {
        return line.find("/registry.db") != std::string::npos ||
               line.find("<" + dir_ + ">") != std::string::npos;
    }
    // A tagged MP3 in the source folder (its Windows-form path).
    std::u16string source(const std::string& name, const std::string& title,
                          const std::string& artist, const std::string& track = "") {
        const std::string path = dir_ + "/src/" + name;
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        int status = -1;
        run("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TPE1, TIT2, TALB, "
            "TRCK; "
            "t = ID3(); t.add(TPE1(encoding=3, text=sys.argv[3])); "
            "t.add(TIT2(encoding=3, text=sys.argv[2])); t.add(TALB(encoding=3, text='Album')); "
            "t.add(TRCK(encoding=3, text=sys.argv[4] or '0')); t.save(sys.argv[1])\" " +
                shellQuote(path) + " " + shellQuote(title) + " " + shellQuote(artist) + " " +
                shellQuote(track),
            &status);
        EXPECT_EQ(status, 0);
        return u"S:\\" + talmo::toUtf16(name);
    }
    // `mode` adds to the block-mode file insert (WMDM_FILE_CREATE_OVERWRITE: put --replace).
    static HRESULT insert(IWMDMStorage* into, const std::u16string& from, const std::u16string& as,
                          IWMDMProgress* progress = nullptr, IWMDMStorage** made = nullptr,
                          UINT mode = 0) {
        auto control = ComPtr<IWMDMStorageControl2>::from(into);
        EXPECT_TRUE(control);
        if (!control) return E_NOINTERFACE;
        std::u16string a = from, b = as;
        ComPtr<IWMDMStorage> out;
        const HRESULT hr = control->Insert2(
            WMDM_MODE_BLOCK | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FILE | mode, a.data(),
            b.data(), nullptr, progress, nullptr, out.put());
        if (made) *made = out.detach();
        return hr;
    }
    // The metadata items of a storage, "name=value" in the order they came.
    static std::vector<std::string> metadata(IWMDMStorage* s, HRESULT* result = nullptr) {
        std::vector<std::string> out;
        auto s3 = ComPtr<IWMDMStorage3>::from(s);
        EXPECT_TRUE(s3);
        ComPtr<IWMDMMetaData> items;
        const HRESULT hr = s3 ? s3->GetMetadata(items.put()) : E_NOINTERFACE;
        if (result) *result = hr;
        UINT count = 0;
        if (items) items->GetItemCount(&count);
        for (UINT i = 0; i < count; ++i) {
            WCHAR* name = nullptr;
            WMDM_TAG_DATATYPE type{};
            BYTE* value = nullptr;
            UINT length = 0;
            if (FAILED(items->QueryByIndex(i, &name, &type, &value, &length))) continue;
            EXPECT_EQ(type, WMDM_TYPE_STRING);
            const auto* text = reinterpret_cast<const char16_t*>(value);
            EXPECT_EQ(length % 2, 0u);
            EXPECT_EQ(text[length / 2 - 1], 0);  // the terminator is part of the value
            out.push_back(talmo::toUtf8(name) + "=" + talmo::toUtf8(std::u16string(text)));
            CoTaskMemFree(name);
            CoTaskMemFree(value);
        }
        return out;
    }
    // The storage the root listing hands out for a name.
    ComPtr<IWMDMStorage> listed(const std::u16string& name) {
        auto root = rootStorage();
        ComPtr<IWMDMEnumStorage> e;
        if (!root || FAILED(root->EnumStorage(e.put()))) return nullptr;
        for (;;) {
            ComPtr<IWMDMStorage> s;
            ULONG n = 0;
            if (e->Next(1, s.put(), &n) != S_OK && n == 0) break;
            if (nameOf(s.get()) == name) return s;
        }
        return nullptr;
    }
    static HRESULT command(IWMDMStorage* s, const GUID& which, const std::vector<BYTE>& data) {
        OPAQUECOMMAND c{};
        c.guidCommand = which;
        c.dwDataLen = static_cast<DWORD>(data.size());
        if (!data.empty()) {
            c.pData = static_cast<BYTE*>(CoTaskMemAlloc(data.size()));
            std::memcpy(c.pData, data.data(), data.size());
        }
        const HRESULT hr = s->SendOpaqueCommand(&c);
        // A command that was taken (even one that failed) comes back with its identifier.
        if (hr != E_INVALIDARG && hr != WMDM_E_NOTSUPPORTED) {
            EXPECT_EQ(c.dwDataLen, sizeof(GUID));
            EXPECT_EQ(std::memcmp(c.pData, &which, sizeof(GUID)), 0);
        }
        CoTaskMemFree(c.pData);
        return hr;
    }
    int cmp(const std::string& a, const std::string& b) {
        int status = -1;
        run("cmp " + shellQuote(a) + " " + shellQuote(b), &status);
        return status;
    }
};

}  // namespace bridgetest
