// Shared by the provider's storage tests: a player mapped as a removable drive that answers the
// player's identity, a registry of the test's own with the provider, the engine, the tag servers
// and the trace logger registered, and the independent reader of the player's database.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "fixtures.h"
#include "music_item.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/mdsp.h"
#include "win/module.h"
#include "win/mutex.h"
#include "win/registry.h"
#include "win/utf.h"

namespace bridgetest {

using talmo::com::ComPtr;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

constexpr int kCapacity = 60;
constexpr int kColumns = 24;
inline const std::u16string kNode = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";

// Whether the list of songs awaiting their records at `path` stands and names no song: its text,
// without the NULs of its room, is its header alone (the list is kept once made, emptied in
// place when its last song gets its record).
inline bool namesNoSong(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text == "talmo added files 1\n";
}

// Each process has a runtime folder of its own, so that the engine's lock of one test does not
// make another test wait.
struct OwnRuntime {
    OwnRuntime() : path("/tmp/talmo-bridge-runtime-" + std::to_string(getpid())) {
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~OwnRuntime() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A tag server for ".fak" files whose answers are outside input at its worst: the item each
// file name gets is made by the table below, never from the disk.
TALMO_DEFINE_GUID(CLSID_FakeTagger, "{6A0E2B4C-81D3-4F57-9C2A-3E7D1B5F0A92}");
class FakeTagger : public talmo::com::ObjectRoot<FakeTagger>,
                   public talmo::com::CoClass<FakeTagger, CLSID_FakeTagger>,
                   public talmo::com::DispatchImpl<IMetaDataRW6_CE001> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IMetaDataRW6_CE001, talmo::com::As<IDispatch, IMetaDataRW6_CE001>>;
    HRESULT readMetaData(BSTR source, VARIANT* item) override {
        const std::u16string path(source ? source : u"");
        const std::u16string name = path.substr(path.rfind(u'\\') + 1);
        const auto& made = makers();
        auto it = made.find(talmo::toUtf8(name));
        if (it == made.end()) return E_FAIL;
        return it->second(item);
    }
    HRESULT writeMetaData(BSTR, VARIANT) override { return E_NOTIMPL; }

    // An array of `count` elements, each set by `fill` (index -> element).
    static HRESULT array(VARIANT* item, ULONG count,
                         const std::function<void(ULONG, VARIANT&)>& fill) {
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, count);
        VARIANT* data = nullptr;
        SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
        for (ULONG i = 0; i < count; ++i)
            fill(i, data[i]);
        SafeArrayUnaccessData(a);
        item->vt = VT_ARRAY | VT_VARIANT;
        item->parray = a;
        return S_OK;
    }
    static void text(VARIANT& v, const char16_t* t) {
        v.vt = VT_BSTR;
        v.bstrVal = t ? SysAllocString(t) : nullptr;
    }
    static void number(VARIANT& v, LONG n) {
        v.vt = VT_I4;
        v.lVal = n;
    }
    using Maker = std::function<HRESULT(VARIANT*)>;
    static const std::map<std::string, Maker>& makers() {
        static const std::map<std::string, Maker> m = {
            {"empty.fak", [](VARIANT* v) { return array(v, 26, [](ULONG, VARIANT&) {}); }},
            {"short.fak",
             [](VARIANT* v) {
                 return array(v, 2, [](ULONG i, VARIANT& e) { number(e, i == 0 ? 96000 : 22050); });
             }},
            {"mistyped.fak",
             [](VARIANT* v) {
                 return array(v, 26, [](ULONG i, VARIANT& e) {
                     if (i == 0 || i == 1 || i == 4 || i == 19) text(e, u"1234");
                     if (i == 6 || i == 7 || i == 9 || i == 18 || i == 23) number(e, 77);
                 });
             }},
            {"nulltexts.fak",
             [](VARIANT* v) {
                 return array(v, 26, [](ULONG i, VARIANT& e) {
                     if (i == 6 || i == 9 || i == 18 || i == 24) text(e, nullptr);
                 });
             }},
            {"upper.fak",
             [](VARIANT* v) {
                 return array(v, 26, [](ULONG i, VARIANT& e) {
                     if (i == 9) text(e, u"  A*B  ");
                     if (i == 6) text(e, u" Band ");
                     if (i == 18) text(e, u"TRUE");
                     if (i == 0) number(e, 128000);
                 });
             }},
            {"lower.fak",
             [](VARIANT* v) {
                 return array(v, 26, [](ULONG i, VARIANT& e) {
                     if (i == 9) text(e, u"   ");
                     if (i == 18) text(e, u"true");
                 });
             }},
            {"notarray.fak",
             [](VARIANT* v) {
                 text(*v, u"not an item");
                 return S_OK;
             }},
            {"noelements.fak", [](VARIANT* v) { return array(v, 0, [](ULONG, VARIANT&) {}); }},
            {"failing.fak", [](VARIANT*) { return E_FAIL; }},
            {"book.aa",
             [](VARIANT* v) {
                 return array(v, 26, [](ULONG i, VARIANT& e) {
                     if (i == 9) text(e, u"Book");
                     if (i == 6) text(e, u"Reader");
                     if (i == 3) number(e, 3600);
                 });
             }},
        };
        return m;
    }
};

class MediaBridgeStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        static const OwnRuntime runtime;
        char tmpl[] = "/tmp/talmo-bridgest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        player_ = dir_ + "/player";
        std::filesystem::create_directories(player_ + "/Music");
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);  // no USB search, here or in mediatool
        talmo::registry::reopenStore();
        const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
        const std::u16string reg =
            u"Windows Registry Editor Version 5.00\r\n\r\n"
            u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
            u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub\"\r\n\r\n[" +
            root + u"\\PortableDevice]\r\n\"SyncID\"=\"FALSE\"\r\n\r\n[" + root +
            u"\\PortableDevice\\Devices]\r\n\"MaxDeviceCount\"=dword:00000001\r\n\r\n[" + root +
            u"\\PortableDevice\\Devices\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n"
            u"\"VendorID\"=\"TALMO\"\r\n\"ProductID\"=\"Q5 Player\"\r\n"
            u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
            u"\"MusicFolder\"=\"Music\\\\\"\r\n\"AudibleFolder\"=\"Audible\\\\\"\r\n"
            u"\"RecordingsFolder\"=\"Recordings\\\\\"\r\n\r\n[" +
            root + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.wav]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.wma]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Image\\.jpg]\r\n\r\n";
        ASSERT_EQ(talmo::registry::importText(reg), ERROR_SUCCESS);
        install(u"MirrorBook6", true, false);
        DWORD capacity = kCapacity;
        RegSetKeyValueW(HKEY_CURRENT_USER, (kNode + u"\\DB").c_str(), u"MAX_DATABASE_RECORDS",
                        REG_DWORD, &capacity, 4);
        for (const char16_t* m : {u"Id3Tagger", u"RiffTagger"})
            install(m, true, true);
        for (const char16_t* m : {u"QsMediaBridge", u"TraceLogger", u"DiskMender"})
            install(m, false, true);
        // The drive answers the player's identity from the drive table (also to other processes).
        setenv("TALMO_DRIVES",
               ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001").c_str(),
               1);
        talmo::fs::refreshDrives();
    }
    void TearDown() override {
        talmo::mediadev::drainNotifications();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void install(const char16_t* name, bool dllInstall, bool reg) {
        HMODULE m = LoadLibraryW(name);
        ASSERT_NE(m, nullptr);
        if (reg) {
            ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(),
                      S_OK);
        }
        if (dllInstall) {
            ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                          TRUE, u"Talmo;Talmo Hub"),
                      S_OK);
        }
        FreeLibrary(m);
    }

    // An MP3 on the player, tagged by mutagen when a title or artist is given.
    void song(const std::string& rel, const std::string& title = "",
              const std::string& artist = "") {
        const std::string path = player_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        if (title.empty() && artist.empty()) return;
        int status = -1;
        run("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TPE1, TIT2; "
            "t = ID3(); t.add(TPE1(encoding=3, text=sys.argv[3])); "
            "t.add(TIT2(encoding=3, text=sys.argv[2])); t.save(sys.argv[1])\" " +
                shellQuote(path) + " " + shellQuote(title) + " " + shellQuote(artist),
            &status);
        ASSERT_EQ(status, 0);
    }

    // The player's root storage through the layer.
    ComPtr<IWMDMStorage> rootStorage() {
        ComPtr<IWMDeviceManager2> m;
        EXPECT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
        ComPtr<IWMDMEnumDevice> devices;
        EXPECT_EQ(m->EnumDevices2(devices.put()), S_OK);
        for (;;) {
            ComPtr<IWMDMDevice> d;
            ULONG n = 0;
            if (devices->Next(1, d.put(), &n) != S_OK) break;
            char16_t maker[8] = {};
            if (FAILED(d->GetManufacturer(maker, 8)) || std::u16string(maker) != u"QS") continue;
            ComPtr<IWMDMEnumStorage> top;
            EXPECT_EQ(d->EnumStorage(top.put()), S_OK);
            ComPtr<IWMDMStorage> root;
            ULONG got = 0;
            if (top) top->Next(1, root.put(), &got);
            EXPECT_EQ(got, 1u);
            return root;
        }
        ADD_FAILURE() << "no device of the provider";
        return nullptr;
    }
    // Registers the fake tag server for the extensions (each also a supported format); the
    // cookie to revoke it with.
    DWORD useFakeTagger(const std::vector<std::u16string>& extensions) {
        talmo::com::ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<FakeTagger>::create(IID_IClassFactory, factory.putVoid());
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_FakeTagger, factory.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        const std::u16string root = u"Software\\Talmo\\Talmo Hub";
        std::u16string reg =
            u"Windows Registry Editor Version 5.00\r\n\r\n"
            u"[HKEY_CURRENT_USER\\Software\\Classes\\TalmoTest.FakeTagger\\CLSID]\r\n@=\"" +
            talmo::com::guidToString(CLSID_FakeTagger) + u"\"\r\n\r\n";
        for (const auto& ext : extensions) {
            reg += u"[HKEY_CURRENT_USER\\" + root + u"\\SupportedFormats\\Audio\\" + ext +
                   u"]\r\n\r\n[HKEY_CURRENT_USER\\" + root + u"\\Plugins\\MetaDataRW\\" + ext +
                   u"]\r\n\"Current\"=\"Fake\"\r\n\r\n[HKEY_CURRENT_USER\\" + root +
                   u"\\Plugins\\MetaDataRW\\" + ext +
                   u"\\Fake]\r\n\"ProgID\"=\"TalmoTest.FakeTagger\"\r\n\"IID\"=\"" +
                   talmo::com::guidToString(IID_IMetaDataRW6_CE001) + u"\"\r\n\r\n";
        }
        EXPECT_EQ(talmo::registry::importText(reg), ERROR_SUCCESS);
        return cookie;
    }

    // The provider's own root storage, below the layer (for what the layer does not pass on).
    ComPtr<IMDSPStorage2> providerRoot() {
        ComPtr<IMDServiceProvider2> p;
        EXPECT_EQ(CoCreateInstance(talmo::mediabridge::CLSID_QSServiceProvider6_CE001, nullptr,
                                   CLSCTX_INPROC_SERVER, IID_IMDServiceProvider2, p.putVoid()),
                  S_OK);
        ComPtr<IMDSPEnumDevice> devices;
        if (!p || FAILED(p->EnumDevices(devices.put()))) return nullptr;
        ComPtr<IMDSPDevice> device;
        ULONG n = 0;
        if (devices->Next(1, device.put(), &n) != S_OK) return nullptr;
        ComPtr<IMDSPEnumStorage> top;
        if (FAILED(device->EnumStorage(top.put()))) return nullptr;
        ComPtr<IMDSPStorage> root;
        top->Next(1, root.put(), &n);
        return root ? ComPtr<IMDSPStorage2>::from(root.get()) : nullptr;
    }
    // Maps the player (with `extra` keys such as ":free=1000") and a source folder S:.
    void mapDrives(const std::string& extra = "") {
        setenv("TALMO_DRIVES",
               ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001" + extra +
                ";S=" + dir_ + "/src:fixed")
                   .c_str(),
               1);
        talmo::fs::refreshDrives();
    }
    static std::u16string nameOf(IWMDMStorage* s) {
        char16_t name[260] = {};
        EXPECT_EQ(s->GetName(name, 260), S_OK);
        return name;
    }
    // Every name the root storage lists, `batch` at a time; the results of each Next in `results`.
    std::vector<std::u16string> list(IWMDMEnumStorage* e, ULONG batch,
                                     std::vector<std::pair<HRESULT, ULONG>>* results = nullptr) {
        std::vector<std::u16string> names;
        for (int guard = 0; guard < 1000; ++guard) {
            std::vector<IWMDMStorage*> got(batch, nullptr);
            ULONG n = 0;
            const HRESULT hr = e->Next(batch, got.data(), &n);
            if (results) results->emplace_back(hr, n);
            for (ULONG i = 0; i < n; ++i) {
                names.push_back(nameOf(got[i]));
                got[i]->Release();
            }
            if (hr != S_OK) break;
        }
        return names;
    }
    // 18 songs listed, then 15 of them gone from the folder: the next listing queues them, the
    // one after marks them (a quarter of the capacity deleted). Answers the deleted records the
    // peer reader counts.
    int songsListedThenFifteenGone() {
        for (int i = 0; i < 18; ++i)
            song("Music/s" + std::to_string(100 + i) + ".mp3");
        EXPECT_EQ(listRoot().size(), 18u);
        for (int i = 3; i < 18; ++i)
            std::filesystem::remove(player_ + "/Music/s" + std::to_string(100 + i) + ".mp3");
        EXPECT_EQ(listRoot().size(), 3u);
        listRoot();
        int deleted = -1;
        peerLive(nullptr, &deleted);
        return deleted;
    }
    std::vector<std::u16string> listRoot() {
        auto root = rootStorage();
        ComPtr<IWMDMEnumStorage> e;
        EXPECT_EQ(root->EnumStorage(e.put()), S_OK);
        return e ? list(e.get(), 100) : std::vector<std::u16string>{};
    }

    // The live records as the independent reader sees them: "FPTH|FNAM|TIT2|TPE1" (or the
    // columns asked for).
    std::vector<std::string> peerLive(int* status = nullptr, int* deleted = nullptr,
                                      const std::string& columns = "FPTH FNAM TIT2 TPE1") {
        int s = -1;
        const std::string out =
            run("/usr/bin/python3 " +
                    shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                               "/devices/tests/peer_rows.py") +
                    " " + shellQuote(player_ + "/System/DB") + " DB " + std::to_string(capacity_) +
                    " " + std::to_string(kColumns) + " " + columns + " 2>&1",
                &s);
        if (status) *status = s;
        std::vector<std::string> rows;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("header ", 0) == 0) {
                int used = 0, del = 0;
                std::sscanf(line.c_str(), "header %d %d", &used, &del);
                if (deleted) *deleted = del;
                continue;
            }
            std::size_t a = line.find(' '), b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            if (line.substr(a + 1, b - a - 1) != "0") continue;
            std::string v = line.substr(b + 1);
            std::replace(v.begin(), v.end(), '\t', '|');
            rows.push_back(v);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Copies of the set taken during a kill loop, judged by the independent reader in one run
    // at the end (one interpreter for all of them keeps each round short): per copy, whether it
    // opens cleanly, its deleted count and its live records' "FPTH|FNAM". `inCommit` reads a set
    // a commit was cut in as the player's next connection does (a data file longer than its
    // header counts is read to the header's size; stale index files are told, not refused).
    struct Judged {
        bool opened = false;
        bool clean = false;
        int deleted = -1;
        std::vector<std::string> live;
    };
    std::vector<Judged> judgeCopies(const std::vector<std::string>& folders,
                                    bool inCommit = false) {
        const std::string script = dir_ + "/judge.py";
        std::ofstream(script) << "import os, sys\n"
                                 "sys.path.insert(0, os.path.join(os.environ['TALMO_SOURCE_DIR'], "
                                 "'devicedb', 'tests', 'peer'))\n"
                                 "import playerdb\n"
                                 "n, c = int(sys.argv[1]), int(sys.argv[2])\n"
                                 "lenient = sys.argv[3] == '1'\n"
                                 "for folder in sys.argv[4:]:\n"
                                 "    try:\n"
                                 "        fs = playerdb.FileSet(folder, 'DB', n, c, lenient)\n"
                                 "    except Exception:\n"
                                 "        print('set bad -1'); continue\n"
                                 "    k = {col.tag: i for i, col in enumerate(fs.columns)}\n"
                                 "    print('set %s %d' % ('stale' if fs.index_problems else "
                                 "'clean', fs.deleted_count))\n"
                                 "    for r in fs.records:\n"
                                 "        if not r.deleted:\n"
                                 "            print('row %s|%s' % (r.values[k['FPTH']], "
                                 "r.values[k['FNAM']]))\n";
        std::string args;
        for (const auto& f : folders)
            args += " " + shellQuote(f);
        std::istringstream out(run("/usr/bin/python3 " + shellQuote(script) + " " +
                                   std::to_string(capacity_) + " " + std::to_string(kColumns) +
                                   (inCommit ? " 1" : " 0") + args + " 2>&1"));
        std::vector<Judged> judged;
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("set ", 0) == 0) {
                Judged j;
                char state[16] = {};
                std::sscanf(line.c_str(), "set %15s %d", state, &j.deleted);
                j.clean = std::string(state) == "clean";
                j.opened = std::string(state) != "bad";
                judged.push_back(j);
            } else if (line.rfind("row ", 0) == 0 && !judged.empty()) {
                judged.back().live.push_back(line.substr(4));
            } else {
                ADD_FAILURE() << line;
            }
        }
        return judged;
    }

    // A database of another size (before the set is made).
    void setCapacity(int records) {
        capacity_ = records;
        DWORD value = static_cast<DWORD>(records);
        RegSetKeyValueW(HKEY_CURRENT_USER, (kNode + u"\\DB").c_str(), u"MAX_DATABASE_RECORDS",
                        REG_DWORD, &value, 4);
    }

    std::string mediatool(const std::string& args, int* status) {
        return run(shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") + " " +
                       args + " 2>&1",
                   status);
    }

    std::string dir_, player_;
    int capacity_ = kCapacity;
};

}  // namespace bridgetest
