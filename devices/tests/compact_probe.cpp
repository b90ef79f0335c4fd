// A second process for the kill tests: opens the player E: through QsStorageLink as the tracker
// sets it up, then does one thing and is killed while it does it:
//   devices_compact_probe                    ends a working run (compacts the player's database)
//   devices_compact_probe firmware IMAGE     writes a new firmware image to the player
//   devices_compact_probe list               lists the player's music (rebuilds its database)
//   devices_compact_probe playlist N         writes the playlist "kill.plp" of N entries
// The registry and the drives come from the environment. Prints "ready" before and "done" after.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qs_storage_link.h"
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
    } else {
        hr = m->refreshDeviceDB(0);
    }
    std::printf("done %08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    m = nullptr;
    CoUninitialize();
    return 0;
}
