// A second process for the kill tests: opens the player E: through QsStorageLink as the tracker
// sets it up, then does one thing and is killed while it does it:
//   devices_compact_probe                    ends a working run (compacts the player's database)
//   devices_compact_probe firmware IMAGE     writes a new firmware image to the player
//   devices_compact_probe list               lists the player's music (rebuilds its database)
//   devices_compact_probe playlist N         writes the playlist "kill.plp" of N entries
//   devices_compact_probe copy FROM TO ...   copies each pair to the player, one after the
//                                            other, and prints "end <status>" at each end record
//   devices_compact_probe songs FROM TO ...  the same, each with a song record (titled by its
//                                            file name) whose database row follows the copy
//   devices_compact_probe delete PATH ...    removes the songs as the library window's Delete
//                                            does: one call each (updateDB 0), then the run's
//                                            end (refreshDeviceDB 0); prints "removed <code>"
//                                            for each call
//   devices_compact_probe delete1 PATH       removes one song with its own commit (updateDB 1)
//   devices_compact_probe read               reads the player as a connection does (the rows
//                                            copies wait for, then the database): "song <path>"
//                                            for each song listed
// A removal may end the process at a point TALMO_SEND_HALT_AT names ("unrecorded"), or print
// "at <point>" there when TALMO_SEND_SAY_AT names it (see setDeletionStop).
// The registry and the drives come from the environment. Prints "ready" before and "done" after.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "contract/portable_device_mgr.h"
#include "qs_storage_link.h"
#include "records.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/utf.h"

namespace {
const char* g_stopAt = nullptr;
const char* g_sayAt = nullptr;
void stopAt(const char* point) {
    if (g_sayAt && std::strcmp(point, g_sayAt) == 0) {
        std::printf("at %s\n", point);
        std::fflush(stdout);
    }
    if (g_stopAt && std::strcmp(point, g_stopAt) == 0) std::_Exit(137);
}
// The module loaded ahead of its object, its stop point set: it stays loaded.
void armDeletionStop() {
    g_stopAt = std::getenv("TALMO_SEND_HALT_AT");
    g_sayAt = std::getenv("TALMO_SEND_SAY_AT");
    if (!g_stopAt && !g_sayAt) return;
    HMODULE m = LoadLibraryW(u"QsStorageLink");
    using Set = void (*)(void (*)(const char*));
    const auto set =
        m ? reinterpret_cast<Set>(GetProcAddress(m, "QsStorageLinkSetDeletionStop")) : nullptr;
    if (!set) std::exit(2);
    set(&stopAt);
}
}  // namespace

int main(int argc, char** argv) {
    CoInitialize(nullptr);
    armDeletionStop();
    talmo::com::ComPtr<IPortableDeviceMgr6> m;
    if (FAILED(CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL,
                                IID_IPortableDeviceMgr6, m.putVoid())))
        return 2;
    m->setDeviceNodeID(talmo::com::Bstr(u"Dev0"));
    m->setActiveDevice(talmo::com::Bstr(u"E:\\"));
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string mode = argc > 1 ? argv[1] : "";
    HRESULT hr;
    if (mode == "firmware" && argc > 2) {
        hr = m->updateFirmwareImage(talmo::com::Bstr(talmo::toUtf16(argv[2])), 1, 0);
    } else if (mode == "list") {
        VARIANT list;
        hr = m->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list);
    } else if (mode == "playlist" && argc > 2) {
        const int n = std::atoi(argv[2]);
        auto** block = static_cast<char16_t**>(CoTaskMemAlloc(n * sizeof(void*)));
        for (int i = 0; i < n; ++i) {
            const std::u16string text =
                u"E:\\Music\\song-" + talmo::toUtf16(std::to_string(i)) + u".mp3";
            block[i] = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * 2));
            std::copy(text.begin(), text.end(), block[i]);
            block[i][text.size()] = 0;
        }
        VARIANT items;
        items.vt = VT_BYREF | VT_I1;
        items.byref = block;
        hr = m->createPlaylist(talmo::com::Bstr(u"kill.plp"), &items);
    } else if (mode == "copy" || mode == "songs") {
        std::mutex mutex;
        std::condition_variable changed;
        int done = 0;
        auto sink = talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
        sink->on(DISPID_operationProgressStatus, [](talmo::com::DispatchArgs& a) {
            const auto* r = talmo::devices::operationStatusOf(a[1]);
            if (r && r->kind == kOperationEnd) {
                std::printf("end %08x\n", r->status);
                std::fflush(stdout);
            }
            return S_OK;
        });
        sink->on(DISPID_transferFileDone, [&](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex);
            ++done;
            changed.notify_all();
            return S_OK;
        });
        sink->advise(m.get());
        hr = S_OK;
        for (int i = 2; i + 1 < argc && SUCCEEDED(hr); i += 2) {
            const std::u16string from = talmo::toUtf16(argv[i]);
            PCSongRecord song;
            song.setFilePath(from.c_str());
            song.setTitle(from.substr(from.rfind(u'\\') + 1).c_str());
            VARIANT item;
            item.vt = VT_BYREF | VT_I1;
            item.byref = &song;
            const bool withRow = mode == "songs";
            hr = m->addContentToDevice(withRow ? &item : nullptr, talmo::com::Bstr(from),
                                       talmo::com::Bstr(talmo::toUtf16(argv[i + 1])),
                                       withRow ? 1 : 0);
            std::unique_lock lock(mutex);
            const int want = i / 2;
            if (SUCCEEDED(hr)) changed.wait(lock, [&] { return done >= want; });
        }
        sink->unadvise();
    } else if (mode == "delete" || mode == "delete1") {
        hr = S_OK;
        for (int i = 2; i < argc; ++i) {
            const HRESULT one = m->deleteContentFromDevice(
                talmo::com::Bstr(talmo::toUtf16(argv[i])), mode == "delete1" ? 1 : 0);
            std::printf("removed %08x\n", static_cast<unsigned>(one));
            if (FAILED(one)) hr = one;
        }
        if (mode == "delete") {
            const HRESULT ended = m->refreshDeviceDB(0);
            if (FAILED(ended)) hr = ended;
        }
    } else if (mode == "read") {
        VARIANT waiting;
        m->updateDeviceDB(nullptr, 1, &waiting);
        if (waiting.byref) CoTaskMemFree(waiting.byref);
        VARIANT list;
        hr = m->getDeviceContentListFromDB(&list);
        auto** songs = static_cast<PCSongRecord**>(list.byref);
        const ULONG n = songs ? talmo::devices::listEntryCount<void*>(songs) : 0;
        for (ULONG i = 0; i < n; ++i) {
            std::printf("song %s\n", talmo::toUtf8(songs[i]->getFilePath()).c_str());
            CoTaskMemFree(songs[i]);
        }
        if (songs) CoTaskMemFree(songs);
    } else {
        hr = m->refreshDeviceDB(0);
    }
    std::printf("done %08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    m = nullptr;
    CoUninitialize();
    return 0;
}
