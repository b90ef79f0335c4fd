// The mass-storage manager's tests share this fixture: a folder mapped as the removable drive
// E:, a registry of the test's own with the engine's default model (capacity cut to kCapacity),
// the manager created and set up as the tracker does, and the engine's independent reader.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qs_storage_link.h"
#include "records.h"
#include "talmo/testkit/command.h"
#include "talmo/testkit/engine_lock.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace devtest {

using talmo::com::ComPtr;

constexpr int kCapacity = 40;
constexpr int kColumns = 24;  // the default player model of the engine's installation

using talmo::testkit::run;

// The engine's lock is one named mutex per user, kept in the user's runtime folder. Test
// processes running side by side would otherwise wait on each other's lock (and time out under
// load): each process gets a runtime folder of its own, which the helper processes it starts
// inherit. Removed when the process ends.
class OwnRuntimeFolder {
  public:
    OwnRuntimeFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("talmo-storage-runtime-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

  private:
    std::filesystem::path path_;
};

// Another process holding the engine's lock until released (at the latest when this object
// goes, or after 60 s).
class LockHolder : public talmo::testkit::EngineLockHolder {
  public:
    explicit LockHolder(const std::string& folder)
        : talmo::testkit::EngineLockHolder(
              std::string(getenv("TALMO_BUILD_DIR")) + "/bin/devicedb_probe",
              folder + "/release-lock", 60) {}
    // Releases the lock `after` the given moment, on a thread of its own.
    std::thread releaseAt(std::chrono::steady_clock::time_point when) {
        return std::thread([this, when] {
            std::this_thread::sleep_until(when);
            release();
        });
    }
};

// The kill tests' second process (devices_compact_probe with `args`): started and waited for
// until it says "ready". run() lets it finish and tells how long its work took, from "ready" to
// "done" (microseconds); killAfter() kills it that many microseconds after it was ready. Tests
// kill within a little more than the whole work, so that both outcomes come up.
class ProbeProcess {
  public:
    // With `traceTo`, the probe runs under strace, which writes the system calls given to that
    // file.
    explicit ProbeProcess(const std::vector<std::string>& args, const std::string& traceTo = {},
                          const std::string& calls = {}) {
        const std::string probe =
            std::string(getenv("TALMO_BUILD_DIR")) + "/bin/devices_compact_probe";
        const std::string trace = "trace=" + calls;
        std::vector<char*> argv;
        if (!traceTo.empty()) {
            for (const char* a : {"/usr/bin/strace", "-f", "-qq", "-y", "-o"})
                argv.push_back(const_cast<char*>(a));
            argv.push_back(const_cast<char*>(traceTo.c_str()));
            argv.push_back(const_cast<char*>("-e"));
            argv.push_back(const_cast<char*>(trace.c_str()));
        }
        argv.push_back(const_cast<char*>(probe.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            if (!traceTo.empty()) {
                // The leak checker cannot run under a tracer.
                const char* given = getenv("ASAN_OPTIONS");
                const std::string options = std::string(given ? given : "") + ":detect_leaks=0";
                setenv("ASAN_OPTIONS", options.c_str(), 1);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        char c;
        std::string line;
        while (read(fd_, &c, 1) == 1 && c != '\n')
            line += c;
        EXPECT_EQ(line, "ready");
    }
    ~ProbeProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    static long long run(const std::vector<std::string>& args) {
        ProbeProcess p(args);
        // The work alone: from "ready" to "done", not the start-up or the exit.
        const auto start = std::chrono::steady_clock::now();
        char c;
        while (read(p.fd_, &c, 1) == 1 && c != '\n') {
        }
        const auto end = std::chrono::steady_clock::now();
        waitpid(p.pid_, nullptr, 0);
        p.pid_ = -1;
        return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    }
    // Lets the probe finish under strace; the calls it made are in `traceTo`.
    static void runTraced(const std::vector<std::string>& args, const std::string& traceTo,
                          const std::string& calls) {
        ProbeProcess p(args, traceTo, calls);
        int status = 0;
        waitpid(p.pid_, &status, 0);
        p.pid_ = -1;
    }
    static void killAfter(const std::vector<std::string>& args, long long micros) {
        ProbeProcess p(args);
        usleep(static_cast<useconds_t>(micros));
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The player's database as the independent reader sees it.
struct PeerSet {
    int status = -1;
    int used = -1, deleted = -1;
    struct Row {
        int number, deleted;
        std::vector<std::string> values;
    };
    std::vector<Row> rows;
    std::vector<std::vector<std::string>> live() const {
        std::vector<std::vector<std::string>> out;
        for (const Row& r : rows)
            if (!r.deleted) out.push_back(r.values);
        return out;
    }
};

class StorageLink : public ::testing::Test {
  protected:
    void SetUp() override {
        static const OwnRuntimeFolder runtime;
        char tmpl[] = "/tmp/talmo-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        player_ = dir_ + "/player";
        std::filesystem::create_directories(player_ + "/Music");
        setenv("TALMO_DRIVES", ("E=" + player_ + ":removable").c_str(), 1);
        talmo::fs::refreshDrives();
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        installSettings();

        HMODULE module = LoadLibraryW(u"QsStorageLink");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(module);
        mgr_ = create();
        ASSERT_TRUE(mgr_);
    }
    void TearDown() override {
        mgr_ = nullptr;
        for (PCSongRecord* s : songs_)
            delete s;
        CoUninitialize();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The installation's settings: the engine module and its default model (capacity cut to
    // kCapacity), the node's database place and the supported formats.
    void installSettings() {
        const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
        std::u16string text =
            u"Windows Registry Editor Version 5.00\r\n\r\n"
            u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
            u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub\"\r\n\r\n[" +
            root + u"\\PortableDevice\\Devices\\Dev0]\r\n\"DBFolder\"=\"System\\\\DB\\\\\"\r\n" +
            u"\"DBName\"=\"DB\"\r\n\"MusicFolder\"=\"Music\\\\\"\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.wma]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Image\\.jpg]\r\n\r\n";
        ASSERT_EQ(talmo::registry::importText(text), ERROR_SUCCESS);
        HMODULE engine = LoadLibraryW(u"MirrorBook6");
        ASSERT_NE(engine, nullptr);
        auto install =
            reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(engine, "DllInstall"));
        ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
        FreeLibrary(engine);
        DWORD capacity = kCapacity;
        RegSetKeyValueW(
            HKEY_CURRENT_USER,
            (std::u16string(u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0\\DB"))
                .c_str(),
            u"MAX_DATABASE_RECORDS", REG_DWORD, &capacity, 4);
    }

    // `settle`: returns once the rows of copies an unplug cut off, which the connect commits on
    // a thread of its own, are written (a call that needs the object comes after them), so that
    // the case may read the player's files at once.
    ComPtr<IPortableDeviceMgr6> create(bool node = true, bool settle = true) {
        ComPtr<IPortableDeviceMgr6> m;
        EXPECT_EQ(CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL,
                                   IID_IPortableDeviceMgr6, m.putVoid()),
                  S_OK);
        if (m && node) {
            EXPECT_EQ(m->setDeviceNodeID(talmo::com::Bstr(u"Dev0")), S_OK);
            EXPECT_EQ(m->setActiveDevice(talmo::com::Bstr(u"E:\\")), S_OK);
            if (settle) settled(m);
        }
        return m;
    }
    static void settled(const ComPtr<IPortableDeviceMgr6>& m) {
        VARIANT formats, mimes;
        LONG formatCount = 0, mimeCount = 0;
        EXPECT_EQ(m->getFormatSupport(&formats, &formatCount, &mimes, &mimeCount), S_OK);
    }

    PCSongRecord* song(const std::u16string& path) {
        auto* s = new PCSongRecord;
        s->setFilePath(path.c_str());
        s->setTitle(u"Title");
        songs_.push_back(s);
        return s;
    }
    // A task-allocator block of record addresses, as the content manager hands it over.
    static VARIANT block(const std::vector<const void*>& entries) {
        auto** b = static_cast<const void**>(CoTaskMemAlloc(entries.size() * sizeof(void*)));
        std::copy(entries.begin(), entries.end(), b);
        VARIANT v;
        v.vt = VT_BYREF | VT_I1;
        v.byref = b;
        return v;
    }
    std::vector<std::int32_t> update(const std::vector<const void*>& entries,
                                     HRESULT expected = S_OK) {
        VARIANT in = block(entries), out;
        VariantInit(&out);
        EXPECT_EQ(mgr_->updateDeviceDB(&in, 1, &out), expected);
        std::vector<std::int32_t> ids;
        if (out.vt == (VT_BYREF | VT_I1) && out.byref) {
            auto* p = static_cast<std::int32_t*>(out.byref);
            ids.assign(p, p + entries.size());
            CoTaskMemFree(out.byref);
        }
        return ids;
    }
    void touch(const std::string& rel) { std::ofstream(player_ + "/" + rel) << "x"; }

    PeerSet peer(const std::vector<std::string>& tags) {
        std::string cmd = "/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                          "/devices/tests/peer_rows.py' '" + player_ + "/System/DB' DB " +
                          std::to_string(kCapacity) + " " + std::to_string(kColumns);
        for (const auto& t : tags)
            cmd += " '" + t + "'";
        PeerSet set;
        std::istringstream lines(run(cmd + " 2>&1", &set.status));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("header ", 0) == 0) {
                std::sscanf(line.c_str(), "header %d %d", &set.used, &set.deleted);
                continue;
            }
            PeerSet::Row row{};
            std::size_t a = line.find(' '), b = line.find(' ', a + 1);
            // Only rows count: a line of the reader's own complaints is left to its status.
            if (a == std::string::npos || b == std::string::npos || a == 0 ||
                line.find_first_not_of("0123456789") != a ||
                line.find_first_not_of("0123456789", a + 1) != b)
                continue;
            row.number = std::stoi(line.substr(0, a));
            row.deleted = std::stoi(line.substr(a + 1, b - a - 1));
            std::string rest = line.substr(b + 1);
            for (std::size_t pos = 0;;) {
                std::size_t tab = rest.find('\t', pos);
                row.values.push_back(rest.substr(pos, tab - pos));
                if (tab == std::string::npos) break;
                pos = tab + 1;
            }
            set.rows.push_back(row);
        }
        return set;
    }

    std::string dir_, player_;
    ComPtr<IPortableDeviceMgr6> mgr_;
    std::vector<PCSongRecord*> songs_;
};

}  // namespace devtest
