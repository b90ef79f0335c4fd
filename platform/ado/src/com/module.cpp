// Registration of the data-access classes with the COM runtime of the process, so that
// CoCreateInstance(CLSID_Connection, ...) and the other classes work for every module that
// links this library, without entries in the registry.
#include <atomic>
#include <mutex>

#include "com/internal.h"

namespace talmo::ado::detail {

HRESULT createConnectionInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createRecordsetInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createCommandInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createCatalogInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createTableInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createColumnInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createIndexInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createKeyInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT createJetEngineInstance(IUnknown* outer, REFIID riid, void** ppv);

namespace {

class Factory final : public talmo::com::SimpleUnknown<Factory, IClassFactory> {
  public:
    using Create = HRESULT (*)(IUnknown*, REFIID, void**);
    explicit Factory(Create c) : create_(c) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return create_(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    friend class talmo::com::SimpleUnknown<Factory, IClassFactory>;
    ~Factory() = default;
    Create create_;
};

struct Entry {
    const CLSID* clsid;
    Factory::Create create;
};

const Entry kClasses[] = {
    {&CLSID_Connection, createConnectionInstance}, {&CLSID_Recordset, createRecordsetInstance},
    {&CLSID_Command, createCommandInstance},       {&CLSID_Catalog, createCatalogInstance},
    {&CLSID_Table, createTableInstance},           {&CLSID_Column, createColumnInstance},
    {&CLSID_Index, createIndexInstance},           {&CLSID_Key, createKeyInstance},
    {&CLSID_JetEngine, createJetEngineInstance},
};

std::once_flag gRegistered;

}  // namespace

}  // namespace talmo::ado::detail

namespace talmo::ado {

void registerClasses() {
    std::call_once(detail::gRegistered, [] {
        for (const detail::Entry& e : detail::kClasses) {
            auto* f = new detail::Factory(e.create);
            f->AddRef();
            DWORD cookie = 0;
            CoRegisterClassObject(*e.clsid, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            f->Release();  // the runtime holds it now
        }
    });
}

namespace {
// The classes are there as soon as the library is loaded.
const bool gAutoRegistered = (registerClasses(), true);
}  // namespace

}  // namespace talmo::ado
