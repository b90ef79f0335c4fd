// Error info objects (one per thread) and ComError.
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "runtime_internal.h"
#include "win/comserver.h"
#include "win/utf.h"

namespace talmo::com {
namespace {

class ErrorInfoObject : public ObjectRoot<ErrorInfoObject>,
                        public IErrorInfo,
                        public ICreateErrorInfo {
  public:
    using Interfaces = talmo::com::Interfaces<IErrorInfo, ICreateErrorInfo>;

    HRESULT GetGUID(GUID* p) override {
        if (!p) return E_INVALIDARG;
        auto l = lockObject();
        *p = d_.guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return give(p, d_.source); }
    HRESULT GetDescription(BSTR* p) override { return give(p, d_.description); }
    HRESULT GetHelpFile(BSTR* p) override { return give(p, d_.helpFile); }
    HRESULT GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        auto l = lockObject();
        *p = d_.helpContext;
        return S_OK;
    }
    HRESULT SetGUID(REFGUID g) override {
        auto l = lockObject();
        d_.guid = g;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return take(d_.source, s); }
    HRESULT SetDescription(LPOLESTR s) override { return take(d_.description, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return take(d_.helpFile, s); }
    HRESULT SetHelpContext(DWORD c) override {
        auto l = lockObject();
        d_.helpContext = c;
        return S_OK;
    }

    void set(const ErrorDetails& d) {
        auto l = lockObject();
        d_ = d;
    }

  private:
    HRESULT give(BSTR* p, const std::u16string& s) {
        if (!p) return E_INVALIDARG;
        auto l = lockObject();
        *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return *p ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT take(std::u16string& field, LPOLESTR s) {
        std::u16string_view v = inText(s);
        auto l = lockObject();
        field.assign(v);
        return S_OK;
    }

    ErrorDetails d_;
};

thread_local ComPtr<IErrorInfo> t_errorInfo;

std::u16string bstrToText(BSTR b) {
    std::u16string s(inText(b));
    SysFreeString(b);
    return s;
}

}  // namespace

namespace detail {
void releaseThreadErrorInfo() {
    t_errorInfo.reset();
}
}  // namespace detail

ErrorDetails errorDetails(IErrorInfo* info) {
    ErrorDetails d;
    if (!info) return d;
    info->GetGUID(&d.guid);
    BSTR b = nullptr;
    if (SUCCEEDED(info->GetSource(&b))) d.source = bstrToText(b);
    b = nullptr;
    if (SUCCEEDED(info->GetDescription(&b))) d.description = bstrToText(b);
    b = nullptr;
    if (SUCCEEDED(info->GetHelpFile(&b))) d.helpFile = bstrToText(b);
    info->GetHelpContext(&d.helpContext);
    return d;
}

HRESULT setErrorInfo(HRESULT hr, std::u16string_view description, REFIID iid,
                     std::u16string_view source, std::u16string_view helpFile, DWORD helpContext) {
    ComPtr<Object<ErrorInfoObject>> info;
    if (SUCCEEDED(createObject<ErrorInfoObject>(info))) {
        ErrorDetails d;
        d.guid = iid;
        d.source = source;
        d.description = description;
        d.helpFile = helpFile;
        d.helpContext = helpContext;
        info->set(d);
        SetErrorInfo(0, static_cast<IErrorInfo*>(info.get()));
    }
    return hr;
}

void clearErrorInfo() {
    SetErrorInfo(0, nullptr);
}

bool takeErrorInfo(ErrorDetails* out) {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return false;
    if (out) *out = errorDetails(info);
    return true;
}

// ---- ComError ---------------------------------------------------------------------------------

namespace {
std::string describe(HRESULT hr, const std::u16string& description) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string s = buf;
    if (!description.empty()) s += ": " + toUtf8(description);
    return s;
}
}  // namespace

ComError::ComError(HRESULT hr, ErrorDetails details)
    : hr_(hr), details_(std::move(details)), what_(describe(hr_, details_.description)) {}

ComError::ComError(HRESULT hr, std::u16string_view description, REFIID iid,
                   std::u16string_view source)
    : hr_(hr) {
    details_.description = description;
    details_.guid = iid;
    details_.source = source;
    what_ = describe(hr_, details_.description);
}

ComError::ComError(const ComError&) = default;
ComError& ComError::operator=(const ComError&) = default;
ComError::~ComError() = default;

const char* ComError::what() const noexcept {
    return what_.c_str();
}

void ComError::setAsErrorInfo() const {
    if (details_.description.empty() && details_.source.empty()) {
        clearErrorInfo();
        return;
    }
    setErrorInfo(hr_, details_.description, details_.guid, details_.source, details_.helpFile,
                 details_.helpContext);
}

void throwComError(HRESULT hr) {
    ErrorDetails d;
    takeErrorInfo(&d);
    throw ComError(hr, std::move(d));
}

namespace detail {
HRESULT hresultFromCurrentException() noexcept {
    try {
        throw;
    } catch (const ComError& e) {
        try {
            e.setAsErrorInfo();
        } catch (...) {
        }
        return FAILED(e.error()) ? e.error() : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        try {
            setErrorInfo(E_FAIL, toUtf16(e.what()));
        } catch (...) {
        }
        return E_FAIL;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
}  // namespace detail

}  // namespace talmo::com

using namespace talmo::com;

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    return createObject<ErrorInfoObject>(IID_ICreateErrorInfo, reinterpret_cast<void**>(pperrinfo));
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
    t_errorInfo = perrinfo;
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_errorInfo.detach();
    return *pperrinfo ? S_OK : S_FALSE;
}

}  // extern "C"
