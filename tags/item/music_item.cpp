#include "music_item.h"

#include "common/registry_utils.h"
#include "common/tag_server.h"

namespace talmo::tags {

// ---- MusicItemBuilder
// ----------------------------------------------------------------------------

MusicItemBuilder::MusicItemBuilder(LONG count) : count_(count) {
    array_ = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    if (array_ && FAILED(SafeArrayAccessData(array_, reinterpret_cast<void**>(&data_)))) {
        SafeArrayDestroy(array_);
        array_ = nullptr;
    }
}

MusicItemBuilder::~MusicItemBuilder() {
    if (!array_) return;
    SafeArrayUnaccessData(array_);
    SafeArrayDestroy(array_);
}

void MusicItemBuilder::setUI4(LONG position, ULONG value) {
    if (!array_ || position < 0 || position >= count_) return;
    VariantClear(&data_[position]);
    data_[position].vt = VT_UI4;
    data_[position].ulVal = value;
}

void MusicItemBuilder::setI4(LONG position, LONG value) {
    if (!array_ || position < 0 || position >= count_) return;
    VariantClear(&data_[position]);
    data_[position].vt = VT_I4;
    data_[position].lVal = value;
}

void MusicItemBuilder::setText(LONG position, std::u16string_view text) {
    if (!array_ || position < 0 || position >= count_) return;
    VariantClear(&data_[position]);
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) return;
    data_[position].vt = VT_BSTR;
    data_[position].bstrVal = b;
}

HRESULT MusicItemBuilder::detach(VARIANT* out) {
    if (!out) return E_POINTER;
    if (!array_) return E_OUTOFMEMORY;
    SafeArrayUnaccessData(array_);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array_;
    array_ = nullptr;
    data_ = nullptr;
    return S_OK;
}

// ---- write items
// ---------------------------------------------------------------------------------

namespace {

bool readText(const VARIANT& v, std::optional<std::u16string>& out) {
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return true;
    if (v.vt != VT_BSTR) return false;
    if (v.bstrVal) out = std::u16string(com::bstrText(v.bstrVal));
    return true;
}

bool readNumber(const VARIANT& v, ULONG& out) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            out = 0;
            return true;
        case VT_UI4:
            out = v.ulVal;
            return true;
        case VT_UINT:
            out = v.uintVal;
            return true;
        case VT_I4:
            out = v.lVal < 0 ? 0 : static_cast<ULONG>(v.lVal);
            return true;
        case VT_INT:
            out = v.intVal < 0 ? 0 : static_cast<ULONG>(v.intVal);
            return true;
        case VT_UI2:
            out = v.uiVal;
            return true;
        case VT_I2:
            out = v.iVal < 0 ? 0 : static_cast<ULONG>(v.iVal);
            return true;
        case VT_UI1:
            out = v.bVal;
            return true;
        default:
            return false;
    }
}

WriteItemResult readArray(SAFEARRAY* array, WriteValues& values) {
    VARTYPE vt = VT_EMPTY;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &vt)) ||
        vt != VT_VARIANT)
        return WriteItemResult::invalid;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return WriteItemResult::invalid;
    if (upper - lower + 1 < MusicItem::kWriteCount) return WriteItemResult::invalid;
    VARIANT* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data))))
        return WriteItemResult::invalid;
    using namespace MusicItem;
    bool ok = readText(data[artist], values.artist) && readText(data[album], values.album) &&
              readText(data[genre], values.genre) && readText(data[title], values.title) &&
              readText(data[comments], values.comments) &&
              readText(data[credits], values.credits) && readText(data[notes], values.notes) &&
              readNumber(data[year], values.year) && readNumber(data[track], values.track);
    SafeArrayUnaccessData(array);
    return ok ? WriteItemResult::ok : WriteItemResult::invalid;
}

}  // namespace

WriteItemResult takeWriteItem(VARIANT& item, WriteValues& values) {
    values = WriteValues{};
    if (!(item.vt & VT_ARRAY)) return WriteItemResult::notAnArray;
    if (item.vt & VT_BYREF) return WriteItemResult::invalid;  // the caller's array, not ours
    SAFEARRAY* array = item.parray;
    WriteItemResult result = readArray(array, values);
    if (result != WriteItemResult::ok) values = WriteValues{};
    if (array) {
        while (array->cLocks > 0 && SUCCEEDED(SafeArrayUnlock(array))) {
        }
        SafeArrayDestroy(array);
    }
    item.vt = VT_EMPTY;
    item.parray = nullptr;
    return result;
}

std::u16string drivePart(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
        return std::u16string(path.substr(0, 2));
    return {};
}

// ---- installation
// --------------------------------------------------------------------------------

HRESULT installTagServer(com::ModuleBase& module, BOOL install, LPCWSTR cmdLine,
                         LPCWSTR scriptName) {
    if (!cmdLine || !scriptName) return E_INVALIDARG;
    std::u16string_view line = com::inText(cmdLine);
    std::size_t semicolon = line.find(u';');
    if (semicolon == std::u16string_view::npos) return E_FAIL;
    std::u16string_view company = line.substr(0, semicolon);
    std::u16string_view product = line.substr(semicolon + 1);
    if (company.empty() || product.empty() || company.size() > 259 || product.size() > 259)
        return E_INVALIDARG;
    return module.runInstallScript(install, cmdLine, scriptName);
}

// ---- the client side
// -----------------------------------------------------------------------------

HRESULT createTagServer(std::u16string_view filePath, com::ComPtr<IMetaDataRW6_CE001>& server) {
    server.reset();
    PCRegistryUtils settings;
    void* p = nullptr;
    IID iid{};
    HRESULT hr = ::createTagServer(settings, filePath, &p, &iid);
    if (FAILED(hr)) return hr;
    if (!p) return E_NOINTERFACE;
    // Only a tag server's own interface leads with the contract's methods: the registered
    // interface is the server's default one, which derives from the contract.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch)) {
        static_cast<IUnknown*>(p)->Release();
        return E_NOINTERFACE;
    }
    server.attach(static_cast<IMetaDataRW6_CE001*>(p));
    return S_OK;
}

}  // namespace talmo::tags
