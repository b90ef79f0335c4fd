// The application control as the device link's tests play it: the control and its four
// children record every call (with its arguments and calling thread), answer from a script, and
// fire events through real connection points. It is created through the runtime's class
// registration (registerFakeDeskView), so CoCreateInstance of the control's class finds it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desk_stubs.h"
#include "win/handle.h"
#include "win/objbase.h"
#include "win/utf.h"

namespace devicelinktest {

// Plays a COM control and its four child objects for the device link's tests, with one global
// script as the only shared state. A test fills the script with results, values and hooks before
// it acts, and reads the recorded calls from the same place afterwards. The control builds its
// children while it is being constructed and hands them out as IDispatch through one getter each.
// The fakes read the script at the moment of each call, so a change made between two calls, or
// inside a hook, takes effect at once. The class registration has to be in place before the
// control is created.
struct DeskScript {
    std::vector<std::string> calls;  // "name args", in call order
    std::vector<DWORD> threads;      // the calling thread of each call
    // Answers of the four child getters on the control. A failing code makes that getter return
    // the code with a null pointer, although the child object itself was still created.
    HRESULT utils = S_OK, portable = S_OK, preferences = S_OK, contentSync = S_OK;
    VARIANT musicDB{};           // MusicDBFullPath (VT_EMPTY by default)
    std::u16string musicDBPath;  // when set, MusicDBFullPath answers it as a text
    LONG connected = 0;
    // Returned beside the connected value, which is written even when this is a failure.
    HRESULT connectedResult = S_OK;
    // The root getVolumeDML answers, whatever volume number it is asked for.
    std::u16string root = u"E:\\";
    HRESULT rootResult = S_OK;
    HRESULT addFileResult = S_OK;
    // Handed back through the exists argument of transferAddFile, also when the add itself is
    // scripted to fail.
    LONG fileExists = 0;
    HRESULT startResult = S_OK, cancelResult = S_OK, queueResult = S_OK;
    LONG freeKB = 0, totalKB = 0;
    LONG deviceRecords = 0;  // getDeviceDBRecordCount (not recorded as a call)
    HRESULT deviceRecordsResult = S_OK;
    // Shared by the free space and the total space call, so a failure set here hits both.
    HRESULT freeResult = S_OK;
    // Shared by crawlLocalDrive, crawlPortable and crawlDataCD.
    HRESULT crawlResult = S_OK;
    std::function<void()> onCrawlPortable;  // runs inside crawlPortable (the listing's start)
    std::function<void()> onCrawl;          // runs inside crawlLocalDrive (an earlier crawl's end)
    HRESULT deletionResult = S_OK, removeQueueResult = S_OK, removeResult = S_OK;
    std::function<void(const std::string& ids)> onRemove;  // runs inside removeMusicItems
    LONG queued = 0;                    // files in the queue (transferAddFile counts them)
    std::function<void()> onAddFile;    // runs inside transferAddFile
    std::function<void()> onFreeSpace;  // runs inside transferGetDiskFreeSpace
    HRESULT addPlaylistResult = S_OK, removePlaylistResult = S_OK;
    LONG nextPlaylistID = 500;  // the id addPlaylist answers (then counts up)
    // Runs only when addPlaylist is going to succeed, and before the id is given out, so
    // nextPlaylistID still holds the id this playlist will get.
    std::function<void(const std::u16string& name, const std::u16string& ids)> onAddPlaylist;
    HRESULT recoverResult = S_OK;
    // Runs only when recoverResult is a success. The root arrives as an empty text when the caller
    // passed null.
    std::function<void(const std::u16string& root)> onRecover;  // the recovery server's work
    std::u16string firmware = u"1.20-KOR-MT", portableID = u"TALMO Q5";
    HRESULT firmwareResult = S_OK;
    HRESULT refreshResult = S_OK;
    // addMusicItem: the SongID a path gets (none: the call fails with E_FAIL).
    std::function<HRESULT(const std::u16string& path, LONG* songID)> onAddMusicItem;
    HRESULT addPlaylistItemResult = S_OK;
    LONG nextPlaylistItemID = 900;  // the id addPlaylistItem answers (then counts up)
    HRESULT renamePlaylistResult = S_OK, removePlaylistItemResult = S_OK;
    // One control counts five: itself and its four children. Assigning a fresh DeskScript puts the
    // count back to 0 as well, so the objects of an earlier test must be gone by then or their
    // release takes it below zero.
    int live = 0;  // objects alive
};
// Inline, so every source file that includes this header shares the same script.
inline DeskScript g_desk;

// Appends to both vectors together, so calls[i] ran on the thread threads[i]. A method that is to
// show up in the record has to go through here rather than push to one of them.
inline void note(std::string call) {
    g_desk.calls.push_back(std::move(call));
    g_desk.threads.push_back(GetCurrentThreadId());
}
// Turns an argument into readable text for the record. A text becomes UTF-8 up to its first null
// character; everything else, a null BSTR included, becomes its type number, so VT_EMPTY reads
// "<vt 0>" and a null BSTR "<vt 8>".
inline std::string text(const VARIANT& v) {
    return v.vt == VT_BSTR && v.bstrVal ? talmo::toUtf8(std::u16string(v.bstrVal))
                                        : "<vt " + std::to_string(v.vt) + ">";
}

// Every fake object counts itself alive, so a test sees every reference given back.
#define DESK_FAKE_COUNTED      \
    HRESULT FinalConstruct() { \
        ++g_desk.live;         \
        return S_OK;           \
    }                          \
    void FinalRelease() {      \
        --g_desk.live;         \
    }

// The content side of the control. It overrides the methods whose calls or answers matter to a
// test and leaves the others to ContentUtilsStubs. IDispatch has to be among its interfaces
// because the control hands this object out by querying for exactly that.
class FakeContentUtils : public talmo::com::ObjectRoot<FakeContentUtils>,
                         public ContentUtilsStubs,
                         public talmo::com::ConnectionPointContainerImpl {
  public:
    DESK_FAKE_COUNTED
    using Interfaces = talmo::com::Interfaces<IPCContentUtils6_CE001,
                                              talmo::com::As<IDispatch, IPCContentUtils6_CE001>,
                                              IConnectionPointContainer>;
    // Public, so that a test can reach it through the control's utils pointer and fire events at
    // whoever is connected.
    talmo::com::ConnectionPoint events{*this, DIID__IPCContentUtilsEvents6_CE001};

    // Two script fields can answer this: a non-empty musicDBPath wins and goes out as a text,
    // otherwise the raw musicDB variant is copied. Leaving the path empty is therefore how a test
    // gets VT_EMPTY or another type answered.
    HRESULT get_MusicDBFullPath(VARIANT* out) override {
        note("get_MusicDBFullPath");
        if (!g_desk.musicDBPath.empty()) {
            *out = talmo::com::Variant(g_desk.musicDBPath).detach();
            return S_OK;
        }
        // VariantCopy clears the destination before it copies, so the caller must pass an
        // initialised variant.
        return VariantCopy(out, &g_desk.musicDB);
    }
    // note returns nothing; the comma expression takes its value from S_OK.
    HRESULT stopCrawlLocalDrive() override { return note("stopCrawlLocalDrive"), S_OK; }
    HRESULT stopCrawlPortable() override { return note("stopCrawlPortable"), S_OK; }
    HRESULT crawlLocalDrive(VARIANT target, VARIANT formats, LONG fresh) override {
        note("crawlLocalDrive " + text(target) + " " + text(formats) + " " + std::to_string(fresh));
        // The result is read after the hook, so the hook can still decide what this very call
        // returns.
        if (g_desk.onCrawl) g_desk.onCrawl();
        return g_desk.crawlResult;
    }
    HRESULT addPlaylistItems(LONG playlist, VARIANT ids, BSTR* items) override {
        note("addPlaylistItems " + std::to_string(playlist) + " " + text(ids));
        // Succeeds without naming any new items: the list comes back null, and the argument itself
        // may be null.
        if (items) *items = nullptr;
        return S_OK;
    }
    // The id is set to 0 before any scripted failure, so a caller never reads a leftover value.
    // The path must be a BSTR, and a null one reaches the hook as an empty text. The hook writes
    // the id and its result is passed on unchanged.
    HRESULT addMusicItem(VARIANT path, LONG sourceType, LONG mediaType, LONG* songID) override {
        note("addMusicItem " + text(path) + " " + std::to_string(sourceType) + " " +
             std::to_string(mediaType));
        if (!songID) return E_POINTER;
        *songID = 0;
        if (!g_desk.onAddMusicItem || path.vt != VT_BSTR) return E_FAIL;
        return g_desk.onAddMusicItem(std::u16string(path.bstrVal ? path.bstrVal : u""), songID);
    }
    HRESULT renamePlaylist(LONG playlistID, VARIANT name) override {
        note("renamePlaylist " + std::to_string(playlistID) + " " + text(name));
        return g_desk.renamePlaylistResult;
    }
    HRESULT removePlaylistItem(LONG itemID) override {
        note("removePlaylistItem " + std::to_string(itemID));
        return g_desk.removePlaylistItemResult;
    }
    // Ids count up from nextPlaylistItemID: with the default 900 the first item gets 900 and the
    // second 901. A scripted failure answers id 0 and uses up no number.
    HRESULT addPlaylistItem(LONG playlistID, LONG songID, LONG* itemID) override {
        note("addPlaylistItem " + std::to_string(playlistID) + " " + std::to_string(songID));
        if (!itemID) return E_POINTER;
        *itemID = 0;
        if (FAILED(g_desk.addPlaylistItemResult)) return g_desk.addPlaylistItemResult;
        *itemID = g_desk.nextPlaylistItemID++;
        return S_OK;
    }
    HRESULT crawlPortable(VARIANT target, VARIANT formats) override {
        note("crawlPortable " + text(target) + " " + text(formats));
        // Unlike onCrawl, this hook is skipped when the crawl is scripted to fail, as a listing
        // that never starts has nothing to report.
        if (SUCCEEDED(g_desk.crawlResult) && g_desk.onCrawlPortable) g_desk.onCrawlPortable();
        return g_desk.crawlResult;
    }
    HRESULT crawlDataCD(VARIANT target, VARIANT formats, LONG fresh) override {
        note("crawlDataCD " + text(target) + " " + text(formats) + " " + std::to_string(fresh));
        return g_desk.crawlResult;
    }
    HRESULT removeMusicItems(VARIANT ids, LONG flag) override {
        note("removeMusicItems " + text(ids) + " " + std::to_string(flag));
        // Runs whatever removeResult says. The ids come in the form used in the record, so an
        // argument that is not a text arrives as its "<vt n>" form.
        if (g_desk.onRemove) g_desk.onRemove(text(ids));
        return g_desk.removeResult;
    }
    HRESULT addPlaylist(VARIANT name, LONG sourceType, VARIANT location, LONG format,
                        VARIANT externalID, VARIANT ids, LONG type, LONG* playlistID) override {
        note("addPlaylist " + text(name) + " " + std::to_string(sourceType) + " " + text(location) +
             " " + std::to_string(format) + " " + text(externalID) + " " + text(ids) + " " +
             std::to_string(type));
        // Leaves before the hook, the counter and *playlistID are touched, so after a failure the
        // caller's variable keeps the value it had.
        if (FAILED(g_desk.addPlaylistResult)) return g_desk.addPlaylistResult;
        if (g_desk.onAddPlaylist)
            g_desk.onAddPlaylist(talmo::toUtf16(text(name)), talmo::toUtf16(text(ids)));
        *playlistID = g_desk.nextPlaylistID++;
        return S_OK;
    }
    HRESULT removePlaylist(LONG id) override {
        note("removePlaylist " + std::to_string(id));
        return g_desk.removePlaylistResult;
    }
    HRESULT addMediaItemForDeletion(LONG id, LONG flag, LONG type) override {
        note("addMediaItemForDeletion " + std::to_string(id) + " " + std::to_string(flag) + " " +
             std::to_string(type));
        return g_desk.deletionResult;
    }
    // Takes no ids: the items were named one at a time by addMediaItemForDeletion, and a test
    // checks the pair by the order of the recorded calls.
    HRESULT removeMediaItemsFromQ() override {
        note("removeMediaItemsFromQ");
        return g_desk.removeQueueResult;
    }
};

// The player side of the control: connection, volume, transfer queue, disk space and recovery. The
// only thing it changes in the script is the queue count; the other answers are read as the test
// set them.
class FakePortable : public talmo::com::ObjectRoot<FakePortable>,
                     public PortableStubs,
                     public talmo::com::ConnectionPointContainerImpl {
  public:
    DESK_FAKE_COUNTED
    using Interfaces =
        talmo::com::Interfaces<IPCPortable6_CE001, talmo::com::As<IDispatch, IPCPortable6_CE001>,
                               IConnectionPointContainer>;
    talmo::com::ConnectionPoint events{*this, DIID__IPCPortableEvents6_CE001};

    HRESULT get_sessionIsAnyConnected(LONG* value) override {
        note("get_sessionIsAnyConnected");
        *value = g_desk.connected;
        return g_desk.connectedResult;
    }
    // A failure gives a null root. Otherwise the caller owns the new BSTR and frees it; an empty
    // script root still yields a non-null text of length zero, which is a different case from
    // null.
    HRESULT getVolumeDML(LONG volume, BSTR* root) override {
        note("getVolumeDML " + std::to_string(volume));
        *root = FAILED(g_desk.rootResult) ? nullptr : SysAllocString(g_desk.root.c_str());
        return g_desk.rootResult;
    }
    HRESULT transferAddFile(VARIANT source, LONG sourceType, VARIANT destination,
                            LONG destinationType, LONG size, LONG overwrite,
                            LONG* exists) override {
        note("transferAddFile " + text(source) + " " + std::to_string(sourceType) + " " +
             text(destination) + " " + std::to_string(destinationType) + " " +
             std::to_string(size) + " " + std::to_string(overwrite));
        // Runs before the file is counted and before the answers are read. In the first add the
        // hook sees queued at 0, and it may still change fileExists or addFileResult for this
        // call.
        if (g_desk.onAddFile) g_desk.onAddFile();
        if (exists) *exists = g_desk.fileExists;
        if (SUCCEEDED(g_desk.addFileResult)) ++g_desk.queued;
        return g_desk.addFileResult;
    }
    // Reports the adds that succeeded so far. transferStart and transferCancel leave the count
    // alone, so it goes down only when the script is changed from outside.
    HRESULT transferFilesInQueue(LONG* files) override {
        note("transferFilesInQueue");
        *files = g_desk.queued;
        return g_desk.queueResult;
    }
    HRESULT transferStart() override { return note("transferStart"), g_desk.startResult; }
    HRESULT transferCancel() override { return note("transferCancel"), g_desk.cancelResult; }
    HRESULT transferGetDiskFreeSpace(VARIANT path, LONG type, LONG* kb) override {
        note("transferGetDiskFreeSpace " + text(path) + " " + std::to_string(type));
        // Runs on the calling thread before freeKB is read, so it can hold that thread in the
        // middle of a copy or change the figure it is about to get.
        if (g_desk.onFreeSpace) g_desk.onFreeSpace();
        *kb = g_desk.freeKB;
        return g_desk.freeResult;
    }
    HRESULT RecoverMBX(BSTR root) override {
        note("RecoverMBX " + talmo::toUtf8(std::u16string(root ? root : u"")));
        // The hook stands for the recovery's effect on the volume, so it is left out when the
        // recovery is scripted to fail.
        if (SUCCEEDED(g_desk.recoverResult) && g_desk.onRecover)
            g_desk.onRecover(root ? root : u"");
        return g_desk.recoverResult;
    }
    HRESULT getFirmwareVersion(BSTR* out) override {
        note("getFirmwareVersion");
        *out = FAILED(g_desk.firmwareResult) ? nullptr : SysAllocString(g_desk.firmware.c_str());
        return g_desk.firmwareResult;
    }
    HRESULT getPortableID(BSTR* out) override {
        note("getPortableID");
        *out = SysAllocString(g_desk.portableID.c_str());
        return S_OK;
    }
    HRESULT refreshMBX(LONG code) override {
        note("refreshMBX " + std::to_string(code));
        return g_desk.refreshResult;
    }
    // Answers from totalKB but with freeResult, and does not run onFreeSpace: a test that blocks
    // in that hook is not held up here.
    HRESULT transferGetDiskTotalSpace(VARIANT path, LONG type, LONG* kb) override {
        note("transferGetDiskTotalSpace " + text(path) + " " + std::to_string(type));
        *kb = g_desk.totalKB;
        return g_desk.freeResult;
    }
};

// Overrides nothing. It exists to be handed out by the control and to be counted alive until its
// last reference is gone.
class FakePreferences : public talmo::com::ObjectRoot<FakePreferences>, public PreferencesStubs {
  public:
    DESK_FAKE_COUNTED
    using Interfaces = talmo::com::Interfaces<IPCPreferences6_CE001,
                                              talmo::com::As<IDispatch, IPCPreferences6_CE001>>;
};

// Like the preferences object, present only as something to hand out and count.
class FakeContentSync : public talmo::com::ObjectRoot<FakeContentSync>, public ContentSyncStubs {
  public:
    DESK_FAKE_COUNTED
    using Interfaces = talmo::com::Interfaces<IPCContentSync6_CE001,
                                              talmo::com::As<IDispatch, IPCContentSync6_CE001>>;
};

// The root object. CoClass ties it to the control's class id, which the class factory serves, and
// it owns the four children through its ComPtr members. Each getter records itself and passes its
// own scripted result to child.
class FakeDeskView : public talmo::com::ObjectRoot<FakeDeskView>,
                     public talmo::com::CoClass<FakeDeskView, CLSID_PCAppCtrl6_CE001>,
                     public AppCtrlStubs {
  public:
    using Interfaces =
        talmo::com::Interfaces<IPCAppCtrl6_CE001, talmo::com::As<IDispatch, IPCAppCtrl6_CE001>>;
    // The control constructed most recently, for tests that need its children and their connection
    // points. It holds no reference, so it is valid only while something else keeps the control
    // alive.
    static inline FakeDeskView* last = nullptr;

    HRESULT FinalConstruct() {
        note("created");
        ++g_desk.live;
        // Each child is made only if the one before succeeded, and the first failure becomes the
        // result of the whole construction.
        HRESULT hr = talmo::com::createObject<FakeContentUtils>(utils);
        if (SUCCEEDED(hr)) hr = talmo::com::createObject<FakePortable>(portable);
        if (SUCCEEDED(hr)) hr = talmo::com::createObject<FakePreferences>(preferences);
        if (SUCCEEDED(hr)) hr = talmo::com::createObject<FakeContentSync>(sync);
        last = this;
        return hr;
    }
    void FinalRelease() {
        --g_desk.live;
        // Compared first because a newer control may already have taken the place; releasing an
        // older one must not clear the newer pointer.
        if (last == this) last = nullptr;
    }
    // The common body of the four getters, where T is the ComPtr member. The call is recorded and
    // the output cleared before the scripted answer is looked at, so a refused getter still
    // appears in the record. On success QueryInterface adds a reference that the caller has to
    // release.
    template <class T>
    static HRESULT child(const char* name, HRESULT answer, T& object, IDispatch** out) {
        note(name);
        *out = nullptr;
        if (FAILED(answer)) return answer;
        return object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
    }
    HRESULT get_ContentUtils(IDispatch** out) override {
        return child("get_ContentUtils", g_desk.utils, utils, out);
    }
    HRESULT get_Portable(IDispatch** out) override {
        return child("get_Portable", g_desk.portable, portable, out);
    }
    HRESULT get_Preferences(IDispatch** out) override {
        return child("get_Preferences", g_desk.preferences, preferences, out);
    }
    HRESULT get_ContentSync(IDispatch** out) override {
        return child("get_ContentSync", g_desk.contentSync, sync, out);
    }
    HRESULT uiLoaded() override { return note("uiLoaded"), S_OK; }
    // Gives a count of 0 with a failing result.
    HRESULT getDeviceDBRecordCount(LONG* count) override {
        *count = SUCCEEDED(g_desk.deviceRecordsResult) ? g_desk.deviceRecords : 0;
        return g_desk.deviceRecordsResult;
    }

    // Typed as the concrete fakes rather than as interfaces, so tests can use members such as
    // events. A client that still holds a child keeps it alive, and counted, after the control has
    // gone.
    talmo::com::ComPtr<talmo::com::Object<FakeContentUtils>> utils;
    talmo::com::ComPtr<talmo::com::Object<FakePortable>> portable;
    talmo::com::ComPtr<talmo::com::Object<FakePreferences>> preferences;
    talmo::com::ComPtr<talmo::com::Object<FakeContentSync>> sync;
};

// Makes CoCreateInstance of the control's class answer the fake; undone by the destructor.
class FakeDeskViewRegistration {
  public:
    // The registration keeps its own reference to the factory, so the local pointer may go at the
    // end of the constructor. REGCLS_MULTIPLEUSE lets this one registration serve any number of
    // creations.
    FakeDeskViewRegistration() {
        talmo::com::ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<FakeDeskView>::create(IID_IClassFactory, factory.putVoid());
        CoRegisterClassObject(CLSID_PCAppCtrl6_CE001, factory.get(), CLSCTX_INPROC_SERVER,
                              REGCLS_MULTIPLEUSE, &cookie_);
    }
    ~FakeDeskViewRegistration() { CoRevokeClassObject(cookie_); }

  private:
    // Names the registration for CoRevokeClassObject.
    DWORD cookie_ = 0;
};

}  // namespace devicelinktest
