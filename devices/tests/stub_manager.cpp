/*
 * Fakes two COM device managers so that code which creates them by ProgID or CLSID gets a
 * recording stub. StubRegistration puts both class factories in COM's table for this process and
 * points the ProgIDs at their CLSIDs; newStubManager skips COM activation and builds a stub
 * directly. The stub's three setters write to one process-wide CallLog, which a test drains with
 * take(). In the other direction, the fire functions push events out through a stub's connection
 * point, and they accept only stubs made by newStubManager.
 */
#include "stub_manager.h"

#include "win/registry.h"

namespace devtest {

void CallLog::add(std::u16string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Hands over the entries and empties the log under one lock, so a call logged from another thread
// lands either in this result or in the next one, never in both or neither.
std::vector<std::u16string> CallLog::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
}

std::size_t CallLog::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

CallLog& callLog() {
    // Built on first use and shared by stubs of both kinds, so entries left by one test are seen
    // by the next unless they are taken first.
    static CallLog log;
    return log;
}

namespace {

// A null BSTR is a legal empty string, hence the check. The length comes from SysStringLen rather
// than a terminator, so embedded nulls survive.
std::u16string text(BSTR s) {
    return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

// The CLSID is a template parameter, so each one yields a distinct C++ type with its own CoClass
// base and its own class factory, while the behaviour is shared.
template <const CLSID& Clsid>
class StubManager : public talmo::com::ObjectRoot<StubManager<Clsid>>,
                    public talmo::com::CoClass<StubManager<Clsid>, Clsid>,
                    public talmo::com::DispatchImpl<IPortableDeviceMgr6>,
                    public talmo::com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        talmo::com::Interfaces<IPortableDeviceMgr6, talmo::com::As<IDispatch, IPortableDeviceMgr6>,
                               IConnectionPointContainer>;

    // Used when a class factory creates the stub. It compares the addresses of the CLSID objects,
    // not their GUID values, and any CLSID other than the MTP one gets "ms".
    StubManager() : kind_(&Clsid == &CLSID_StubMtpManager ? u"mtp" : u"ms") {}
    explicit StubManager(const char16_t* kind) : kind_(kind) {}

    // The prefix tells the two kinds apart in the shared log: setDeviceNodeID with "7" on an "mtp"
    // stub gives "mtp:setDeviceNodeID(7)". Tests that compare entries depend on this exact format.
    void log(const std::u16string& call) { callLog().add(kind_ + u":" + call); }

    HRESULT setActiveDevice(BSTR device) override {
        log(u"setActiveDevice(" + text(device) + u")");
        return S_OK;
    }
    HRESULT setWMDMDeviceManager(IUnknown* manager) override {
        // Records only whether a manager was passed, since a pointer value would differ from run
        // to run.
        log(std::u16string(u"setWMDMDeviceManager(") + (manager ? u"manager" : u"null") + u")");
        return S_OK;
    }
    HRESULT setDeviceNodeID(BSTR node) override {
        log(u"setDeviceNodeID(" + text(node) + u")");
        return S_OK;
    }
    // Fills in just the two record counts and leaves the other fields as the caller set them. The
    // call is not logged.
    HRESULT getDeviceParameters(_DeviceParameters* p) override {
        if (!p) return E_POINTER;
        p->usedDBRecordCount = 10;
        p->deletedDBRecordCount = 3;
        return S_OK;
    }
    HRESULT getDeviceName(BSTR* name) override {
        *name = SysAllocString(u"stub");
        // The caller owns the returned BSTR and frees it with SysFreeString.
        return S_OK;
    }
    // From here on the methods only return E_NOTIMPL: they leave out-parameters untouched and add
    // nothing to the log.
    HRESULT reserved1() override { return E_NOTIMPL; }
    HRESULT reserved2() override { return E_NOTIMPL; }
    HRESULT reserved3() override { return E_NOTIMPL; }
    HRESULT reserved4() override { return E_NOTIMPL; }
    HRESULT reserved5() override { return E_NOTIMPL; }

    // Everything else is not part of what the tests look at.
    HRESULT getDeviceContentList(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getDeviceContentListFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFirstContentOnDevice(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getNextContentOnDevice(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFirstContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getNextContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT stopDeviceContentEnumeration() override { return E_NOTIMPL; }
    HRESULT getMetadataForContent(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT addContentToDevice(VARIANT*, BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT deleteContentFromDevice(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT sendCustomMTPCommand(VARIANT*) override { return E_NOTIMPL; }
    HRESULT updateFirmwareImage(BSTR, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT recoverMBX() override { return E_NOTIMPL; }
    HRESULT syncDeviceWithPC(VARIANT*) override { return E_NOTIMPL; }
    HRESULT syncPCWithDevice() override { return E_NOTIMPL; }
    HRESULT createPlaylist(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getDevicePlaylists(VARIANT*) override { return E_NOTIMPL; }
    HRESULT readDevicePlaylist(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT deletePlaylist(BSTR) override { return E_NOTIMPL; }
    HRESULT createDeviceDB() override { return E_NOTIMPL; }
    HRESULT updateDeviceDB(VARIANT*, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT refreshDeviceDB(LONG) override { return E_NOTIMPL; }
    HRESULT isDeviceConnected(LONG*) override { return E_NOTIMPL; }
    HRESULT getConnectedDeviceCount(LONG*) override { return E_NOTIMPL; }
    HRESULT queryDeviceStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT cancelCurrentOperation() override { return E_NOTIMPL; }
    HRESULT copyContentFromDevice(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT deleteContentsFromDevice(VARIANT*, LONG) override { return E_NOTIMPL; }
    HRESULT addPlaylistItems(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT removePlaylistItems(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT setMetadataForContent(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT cleanUp(LONG) override { return E_NOTIMPL; }
    HRESULT getFormatSupport(VARIANT*, LONG*, VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT renameDevicePlaylist(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT getPortableVoicePlaylistRoot(BSTR*) override { return E_NOTIMPL; }
    HRESULT getPortablePlaylistRoot(BSTR*) override { return E_NOTIMPL; }

    // Public so that the fire functions below can reach it from outside the class.
    talmo::com::ConnectionPoint events{*this, DIID__IPortableDeviceMgr6Events};

  private:
    std::u16string kind_;
};

using MassStorageStub = StubManager<CLSID_StubMassStorageManager>;
using MtpStub = StubManager<CLSID_StubMtpManager>;

// Writes the ProgID's CLSID under the current user's classes, which needs no administrator rights
// and takes precedence over a machine-wide entry.
void mapProgId(const char16_t* progId, REFCLSID clsid) {
    const std::u16string key = std::u16string(u"Software\\Classes\\") + progId + u"\\CLSID";
    const std::u16string value = talmo::com::guidToString(clsid);
    // The null value name selects the key's default value, where COM looks for the CLSID. The size
    // is in bytes and includes the terminator: 38 characters give (38 + 1) * 2 = 78.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * 2));
}

// An unchecked downcast, valid only for pointers from newStubManager, which builds a
// MassStorageStub whatever the kind. An MtpStub made by the class factory is an unrelated type and
// must not be passed here.
MassStorageStub* stubOf(IPortableDeviceMgr6* p) {
    return static_cast<MassStorageStub*>(p);
}

}  // namespace

StubRegistration::StubRegistration() {
    // The factories made and held here: ClassFactory::create drops a reference after its
    // QueryInterface, which the optimiser takes for a possible free before the pointer is used.
    talmo::com::ComPtr<IClassFactory> ms(new talmo::com::ClassFactory<MassStorageStub>);
    talmo::com::ComPtr<IClassFactory> mtp(new talmo::com::ClassFactory<MtpStub>);
    // COM must already be initialised on this thread. COM takes its own reference to the factory,
    // so the local pointers may go at the end of the constructor. REGCLS_MULTIPLEUSE lets one
    // registration serve any number of creations.
    CoRegisterClassObject(CLSID_StubMassStorageManager, ms.get(), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &cookies_[0]);
    CoRegisterClassObject(CLSID_StubMtpManager, mtp.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &cookies_[1]);
    mapProgId(u"QsStorageLink.PCQsStorageLink", CLSID_StubMassStorageManager);
    mapProgId(u"ObjectTransferLink.QSObjectTransferLink", CLSID_StubMtpManager);
}

// Has to run before COM is uninitialised. Revoking drops COM's references to the factories.
StubRegistration::~StubRegistration() {
    CoRevokeClassObject(cookies_[0]);
    CoRevokeClassObject(cookies_[1]);
}

// The kind sets only the log prefix; the type is the same for "ms" and "mtp", which is what stubOf
// relies on. The caller receives one reference and must release it; null means creation failed.
IPortableDeviceMgr6* newStubManager(const char16_t* kind) {
    talmo::com::ComPtr<talmo::com::Object<MassStorageStub>> stub;
    if (FAILED(talmo::com::createObject<MassStorageStub>(stub, kind))) return nullptr;
    return static_cast<IPortableDeviceMgr6*>(stub.detach());
}

// Sends an operation status event to whoever is connected to this stub's events, as if the device
// manager had reported it.
void fireStatusFromStub(IPortableDeviceMgr6* stub, LONG operation, UINT kind, UINT current,
                        UINT total, std::u16string_view source, std::u16string_view destination,
                        UINT status, INT recordIndex) {
    talmo::devices::fireOperationStatus(stubOf(stub)->events, operation, kind, current, total,
                                        source, destination, status, recordIndex);
}

void fireCrawlStatusFromStub(IPortableDeviceMgr6* stub, LONG phase, std::u16string_view text,
                             LONG percent) {
    talmo::devices::fireEvent(stubOf(stub)->events, DISPID_portableCrawlStatus, phase, text,
                              percent);
}

}  // namespace devtest
