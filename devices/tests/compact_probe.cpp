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
// The registry and the drives come from the environment. Prints "ready" before and "done" after.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "contract/portable_device_mgr.h"
#include "qs_storage_link.h"
#include "records.h"
#include "win/comutil.h"
#include "win/utf.h"

int main(int argc, char** argv) {
    CoInitialize(nullptr);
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
    } else {
        hr = m->refreshDeviceDB(0);
    }
    std::printf("done %08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    m = nullptr;
    CoUninitialize();
    return 0;
}
