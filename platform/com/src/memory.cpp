// BSTRs and the task allocator.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "win/oleauto.h"

namespace {

// A BSTR block: 4 bytes of padding, the byte length, the text, a terminating zero character.
constexpr std::size_t kBstrHeader = 8;
constexpr UINT kMaxBstrBytes = 0x7FFFFFF0u;

BSTR allocBstrBytes(const void* data, UINT bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kBstrHeader + bytes + 2 + (bytes & 1)));
    if (!block) return nullptr;
    std::memset(block, 0, 4);
    std::memcpy(block + 4, &bytes, 4);
    unsigned char* text = block + kBstrHeader;
    if (data)
        std::memcpy(text, data, bytes);
    else
        std::memset(text, 0, bytes);
    std::memset(text + bytes, 0, 2 + (bytes & 1));
    return reinterpret_cast<BSTR>(text);
}

// ---- Task allocator: each block starts with a header that remembers its size.
struct alignas(16) BlockHeader {
    SIZE_T size;
    SIZE_T magic;
};
constexpr SIZE_T kBlockMagic = 0x7461736B6D656D31ull;  // "taskmem1"

BlockHeader* headerOf(void* pv) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(pv) - sizeof(BlockHeader));
}

class TaskAllocator final : public IMalloc {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMalloc)) {
            *ppv = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The allocator lives as long as the process: references are not counted.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void* Alloc(SIZE_T cb) override {
        if (cb > SIZE_T(-1) / 2) return nullptr;
        auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + cb));
        if (!h) return nullptr;
        h->size = cb;
        h->magic = kBlockMagic;
        return h + 1;
    }
    void* Realloc(void* pv, SIZE_T cb) override {
        if (!pv) return Alloc(cb);
        if (cb == 0) {
            Free(pv);
            return nullptr;
        }
        if (cb > SIZE_T(-1) / 2) return nullptr;
        BlockHeader* h = headerOf(pv);
        auto* n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + cb));
        if (!n) return nullptr;
        n->size = cb;
        return n + 1;
    }
    void Free(void* pv) override {
        if (!pv) return;
        BlockHeader* h = headerOf(pv);
        h->magic = 0;
        std::free(h);
    }
    SIZE_T GetSize(void* pv) override { return pv ? headerOf(pv)->size : SIZE_T(-1); }
    int DidAlloc(void* pv) override { return pv ? -1 : 0; }
    void HeapMinimize() override {}
};

TaskAllocator g_allocator;

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    std::size_t n = 0;
    while (psz[n])
        ++n;
    if (n > kMaxBstrBytes / 2) return nullptr;
    return allocBstrBytes(psz, static_cast<UINT>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxBstrBytes / 2) return nullptr;
    return allocBstrBytes(strIn, ui * 2);
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return allocBstrBytes(psz, len);
}

void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(reinterpret_cast<unsigned char*>(bstrString) - kBstrHeader);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    BSTR n = SysAllocStringLen(psz, len);  // psz may point into the old text
    if (!n) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = n;
    return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    std::size_t n = 0;
    while (psz[n])
        ++n;
    if (n > kMaxBstrBytes / 2) return FALSE;
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    UINT bytes;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(bstr) - 4, 4);
    return bytes;
}

UINT SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / 2;
}

HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc) {
    if (!ppMalloc) return E_INVALIDARG;
    if (dwMemContext != MEMCTX_TASK) {
        *ppMalloc = nullptr;
        return E_INVALIDARG;
    }
    *ppMalloc = &g_allocator;
    return S_OK;
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return g_allocator.Alloc(cb);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    return g_allocator.Realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) {
    g_allocator.Free(pv);
}

}  // extern "C"
