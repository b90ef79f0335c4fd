// A device manager for tests: records the calls the tracker makes, in one log shared with the
// test's own entries, and fires contract events on request.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "contract/portable_device_mgr.h"

namespace devtest {

// One ordered log for the stubs' calls and whatever the test adds (events it received).
class CallLog {
  public:
    void add(std::u16string entry);
    std::vector<std::u16string> take();  // what was logged, emptied
    std::size_t size();

  private:
    std::mutex mutex_;
    std::vector<std::u16string> entries_;
};
CallLog& callLog();

// The stub's class identifiers, one for each ProgID the tracker creates.
TALMO_DEFINE_GUID(CLSID_StubMassStorageManager, "{6F0E2D9A-3B1C-4F5E-8A7D-1C2B3A4D5E6F}");
TALMO_DEFINE_GUID(CLSID_StubMtpManager, "{6F0E2D9A-3B1C-4F5E-8A7D-1C2B3A4D5E70}");

// Registers both stubs as class objects of this process and maps the two managers' ProgIDs to
// them in the registry store in use. Revoked by the destructor.
class StubRegistration {
  public:
    StubRegistration();
    ~StubRegistration();
    StubRegistration(const StubRegistration&) = delete;
    StubRegistration& operator=(const StubRegistration&) = delete;

  private:
    DWORD cookies_[2] = {};
};

// A stub made directly (no registry): its events point and calls, logged with prefix `kind`.
IPortableDeviceMgr6* newStubManager(const char16_t* kind);
// Fires operationProgressStatus through the contract's helper on a stub made by newStubManager.
void fireStatusFromStub(IPortableDeviceMgr6* stub, LONG operation, UINT kind, UINT current,
                        UINT total, std::u16string_view source, std::u16string_view destination,
                        UINT status, INT recordIndex);
// Fires any event with the given arguments on such a stub.
void fireCrawlStatusFromStub(IPortableDeviceMgr6* stub, LONG phase, std::u16string_view text,
                             LONG percent);

}  // namespace devtest
