// A second process for the compaction kill test: opens the player E: through QsStorageLink as
// the tracker sets it up and ends a working run, which compacts the player's database. The
// registry and the drives come from the environment. Prints "ready" before and "done" after.
#include <cstdio>

#include "qs_storage_link.h"

int main() {
    CoInitialize(nullptr);
    talmo::com::ComPtr<IPortableDeviceMgr6> m;
    if (FAILED(CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL,
                                IID_IPortableDeviceMgr6, m.putVoid())))
        return 2;
    m->setDeviceNodeID(talmo::com::Bstr(u"Dev0"));
    m->setActiveDevice(talmo::com::Bstr(u"E:\\"));
    std::printf("ready\n");
    std::fflush(stdout);
    const HRESULT hr = m->refreshDeviceDB(0);
    std::printf("done %08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    m = nullptr;
    CoUninitialize();
    return 0;
}
