// A class factory put in front of the real content manager's: it hands out the real object and
// keeps the instance the control asked for, so that a test (or a benchmark) can listen to the
// very content manager the control drives.
#pragma once

#include "content_manager_api.h"
#include "win/comserver.h"

namespace desktest {

class KeepingFactory final : public talmo::com::SimpleUnknown<KeepingFactory, IClassFactory> {
  public:
    explicit KeepingFactory(talmo::com::ComPtr<IClassFactory> real) : real_(std::move(real)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        const HRESULT hr = real_->CreateInstance(outer, riid, ppv);
        if (SUCCEEDED(hr))
            static_cast<IUnknown*>(*ppv)->QueryInterface(IID_IPCContentMgr6_CE001, made.putVoid());
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

    // Registers a keeping factory for the content manager's class in this process; `cookie`
    // revokes it (CoRevokeClassObject).
    static HRESULT install(talmo::com::ComPtr<KeepingFactory>& out, DWORD& cookie) {
        talmo::com::ComPtr<IClassFactory> real;
        HRESULT hr = CoGetClassObject(CLSID_PCContentMgr6_CE001, CLSCTX_INPROC_SERVER, nullptr,
                                      IID_IClassFactory, real.putVoid());
        if (FAILED(hr)) return hr;
        out.attach(new KeepingFactory(real));
        out->AddRef();
        return CoRegisterClassObject(CLSID_PCContentMgr6_CE001, out.get(), CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie);
    }

    talmo::com::ComPtr<IPCContentMgr6_CE001> made;

  private:
    talmo::com::ComPtr<IClassFactory> real_;
};

}  // namespace desktest
