// The player session of the content manager end to end: a folder mapped as the removable drive
// E: that the tracker recognises (canned drive identity), the real mass-storage manager and
// device database engine, a simulated MTP player, and a scripted device manager where a case
// needs answers no real player gives. Library rows are judged by sqlite3, the player's database
// by the engine's independent reader, tags by mutagen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
#include "fixtures.h"
#include "gate_reader.h"
#include "qs_storage_link.h"
#include "records.h"
#include "talmo/testkit/gate.h"
#include "win/ado.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
namespace fsys = std::filesystem;

constexpr int kCapacity = 40;
constexpr int kColumns = 24;  // the default player model of the engine's installation

// ---- a scripted device manager ---------------------------------------------------------------

TALMO_DEFINE_GUID(CLSID_ScriptedManager, "{3C6F1A2B-7D4E-4B8A-9E21-5F0A6B7C8D91}");

// What the scripted manager answers and what it saw.
struct Script {
    std::mutex mutex;
    int listRows = 0;  // getDeviceContentListFromDB: that many song records
    std::atomic<bool> cancelled{false};
    HRESULT deleteResult = S_OK;          // deleteContentFromDevice
    HRESULT refreshResult = S_OK;         // refreshDeviceDB
    std::function<void()> onDelete;       // run by deleteContentFromDevice (the caller's thread)
    std::function<void()> onUpdate;       // run by updateDeviceDB (the caller's thread)
    std::function<void()> onCleanUp;      // run by cleanUp(0) (the caller's thread)
    std::atomic<int> updating{0};         // updateDeviceDB calls under way
    std::atomic<bool> freedInUse{false};  // a manager was destroyed while one was under way
    std::atomic<bool> cleanedUpInUse{false};  // cleanUp(0) came while one was under way
    INT recordIndex = 17;                     // the end record of addContentToDevice
    HRESULT createResult = S_OK;              // createPlaylist
    std::vector<std::u16string> calls;
    void log(std::u16string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::u16string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};
Script& script() {
    static Script s;
    return s;
}

std::u16string textOf(BSTR s) {
    return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

class ScriptedManager : public talmo::com::ObjectRoot<ScriptedManager>,
                        public talmo::com::CoClass<ScriptedManager, CLSID_ScriptedManager>,
                        public talmo::com::DispatchImpl<IPortableDeviceMgr6>,
                        public talmo::com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        talmo::com::Interfaces<IPortableDeviceMgr6, talmo::com::As<IDispatch, IPortableDeviceMgr6>,
                               IConnectionPointContainer>;

    HRESULT setActiveDevice(BSTR) override { return S_OK; }
    HRESULT setWMDMDeviceManager(IUnknown*) override { return S_OK; }
    HRESULT setDeviceNodeID(BSTR) override { return S_OK; }
    HRESULT getDeviceParameters(_DeviceParameters* p) override {
        if (!p) return E_POINTER;
        p->usedDBRecordCount = 120;
        p->deletedDBRecordCount = 20;
        p->deviceFirmwareVersion = SysAllocString(u"1.07");
        return S_OK;
    }
    HRESULT getDeviceContentListFromDB(VARIANT* items) override {
        script().log(u"getDeviceContentListFromDB");
        const int n = script().listRows;
        auto** block = static_cast<void**>(CoTaskMemAlloc(std::max(n, 1) * sizeof(void*)));
        for (int i = 0; i < n; ++i) {
            auto* r = static_cast<PCSongRecord*>(CoTaskMemAlloc(sizeof(PCSongRecord)));
            new (r) PCSongRecord;
            const std::u16string path =
                u"E:\\Music\\s" + talmo::toUtf16(std::to_string(i)) + u".mp3";
            r->setFilePath(path.c_str());
            r->setTitle((u"Song " + talmo::toUtf16(std::to_string(i))).c_str());
            r->setSourceTypeEnum(4);
            block[i] = r;
        }
        items->vt = VT_BYREF | VT_I1;
        items->byref = n ? block : nullptr;
        if (!n) CoTaskMemFree(block);
        return S_OK;
    }
    HRESULT getDevicePlaylists(VARIANT* playlists) override {
        playlists->vt = VT_BYREF | VT_I1;
        playlists->byref = nullptr;
        return S_OK;
    }
    HRESULT addContentToDevice(VARIANT* item, BSTR source, BSTR dest, LONG updateDB) override {
        const bool record = item && item->vt == (VT_BYREF | VT_I1) && item->byref;
        script().log(u"addContentToDevice(" + std::u16string(record ? u"record" : u"null") + u"," +
                     textOf(dest) + u"," + talmo::toUtf16(std::to_string(updateDB)) + u")");
        talmo::devices::fireOperationStatus(events, kOperationTransferToDevice, kOperationEnd, 1, 1,
                                            textOf(source), textOf(dest), 0, script().recordIndex);
        return S_OK;
    }
    HRESULT deleteContentFromDevice(BSTR file, LONG updateDB) override {
        script().log(u"deleteContentFromDevice(" + textOf(file) + u"," +
                     talmo::toUtf16(std::to_string(updateDB)) + u")");
        if (auto hook = std::exchange(script().onDelete, {})) hook();
        return script().deleteResult;
    }
    HRESULT refreshDeviceDB(LONG code) override {
        script().log(u"refreshDeviceDB(" + talmo::toUtf16(std::to_string(code)) + u")");
        return script().refreshResult;
    }
    HRESULT cancelCurrentOperation() override {
        script().cancelled = true;
        return S_OK;
    }
    HRESULT cleanUp(LONG code) override {
        if (code == 0 && script().updating > 0) script().cleanedUpInUse = true;
        if (code == 0)
            if (auto hook = std::exchange(script().onCleanUp, {})) hook();
        return S_OK;
    }
    ~ScriptedManager() {
        if (script().updating > 0) script().freedInUse = true;
    }
    HRESULT updateDeviceDB(VARIANT* items, LONG, VARIANT*) override {
        ++script().updating;
        if (auto hook = std::exchange(script().onUpdate, {})) hook();
        if (void* block = talmo::devices::listBlock(items)) CoTaskMemFree(block);
        --script().updating;
        return S_OK;
    }
    HRESULT reserved1() override { return E_NOTIMPL; }
    HRESULT reserved2() override { return E_NOTIMPL; }
    HRESULT reserved3() override { return E_NOTIMPL; }
    HRESULT reserved4() override { return E_NOTIMPL; }
    HRESULT reserved5() override { return E_NOTIMPL; }
    HRESULT getDeviceContentList(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFirstContentOnDevice(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getNextContentOnDevice(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFirstContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getNextContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT stopDeviceContentEnumeration() override { return E_NOTIMPL; }
    HRESULT getMetadataForContent(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT sendCustomMTPCommand(VARIANT*) override { return E_NOTIMPL; }
    HRESULT updateFirmwareImage(BSTR, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT recoverMBX() override { return E_NOTIMPL; }
    HRESULT syncDeviceWithPC(VARIANT*) override { return E_NOTIMPL; }
    HRESULT syncPCWithDevice() override { return E_NOTIMPL; }
    HRESULT createPlaylist(BSTR name, VARIANT* items) override {
        script().log(u"createPlaylist(" + textOf(name) + u")");
        // The block and its texts are handed over with the call.
        if (void* block = talmo::devices::listBlock(items)) {
            const ULONG n = talmo::devices::listEntryCount<void*>(block);
            for (ULONG i = 0; i < n; ++i)
                CoTaskMemFree(static_cast<void**>(block)[i]);
            CoTaskMemFree(block);
        }
        return script().createResult;
    }
    HRESULT readDevicePlaylist(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT deletePlaylist(BSTR name) override {
        script().log(u"deletePlaylist(" + textOf(name) + u")");
        return S_OK;
    }
    HRESULT createDeviceDB() override { return E_NOTIMPL; }
    HRESULT isDeviceConnected(LONG*) override { return E_NOTIMPL; }
    HRESULT getDeviceName(BSTR*) override { return E_NOTIMPL; }
    HRESULT getConnectedDeviceCount(LONG*) override { return E_NOTIMPL; }
    HRESULT queryDeviceStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT copyContentFromDevice(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT deleteContentsFromDevice(VARIANT*, LONG) override { return E_NOTIMPL; }
    HRESULT addPlaylistItems(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT removePlaylistItems(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT setMetadataForContent(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFormatSupport(VARIANT*, LONG*, VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT renameDevicePlaylist(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT getPortableVoicePlaylistRoot(BSTR*) override { return E_NOTIMPL; }
    HRESULT getPortablePlaylistRoot(BSTR* root) override {
        *root = SysAllocString(u"E:\\Playlists\\");
        return S_OK;
    }

    talmo::com::ConnectionPoint events{*this, DIID__IPortableDeviceMgr6Events};
};

// ---- the content manager's events ------------------------------------------------------------

struct Progress {
    LONG operation;
    UINT kind;
    INT index;
    std::u16string destination;
};

class Events {
  public:
    explicit Events(IUnknown* source)
        : sink_(talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001)) {
        sink_->on(DISPID_portableDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            add("done");
            return S_OK;
        });
        sink_->on(DISPID_contentChanged, [this](talmo::com::DispatchArgs& a) {
            add(std::to_string(a.toLong(0)) + "," + std::to_string(a.toLong(1)) + "," +
                talmo::toUtf8(a.toString(2)));
            return S_OK;
        });
        sink_->on(DISPID_portableDiskCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            if (a.toLong(0) != 0) return S_OK;
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                ++found_;
                hook = std::exchange(finding_, {});
            }
            if (hook) hook();
            return S_OK;
        });
        sink_->on(DISPID_localDiskCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            if (a.toLong(0) != 3 || a.toLong(2) <= 0) return S_OK;
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                hook = std::exchange(storing_, {});
            }
            if (hook) hook();
            return S_OK;
        });
        sink_->on(DISPID_cmOperationProgressStatus, [this](talmo::com::DispatchArgs& a) {
            const auto* r = talmo::devices::operationStatusOf(a[1]);
            if (!r) return S_OK;
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                progress_.push_back({a.toLong(0), r->kind, r->recordIndex, textOf(r->destination)});
                if (r->kind == kOperationEnd) hook = std::exchange(ended_, {});
            }
            if (hook) hook();
            return S_OK;
        });
        EXPECT_EQ(sink_->advise(source), S_OK);
    }
    ~Events() { sink_->unadvise(); }

    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(log_, {});
    }
    bool has(const std::string& entry) {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), entry) != log_.end();
    }
    std::size_t ends() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Progress& p : progress_)
            n += p.operation == kOperationTransferToDevice && p.kind == kOperationEnd;
        return n;
    }
    // Runs once, on the storing worker, at the first store progress of the player's rows.
    void onStoring(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        storing_ = std::move(hook);
    }

    // Runs once, on the listing's thread, at the next file a walk of the player finds.
    void onFound(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        finding_ = std::move(hook);
    }
    // The files walks of the player found.
    int found() {
        std::lock_guard lock(mutex_);
        return found_;
    }

    // Runs once, on the firing thread, at the next end record.
    void onEnd(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        ended_ = std::move(hook);
    }

  private:
    ComPtr<talmo::com::DispatchSink> sink_;
    std::function<void()> ended_;
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<Progress> progress_;
    std::function<void()> storing_;
    std::function<void()> finding_;
    int found_ = 0;
};

// A window of the test's thread, the content manager's window thread: a message posted to it is
// answered only while that thread answers its messages, and `onAnswer` runs then.
class Probe {
  public:
    static constexpr UINT kPing = WM_APP + 9;
    explicit Probe(std::function<void()> onAnswer) : onAnswer_(std::move(onAnswer)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            auto* self = reinterpret_cast<Probe*>(GetWindowLongPtrW(h, GWLP_USERDATA));
            if (m != kPing || !self) return DefWindowProcW(h, m, w, l);
            ++self->answered_;
            if (self->onAnswer_) self->onAnswer_();
            return 0;
        };
        wc.lpszClassName = u"PlayerSessionPing";
        RegisterClassW(&wc);
        window_ = CreateWindowW(u"PlayerSessionPing", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
        EXPECT_NE(window_, nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Probe() {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    void post() { EXPECT_TRUE(PostMessageW(window_, kPing, 0, 0)); }
    int answered() const { return answered_; }

  private:
    std::function<void()> onAnswer_;
    HWND window_ = nullptr;
    int answered_ = 0;
};

// ---- the fixture -----------------------------------------------------------------------------

class PlayerSession : public catalogtest::CatalogFolder {
  protected:
    PlayerSession() : CatalogFolder("pd_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        // The engine's lock lives in the runtime folder: one of this process's own.
        runtime_ = "/tmp/talmo-cm-runtime-" + std::to_string(::getpid());
        ::mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);
        player_ = dir_ + "/player";
        music_ = dir_ + "/music";
        for (const char* folder : {"/Music", "/Playlists", "/Voice"})
            fsys::create_directories(player_ + folder);
        fsys::create_directories(music_);
        drivesFile_ = dir_ + "/drives.txt";
        plug(false);
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo& d,
                                       const talmo::fs::ScsiCommand& c,
                                       talmo::fs::ScsiAnswer& a) -> BOOL {
            std::vector<std::uint8_t> data(56, ' ');
            std::fill(data.begin(), data.begin() + 8, 0);
            if (d.letter == u'E') {
                auto put = [&](std::size_t at, std::string s, std::size_t n) {
                    s.resize(n, ' ');
                    std::copy(s.begin(), s.end(), data.begin() + at);
                };
                put(8, "TALMO", 8);
                put(16, "Q5 Player", 16);
                put(36, "SN0001", 20);
            }
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });
        const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
        const std::u16string devices = root + u"\\PortableDevice\\Devices";
        const std::u16string text =
            u"Windows Registry Editor Version 5.00\r\n\r\n[" + devices +
            u"]\r\n\"MaxDeviceCount\"=dword:00000002\r\n\r\n[" + devices +
            u"\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n\"DeviceType\"=dword:00000001\r\n"
            u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
            u"\"MusicFolder\"=\"Music\\\\\"\r\n\"PlaylistFolder\"=\"Playlists\\\\\"\r\n"
            u"\"PlaylistVoiceFolder\"=\"Voice\\\\\"\r\n\r\n[" +
            devices +
            u"\\Dev1]\r\n\"DeviceID\"=\"vid_04e8&pid_5a0f\"\r\n\"DeviceType\"=dword:00000002\r\n"
            u"\"MusicFolder\"=\"Music\\\\\"\r\n\"PlaylistFolder\"=\"Playlists\\\\\"\r\n\r\n[" +
            root + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Image\\.jpg]\r\n\r\n";
        ASSERT_EQ(talmo::registry::importText(text), ERROR_SUCCESS);
        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher",
                                       u"QsStorageLink", u"ObjectTransferLink", u"Id3Tagger"})
            call(module, "DllRegisterServer");
        install(u"Id3Tagger");
        install(u"MirrorBook6");
        DWORD capacity = kCapacity;
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0\\DB",
                        u"MAX_DATABASE_RECORDS", REG_DWORD, &capacity, 4);
    }
    void TearDown() override {
        events_.reset();
        cm_ = nullptr;
        if (scripted_) {
            CoRevokeClassObject(scriptedCookie_);
            scripted_ = false;
        }
        if (!mtpName_.empty()) talmo::mediadev::removeSimulatedDevice(mtpName_);
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        CoUninitialize();
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        run("rm -rf '" + runtime_ + "'");
        CatalogFolder::TearDown();
    }

    static void call(const char16_t* module, const char* function) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, function))(), S_OK);
        FreeLibrary(m);
    }
    static void install(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                      TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(m);
    }
    // The scripted manager under the mass-storage manager's ProgID.
    void useScriptedManager() {
        ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<ScriptedManager>::create(IID_IClassFactory, factory.putVoid());
        ASSERT_EQ(CoRegisterClassObject(CLSID_ScriptedManager, factory.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &scriptedCookie_),
                  S_OK);
        scripted_ = true;
        const std::u16string value = talmo::com::guidToString(CLSID_ScriptedManager);
        for (const char16_t* key : {u"Software\\Classes\\QsStorageLink.PCQsStorageLink\\CLSID",
                                    u"Software\\Classes\\QsStorageLink.PCQsStorageLink.1\\CLSID"})
            RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * 2));
    }

    // The drive table: F: the music folder, E: the player when attached.
    void plug(bool player) {
        std::string drives = "F=" + music_ + ":fixed;";
        if (player) drives += "E=" + player_ + ":removable;";
        std::ofstream(drivesFile_ + ".new") << drives;
        fsys::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        pumpFor(0);
    }
    static void pumpFor(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            if (ms) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        } while (std::chrono::steady_clock::now() < end);
    }
    // Pumps the tracker's messages until the event log holds `entry` (60 s at most).
    bool waitFor(const std::string& entry) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!events_->has(entry) && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        return events_->has(entry);
    }
    // Pumps until `done` answers true, or a few thousand pumps (a minute at most) have gone by.
    static void pumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i)
            pumpFor(10);
    }
    bool readEnded() {
        LONG status = -1;
        return cm_->getPDCrawlStatus(&status) == S_OK && status == 0;
    }
    bool waitEnds(std::size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (events_->ends() < n && std::chrono::steady_clock::now() < end)
            pumpFor(10);
        return events_->ends() >= n;
    }

    void create() {
        ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCContentMgr6_CE001, cm_.putVoid()),
                  S_OK);
        events_ = std::make_unique<Events>(cm_.get());
    }

    // A tagged MP3 of the music folder (F:) added through the content manager: its SongID.
    LONG addSong(const std::string& name, const std::string& title) {
        const std::string file = music_ + "/" + name;
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), file,
                        fsys::copy_options::overwrite_existing);
        EXPECT_EQ(run("mid3v2 -t '" + title + "' -a 'Artist' '" + file + "' && echo ok"), "ok\n");
        LONG id = 0;
        Variant path(u"F:\\" + talmo::toUtf16(name));
        EXPECT_EQ(cm_->addMusicItem(path, 1, 1, &id), S_OK);
        return id;
    }

    // A player whose database the mass-storage manager built, holding these titles.
    void buildPlayer(const std::vector<std::string>& titles) {
        plug(true);
        ComPtr<IPortableDeviceMgr6> m;
        ASSERT_EQ(CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL,
                                   IID_IPortableDeviceMgr6, m.putVoid()),
                  S_OK);
        ASSERT_EQ(m->setDeviceNodeID(Bstr(u"Dev0")), S_OK);
        ASSERT_EQ(m->setActiveDevice(Bstr(u"E:\\")), S_OK);
        std::vector<std::unique_ptr<PCSongRecord>> songs;
        auto** block = static_cast<void**>(CoTaskMemAlloc(titles.size() * sizeof(void*)));
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const std::string number = std::to_string(i);
            const std::string name = "p" + number + ".mp3";
            fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Music/" + name);
            auto s = std::make_unique<PCSongRecord>();
            s->setFilePath((u"E:\\Music\\" + talmo::toUtf16(name)).c_str());
            s->setTitle(talmo::toUtf16(titles[i]).c_str());
            block[i] = s.get();
            songs.push_back(std::move(s));
        }
        VARIANT in, out;
        in.vt = VT_BYREF | VT_I1;
        in.byref = block;
        VariantInit(&out);
        ASSERT_EQ(m->updateDeviceDB(&in, 1, &out), S_OK);
        if (void* ids = talmo::devices::listBlock(&out)) CoTaskMemFree(ids);
        m = nullptr;
        plug(false);
    }

    // Live rows of the player's database by the independent reader: "FNAM|TIT2" per row.
    std::multiset<std::string> playerRows() {
        const std::string cmd = "/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                                "/devices/tests/peer_rows.py' '" + player_ + "/System/DB' DB " +
                                std::to_string(kCapacity) + " " + std::to_string(kColumns) +
                                " FNAM TIT2 2>&1";
        std::istringstream lines(run(cmd));
        std::multiset<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("header", 0) == 0) continue;
            std::istringstream fields(line);
            int number = 0, deleted = 0;
            fields >> number >> deleted;
            std::string rest;
            std::getline(fields, rest);
            if (deleted) continue;
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            std::replace(rest.begin(), rest.end(), '\t', '|');
            rows.insert(rest);
        }
        return rows;
    }
    std::multiset<std::string> libraryRows(int source) {
        std::istringstream lines(
            sql("SELECT replace(FilePath, rtrim(FilePath, replace(FilePath, '\\\\', '')), '') "
                "|| '|' || Title FROM Songs JOIN Titles USING (TitleID) WHERE SourceTypeEnum = " +
                std::to_string(source)));
        std::multiset<std::string> rows;
        for (std::string line; std::getline(lines, line);)
            rows.insert(line);
        return rows;
    }

    std::string runtime_, player_, music_, drivesFile_;
    std::u16string mtpName_;
    ComPtr<IPCContentMgr6_CE001> cm_;
    std::unique_ptr<Events> events_;
    DWORD scriptedCookie_ = 0;
    bool scripted_ = false;
    // Plugs the player with its store held, once begun, until the player is asked to stop
    // (`storing` then true), and waits for the store to begin: the disconnect or exit then falls
    // inside it. The limits only end a hung run.
    void plugWithTheStoreHeldUntilCancelled(std::atomic<bool>& storing) {
        events_->onStoring([&storing] {
            storing = true;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(240);
            while (!script().cancelled && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        plug(true);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!storing && std::chrono::steady_clock::now() < end)
            pumpFor(5);
    }
};

TEST_F(PlayerSession, AConnectedFolderPlayerIsReadFromItsDatabaseAndLeavesWithItsRemoval) {
    buildPlayer({"First", "Second", "Third"});
    create();
    LONG status = -1;
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
    // Without a player the forwarders answer as having nothing to forward to.
    BSTR version = nullptr;
    EXPECT_EQ(cm_->getFirmwareVersion(&version), E_FAIL);
    EXPECT_EQ(textOf(version), u"0.0");
    SysFreeString(version);
    EXPECT_EQ(cm_->stopCrawlPortable(), E_FAIL);
    EXPECT_EQ(cm_->receiveFileFromDevice(Bstr(u"E:\\a"), Bstr(u"F:\\a")), E_NOTIMPL);
    LONG count = -1;
    EXPECT_EQ(cm_->getDeviceDBRecordCount(&count), S_OK);
    EXPECT_EQ(count, 0);

    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const auto log = events_->take();
    const auto changed = std::find(log.begin(), log.end(), "4,13,0");
    ASSERT_NE(changed, log.end());
    EXPECT_EQ(std::find(changed, log.end(), "done") - changed, 1) << "(4, 13) comes first";
    EXPECT_EQ(libraryRows(4), playerRows());
    EXPECT_EQ(libraryRows(4).size(), 3u);
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);

    // A file on the player's letter is no library file of this computer.
    LONG id = 0;
    Variant onPlayer(u"E:\\Music\\p0.mp3");
    EXPECT_EQ(cm_->addMusicItem(onPlayer, 1, 1, &id), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1"), "0\n");

    plug(false);
    ASSERT_TRUE(waitFor("4,14,"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
}

TEST_F(PlayerSession, AnMtpPlayerIsWalkedAfterItsDatabaseCannotBeReadAndAFailingStoreSaysSo) {
    create();
    fsys::create_directories(player_ + "/Music");
    for (const char* name : {"a.mp3", "b.mp3"})
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Music/" + name);
    const std::string serial = "cm" + std::to_string(::getpid());
    mtpName_ = talmo::mediadev::addSimulatedDevice(
        {player_, 0x04E8, 0x5A0F, talmo::toUtf16(serial), u"Phone"});
    talmo::mediadev::drainNotifications();
    ASSERT_TRUE(waitFor("done"));
    EXPECT_TRUE(events_->has("4,13,1"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
    events_->take();

    EXPECT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;")), S_OK);
    ASSERT_TRUE(waitFor("4,13,0"));
    auto log = events_->take();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "done") << "a walk reports done first";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "2\n");

    // A store that cannot complete (no host row for the player's songs) is a failed walk.
    ASSERT_EQ(sql("DELETE FROM HostDevices"), "");
    EXPECT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;")), S_OK);
    ASSERT_TRUE(waitFor("4,13,1"));
    LONG status = -1;
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
}

TEST_F(PlayerSession, SentFilesBecomeTheirPlayersRowsInOneBatch) {
    create();
    std::vector<LONG> songs;
    for (const char* name : {"a", "b", "c"})
        songs.push_back(addSong(std::string(name) + ".mp3", std::string("Sent ") + name));
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    events_->take();
    auto pathsOf = [](std::size_t i) {
        const std::u16string name = std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".mp3";
        return std::pair{Bstr(u"F:\\" + name), Bstr(u"E:\\Music\\" + name)};
    };
    // Each file is sent as soon as the previous one's end is told, from that very event.
    std::atomic<HRESULT> next{E_PENDING};
    events_->onEnd([&] { next = cm_->sendFileToDevice(pathsOf(1).first, pathsOf(1).second, 0); });
    ASSERT_EQ(cm_->sendFileToDevice(pathsOf(0).first, pathsOf(0).second, 0), S_OK);
    ASSERT_TRUE(waitEnds(2));
    EXPECT_EQ(next.load(), S_OK);
    ASSERT_EQ(cm_->sendFileToDevice(pathsOf(2).first, pathsOf(2).second, 0), S_OK);
    ASSERT_TRUE(waitEnds(3));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cm_->contentFileCopied(pathsOf(i).first, pathsOf(i).second, 1, 4), S_OK);
    // A copy the library does not know is left out of the batch; the others still go.
    EXPECT_EQ(
        cm_->contentFileCopied(Bstr(u"F:\\nowhere.mp3"), Bstr(u"E:\\Music\\nowhere.mp3"), 1, 4),
        S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
    EXPECT_EQ(cm_->contentFilesCopied(), S_FALSE);
    const std::string ids =
        sql("SELECT group_concat(SongID, ',') FROM (SELECT SongID FROM Songs WHERE "
            "SourceTypeEnum = 4 ORDER BY SongID)");
    auto log = events_->take();
    ASSERT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& e) { return e.rfind("7,19,", 0) == 0; }),
              1);
    EXPECT_TRUE(std::find(log.begin(), log.end(), "7,19," + ids.substr(0, ids.size() - 1)) !=
                log.end())
        << ids;
    EXPECT_EQ(sql("SELECT FileVolume, TransferSessionFlag, ContentSourceFlag FROM Songs WHERE "
                  "SourceTypeEnum = 4"),
              "E:|2|4\nE:|2|4\nE:|2|4\n");
    EXPECT_EQ(playerRows(),
              (std::multiset<std::string>{"a.mp3|Sent a", "b.mp3|Sent b", "c.mp3|Sent c"}));
    // The queue is empty again.
    EXPECT_EQ(cm_->contentFilesCopied(), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,19,"});
}

// A run's rows are written from the portable object's own thread. A player that leaves meanwhile
// takes its manager from the content manager, but never frees it under that call.
TEST_F(PlayerSession, APlayerLeavingWhileARunsRowsAreWrittenFreesNoManagerInUse) {
    useScriptedManager();
    create();
    addSong("a.mp3", "Sent a");
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    ASSERT_EQ(cm_->sendFileToDevice(Bstr(u"F:\\a.mp3"), Bstr(u"E:\\Music\\a.mp3"), 0), S_OK);
    ASSERT_TRUE(waitEnds(1));
    ASSERT_EQ(cm_->contentFileCopied(Bstr(u"F:\\a.mp3"), Bstr(u"E:\\Music\\a.mp3"), 1, 4), S_OK);
    script().freedInUse = false;
    // A window thread the departure held would never open the gate: it opens by itself then.
    talmo::testkit::Gate gate(std::chrono::seconds(120));
    script().onUpdate = [&gate] { gate.pass(); };
    auto writer = std::async(std::launch::async, [this] {
        CoInitialize(nullptr);
        const HRESULT hr = cm_->contentFilesCopied();
        CoUninitialize();
        return hr;
    });
    EXPECT_TRUE(gate.waitHeld()) << "the rows were never written";
    plug(false);
    EXPECT_TRUE(waitFor("4,14,"));
    gate.open();
    EXPECT_EQ(writer.get(), S_OK);
    EXPECT_FALSE(gate.timedOut());
    EXPECT_FALSE(script().freedInUse) << "the departure freed the manager the rows were written to";
}

// The player leaves while its manager's clean-up (the copies forced to the disk, seconds on a
// slow player) is held: the window thread answers a message posted to it meanwhile, and the
// departure is told, with the player's rows gone, once the clean-up has ended.
TEST_F(PlayerSession, AnUnplugDoesNotHoldTheWindowThreadWhileTheManagerCleansUp) {
    useScriptedManager();
    create();
    struct Reset {
        ~Reset() {
            script().listRows = 0;
            script().onCleanUp = {};
        }
    } reset;
    script().listRows = 2;
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    ASSERT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "2\n");

    // A window thread the departure held would never open the gate: it opens by itself then.
    static talmo::testkit::Gate* held = nullptr;
    static std::atomic<int> answered, answeredWhileHeld;
    talmo::testkit::Gate gate(std::chrono::seconds(30));
    held = &gate;
    answered = answeredWhileHeld = 0;
    script().onCleanUp = [&gate] { gate.pass(); };
    constexpr UINT kPing = WM_APP + 7;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != kPing) return DefWindowProcW(h, m, w, l);
        if (held->held()) ++answeredWhileHeld;
        ++answered;
        return 0;
    };
    wc.lpszClassName = u"PlayerSessionProbe";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(u"PlayerSessionProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(window, nullptr);

    plug(false);
    EXPECT_TRUE(gate.waitHeld()) << "the manager was never cleaned up";
    PostMessageW(window, kPing, 0, 0);
    for (int i = 0; i < 3000 && answered == 0; ++i)
        pumpFor(10);
    EXPECT_EQ(answeredWhileHeld, 1) << "the window thread waited for the clean-up";
    EXPECT_FALSE(events_->has("4,14,")) << "the departure was told before its clean-up ended";
    gate.open();
    EXPECT_TRUE(waitFor("4,14,"));
    EXPECT_FALSE(gate.timedOut());
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
    DestroyWindow(window);
    held = nullptr;
}

// How a session ends while a read of the player is held: the player leaves, the program exits,
// or the program exits while the player's departure still waits for the read.
enum class SessionEnd { unplug, exit, unplugThenExit };

// The read that the connection starts is held inside a step (its update of the player's
// database) when the session ends. The window thread answers a message posted to it meanwhile
// (the answer lets the read go on), the manager is not cleaned up under the read, the read stops
// at its next step (it lists nothing), and the departure is told, or the exit returns, only once
// it has ended. The gate's limit only ends a hung run: a window thread that waited for the read
// answers once the exit gave up on it, or once the limit let the read go.
TEST_F(PlayerSession, ASessionEndingDuringTheConnectionsReadStopsItWithoutHoldingTheWindowThread) {
    useScriptedManager();
    for (const SessionEnd end :
         {SessionEnd::unplug, SessionEnd::exit, SessionEnd::unplugThenExit}) {
        SCOPED_TRACE("session end " + std::to_string(static_cast<int>(end)));
        create();
        script().cancelled = false;
        script().cleanedUpInUse = false;
        script().take();
        talmo::testkit::Gate gate(std::chrono::seconds(90));
        script().onUpdate = [&gate] { gate.pass(); };
        plug(true);
        ASSERT_TRUE(gate.waitHeld()) << "the connection's read never updated the database";
        // Answered while the read is held, and during the exit when there is one: an exit that
        // gave up on the read leaves it held.
        bool exitRunning = false, answeredWhileHeld = false;
        Probe probe([&] {
            answeredWhileHeld = gate.held() && (end == SessionEnd::unplug || exitRunning);
            gate.open();
        });
        if (end != SessionEnd::exit) {
            plug(false);
            pumpUntil([] { return script().cancelled.load(); });
            ASSERT_TRUE(script().cancelled) << "the departure never asked the player to stop";
            EXPECT_FALSE(events_->has("4,14,")) << "the departure was told during the read";
        }
        probe.post();
        if (end == SessionEnd::unplug) {
            pumpUntil([&] { return probe.answered() > 0; });
            EXPECT_TRUE(waitFor("4,14,"));
        } else {
            exitRunning = true;
            EXPECT_EQ(cm_->onExit(), S_OK);
            exitRunning = false;
            EXPECT_TRUE(readEnded()) << "the exit returned while the player's read ran";
            pumpUntil([&] { return probe.answered() > 0; });
        }
        EXPECT_TRUE(answeredWhileHeld) << "the window thread waited for the read";
        EXPECT_FALSE(script().cleanedUpInUse) << "the manager was cleaned up under the read";
        pumpUntil([this] { return readEnded(); });
        const auto calls = script().take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), u"getDeviceContentListFromDB"), 0)
            << "the read went on to list the player after it was asked to stop";
        EXPECT_FALSE(gate.timedOut());
        events_.reset();
        cm_ = nullptr;
        plug(false);
    }
}

// The program exits while its listing of the player (a folder of 200 files) is held inside it:
// a mass-storage player's at the walk's first file found or at the first file's tags, an MTP
// player's at the walk's first report (its 20th file). The window thread answers a message posted
// to it meanwhile (the answer lets the listing go on); the listing stops at the next file, the
// exit returns only once it has ended, and the player's database stays as it was (the engine's
// independent reader). The gate's limit only ends a hung run.
TEST_F(PlayerSession, AnExitInsideThePlayersListingOfABigFolderStopsItAtTheNextFile) {
    constexpr int kFiles = 200;
    buildPlayer({"First"});
    const std::string phone = dir_ + "/phone";
    fsys::create_directories(phone + "/Music");
    for (int i = 0; i < kFiles; ++i)
        for (const std::string& folder : {player_, phone})
            std::ofstream(folder + "/Music/f" + std::to_string(i) + ".stg") << "stub";
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    struct Opener {
        ~Opener() { GateReader::open(); }
    } opener;  // a failed step leaves no listing held
    enum class Hold { walk, tags, mtpWalk };
    for (const Hold hold : {Hold::walk, Hold::tags, Hold::mtpWalk}) {
        SCOPED_TRACE("held at " + std::to_string(static_cast<int>(hold)));
        create();
        if (hold == Hold::mtpWalk) {
            mtpName_ = talmo::mediadev::addSimulatedDevice(
                {phone, 0x04E8, 0x5A0F, talmo::toUtf16("cx" + std::to_string(::getpid())),
                 u"Phone"});
            talmo::mediadev::drainNotifications();
        } else {
            plug(true);
        }
        ASSERT_TRUE(waitFor("done"));
        talmo::testkit::Gate walk(std::chrono::seconds(90));
        GateReader::hold(hold == Hold::tags ? 0 : -1);
        if (hold != Hold::tags) events_->onFound([&walk] { walk.pass(); });
        ASSERT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;.stg")), S_OK);
        ASSERT_TRUE(hold == Hold::tags ? GateReader::waitHeld(std::chrono::seconds(90))
                                       : walk.waitHeld())
            << "the listing never reached the gate";
        const int found = events_->found();
        // Answered while the listing is held and the exit runs: an exit that gave up on the
        // listing leaves it held.
        bool exitRunning = false, answeredWhileHeld = false;
        Probe probe([&] {
            answeredWhileHeld =
                exitRunning &&
                (hold == Hold::tags ? GateReader::waitHeld(std::chrono::seconds(0)) : walk.held());
            walk.open();
            GateReader::open();
        });
        probe.post();
        exitRunning = true;
        EXPECT_EQ(cm_->onExit(), S_OK);
        exitRunning = false;
        EXPECT_TRUE(readEnded()) << "the exit returned while the player's listing ran";
        pumpUntil([&] { return probe.answered() > 0; });
        EXPECT_TRUE(answeredWhileHeld) << "the window thread waited for the listing";
        pumpUntil([this] { return readEnded(); });
        EXPECT_LE(events_->found() - found, 1) << "the walk went on after the exit";
        {
            std::lock_guard lock(GateReader::mutex);
            EXPECT_LE(GateReader::answered, 1) << "tags were read after the exit";
        }
        EXPECT_FALSE(walk.timedOut());
        events_.reset();
        cm_ = nullptr;
        if (hold == Hold::mtpWalk) {
            talmo::mediadev::removeSimulatedDevice(std::exchange(mtpName_, {}));
            talmo::mediadev::drainNotifications();
        } else {
            EXPECT_EQ(playerRows(), std::multiset<std::string>{"p0.mp3|First"});
            plug(false);
        }
    }
    CoRevokeClassObject(cookie);
}

// A listing of the player that fails leaves the player's database as it was: the crawl is told
// as failed, and the library's player rows are those of that database, read back, never dropped
// with nothing in their place.
TEST_F(PlayerSession, AFailedListingLeavesTheLibrarysRowsAsThePlayersDatabaseHoldsThem) {
    useScriptedManager();
    create();
    struct Rows {
        ~Rows() { script().listRows = 0; }
    } reset;
    script().listRows = 3;
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    ASSERT_TRUE(events_->has("4,13,0"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "3\n");
    events_->take();
    // The scripted manager's listing fails; its database holds two songs now.
    script().listRows = 2;
    EXPECT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;")), S_OK);
    ASSERT_TRUE(waitFor("4,13,1"));
    EXPECT_EQ(sql("SELECT group_concat(Title, ',') FROM (SELECT Title FROM Songs JOIN Titles "
                  "USING (TitleID) WHERE SourceTypeEnum = 4 ORDER BY Title)"),
              "Song 0,Song 1\n");
    LONG status = -1;
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
}

TEST_F(PlayerSession, TheScriptedPlayerCapturesRecordNumbersAndForwardsItsParameters) {
    useScriptedManager();
    create();
    const LONG song = addSong("one.mp3", "One");
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    EXPECT_TRUE(events_->has("4,13,0"));
    script().take();

    LONG count = 0;
    EXPECT_EQ(cm_->getDeviceDBRecordCount(&count), S_OK);
    EXPECT_EQ(count, 100);
    BSTR version = nullptr;
    EXPECT_EQ(cm_->getFirmwareVersion(&version), S_OK);
    EXPECT_EQ(textOf(version), u"1.07");
    SysFreeString(version);

    // A library song goes with its record, another file without one.
    const Bstr source(u"F:\\one.mp3"), dest(u"E:\\Music\\one.mp3");
    EXPECT_EQ(cm_->sendFileToDevice(Bstr(u"F:\\unknown.mp3"), Bstr(u"E:\\Music\\u.mp3"), 1), S_OK);
    EXPECT_EQ(cm_->sendFileToDevice(source, dest, 1), S_OK);
    EXPECT_EQ(script().take(),
              (std::vector<std::u16string>{u"addContentToDevice(null,E:\\Music\\u.mp3,1)",
                                           u"addContentToDevice(record,E:\\Music\\one.mp3,1)"}));
    events_->take();
    EXPECT_EQ(cm_->contentFileCopied(source, dest, 1, 4), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,4,"});
    EXPECT_EQ(sql("SELECT ExternalSongID, FileVolume FROM Songs WHERE SourceTypeEnum = 4"),
              "17|E:\n");
    EXPECT_NE(song, 0);

    // Without a captured record number nothing is stored and nothing is told.
    script().recordIndex = -1;
    EXPECT_EQ(cm_->sendFileToDevice(source, Bstr(u"E:\\Music\\two.mp3"), 1), S_OK);
    EXPECT_EQ(cm_->contentFileCopied(source, Bstr(u"E:\\Music\\two.mp3"), 1, 4), S_FALSE);
    EXPECT_EQ(events_->take(), std::vector<std::string>{});
    script().recordIndex = 17;

    // Once the player is gone a send fails (no copy starts, so no end report would follow), and
    // still records its bookkeeping: no captured number, and the update flag the copies go by.
    EXPECT_EQ(cm_->sendFileToDevice(source, Bstr(u"E:\\Music\\three.mp3"), 1), S_OK);
    plug(false);
    ASSERT_TRUE(waitFor("4,14,"));
    events_->take();
    script().take();
    EXPECT_EQ(cm_->sendFileToDevice(source, Bstr(u"E:\\Music\\four.mp3"), 1), E_FAIL);
    EXPECT_EQ(cm_->contentFileCopied(source, Bstr(u"E:\\Music\\four.mp3"), 1, 4), S_FALSE);
    EXPECT_EQ(cm_->sendFileToDevice(source, Bstr(u"E:\\Music\\five.mp3"), 0), E_FAIL);
    EXPECT_EQ(cm_->contentFileCopied(source, Bstr(u"E:\\Music\\five.mp3"), 1, 4), S_OK);
    EXPECT_EQ(script().take(), std::vector<std::u16string>{});
    EXPECT_EQ(events_->take(), std::vector<std::string>{});
}

TEST_F(PlayerSession, APlayerAttachedBeforeTheManagerIsCreatedIsReadIntoTheLibrary) {
    buildPlayer({"First", "Second"});
    // The player is in before the content manager (and its tracker) exist, as when the program
    // starts with it plugged in.
    plug(true);
    create();
    ASSERT_TRUE(waitFor("done"));
    pumpFor(100);
    const auto log = events_->take();
    EXPECT_EQ(std::count(log.begin(), log.end(), "4,13,0"), 1) << "one read, told to the sink";
    const auto changed = std::find(log.begin(), log.end(), "4,13,0");
    ASSERT_NE(changed, log.end());
    EXPECT_EQ(std::find(changed, log.end(), "done") - changed, 1);
    EXPECT_EQ(libraryRows(4), playerRows());
    EXPECT_EQ(libraryRows(4).size(), 2u);
    // The session is a whole one: the player's forwarders reach it and its removal is seen.
    LONG count = -1;
    EXPECT_EQ(cm_->getDeviceDBRecordCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    plug(false);
    ASSERT_TRUE(waitFor("4,14,"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
}

TEST_F(PlayerSession, AManagerReleasedBeforeItsPostedConnectRunsReadsNothing) {
    useScriptedManager();
    script().take();
    plug(true);
    create();
    // Released before the apartment gets to the connect it posted for the attached player.
    events_.reset();
    cm_ = nullptr;
    pumpFor(200);
    EXPECT_EQ(script().take(), std::vector<std::u16string>{});
}

TEST_F(PlayerSession, ADisconnectDuringTheDatabaseReadStopsItAndLeavesNoPlayerRows) {
    useScriptedManager();
    script().listRows = 20000;
    script().cancelled = false;
    create();
    // The store waits, once it has begun, until the disconnect has asked the player to stop (the
    // limit only ends a hung run: a loaded machine may take long to get to the disconnect). The
    // disconnect waits for the store to begin: the read is under way from the connection on, but
    // its listing of the player's 20,000 rows comes first, which a loaded machine may take longer
    // over than a disconnect waits for a read to stop.
    std::atomic<bool> storing{false};
    plugWithTheStoreHeldUntilCancelled(storing);
    ASSERT_TRUE(storing) << "the player's rows were never stored";
    LONG status = 0;
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 1);
    plug(false);
    ASSERT_TRUE(waitFor("4,14,"));
    EXPECT_TRUE(events_->has("4,13,1"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
    script().listRows = 0;
}

// The title tag of an MP3 file as mutagen reads it.
std::string titleTag(const std::string& file) {
    return run(
        "/usr/bin/python3 -c \"import mutagen.id3,sys; "
        "print(mutagen.id3.ID3(sys.argv[1])['TIT2'].text[0])\" '" +
        file + "' 2>&1");
}

std::string errorText() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return "<none>";
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string out = talmo::toUtf8(textOf(text));
    SysFreeString(text);
    return out;
}

// A client's recordset of song changes: SongID and Title per row.
_RecordsetPtr titleChanges(const std::vector<std::pair<LONG, std::u16string>>& rows) {
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->GetFields()->Append(Bstr(u"SongID"), adInteger, 0, adFldIsNullable);
    rs->GetFields()->Append(Bstr(u"Title"), adVarWChar, 255, adFldIsNullable);
    rs->Open(vtMissing, vtMissing, adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
    for (const auto& [id, title] : rows) {
        rs->AddNew();
        rs->GetFields()->GetItem(Variant(u"SongID"))->PutValue(Variant(id));
        rs->GetFields()->GetItem(Variant(u"Title"))->PutValue(Variant(std::u16string_view(title)));
        rs->Update();
    }
    return rs;
}

TEST_F(PlayerSession, SongDataGoIntoLocalFilesAndThePlayersSongChangesInPlace) {
    buildPlayer({"Player Old"});
    create();
    const LONG local = addSong("l.mp3", "Local Old");
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const std::string playerSong = sql("SELECT SongID FROM Songs WHERE SourceTypeEnum = 4");
    ASSERT_FALSE(playerSong.empty());
    const LONG player = std::stol(playerSong);
    ASSERT_EQ(sql("INSERT INTO Playlists (PlaylistName, PlaylistSourceTypeEnum) VALUES ('pl', 4); "
                  "INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES "
                  "(last_insert_rowid(), " +
                  std::to_string(player) + ", 1);"),
              "");
    events_->take();

    _RecordsetPtr changes = titleChanges({{local, u"Local New"}, {player, u"Player New"}});
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = changes.get();
    EXPECT_EQ(cm_->updateSongMetaData(v), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,1,"});
    EXPECT_EQ(titleTag(music_ + "/l.mp3"), "Local New\n");
    EXPECT_EQ(titleTag(player_ + "/Music/p0.mp3"), "Player New\n");
    EXPECT_EQ(playerRows(), std::multiset<std::string>{"p0.mp3|Player New"});
    // Same SongID, playlist entry kept, the row's title changed.
    EXPECT_EQ(sql("SELECT SongID, Title, CodecType FROM Songs JOIN Titles USING (TitleID) WHERE "
                  "SourceTypeEnum = 4"),
              std::to_string(player) + "|Player New|mp3\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM PlaylistItems WHERE SongID = " + std::to_string(player)),
              "1\n");
    // Nothing but a recordset is taken.
    VARIANT none;
    VariantInit(&none);
    EXPECT_EQ(cm_->updateSongMetaData(none), E_FAIL);
}

TEST_F(PlayerSession, RemovalsKeepReadOnlyFilesAndDeleteAPlayersFileBeforeItsRow) {
    useScriptedManager();
    script().listRows = 3;
    create();
    const LONG local = addSong("ro.mp3", "Read Only");
    ASSERT_EQ(::chmod((music_ + "/ro.mp3").c_str(), 0444), 0);
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    auto idOf = [&](const std::string& path) {
        return std::stol(sql("SELECT SongID FROM Songs WHERE FilePath = '" + path + "'"));
    };
    const LONG s0 = idOf("E:\\Music\\s0.mp3"), s1 = idOf("E:\\Music\\s1.mp3"),
               s2 = idOf("E:\\Music\\s2.mp3");
    script().take();

    Variant list(talmo::toUtf16(std::to_string(local) + "," + std::to_string(s0)));
    EXPECT_EQ(cm_->removeMusicItems(list, 1), E_FAIL);
    EXPECT_EQ(errorText(),
              "One or more of the selected media files are read-only and can't be deleted.");
    EXPECT_TRUE(fsys::exists(music_ + "/ro.mp3"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID IN (" + std::to_string(local) + "," +
                  std::to_string(s0) + ")"),
              "0\n");
    EXPECT_EQ(script().take(),
              (std::vector<std::u16string>{u"deleteContentFromDevice(E:\\Music\\s0.mp3,0)",
                                           u"refreshDeviceDB(0)"}));

    // A player file that cannot be deleted keeps its row.
    script().deleteResult = E_FAIL;
    EXPECT_EQ(cm_->removeMusicItem(s1, 1), E_FAIL);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(s1)), "1\n");
    script().deleteResult = S_OK;
    EXPECT_EQ(cm_->removeMusicItem(s1, 1), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(s1)), "0\n");
    // A player row whose path leaves the player is never handed to the player's manager.
    ASSERT_EQ(sql("UPDATE Songs SET FilePath = 'E:\\Music\\..\\..\\x.mp3' WHERE SongID = " +
                  std::to_string(s2)),
              "");
    script().take();
    EXPECT_EQ(cm_->removeMusicItem(s2, 1), E_ACCESSDENIED);
    EXPECT_EQ(script().take(), std::vector<std::u16string>{});
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(s2)), "1\n");
    script().listRows = 0;
}

// The player's songs of a run of removals leave the player at the run's end (its manager
// removes their records first, then their files): where that end fails, the run fails, and it
// is told that what was deleted stays on the player (its disk to be checked first, where the
// manager found it damaged), never taken for done. The same for one song whose removal fails.
TEST_F(PlayerSession, ARemovalThePlayerCouldNotTakeIsToldWithWhatStays) {
    useScriptedManager();
    script().listRows = 2;
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const LONG s0 = std::stol(sql("SELECT SongID FROM Songs WHERE FilePath = 'E:\\Music\\s0.mp3'"));
    const LONG s1 = std::stol(sql("SELECT SongID FROM Songs WHERE FilePath = 'E:\\Music\\s1.mp3'"));
    const struct {
        HRESULT failure;
        const char* told;
    } cases[] = {
        {HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), "stays on the portable"},
        {PDM_E_VOLUME_NEEDS_CHECK, "its disk must be checked first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        script().refreshResult = c.failure;
        EXPECT_EQ(cm_->removeMusicItems(Variant(talmo::toUtf16(std::to_string(s0))), 1), c.failure);
        EXPECT_NE(errorText().find(c.told), std::string::npos) << errorText();
        script().refreshResult = S_OK;
        script().deleteResult = c.failure;
        EXPECT_EQ(cm_->removeMusicItem(s1, 1), c.failure);
        EXPECT_NE(errorText().find(c.told), std::string::npos) << errorText();
        EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(s1)), "1\n");
        script().deleteResult = S_OK;
    }
    script().listRows = 0;
}

// A run's player songs leave the library only where they left the player. The player's
// manager removes them at the run's end: an end that failed whole leaves every song, and its
// row; one that removed the records but not every file (PDM_E_REMOVED_IN_PART) leaves the song
// whose file is still there, and its row, while the one whose file is gone loses its row; a song
// the player refused at once (its database folder read-only) keeps its row. The queue's end
// names each song as gone or staying, with the cause, for the window to tell.
TEST_F(PlayerSession, ARunsPlayerSongsLoseTheirRowsOnlyWhereTheyLeftThePlayer) {
    useScriptedManager();
    script().listRows = 2;
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    auto idOf = [&](const std::string& path) {
        const std::string id =
            sql("SELECT SongID FROM Songs WHERE FilePath = '" + path + "' AND SourceTypeEnum = 4");
        return id.empty() ? -1L : std::stol(id);
    };
    const std::string s0 = "E:\\Music\\s0.mp3", s1 = "E:\\Music\\s1.mp3";
    const struct {
        const char* what;
        bool queued;             // the deletion queue, else removeMusicItems
        HRESULT refused, ended;  // each song's deleteContentFromDevice, the run's end
        bool s0Stays, s1Stays;   // s1's file is on the player, s0's is not
        const char* told;        // the queue's end event
    } cases[] = {
        {"a list, its end failed whole", false, S_OK, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), true,
         true, nullptr},
        {"a list, its end done in part", false, S_OK, PDM_E_REMOVED_IN_PART, false, true, nullptr},
        {"the queue, its end failed whole", true, S_OK, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), true,
         true, "7,17,2\n0x8007001D\nstays\tE:\\Music\\s0.mp3\nstays\tE:\\Music\\s1.mp3"},
        {"the queue, its end done in part", true, S_OK, PDM_E_REMOVED_IN_PART, false, true,
         "7,17,1\n0xCFF90031\ngone\tE:\\Music\\s0.mp3\nstays\tE:\\Music\\s1.mp3"},
        {"the queue, each song refused", true, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), S_OK, true,
         true, "7,17,2\n0x80070005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with both songs in the library (the player plugged in again), s1's
        // file on the player.
        plug(false);
        pumpUntil(
            [&] { return sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4") == "0\n"; });
        events_->take();
        plug(true);
        ASSERT_TRUE(waitFor("done"));
        std::ofstream(player_ + "/Music/s1.mp3") << "s1";
        fsys::remove(player_ + "/Music/s0.mp3");
        const LONG id0 = idOf(s0), id1 = idOf(s1);
        ASSERT_GT(id0, 0);
        ASSERT_GT(id1, 0);
        events_->take();
        script().deleteResult = c.refused;
        script().refreshResult = c.ended;
        if (c.queued) {
            EXPECT_EQ(cm_->addMusicItemForDeletion(id0, 1), S_OK);
            EXPECT_EQ(cm_->addMusicItemForDeletion(id1, 1), S_OK);
            EXPECT_EQ(cm_->removeMusicItemsFromQ(), S_OK);
            ASSERT_TRUE(waitFor(c.told)) << ::testing::PrintToString(events_->take());
        } else {
            const std::u16string ids =
                talmo::toUtf16(std::to_string(id0) + "," + std::to_string(id1));
            EXPECT_EQ(cm_->removeMusicItems(Variant(ids), 1), c.ended);
        }
        script().deleteResult = S_OK;
        script().refreshResult = S_OK;
        EXPECT_EQ(idOf(s0) > 0, c.s0Stays);
        EXPECT_EQ(idOf(s1) > 0, c.s1Stays);
    }
    script().listRows = 0;
}

TEST_F(PlayerSession, TheDeletionQueueReportsItsProgressAndDeletesPicturesAsPictures) {
    useScriptedManager();
    script().listRows = 1;
    create();
    const LONG a = addSong("qa.mp3", "Queued A");
    const LONG b = addSong("qb.mp3", "Queued B");
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const LONG onPlayer = std::stol(sql("SELECT SongID FROM Songs WHERE SourceTypeEnum = 4"));
    // A picture whose ImageID is song b's SongID.
    ASSERT_EQ(sql("INSERT INTO Images (ImageID, SourceTypeEnum, FilePath) VALUES (" +
                  std::to_string(b) + ", 1, 'F:\\pic.jpg')"),
              ""
              "");
    events_->take();
    script().take();
    // The player's deletion happens during the run: what is queued then waits for the next.
    script().onDelete = [this, a] { cm_->addMusicItemForDeletion(a, 0); };
    EXPECT_EQ(cm_->addMusicItemForDeletion(onPlayer, 1), S_OK);
    EXPECT_EQ(cm_->addMediaItemForDeletion(b, 0, 1), S_OK);
    EXPECT_EQ(cm_->addMediaItemForDeletion(a, 0, 2), S_OK);
    EXPECT_EQ(cm_->addMusicItemForDeletion(0, 0), S_OK);
    EXPECT_EQ(cm_->removeMusicItemsFromQ(), S_OK);
    ASSERT_TRUE(waitFor("7,17,1"));
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"7,7,", "7,18,25", "7,7,", "7,18,50",
                                                         "7,18,75", "7,18,100", "7,17,1"}));
    EXPECT_EQ(script().take(),
              (std::vector<std::u16string>{u"deleteContentFromDevice(E:\\Music\\s0.mp3,0)",
                                           u"refreshDeviceDB(0)"}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Images"), "0\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID IN (" + std::to_string(a) + "," +
                  std::to_string(b) + ")"),
              "2\n");
    // The entry queued during the run is the next run's.
    EXPECT_EQ(cm_->removeMediaItemsFromQ(), S_OK);
    ASSERT_TRUE(waitFor("7,17,0"));
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"7,7,", "7,18,100", "7,17,0"}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(a)), "0\n");
    // An empty queue only reports its end.
    EXPECT_EQ(cm_->removeMusicItemsFromQ(), S_OK);
    ASSERT_TRUE(waitFor("7,17,0"));
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,17,0"});
    script().listRows = 0;
}

TEST_F(PlayerSession, AddingASongTwiceFindsItAndAMissingFileIsRefused) {
    create();
    const LONG id = addSong("twice.mp3", "Twice");
    ASSERT_GT(id, 0);
    events_->take();
    LONG again = 0;
    EXPECT_EQ(cm_->addMusicItem(Variant(u"F:\\twice.mp3"), 1, 1, &again), S_OK);
    EXPECT_EQ(again, id);
    EXPECT_EQ(events_->take(), std::vector<std::string>{});
    EXPECT_EQ(cm_->addMusicItem(Variant(u"F:\\missing.mp3"), 1, 1, &again), E_FAIL);
    EXPECT_EQ(errorText(), "I couldn't find that file. See Help, 'Error Messages': 1,2.");
    // Editability follows the file's read-only mark, and a file gone is not editable.
    LONG editable = -1;
    EXPECT_EQ(cm_->checkSongEditable(id, &editable), S_OK);
    EXPECT_EQ(editable, 1);
    ASSERT_EQ(::chmod((music_ + "/twice.mp3").c_str(), 0444), 0);
    EXPECT_EQ(cm_->checkSongEditable(id, &editable), S_OK);
    EXPECT_EQ(editable, 0);
    fsys::remove(music_ + "/twice.mp3");
    EXPECT_EQ(cm_->checkSongEditable(id, &editable), S_OK);
    EXPECT_EQ(editable, 0);
    EXPECT_EQ(cm_->checkSongEditable(9999, &editable), E_FAIL);
    // Lyrics are read from MP3 files only.
    BSTR lyrics = nullptr;
    EXPECT_EQ(cm_->getLyrics(Bstr(u"F:\\song.wma"), &lyrics), E_FAIL);
    SysFreeString(lyrics);
    addSong("plain.mp3", "Plain");
    lyrics = nullptr;
    EXPECT_EQ(cm_->getLyrics(Bstr(u"F:\\plain.mp3"), &lyrics), S_OK);
    EXPECT_EQ(textOf(lyrics), u"");
    SysFreeString(lyrics);
    // An audio-disc song is never deleted, and its removal is still told.
    ASSERT_EQ(sql("UPDATE Songs SET SourceTypeEnum = 3 WHERE SongID = " + std::to_string(id)), "");
    events_->take();
    EXPECT_EQ(cm_->removeMusicItem(id, 1), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,7,"});
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SongID = " + std::to_string(id)), "1\n");
}

// The entries of a player playlist file as written on the player (UTF-16LE lines after the
// header), or "missing".
std::string plpEntries(const std::string& file) {
    return run(
        "/usr/bin/python3 -c \"import sys,os\nif not os.path.exists(sys.argv[1]): "
        "print('missing')\nelse:\n t=open(sys.argv[1],'rb').read().decode('utf-16-le')."
        "split('\\r\\n')\n print('|'.join(x for x in t[3:] if x))\" '" +
        file + "' 2>&1");
}

TEST_F(PlayerSession, PlaylistNamesAreCheckedAndAPlayersPlaylistFileFollowsEveryChange) {
    buildPlayer({"A", "B", "C"});
    create();
    auto add = [&](const Variant& name, LONG source, const std::u16string& location, LONG format,
                   const std::u16string& songs, LONG type = 1) {
        LONG id = 0;
        const HRESULT hr = cm_->addPlaylist(name, source, Variant(location), format, Variant(u""),
                                            Variant(songs), type, &id);
        return std::pair{hr, id};
    };
    struct Refused {
        const char* why;
        Variant name;
        LONG source, format;
    };
    const Refused refused[] = {
        {"colon", Variant(u"a:b"), 1, 4},
        {"empty", Variant(u""), 1, 4},
        {"255 characters", Variant(std::u16string(255, u'x')), 1, 4},
        {"source type 8", Variant(u"ok"), 8, 4},
        {"format 0", Variant(u"ok"), 1, 0},
        {"not a text", Variant(LONG(5)), 1, 4},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(add(r.name, r.source, u"", r.format, u"").first, E_FAIL) << r.why;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Playlists"), "0\n");
    const auto [hr, local] = add(Variant(std::u16string(254, u'x')), 1, u"", 4, u"");
    EXPECT_EQ(hr, S_OK);
    EXPECT_GT(local, 0);
    BSTR path = nullptr;
    EXPECT_EQ(cm_->getPlaylistPath(local, &path), S_OK);
    EXPECT_EQ(textOf(path), u"");
    SysFreeString(path);

    plug(true);
    ASSERT_TRUE(waitFor("done"));
    auto id = [&](const char* title) {
        const std::string v =
            sql("SELECT SongID FROM Songs JOIN Titles USING (TitleID) WHERE "
                "Title = '" +
                std::string(title) + "'");
        return v.substr(0, v.size() - 1);
    };
    const std::string a = id("A"), b = id("B"), c = id("C");
    // A name with a folder is refused for the player.
    EXPECT_EQ(add(Variant(u"Mix"), 4, u"..\\Mix.plp", 3, u"").first, E_FAIL);
    const auto [made, mix] = add(Variant(u"Mix"), 4, u"Mix.plp", 3, talmo::toUtf16(a + "," + b));
    ASSERT_EQ(made, S_OK);
    const std::string file = player_ + "/Playlists/Mix.plp";
    EXPECT_EQ(plpEntries(file), "HDD, Music\\p0.mp3|HDD, Music\\p1.mp3\n");
    EXPECT_EQ(cm_->getPlaylistPath(mix, &path), S_OK);
    EXPECT_EQ(textOf(path), u"E:\\Playlists\\Mix.plp");
    SysFreeString(path);
    LONG item = 0;
    EXPECT_EQ(cm_->addPlaylistItem(mix, std::stol(c), &item), S_OK);
    EXPECT_EQ(plpEntries(file), "HDD, Music\\p0.mp3|HDD, Music\\p1.mp3|HDD, Music\\p2.mp3\n");
    EXPECT_EQ(cm_->reorderPlaylist(mix, Variant(talmo::toUtf16(c + "," + a + "," + b))), S_OK);
    EXPECT_EQ(plpEntries(file), "HDD, Music\\p2.mp3|HDD, Music\\p0.mp3|HDD, Music\\p1.mp3\n");
    // One song short: refused, nothing changes, LastUpdated included.
    const std::string stamp =
        sql("SELECT LastUpdated FROM Playlists WHERE PlaylistID = " + std::to_string(mix));
    EXPECT_EQ(cm_->reorderPlaylist(mix, Variant(talmo::toUtf16(a + "," + b))), E_FAIL);
    EXPECT_EQ(sql("SELECT LastUpdated FROM Playlists WHERE PlaylistID = " + std::to_string(mix)),
              stamp);
    EXPECT_EQ(cm_->removePlaylistItem(item), S_OK);
    EXPECT_EQ(plpEntries(file), "HDD, Music\\p0.mp3|HDD, Music\\p1.mp3\n");
    // Mix becomes Party.
    EXPECT_EQ(cm_->renamePlaylist(mix, Variant(u"Party")), S_OK);
    EXPECT_EQ(plpEntries(file), "missing\n");
    const std::string party = player_ + "/Playlists/Party.plp";
    EXPECT_EQ(plpEntries(party), "HDD, Music\\p0.mp3|HDD, Music\\p1.mp3\n");
    EXPECT_EQ(sql("SELECT PlaylistName, ExternalLocation FROM Playlists WHERE PlaylistID = " +
                  std::to_string(mix)),
              "Party|E:\\Playlists\\Party.plp\n");
    // Removing every entry leaves an empty playlist file.
    const std::string items =
        sql("SELECT group_concat(PlaylistItemID, ',') FROM PlaylistItems "
            "WHERE PlaylistID = " +
            std::to_string(mix));
    EXPECT_EQ(cm_->removePlaylistItems(Variant(talmo::toUtf16(items.substr(0, items.size() - 1)))),
              S_OK);
    EXPECT_EQ(plpEntries(party), "\n");
    // A voice playlist lives in the voice folder, and its removal deletes it there.
    const auto [voiceMade, voice] = add(Variant(u"Talk"), 4, u"Talk.plp", 3, talmo::toUtf16(a), 0);
    ASSERT_EQ(voiceMade, S_OK);
    EXPECT_EQ(plpEntries(player_ + "/Voice/Talk.plp"), "HDD, Music\\p0.mp3\n");
    EXPECT_EQ(cm_->removePlaylist(voice), S_OK);
    EXPECT_EQ(plpEntries(player_ + "/Voice/Talk.plp"), "missing\n");
    EXPECT_EQ(cm_->removePlaylist(mix), S_OK);
    EXPECT_EQ(plpEntries(party), "missing\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Playlists WHERE PlaylistSourceTypeEnum = 4"), "0\n");
}

TEST_F(PlayerSession, ARenamedPlayerPlaylistIsMadeOnThePlayerBeforeTheOldOneGoes) {
    useScriptedManager();
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    LONG mix = 0;
    ASSERT_EQ(cm_->addPlaylist(Variant(u"Mix"), 4, Variant(u"Mix.plp"), 3, Variant(u""),
                               Variant(u""), 1, &mix),
              S_OK);
    auto calls = [] {
        std::vector<std::u16string> out;
        for (std::u16string& c : script().take())
            if (c.find(u"Playlist(") != std::u16string::npos) out.push_back(std::move(c));
        return out;
    };
    EXPECT_EQ(calls(), std::vector<std::u16string>{u"createPlaylist(E:\\Playlists\\Mix.plp)"});
    EXPECT_EQ(cm_->renamePlaylist(mix, Variant(u"Party")), S_OK);
    EXPECT_EQ(calls(), (std::vector<std::u16string>{u"createPlaylist(E:\\Playlists\\Party.plp)",
                                                    u"deletePlaylist(E:\\Playlists\\Mix.plp)"}));
    // A new file the player refuses: the old one is not touched, and the row keeps its name.
    script().createResult = E_FAIL;
    EXPECT_EQ(cm_->renamePlaylist(mix, Variant(u"Fest")), E_FAIL);
    script().createResult = S_OK;
    EXPECT_EQ(calls(), std::vector<std::u16string>{u"createPlaylist(E:\\Playlists\\Fest.plp)"});
    EXPECT_EQ(sql("SELECT PlaylistName, ExternalLocation FROM Playlists"),
              "Party|E:\\Playlists\\Party.plp\n");
    // A new playlist the player refuses hands back no id and leaves no row behind.
    script().createResult = E_FAIL;
    LONG refused = 7;
    EXPECT_EQ(cm_->addPlaylist(Variant(u"Lost"), 4, Variant(u"Lost.plp"), 3, Variant(u""),
                               Variant(u""), 1, &refused),
              E_FAIL);
    script().createResult = S_OK;
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(sql("SELECT PlaylistName, ExternalLocation FROM Playlists"),
              "Party|E:\\Playlists\\Party.plp\n");
}

TEST_F(PlayerSession, AnMtpPlayersOwnPlaylistsBecomeLibraryPlaylistsAfterItsWalk) {
    create();
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Music/" + name);
    // Two playlist objects of the player: Road.PLP (b, a) and one without the playlist
    // extension, which is not one of ours and stays on the player only.
    std::ofstream(player_ + "/Playlists/Road.PLP").flush();
    std::ofstream(player_ + "/Playlists/Other").flush();
    std::ofstream(player_ + "/.mtp-metadata")
        << "meta\tPlaylists/Road.PLP\tWMDM/FormatCode\t0\t47621\n"
           "refs\tPlaylists/Road.PLP\tMusic/b.mp3\tMusic/a.mp3\n"
           "meta\tPlaylists/Other\tWMDM/FormatCode\t0\t47621\n"
           "refs\tPlaylists/Other\tMusic/c.mp3\n";
    const std::string serial = "pl" + std::to_string(::getpid());
    mtpName_ = talmo::mediadev::addSimulatedDevice(
        {player_, 0x04E8, 0x5A0F, talmo::toUtf16(serial), u"Phone"});
    talmo::mediadev::drainNotifications();
    ASSERT_TRUE(waitFor("done"));
    events_->take();
    // The player's key: its canonical name less the brace group, with a backslash.
    const std::string key = talmo::toUtf8(mtpName_.substr(0, mtpName_.rfind(u'{'))) + "\\";

    EXPECT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;")), S_OK);
    ASSERT_TRUE(waitFor("4,13,0"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "3\n");
    EXPECT_EQ(sql("SELECT PlaylistName || ':' || group_concat(FilePath, ',') FROM (SELECT "
                  "PlaylistName, FilePath FROM Playlists JOIN PlaylistItems USING (PlaylistID) "
                  "JOIN Songs USING (SongID) WHERE PlaylistSourceTypeEnum = 4 ORDER BY SongOrder) "
                  "GROUP BY PlaylistName"),
              "Road:" + key + "Music\\b.mp3," + key + "Music\\a.mp3\n");
    EXPECT_EQ(sql("SELECT ExternalLocation FROM Playlists"), key + "Playlists\\Road.PLP\n");
    // No song row was made up from a playlist entry.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "3\n");
}

TEST_F(PlayerSession, CrawledM3uFilesAndThePlayersPlaylistsBecomeLibraryPlaylists) {
    // An M3U file in the ANSI code page (Korean here), met by a crawl of F:.
    DWORD korean = 949;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"AnsiCodePage", REG_DWORD,
                    &korean, 4);
    fsys::create_directories(music_ + "/sub");
    for (const char* name : {"a.mp3", "sub/b.mp3", "\xEB\x85\xB8\xEB\x9E\x98.mp3"})
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), music_ + "/" + name);
    {
        std::ofstream m3u(music_ + "/list.m3u", std::ios::binary);
        m3u << "#EXTM3U\r\na.mp3  \r\nF:\\sub\\b.mp3\r\n\\c.mp3\r\n\r\n"
            << std::string(300, 'x') << ".mp3\r\n"
            << "\xB3\xEB\xB7\xA1.mp3\r\n";  // the Korean name in CP949
    }
    buildPlayer({"Road One", "Road Two"});
    {
        std::ofstream plp(player_ + "/Playlists/Road.PLP", std::ios::binary);
        const std::u16string text =
            u"PLP PLAYLIST\r\nVERSION 1.20\r\n\r\nHDD, Music\\p1.mp3\r\n"
            u"HDD, Music\\p0.mp3\r\n\r\n";
        plp.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size() * 2));
    }
    create();
    auto crawl = [&] {
        events_->take();
        EXPECT_EQ(cm_->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u".mp3;.m3u"), 1), S_OK);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        LONG status = 1;
        while (status && std::chrono::steady_clock::now() < end) {
            pumpFor(10);
            cm_->getPCCrawlStatus(&status);
        }
        EXPECT_EQ(status, 0);
    };
    crawl();
    const std::string rows =
        "SELECT PlaylistName || ':' || group_concat(FilePath, ',') FROM (SELECT PlaylistName, "
        "FilePath FROM Playlists JOIN PlaylistItems USING (PlaylistID) JOIN Songs USING (SongID) "
        "WHERE PlaylistSourceTypeEnum = ";
    const std::string local = "F:\\a.mp3,F:\\sub\\b.mp3,F:\\\xEB\x85\xB8\xEB\x9E\x98.mp3";
    EXPECT_EQ(sql(rows + "1 ORDER BY SongOrder) GROUP BY PlaylistName"), "list:" + local + "\n");
    // The same file again refills its playlist.
    crawl();
    EXPECT_EQ(sql(rows + "1 ORDER BY SongOrder) GROUP BY PlaylistName"), "list:" + local + "\n");
    EXPECT_EQ(sql("SELECT ExternalLocation, ExternalPlaylistFormatEnum FROM Playlists"),
              "F:\\list.m3u|5\n");

    plug(true);
    ASSERT_TRUE(waitFor("done"));
    EXPECT_EQ(sql(rows + "4 ORDER BY SongOrder) GROUP BY PlaylistName"),
              "Road:E:\\Music\\p1.mp3,E:\\Music\\p0.mp3\n");
    EXPECT_EQ(sql("SELECT ExternalLocation FROM Playlists WHERE PlaylistSourceTypeEnum = 4"),
              "E:\\Playlists\\Road.PLP\n");
}

// A listing of the attached player asked for after its connection read (the player's rows are
// in the library) reads the player's playlists again with their songs: the player's rows are
// renewed, the player itself stays attached.
TEST_F(PlayerSession, AListingOfTheAttachedPlayerKeepsItsPlaylistsSongs) {
    buildPlayer({"One", "Two"});
    {
        std::ofstream plp(player_ + "/Playlists/Road.plp", std::ios::binary);
        const std::u16string text =
            u"PLP PLAYLIST\r\nVERSION 1.20\r\n\r\nHDD, Music\\p1.mp3\r\n"
            u"HDD, Music\\p0.mp3\r\n\r\n";
        plp.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size() * 2));
    }
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const std::string road =
        "SELECT group_concat(FilePath, ',') FROM (SELECT FilePath FROM Playlists JOIN "
        "PlaylistItems USING (PlaylistID) JOIN Songs USING (SongID) WHERE PlaylistName = 'Road' "
        "AND PlaylistSourceTypeEnum = 4 ORDER BY SongOrder)";
    const std::string read = "E:\\Music\\p1.mp3,E:\\Music\\p0.mp3\n";
    ASSERT_EQ(sql(road), read);
    events_->take();

    for (int listing = 1; listing <= 2; ++listing) {
        SCOPED_TRACE(listing);
        EXPECT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u"")), S_OK);
        ASSERT_TRUE(waitFor("4,13,0"));
        events_->take();
        EXPECT_EQ(sql(road), read);
        EXPECT_EQ(sql("SELECT COUNT(*) FROM Playlists"), "1\n");
        EXPECT_EQ(libraryRows(4), playerRows());
    }
    // A file on the player's letter is still no library file of this computer.
    fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Music/late.mp3");
    LONG id = 0;
    Variant onPlayer(u"E:\\Music\\late.mp3");
    cm_->addMusicItem(onPlayer, 1, 1, &id);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1"), "0\n");
}

// The number of inotify descriptors this process holds.
// The ids of this process's threads that the system shows under `name`.
std::set<std::string> threadsNamed(const std::string& name) {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string shown;
        if (std::getline(in, shown) && shown == name) out.insert(e.path().filename());
    }
    return out;
}

// The threads named so, once `settled` holds of them (a thread that has ended leaves the
// list a moment after its end was signalled), or as they are after 10 s.
std::set<std::string> threadsOnceSettled(
    const std::string& name, const std::function<bool(const std::set<std::string>&)>& settled) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<std::string> now = threadsNamed(name);
    while (!settled(now) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = threadsNamed(name);
    }
    return now;
}

int watchDescriptors() {
    int n = 0;
    for (const auto& e : fsys::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fsys::read_symlink(e.path(), ec);
        if (!ec && target.string().find("inotify") != std::string::npos) ++n;
    }
    return n;
}

TEST_F(PlayerSession, TheMonitoredFolderIsCrawledOncePerBurstOfRenamesAndKeepsItsRows) {
    const std::string watch = music_ + "/watch";
    fsys::create_directories(watch + "/sub");
    for (const char* name : {"a.mp3", "b.mp3"})
        fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), watch + "/sub/" + name);
    create();
    std::atomic<int> done{0};
    auto sink = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    sink->on(DISPID_localDiskCrawlDone, [&](talmo::com::DispatchArgs&) {
        ++done;
        return S_OK;
    });
    ASSERT_EQ(sink->advise(cm_.get()), S_OK);
    auto settle = [&](int atLeast) {
        // A pass ends with two ends: the stop of any running crawl, then the crawl's own.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        LONG status = 1;
        while (std::chrono::steady_clock::now() < end) {
            pumpFor(20);
            cm_->getPCCrawlStatus(&status);
            if (done >= atLeast && status == 0) break;
        }
        pumpFor(3000);  // a second pass would have begun by now
        cm_->getPCCrawlStatus(&status);
        return status == 0;
    };
    const std::u16string key = u"Software\\Talmo\\Talmo Hub\\Preferences\\ContentSync";
    auto setFolder = [&](const std::u16string& folder) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"PCMoniterFolder", REG_SZ, folder.c_str(),
                        static_cast<DWORD>((folder.size() + 1) * 2));
    };
    setFolder(u"F:\\watch");
    EXPECT_EQ(cm_->changeMoniterFolder(), S_OK);
    ASSERT_TRUE(settle(2));
    // The monitor's watch (the drive table may hold one of its own).
    const int watching = watchDescriptors();
    EXPECT_GE(watching, 1);
    const std::set<std::string> monitor =
        threadsOnceSettled("Folder monitor", [](const auto& t) { return t.size() == 1; });
    ASSERT_EQ(monitor.size(), 1u);
    const std::string a = sql("SELECT SongID FROM Songs WHERE FilePath = 'F:\\watch\\sub\\a.mp3'");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(sql("INSERT INTO Playlists (PlaylistName, PlaylistSourceTypeEnum) VALUES ('w', 1); "
                  "INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES "
                  "(last_insert_rowid(), " +
                  a.substr(0, a.size() - 1) + ", 1);"),
              "");
    // An unchanged setting changes nothing.
    done = 0;
    EXPECT_EQ(cm_->changeMoniterFolder(), S_OK);
    pumpFor(200);
    EXPECT_EQ(done.load(), 0);

    // One rename: one pass; the other song keeps its row and its playlist entry.
    fsys::rename(watch + "/sub/b.mp3", watch + "/sub/c.mp3");
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(sql("SELECT FilePath FROM Songs ORDER BY FilePath"),
              "F:\\watch\\sub\\a.mp3\nF:\\watch\\sub\\c.mp3\n");
    EXPECT_EQ(sql("SELECT SongID FROM Songs WHERE FilePath = 'F:\\watch\\sub\\a.mp3'"), a);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM PlaylistItems"), "1\n");

    // A thousand files copied in: one pass.
    done = 0;
    for (int i = 0; i < 1000; ++i)
        std::ofstream(watch + "/note" + std::to_string(i) + ".txt") << i;
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(done.load(), 2);

    // Another folder: the old watch is closed, the old folder's songs stay.
    fsys::create_directories(music_ + "/other");
    setFolder(u"F:\\other");
    EXPECT_EQ(cm_->changeMoniterFolder(), S_OK);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(watchDescriptors(), watching) << "the old watch is closed";
    // The old worker has ended: one monitor thread, a new one.
    const std::set<std::string> switched =
        threadsOnceSettled("Folder monitor", [&](const std::set<std::string>& t) {
            return t.size() == 1 && !t.count(*monitor.begin());
        });
    EXPECT_EQ(switched.size(), 1u);
    for (const std::string& tid : monitor)
        EXPECT_FALSE(switched.count(tid)) << "thread " << tid << " still follows the old folder";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "2\n");
    sink->unadvise();
    // No folder: no monitor thread is left.
    setFolder(u"");
    EXPECT_EQ(cm_->changeMoniterFolder(), S_OK);
    EXPECT_EQ(threadsOnceSettled("Folder monitor", [](const auto& t) { return t.empty(); }),
              std::set<std::string>{});
}

TEST_F(PlayerSession, HandedOverFilesAnswerTheirIdsAndTheExitLeavesOnlyLastingRows) {
    useScriptedManager();
    script().listRows = 20000;
    create();
    const LONG known = addSong("known.mp3", "Known");
    fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), music_ + "/new.mp3");
    std::ofstream(music_ + "/pic.jpg") << "jpeg";
    ASSERT_EQ(sql("INSERT INTO Images (SourceTypeEnum, FilePath) VALUES (1, 'F:\\pic.jpg')"), "");
    const std::string picture = sql("SELECT ImageID FROM Images");
    events_->take();
    EXPECT_EQ(cm_->interProcessData(Variant(LONG(1))), E_FAIL);
    EXPECT_EQ(cm_->interProcessData(Variant(u"F:\\missing.mp3")), E_FAIL);
    EXPECT_EQ(cm_->interProcessData(Variant(u"F:\\known.mp3")), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{});
    EXPECT_EQ(cm_->interProcessData(Variant(u"F:\\new.mp3")), S_OK);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"7,4,"});
    EXPECT_EQ(cm_->interProcessData(Variant(u"F:\\pic.jpg")), S_OK);
    EXPECT_NE(known, 0);
    EXPECT_FALSE(picture.empty());

    // The exit while the player's 20,000 rows are being stored.
    ASSERT_EQ(sql("INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, "
                  "AlbumOrder, GenreOrder, TitleOrder, SourceTypeEnum, FilePath) VALUES "
                  "(0,0,0,0,0,0,0,0,2,'D:\\d.mp3'), (0,0,0,0,0,0,0,0,3,'D:\\Track01.cda'), "
                  "(0,0,0,0,0,0,0,0,5,'L:\\l.mp3')"),
              "");
    // The store, once it has begun, waits until the exit has asked the player to stop: the exit
    // falls inside it, and it must stop the store rather than wait for its 20,000 rows (the limit
    // only ends a hung run).
    script().cancelled = false;
    std::atomic<bool> storing{false};
    plugWithTheStoreHeldUntilCancelled(storing);
    ASSERT_TRUE(storing) << "the player's rows were never stored";
    EXPECT_EQ(cm_->onExit(), S_OK);
    LONG status = -1;
    EXPECT_EQ(cm_->getPDCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0) << "the exit left the player's read running";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum BETWEEN 2 AND 5"), "0\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1"), "2\n");
    script().listRows = 0;
}

TEST_F(PlayerSession, MediaItemsGoByTheirKindAndSlideshowRowsFollowTheirFiles) {
    // Pictures are of the kind "Image" (no picture reader is installed: rows are written here).
    const std::u16string jpg = u"Software\\Talmo\\Talmo Hub\\Plugins\\MetaDataRW\\.jpg";
    RegSetKeyValueW(HKEY_CURRENT_USER, jpg.c_str(), u"Current", REG_SZ, u"Pic", 8);
    RegSetKeyValueW(HKEY_CURRENT_USER, (jpg + u"\\Pic").c_str(), u"Type", REG_SZ, u"Image", 12);
    create();
    fsys::copy_file(talmo::tags::test::fixture("plain.mp3"), music_ + "/m.mp3");
    std::ofstream(music_ + "/notes.txt") << "x";
    LONG id = -1;
    EXPECT_EQ(cm_->addMediaItem(Variant(u"F:\\m.mp3"), 1, 1, &id), S_OK);
    EXPECT_EQ(sql("SELECT SongID FROM Songs WHERE FilePath = 'F:\\m.mp3'"),
              std::to_string(id) + "\n");
    LONG untouched = -7;
    EXPECT_EQ(cm_->addMediaItem(Variant(u"F:\\notes.txt"), 1, 1, &untouched), S_OK);
    EXPECT_EQ(untouched, -7);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "1\n");

    // Picture rows: ids by path, by condition, the removal table.
    for (const char* name : {"p1.jpg", "p2.jpg", "ro.jpg"})
        std::ofstream(music_ + "/" + name) << "jpeg";
    ASSERT_EQ(::chmod((music_ + "/ro.jpg").c_str(), 0444), 0);
    ASSERT_EQ(sql("INSERT INTO Images (SourceTypeEnum, FilePath) VALUES (1, 'F:\\p1.jpg'), (1, "
                  "'F:\\p2.jpg'), (1, 'F:\\ro.jpg'), (3, 'D:\\cd.jpg')"),
              "");
    auto imageId = [&](const char* path) {
        const std::string v =
            sql("SELECT ImageID FROM Images WHERE FilePath = '" + std::string(path) + "'");
        return std::stol(v);
    };
    LONG found = 0;
    EXPECT_EQ(cm_->getMediaIDFromPath(Bstr(u"F:\\p1.jpg"), &found), S_OK);
    EXPECT_EQ(found, imageId("F:\\p1.jpg"));
    EXPECT_EQ(cm_->addMediaItem(Variant(u"F:\\p1.jpg"), 1, 2, &id), S_OK);
    EXPECT_EQ(id, imageId("F:\\p1.jpg")) << "a picture already listed answers its id";
    BSTR text = nullptr;
    EXPECT_EQ(cm_->getMediaIDsFromTable(Bstr(u"Images.SourceTypeEnum=3"), 1, &text), S_OK);
    EXPECT_EQ(textOf(text), talmo::toUtf16(std::to_string(imageId("D:\\cd.jpg"))));
    SysFreeString(text);
    text = nullptr;
    EXPECT_EQ(cm_->getMediaIDsFromTable(Bstr(u"1=1"), 2, &text), S_OK);
    EXPECT_EQ(text, nullptr) << "another type writes nothing";
    struct Removal {
        const char* what;
        std::vector<const char*> paths;
        LONG delCompl;
        HRESULT hr;
        const char* rowsLeft;  // FilePaths left, in order
        bool fileKept;
    };
    const Removal removals[] = {
        {"row only", {"F:\\p1.jpg"}, 0, S_OK, "D:\\cd.jpg,F:\\p2.jpg,F:\\ro.jpg", true},
        {"file too", {"F:\\p2.jpg"}, 1, S_OK, "D:\\cd.jpg,F:\\ro.jpg", false},
        {"read-only", {"F:\\ro.jpg"}, 1, E_FAIL, "D:\\cd.jpg", true},
        {"audio disc", {"D:\\cd.jpg"}, 1, S_OK, "D:\\cd.jpg", true},
    };
    for (const Removal& r : removals) {
        std::string ids;
        for (const char* p : r.paths) {
            if (!ids.empty()) ids += ',';
            ids += std::to_string(imageId(p));
        }
        EXPECT_EQ(cm_->removeImageItems(Variant(talmo::toUtf16(ids)), r.delCompl), r.hr) << r.what;
        EXPECT_EQ(sql("SELECT group_concat(FilePath, ',') FROM (SELECT FilePath FROM Images ORDER "
                      "BY FilePath)"),
                  std::string(r.rowsLeft) + "\n")
            << r.what;
        const std::string file = r.paths[0] + 3;  // the name after "F:\"
        if (r.paths[0][0] == 'F') {
            EXPECT_EQ(fsys::exists(music_ + "/" + file), r.fileKept) << r.what;
        }
    }

    // Slideshow rows: a rename moves the file in its folder; names with folders are refused.
    std::ofstream(music_ + "/show.qsl") << "<SLIDESHOW/>";
    LONG show = 0;
    EXPECT_EQ(cm_->addSlideShow(Variant(u""), 1, Variant(u"F:\\show.qsl"), &show), E_FAIL);
    EXPECT_EQ(cm_->addSlideShow(Variant(u"Show"), 8, Variant(u"F:\\show.qsl"), &show), E_FAIL);
    ASSERT_EQ(cm_->addSlideShow(Variant(u"Show"), 1, Variant(u"F:\\show.qsl"), &show), S_OK);
    EXPECT_EQ(cm_->renameSlideShow(show, Variant(u"..\\X")), E_FAIL);
    EXPECT_EQ(cm_->renameSlideShow(show, Variant(u"a\\X")), E_FAIL);
    EXPECT_EQ(cm_->renameSlideShow(show, Variant(u"X")), S_OK);
    EXPECT_TRUE(fsys::exists(music_ + "/X.qsl"));
    EXPECT_FALSE(fsys::exists(music_ + "/show.qsl"));
    EXPECT_EQ(sql("SELECT SlideShowName, SlideShowFilePath FROM SlideShows"), "X|F:\\X.qsl\n");
    // A file of the new name is never replaced.
    std::ofstream(music_ + "/Y.qsl") << "other";
    EXPECT_EQ(cm_->renameSlideShow(show, Variant(u"Y")), E_FAIL);
    EXPECT_EQ(sql("SELECT SlideShowName FROM SlideShows"), "X\n");
    // Removing a local slideshow keeps its document.
    EXPECT_EQ(cm_->removeSlideShow(show), S_OK);
    EXPECT_TRUE(fsys::exists(music_ + "/X.qsl"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM SlideShows"), "0\n");
    // A crawl meets slideshow documents.
    EXPECT_EQ(cm_->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 1), S_OK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LONG status = 1;
    while (status && std::chrono::steady_clock::now() < end) {
        pumpFor(10);
        cm_->getPCCrawlStatus(&status);
    }
    EXPECT_EQ(sql("SELECT SlideShowName, SlideShowSourceTypeEnum FROM SlideShows ORDER BY 1"),
              "X|1\nY|1\n");
}

// ---- slideshow documents ----

// One line per record: MediaID|Title|FilePath|CodecType|Duration|Transition|Caption|MediaType|
// AttachedSongID|Location.
std::string slideRows(const VARIANT& v) {
    if (v.vt != VT_DISPATCH || !v.pdispVal) return "none";
    _RecordsetPtr rs = _RecordsetPtr::from(v.pdispVal);
    _RecordsetPtr walk = rs->Clone();
    std::string out;
    if (walk->GetRecordCount() <= 0) return out;
    for (walk->MoveFirst(); !walk->GetEndOfFile(); walk->MoveNext()) {
        std::string line;
        for (const char16_t* c :
             {u"MediaID", u"Title", u"FilePath", u"CodecType", u"DurationSeconds", u"Transition",
              u"Caption", u"MediaType", u"AttachedSongID", u"Location"}) {
            Variant value = walk->GetCollect(Variant(c));
            if (!line.empty()) line += '|';
            line += value.vt == VT_I4 ? std::to_string(value.lVal)
                                      : talmo::toUtf8(talmo::com::bstrText(value.bstrVal));
        }
        out += line + "\n";
    }
    return out;
}

class Slideshows : public PlayerSession {
  protected:
    // parseXML of a local document: the rows, or "fail".
    std::string parse(const std::u16string& path, LONG sourceType = 1) {
        Variant out;
        if (cm_->parseXML(Bstr(path), sourceType, &out) != S_OK) return "fail";
        return slideRows(out);
    }
    std::string document(const std::string& name) {
        std::ifstream in(music_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The document's structure by ElementTree: section names, each with its entries.
    std::string structure(const std::string& name) {
        const std::string script =
            "import sys, xml.etree.ElementTree as E\n"
            "r = E.parse(sys.argv[1]).getroot()\n"
            "def e(n):\n"
            "  if n.tag == 'STILLWITHAUDIO': return 'PAIR(' + ','.join(e(c) for c in n) + ')'\n"
            "  if n.tag == 'STILL': return 'STILL:' + (n.text or '') + ''.join('/' + c.tag + "
            "'=' + (c.text or '') for c in n)\n"
            "  return n.tag + ':' + (n.text or '')\n"
            "print(r.tag + ' ' + ' '.join(s.tag + '[' + ' '.join(e(c) for c in s) + ']' for s in "
            "r))\n";
        return run("python3 -c " + talmo::testkit::shellQuote(script) + " '" + music_ + "/" + name +
                   "' 2>&1");
    }
    HRESULT write(const VARIANT& records, const std::u16string& path, LONG sourceType = 1) {
        return cm_->createSlideshowFromRecordset(records, Bstr(path), sourceType);
    }
};

TEST_F(Slideshows, FixtureDocumentsReadAsRecordsets) {
    create();
    struct Case {
        const char* what;
        std::string xml;
        std::string rows;
    };
    const std::string bg =
        "<BACKGROUND><AUDIO>F:\\b.mp3</AUDIO><STILL>F:\\b.jpg</STILL></BACKGROUND>";
    const Case cases[] = {
        {"empty", "<PRESENTATION><BACKGROUND/><FOREGROUND/></PRESENTATION>", ""},
        {"bare still",
         "<PRESENTATION><BACKGROUND><STILL>F:\\Pics\\A.JPG</STILL></BACKGROUND>"
         "</PRESENTATION>",
         "0|A.JPG|F:\\Pics\\A.JPG|.jpg|5000|HorizontalWipe| |1|-1|Background\n"},
        {"pair after two background entries",
         "<PRESENTATION>" + bg +
             "<FOREGROUND><STILLWITHAUDIO><STILL>F:\\f.jpg<TRANSITIONEFFECT>AlphaBlend"
             "</TRANSITIONEFFECT><DURATION>700</DURATION><CAPTION>Hi</CAPTION></STILL><AUDIO>F:"
             "\\f.mp3</AUDIO></STILLWITHAUDIO></FOREGROUND></PRESENTATION>",
         "0|b.mp3|F:\\b.mp3|.mp3| | | |0|-1|Background\n"
         "1|b.jpg|F:\\b.jpg|.jpg|5000|HorizontalWipe| |1|-1|Background\n"
         "2|f.jpg|F:\\f.jpg|.jpg|700|AlphaBlend|Hi|6|3|Foreground\n"
         "3|f.mp3|F:\\f.mp3|.mp3| | | |7|-1|Foreground\n"},
        {"foreground first: the background after it is lost",
         "<PRESENTATION><FOREGROUND><STILL>F:\\noext</STILL></FOREGROUND>" +
             bg.substr(0, bg.size()) + "</PRESENTATION>",
         "0|noext|F:\\noext||5000|HorizontalWipe| |5|-1|Foreground\n"},
        {"unknown element after the path",
         "<PRESENTATION><BACKGROUND><STILL>F:\\u.jpg<ODD>x</ODD></STILL><ODD/></BACKGROUND>"
         "</PRESENTATION>",
         "0|u.jpg|F:\\u.jpg|.jpg||||1|-1|Background\n"},
        {"AUDIO then STILL in a pair is skipped",
         "<PRESENTATION><BACKGROUND><STILLWITHAUDIO><AUDIO>F:\\a.mp3</AUDIO><STILL>F:\\s.jpg"
         "</STILL></STILLWITHAUDIO><STILL>F:\\t.jpg<DURATION>9</DURATION></STILL></BACKGROUND>"
         "</PRESENTATION>",
         "0|t.jpg|F:\\t.jpg|.jpg|9|HorizontalWipe| |1|-1|Background\n"},
        {"a pair with only its picture fails",
         "<PRESENTATION><BACKGROUND><STILLWITHAUDIO><STILL>F:\\s.jpg</STILL></STILLWITHAUDIO>"
         "</BACKGROUND></PRESENTATION>",
         "fail"},
    };
    for (const Case& c : cases) {
        std::ofstream(music_ + "/doc.qsl", std::ios::trunc) << c.xml;
        EXPECT_EQ(parse(u"F:\\doc.qsl"), c.rows) << c.what;
    }
    // A missing document is created empty and read.
    EXPECT_EQ(parse(u"F:\\new.qsl"), "");
    EXPECT_EQ(document("new.qsl"), "<PRESENTATION><BACKGROUND/><FOREGROUND/></PRESENTATION>");
    EXPECT_EQ(structure("new.qsl"), "PRESENTATION BACKGROUND[] FOREGROUND[]\n");
    // Other places than the computer and a drive player are refused.
    EXPECT_EQ(parse(u"F:\\doc.qsl", 3), "fail");
    EXPECT_EQ(cm_->createEmptySlideshow(Bstr(u"F:\\e.qsl"), 3), E_FAIL);
    EXPECT_EQ(parse(u"F:\\doc.qsl", 4), "fail") << "no player";
    // A document whose entity names a local file does not read that file.
    std::ofstream(music_ + "/secret.txt") << "SECRET";
    std::ofstream(music_ + "/evil.qsl")
        << "<?xml version=\"1.0\"?><!DOCTYPE PRESENTATION [<!ENTITY x SYSTEM \"file://" << music_
        << "/secret.txt\">]><PRESENTATION><BACKGROUND><STILL>&x;</STILL></BACKGROUND>"
           "</PRESENTATION>";
    const std::string evil = parse(u"F:\\evil.qsl");
    EXPECT_EQ(evil.find("SECRET"), std::string::npos) << evil;
}

TEST_F(Slideshows, WrittenDocumentsReadBackAndMendBrokenPairs) {
    create();
    const std::string xml =
        "<PRESENTATION><BACKGROUND><AUDIO>F:\\b.mp3</AUDIO><STILLWITHAUDIO><STILL>F:\\p.jpg"
        "<TRANSITIONEFFECT>VerticalWipe</TRANSITIONEFFECT><DURATION>1</DURATION><CAPTION>c"
        "</CAPTION></STILL><AUDIO>F:\\p.mp3</AUDIO></STILLWITHAUDIO></BACKGROUND><FOREGROUND>"
        "<STILL>F:\\f.jpg</STILL><AUDIO>F:\\f.mp3</AUDIO></FOREGROUND></PRESENTATION>";
    std::ofstream(music_ + "/a.qsl") << xml;
    Variant records;
    ASSERT_EQ(cm_->parseXML(Bstr(u"F:\\a.qsl"), 1, &records), S_OK);
    const std::string rows = slideRows(records);
    ASSERT_EQ(write(records, u"F:\\b.qsl"), S_OK);
    EXPECT_EQ(parse(u"F:\\b.qsl"), rows);
    int rc = -1;
    run("xmllint --noout '" + music_ + "/b.qsl'", &rc);
    EXPECT_EQ(rc, 0);

    // Edits by the client: "TR " writes no transition, a picture whose sound is gone is a plain
    // picture, a background record without its location still leads.
    _RecordsetPtr rs = _RecordsetPtr::from(records.pdispVal);
    rs->MoveFirst();
    rs->PutCollect(Variant(u"Location"), Variant(u"Foreground"));  // the background audio
    rs->MoveNext();
    rs->PutCollect(Variant(u"Transition"), Variant(u"TR "));
    rs->PutCollect(Variant(u"AttachedSongID"), Variant(LONG(42)));
    rs->Update();
    ASSERT_EQ(write(records, u"F:\\c.qsl"), S_OK);
    EXPECT_EQ(structure("c.qsl"),
              "PRESENTATION BACKGROUND[AUDIO:F:\\b.mp3 STILL:F:\\p.jpg/DURATION=1/CAPTION=c] "
              "FOREGROUND[STILL:F:\\f.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
              "AUDIO:F:\\f.mp3]\n");
    EXPECT_NE(parse(u"F:\\c.qsl").find("\n1|p.jpg|F:\\p.jpg|.jpg|1|HorizontalWipe|c|1|-1|"),
              std::string::npos);

    // A recordset with no records writes the root alone; a null text reads as a blank.
    Variant empty;
    ASSERT_EQ(cm_->parseXML(Bstr(u"F:\\none.qsl"), 1, &empty), S_OK);
    ASSERT_EQ(write(empty, u"F:\\d.qsl"), S_OK);
    EXPECT_EQ(document("d.qsl"), "<PRESENTATION/>");
    EXPECT_EQ(write(Variant(LONG(1)), u"F:\\e.qsl"), E_FAIL);
    EXPECT_FALSE(fsys::exists(music_ + "/e.qsl"));
}

TEST_F(Slideshows, EditsChangeTheParsedRecordsAndSaveAsDocuments) {
    create();
    const LONG song = addSong("song.mp3", "Song");
    ASSERT_GT(song, 0);
    ASSERT_EQ(sql("UPDATE Songs SET DurationSeconds = 3 WHERE SongID = " + std::to_string(song)),
              "");
    const std::string base =
        "<PRESENTATION><BACKGROUND><STILL>F:\\b1.jpg</STILL><STILL>F:\\b2.jpg</STILL>"
        "<STILLWITHAUDIO><STILL>F:\\b3.jpg</STILL><AUDIO>F:\\b3.mp3</AUDIO></STILLWITHAUDIO>"
        "</BACKGROUND><FOREGROUND><STILL>F:\\f1.jpg</STILL><AUDIO>F:\\f2.mp3</AUDIO>"
        "</FOREGROUND></PRESENTATION>";
    // Records 0 b1, 1 b2, 2 b3 (sound 3), 4 f1, 5 f2.
    struct Edit {
        const char* what;
        std::function<HRESULT()> apply;
        std::string saved;  // the structure of the document written afterwards
    };
    auto ids = [](const char16_t* list) { return Variant(list); };
    const std::string f =
        "FOREGROUND[STILL:F:\\f1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
        "AUDIO:F:\\f2.mp3]";
    const Edit edits[] = {
        {"attach to a background and a foreground picture",
         [&] { return cm_->attachMediaAsset(Bstr(u"F:\\song.mp3"), 0, ids(u"0,4,1")); },
         "PRESENTATION BACKGROUND[PAIR(STILL:F:\\b1.jpg/TRANSITIONEFFECT=HorizontalWipe/"
         "DURATION=3000,AUDIO:F:\\song.mp3) PAIR(STILL:F:\\b2.jpg/TRANSITIONEFFECT="
         "HorizontalWipe/DURATION=3000,AUDIO:F:\\song.mp3) PAIR(STILL:F:\\b3.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000,AUDIO:F:\\b3.mp3)] FOREGROUND[PAIR(STILL:"
         "F:\\f1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=3000,AUDIO:F:\\song.mp3) "
         "AUDIO:F:\\f2.mp3]\n"},
        {"delete a pair and a lone sound", [&] { return cm_->deleteMediaAssets(ids(u"2,5")); },
         "PRESENTATION BACKGROUND[STILL:F:\\b1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
         "STILL:F:\\b2.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000] "
         "FOREGROUND[STILL:F:\\f1.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000]\n"},
        {"delete an attached sound", [&] { return cm_->deleteMediaAssets(ids(u"3")); },
         "PRESENTATION BACKGROUND[STILL:F:\\b1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
         "STILL:F:\\b2.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 STILL:F:\\b3.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000] " +
             f + "\n"},
        {"attributes 1 to 3",
         [&] {
             HRESULT a = cm_->updateAssetAttributes(ids(u"0,5"), 1, Bstr(u"2"));
             HRESULT b = cm_->updateAssetAttributes(ids(u"1,2"), 2, Bstr(u"77"));
             HRESULT c = cm_->updateAssetAttributes(ids(u"4"), 3, Bstr(u"Hello"));
             HRESULT d = cm_->updateAssetAttributes(ids(u"4"), 9, Bstr(u"x"));
             return a == S_OK && b == S_OK && c == S_OK && d == E_FAIL ? S_OK : E_FAIL;
         },
         "PRESENTATION BACKGROUND[STILL:F:\\b1.jpg/TRANSITIONEFFECT=AlphaBlend/DURATION=5000 "
         "STILL:F:\\b2.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=77 PAIR(STILL:F:\\b3.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000,AUDIO:F:\\b3.mp3)] FOREGROUND[STILL:F:\\f1."
         "jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000/CAPTION=Hello AUDIO:F:\\f2.mp3]\n"},
        {"attribute 0 moves a pair and a picture",
         [&] {
             HRESULT a = cm_->updateAssetAttributes(ids(u"2"), 0, Bstr(u"1"));
             HRESULT b = cm_->updateAssetAttributes(ids(u"4"), 0, Bstr(u"0"));
             HRESULT c = cm_->updateAssetAttributes(ids(u"1"), 0, Bstr(u"5"));
             return a == S_OK && b == S_OK && c == S_OK ? S_OK : E_FAIL;
         },
         "PRESENTATION BACKGROUND[STILL:F:\\b1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
         "STILL:F:\\b2.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 STILL:F:\\f1.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000] FOREGROUND[AUDIO:F:\\f2.mp3 PAIR(STILL:F:"
         "\\b3.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000,AUDIO:F:\\b3.mp3)]\n"},
        {"append local pictures",
         [&] {
             return cm_->appendMediaAssets(Variant(u"F:\\n1.jpg|F:\\n2.jpg"), 1,
                                           Bstr(u"F:\\edit.qsl"), 1);
         },
         "PRESENTATION BACKGROUND[STILL:F:\\b1.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 "
         "STILL:F:\\b2.jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 PAIR(STILL:F:\\b3.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000,AUDIO:F:\\b3.mp3)] FOREGROUND[STILL:F:\\f1."
         "jpg/TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 AUDIO:F:\\f2.mp3 STILL:F:\\n1.jpg/"
         "TRANSITIONEFFECT=HorizontalWipe/DURATION=5000 STILL:F:\\n2.jpg/TRANSITIONEFFECT="
         "HorizontalWipe/DURATION=5000]\n"},
    };
    for (const Edit& e : edits) {
        std::ofstream(music_ + "/edit.qsl", std::ios::trunc) << base;
        Variant records;
        ASSERT_EQ(cm_->parseXML(Bstr(u"F:\\edit.qsl"), 1, &records), S_OK);
        ASSERT_EQ(e.apply(), S_OK) << e.what;
        Variant now;
        ASSERT_EQ(cm_->getSlideshowRecordset(&now), S_OK);
        ASSERT_EQ(write(now, u"F:\\out.qsl"), S_OK) << e.what;
        EXPECT_EQ(structure("out.qsl"), e.saved) << e.what;
        // MediaIDs stay unique.
        std::set<std::string> seen;
        std::istringstream lines(slideRows(now));
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(seen.insert(line.substr(0, line.find('|'))).second) << e.what << line;
    }

    // A picture whose sound was appended at the end loses that sound, and no other record.
    std::ofstream(music_ + "/edit.qsl", std::ios::trunc) << base;
    Variant records;
    ASSERT_EQ(cm_->parseXML(Bstr(u"F:\\edit.qsl"), 1, &records), S_OK);
    ASSERT_EQ(cm_->attachMediaAsset(Bstr(u"F:\\song.mp3"), 0, ids(u"0")), S_OK);
    ASSERT_EQ(cm_->deleteMediaAssets(ids(u"0")), S_OK);
    const std::string left = slideRows(records);
    EXPECT_EQ(left.find("song.mp3"), std::string::npos) << left;
    EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 5) << left;
    ASSERT_EQ(cm_->appendMediaAssets(Variant(u"F:\\z.mp3"), 0, Bstr(u"F:\\edit.qsl"), 1), S_OK);
    Variant fresh;
    ASSERT_EQ(cm_->getSlideshowRecordset(&fresh), S_OK);
    EXPECT_NE(slideRows(fresh).find("5|f2.mp3|F:\\f2.mp3|.mp3| | | |4|-1|Foreground\n"
                                    "6|z.mp3|F:\\z.mp3|.mp3| | | |0|-1|Background"),
              std::string::npos)
        << "appending reads the stored document again: " << slideRows(fresh);

    // Refusals.
    EXPECT_EQ(cm_->attachMediaAsset(Bstr(u"F:\\nosong.mp3"), 0, ids(u"1")), E_FAIL);
    EXPECT_EQ(cm_->deleteMediaAssets(Variant(LONG(1))), E_FAIL);
    EXPECT_EQ(cm_->appendMediaAssets(Variant(u"F:\\x.jpg"), 2, Bstr(u"F:\\edit.qsl"), 1), E_FAIL);
    EXPECT_EQ(cm_->appendMediaAssets(Variant(u"F:\\x.jpg"), 1, Bstr(u" "), 1), E_FAIL);

    // Copying from another slideshow: a pair with its sound, a picture without its sound, a
    // sound without its picture.
    std::ofstream(music_ + "/other.qsl")
        << "<PRESENTATION><BACKGROUND><STILLWITHAUDIO><STILL>F:\\o1.jpg</STILL><AUDIO>F:\\o1.mp3"
           "</AUDIO></STILLWITHAUDIO><STILLWITHAUDIO><STILL>F:\\o2.jpg</STILL><AUDIO>F:\\o2.mp3"
           "</AUDIO></STILLWITHAUDIO></BACKGROUND><FOREGROUND><STILLWITHAUDIO><STILL>F:\\o3.jpg"
           "</STILL><AUDIO>F:\\o3.mp3</AUDIO></STILLWITHAUDIO></FOREGROUND></PRESENTATION>";
    Variant other;
    ASSERT_EQ(cm_->parseXML(Bstr(u"F:\\other.qsl"), 1, &other), S_OK);
    // Keep 0, 1 (pair o1), 2 (o2 without its sound), 5 (o3's sound without its picture).
    _RecordsetPtr selection = _RecordsetPtr::from(other.pdispVal);
    for (const char16_t* id : {u"MediaID = 3", u"MediaID = 4"}) {
        selection->MoveFirst();
        selection->Find(Bstr(id));
        selection->Delete();
    }
    std::ofstream(music_ + "/edit.qsl", std::ios::trunc) << base;
    ASSERT_EQ(cm_->appendMediaAssetsFromSlideshow(other, Bstr(u"F:\\edit.qsl"), 1), S_OK);
    Variant now;
    ASSERT_EQ(cm_->getSlideshowRecordset(&now), S_OK);
    const std::string all = slideRows(now);
    const std::string tail = all.substr(all.find("\n5|") + 1);
    EXPECT_EQ(tail,
              "5|f2.mp3|F:\\f2.mp3|.mp3| | | |4|-1|Foreground\n"
              "6|o1.jpg|F:\\o1.jpg|.jpg|5000|HorizontalWipe| |2|7|Background\n"
              "7|o1.mp3|F:\\o1.mp3|.mp3| | | |3|-1|Background\n"
              "8|o2.jpg|F:\\o2.jpg|.jpg|5000|HorizontalWipe| |1|-1|Background\n"
              "9|o3.mp3|F:\\o3.mp3|.mp3| | | |4|-1|Foreground\n");
}

TEST_F(Slideshows, APlayerSlideshowLivesInThePlayersRoot) {
    buildPlayer({"First"});
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    ASSERT_EQ(cm_->createEmptySlideshow(Bstr(u"F:\\some\\folder\\Trip.qsl"), 4), S_OK);
    EXPECT_TRUE(fsys::exists(player_ + "/Trip.qsl"));
    LONG show = 0;
    ASSERT_EQ(cm_->addSlideShow(Variant(u"Trip"), 4, Variant(u"E:\\Trip.qsl"), &show), S_OK);
    LONG found = 0;
    EXPECT_EQ(cm_->getSlideShowIDFromPath(Bstr(u"X:\\Trip.qsl"), 4, &found), S_OK);
    EXPECT_EQ(found, show);
    EXPECT_EQ(cm_->getSlideShowIDFromPath(Bstr(u"E:\\Trip.qsl"), 3, &found), E_FAIL);
    EXPECT_EQ(cm_->getSlideShowIDFromPath(Bstr(u"E:\\Other.qsl"), 4, &found), E_FAIL);
    EXPECT_EQ(found, 0);
    // Player paths go to a player slideshow without their drive, local ones to a local one.
    Variant parsed;
    ASSERT_EQ(cm_->parseXML(Bstr(u"Trip.qsl"), 4, &parsed), S_OK);
    ASSERT_EQ(
        cm_->appendMediaAssets(Variant(u"F:\\l.jpg|E:\\Pics\\p.jpg"), 1, Bstr(u"Trip.qsl"), 4),
        S_OK);
    Variant now;
    ASSERT_EQ(cm_->getSlideshowRecordset(&now), S_OK);
    EXPECT_EQ(slideRows(now), "0|p.jpg|Pics\\p.jpg|.jpg|5000|HorizontalWipe| |5|-1|Foreground\n");
    ASSERT_EQ(write(now, u"Trip.qsl", 4), S_OK);
    std::ifstream in(player_ + "/Trip.qsl");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "<PRESENTATION><FOREGROUND><STILL>Pics\\p.jpg<TRANSITIONEFFECT>HorizontalWipe"
              "</TRANSITIONEFFECT><DURATION>5000</DURATION></STILL></FOREGROUND></PRESENTATION>");
    ASSERT_EQ(
        cm_->appendMediaAssets(Variant(u"F:\\l.jpg|E:\\Pics\\p.jpg"), 1, Bstr(u"F:\\loc.qsl"), 1),
        S_OK);
    ASSERT_EQ(cm_->getSlideshowRecordset(&now), S_OK);
    EXPECT_EQ(slideRows(now), "0|l.jpg|F:\\l.jpg|.jpg|5000|HorizontalWipe| |5|-1|Foreground\n");
}

}  // namespace

namespace {

// A player plugged while a crawl of many files runs is read at once, not after the crawl: held
// at a file's tags, the crawl leaves the library free, so the player's songs are in it and
// another thread's question is answered before the gate opens; let go, the crawl ends with
// every file.
TEST_F(PlayerSession, APlayerPluggedDuringALargeCrawlIsReadWhileTheCrawlGoesOn) {
    buildPlayer({"First", "Second", "Third"});
    plug(false);
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    setenv("TALMO_TAG_READERS", "4", 1);
    constexpr int kFiles = 20000;
    fsys::create_directories(music_ + "/many");
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(music_ + "/many/" + std::to_string(i) + ".stg") << "stub";
    create();
    LONG status = 0;
    GateReader::hold(kFiles / 2);
    ASSERT_EQ(cm_->crawlLocalDrive(Bstr(u"F:\\many"), Bstr(u".stg"), 1), S_OK);
    // Bounds on a failure only: a sanitized build at several times the cores' load reads 10,000
    // files in minutes.
    EXPECT_TRUE(GateReader::waitHeld(std::chrono::seconds(900)))
        << "the crawl never reached the gate";
    // The songs before the gate are committed once the crawl waits for the held read.
    std::string stored;
    for (int i = 0; i < 600 && (stored.empty() || stored == "0\n"); ++i) {
        pumpFor(100);
        stored = sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1");
    }
    EXPECT_NE(stored, "0\n") << "the crawl stored nothing";
    plug(true);
    const bool read = waitFor("done");
    EXPECT_TRUE(read) << "the player was not read while the crawl ran";
    // Another thread (as the window thread asks the library) is answered while the gate is shut.
    std::mutex m;
    std::condition_variable changed;
    bool answered = false;
    std::thread other([&] {
        LONG id = 0;
        cm_->getSongIDFromPath(Bstr(u"F:\\many\\7.stg"), &id);
        std::lock_guard lock(m);
        answered = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; }))
            << "another thread's call waited for the crawl";
    }
    EXPECT_EQ(cm_->getPCCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 1) << "the crawl ended before the player was read";
    EXPECT_EQ(libraryRows(4), playerRows());
    EXPECT_EQ(libraryRows(4).size(), 3u);
    GateReader::open();
    other.join();
    for (int i = 0; i < 18000 && SUCCEEDED(cm_->getPCCrawlStatus(&status)) && status != 0; ++i)
        pumpFor(50);
    EXPECT_EQ(status, 0) << "the crawl did not end";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1"),
              std::to_string(kFiles) + "\n");
    unsetenv("TALMO_TAG_READERS");
    CoRevokeClassObject(cookie);
}

// The room check before a send asks the player's record count on the window thread: it answers
// at once while a listing of the player holds the database (held at a file's tags), with the
// counts of the last read, and with the listing's own once it ends. A count that waited for the
// listing would be let go by the guard, which then fails the test instead of hanging it.
TEST_F(PlayerSession, ThePlayersRecordCountAnswersWhileAListingOfThePlayerIsHeld) {
    buildPlayer({"First", "Second"});
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    create();
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    const std::size_t read = playerRows().size();
    ASSERT_EQ(read, 2u);
    std::ofstream(player_ + "/Music/held.stg") << "stub";
    events_->take();

    GateReader::hold(0);
    struct Opener {
        ~Opener() { GateReader::open(); }
    } opener;  // a failed step leaves no listing held
    ASSERT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;.stg")), S_OK);
    ASSERT_TRUE(GateReader::waitHeld(std::chrono::seconds(120)))
        << "the listing never reached the gate";
    std::mutex m;
    std::condition_variable changed;
    bool answered = false, guardOpened = false;
    std::thread guard([&] {
        std::unique_lock lock(m);
        if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; })) return;
        guardOpened = true;
        GateReader::open();
    });
    LONG count = -1;
    const HRESULT hr = cm_->getDeviceDBRecordCount(&count);
    {
        std::lock_guard lock(m);
        answered = true;
        changed.notify_all();
    }
    guard.join();
    EXPECT_FALSE(guardOpened) << "the count waited for the listing";
    // The count is the last read's, and says that a listing is rebuilding the database.
    EXPECT_EQ(hr, PDM_S_COUNTS_BEFORE_LISTING);
    EXPECT_EQ(count, static_cast<LONG>(read));

    GateReader::open();
    ASSERT_TRUE(waitFor("4,13,0")) << "the listing did not end";
    EXPECT_EQ(playerRows().size(), read + 1) << "the held file was listed";
    EXPECT_EQ(cm_->getDeviceDBRecordCount(&count), S_OK);
    EXPECT_EQ(count, static_cast<LONG>(read + 1));
    CoRevokeClassObject(cookie);
}

// A copy handed over while a listing of the player is held (at a file's tags) is answered at
// once with the busy code and starts nothing; once the listing has ended the same hand-over
// copies. A hand-over that waited for the listing would be let go by the guard, which then fails
// the test instead of hanging it.
TEST_F(PlayerSession, ACopyHandedOverDuringAListingAnswersBusyAndCopiesOnceItEnds) {
    buildPlayer({"First"});
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    create();
    addSong("a.mp3", "Sent a");
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    std::ofstream(player_ + "/Music/held.stg") << "stub";
    events_->take();

    GateReader::hold(0);
    struct Opener {
        ~Opener() { GateReader::open(); }
    } opener;
    ASSERT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;.stg")), S_OK);
    ASSERT_TRUE(GateReader::waitHeld(std::chrono::seconds(120)))
        << "the listing never reached the gate";
    talmo::testkit::Gate guard(std::chrono::seconds(30));
    guard.arm();
    std::thread letGo([&] {
        guard.pass();
        if (guard.timedOut()) GateReader::open();
    });
    ASSERT_TRUE(guard.waitHeld());
    const Bstr source(u"F:\\a.mp3"), destination(u"E:\\Music\\a.mp3");
    const HRESULT busy = cm_->sendFileToDevice(source, destination, 0);
    bool stillHeld = false;
    {
        std::lock_guard lock(GateReader::mutex);
        stillHeld = GateReader::waiting > 0;
    }
    guard.open();
    letGo.join();
    EXPECT_FALSE(guard.timedOut()) << "the hand-over waited for the listing";
    EXPECT_TRUE(stillHeld) << "the listing was not held when the hand-over answered";
    EXPECT_EQ(busy, PDM_E_BUSY);
    EXPECT_FALSE(fsys::exists(player_ + "/Music/a.mp3")) << "the refused hand-over copied";

    GateReader::open();
    ASSERT_TRUE(waitFor("4,13,0")) << "the listing did not end";
    ASSERT_EQ(cm_->sendFileToDevice(source, destination, 0), S_OK);
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(run("cmp -s '" + music_ + "/a.mp3' '" + player_ + "/Music/a.mp3' && echo same"),
              "same\n");
    CoRevokeClassObject(cookie);
}

// A player two rows short of its record limit once the listing held at the gate has ended, and
// a send of five songs: the room check cannot know that while the listing runs and says so at
// once; the two that fit are sent and are the player's rows, and the three the database has no
// room for are not sent (nothing of them on the player), each refused as it is handed over.
TEST_F(PlayerSession, SongsThePlayersFullDatabaseHasNoRoomForAreNotSent) {
    std::vector<std::string> titles;
    for (int i = 0; i < kCapacity - 3; ++i)
        titles.push_back("Old " + std::to_string(i));
    buildPlayer(titles);
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    create();
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (const std::string& name : names)
        addSong(name + ".mp3", "Sent " + name);
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    std::ofstream(player_ + "/Music/held.stg") << "stub";
    events_->take();

    GateReader::hold(0);
    struct Opener {
        ~Opener() { GateReader::open(); }
    } opener;
    ASSERT_EQ(cm_->crawlPortable(Bstr(u""), Bstr(u".mp3;.stg")), S_OK);
    ASSERT_TRUE(GateReader::waitHeld(std::chrono::seconds(120)))
        << "the listing never reached the gate";
    // The room check of the window thread: a count that waited for the listing is let go by
    // the guard, which fails the test instead of hanging it.
    talmo::testkit::Gate guard(std::chrono::seconds(30));
    guard.arm();
    std::thread letGo([&] {
        guard.pass();
        if (guard.timedOut()) GateReader::open();
    });
    ASSERT_TRUE(guard.waitHeld());
    LONG count = -1;
    const HRESULT hr = cm_->getDeviceDBRecordCount(&count);
    guard.open();
    letGo.join();
    EXPECT_FALSE(guard.timedOut()) << "the count waited for the listing";
    EXPECT_EQ(hr, PDM_S_COUNTS_BEFORE_LISTING) << "the count did not say a listing runs";

    GateReader::open();
    ASSERT_TRUE(waitFor("4,13,0")) << "the listing did not end";
    ASSERT_EQ(playerRows().size(), static_cast<std::size_t>(kCapacity - 2));
    EXPECT_EQ(cm_->getDeviceDBRecordCount(&count), S_OK);
    EXPECT_EQ(count, kCapacity - 2);

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::u16string name = talmo::toUtf16(names[i]) + u".mp3";
        const HRESULT sent =
            cm_->sendFileToDevice(Bstr(u"F:\\" + name), Bstr(u"E:\\Music\\" + name), 0);
        if (i >= 2) {
            EXPECT_EQ(sent, PDM_E_DATABASE_FULL) << i;
            continue;
        }
        ASSERT_EQ(sent, S_OK);
        ASSERT_TRUE(waitEnds(i + 1));
        EXPECT_EQ(cm_->contentFileCopied(Bstr(u"F:\\" + name), Bstr(u"E:\\Music\\" + name), 1, 4),
                  S_OK);
    }
    events_->take();
    EXPECT_EQ(cm_->contentFilesCopied(), S_OK);
    for (const std::string& e : events_->take())
        EXPECT_NE(e.rfind("7,20,", 0), 0u) << e;
    const std::multiset<std::string> rows = playerRows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kCapacity));
    EXPECT_EQ(rows.count("a.mp3|Sent a"), 1u);
    EXPECT_EQ(rows.count("b.mp3|Sent b"), 1u);
    auto rowsOf = [&](const std::string& name) {
        return std::count_if(rows.begin(), rows.end(),
                             [&](const std::string& r) { return r.rfind(name + "|", 0) == 0; });
    };
    for (const char* refused : {"c.mp3", "d.mp3", "e.mp3"}) {
        EXPECT_FALSE(fsys::exists(player_ + "/Music/" + refused)) << refused;
        EXPECT_EQ(rowsOf(refused), 0) << refused;
    }
    EXPECT_EQ(rowsOf("held.stg"), 1) << "the held file lost its row";
    for (int i = 0; i < kCapacity - 3; ++i)
        EXPECT_EQ(rowsOf("p" + std::to_string(i) + ".mp3"), 1) << i;
    CoRevokeClassObject(cookie);
}

// The songs a full song list has no room for are not sent, and nothing of them waits on the
// player: connected again, nothing is told. Once songs are deleted through the library, they are
// sent and listed once each, and nothing more is told.
TEST_F(PlayerSession, SongsAFullSongListHasNoRoomForAreSentOnceThereIsRoom) {
    std::vector<std::string> titles;
    for (int i = 0; i < kCapacity - 2; ++i)
        titles.push_back("Old " + std::to_string(i));
    buildPlayer(titles);
    create();
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (const std::string& name : names)
        addSong(name + ".mp3", "Sent " + name);
    plug(true);
    ASSERT_TRUE(waitFor("done"));
    std::size_t ends = 0;
    // Each song handed over: false when the song list had no room for it.
    auto send = [&](const std::string& n) {
        const std::u16string name = talmo::toUtf16(n) + u".mp3";
        const HRESULT sent =
            cm_->sendFileToDevice(Bstr(u"F:\\" + name), Bstr(u"E:\\Music\\" + name), 0);
        if (sent == PDM_E_DATABASE_FULL) return false;
        EXPECT_EQ(sent, S_OK);
        EXPECT_TRUE(waitEnds(++ends));
        EXPECT_EQ(cm_->contentFileCopied(Bstr(u"F:\\" + name), Bstr(u"E:\\Music\\" + name), 1, 4),
                  S_OK);
        return true;
    };
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(send(names[i]), i < 2) << names[i];
    EXPECT_EQ(cm_->contentFilesCopied(), S_OK);
    auto rowsOf = [&](const std::string& name) {
        const std::multiset<std::string> rows = playerRows();
        return std::count_if(rows.begin(), rows.end(),
                             [&](const std::string& r) { return r.rfind(name + "|", 0) == 0; });
    };
    auto reconnect = [&] {
        plug(false);
        ASSERT_TRUE(waitFor("4,14,"));
        events_->take();
        plug(true);
        ASSERT_TRUE(waitFor("done"));
    };

    ASSERT_NO_FATAL_FAILURE(reconnect());
    for (const std::string& e : events_->take())
        EXPECT_NE(e.rfind("7,20,", 0), 0u) << e;
    for (const char* refused : {"c.mp3", "d.mp3"}) {
        EXPECT_EQ(rowsOf(refused), 0) << refused;
        EXPECT_FALSE(fsys::exists(player_ + "/Music/" + refused)) << refused;
    }
    EXPECT_FALSE(fsys::exists(player_ + "/System/DB.pending"));

    // Two songs deleted in the window, as the message tells.
    for (const char* name : {"p0.mp3", "p1.mp3"})
        ASSERT_EQ(cm_->removeMusicItem(
                      std::stol(sql("SELECT SongID FROM Songs WHERE FilePath = 'E:\\Music\\" +
                                    std::string(name) + "'")),
                      1),
                  S_OK)
            << name;
    ASSERT_NO_FATAL_FAILURE(reconnect());
    for (const char* name : {"c", "d"})
        EXPECT_TRUE(send(name)) << name;
    EXPECT_EQ(cm_->contentFilesCopied(), S_OK);
    for (const std::string& e : events_->take())
        EXPECT_NE(e.rfind("7,20,", 0), 0u) << e;
    const std::multiset<std::string> rows = playerRows();
    for (const std::string& name : names)
        EXPECT_EQ(rows.count(name + ".mp3|Sent " + name), 1u) << name;
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kCapacity));
    EXPECT_FALSE(fsys::exists(player_ + "/System/DB.pending"));
}

}  // namespace
