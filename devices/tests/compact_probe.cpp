// A second process for the kill tests: opens the player E: through QsStorageLink as the tracker
// sets it up, then either ends a working run, which compacts the player's database, or
// (with "firmware IMAGE") writes a new firmware image to the player. The registry and the drives
// come from the environment. Prints "ready" before and "done" after.
#include <cstdio>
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
    HRESULT hr;
    if (argc > 2 && std::string(argv[1]) == "firmware")
        hr = m->updateFirmwareImage(talmo::com::Bstr(talmo::toUtf16(argv[2])), 1, 0);
    else
        hr = m->refreshDeviceDB(0);
    std::printf("done %08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    m = nullptr;
    CoUninitialize();
    return 0;
}
