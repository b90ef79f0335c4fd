/*
 * Holds the process-wide pointer to the shell factory and queries the device link's control object
 * for its typed interface.
 */
#include "seams.h"

#include "desk/desk_api.h"

namespace {

IShellFactory* g_factory = nullptr;

}  // namespace

void InstallShellFactory(IShellFactory* factory) {
    // Replaces any earlier factory without deleting it; null uninstalls.
    g_factory = factory;
}
IShellFactory* GetShellFactory() {
    return g_factory;
}

talmo::com::ComPtr<IPCAppCtrl6_CE001> IDeviceLink::GetAppCtrl() {
    talmo::com::ComPtr<IPCAppCtrl6_CE001> ctrl;
    IUnknown* object = GetControlObject();
    if (!object) return ctrl;
    const HRESULT hr =
        object->QueryInterface(talmo::com::uuidof<IPCAppCtrl6_CE001>(), ctrl.putVoid());
    // Must precede the FAILED test, since E_NOINTERFACE is itself a failure code and would be
    // thrown.
    if (hr == E_NOINTERFACE) return {};
    if (FAILED(hr)) talmo::com::throwComError(hr);
    return ctrl;
}
