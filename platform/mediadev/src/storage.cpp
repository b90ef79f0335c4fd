// The storage level over a mass-storage player's drive: folders and files as storages, and a
// folder's Insert2 copying a file into it.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "list_enumerator.h"
#include "win/comserver.h"
#include "win/file.h"

namespace talmo::mediadev::detail {

namespace {

// A file is copied in pieces of 1 MiB (1 << 20 = 1048576 bytes). The progress object is called
// after each piece, so this size also sets how often it hears of the copy and how soon it can stop
// it.
constexpr DWORD kChunk = 1u << 20;

std::u16string joinPath(const std::u16string& folder, std::u16string_view name) {
    std::u16string p = folder;
    if (p.empty() || p.back() != u'\\') p += u'\\';
    p += name;
    return p;
}

// Accepts one path component only, so that a joined path stays directly inside its folder. The dot
// names are refused as whole names: .. fails while song..wma passes. Separators and the colon are
// refused anywhere in the name.
bool validName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/:") == std::u16string_view::npos;
}

class FolderStorage final : public IWMDMStorage2, public IWMDMStorageControl2 {
  public:
    explicit FolderStorage(std::u16string path) : path_(std::move(path)) {}

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // IUnknown is answered through the IWMDMStorage2 base, whichever interface the caller asks
        // from, because COM compares IUnknown pointers to tell whether two interfaces belong to
        // one object.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMDMStorage) ||
            IsEqualGUID(riid, IID_IWMDMStorage2)) {
            *ppv = static_cast<IWMDMStorage2*>(this);
        } else if (IsEqualGUID(riid, IID_IWMDMStorageControl) ||
                   IsEqualGUID(riid, IID_IWMDMStorageControl2)) {
            *ppv = static_cast<IWMDMStorageControl2*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result of the decrement is kept in a local, since the object may no longer exist
        // once the count has dropped and refs_ must not be read again.
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    // ---- IWMDMStorage ----
    HRESULT SetAttributes(DWORD, WAVEFORMATEX*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetStorageGlobals(IWMDMStorageGlobals** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetAttributes(DWORD* attributes, WAVEFORMATEX* format) override {
        if (!attributes) return E_INVALIDARG;
        if (format) std::memset(format, 0, sizeof(DWORD));
        const DWORD a = GetFileAttributesW(path_.c_str());
        // The object holds a path and no open handle, so each call asks the disk anew; a folder
        // deleted or a drive pulled since then shows up here.
        if (a == INVALID_FILE_ATTRIBUTES) return WMDM_E_INTERFACEDEAD;
        *attributes =
            WMDM_FILE_ATTR_CANREAD | WMDM_FILE_ATTR_CANDELETE |
            ((a & FILE_ATTRIBUTE_DIRECTORY) ? WMDM_FILE_ATTR_FOLDER : WMDM_FILE_ATTR_FILE);
        if (path_.size() == 3) *attributes |= WMDM_STORAGE_ATTR_FILESYSTEM;
        return S_OK;
    }
    HRESULT GetName(LPWSTR name, UINT maxChars) override {
        if (!name || maxChars == 0) return E_INVALIDARG;
        std::u16string text = path_;
        // A root is named by its whole path, E:\, and anything deeper by its last component:
        // E:\Music\Rock gives Rock.
        if (text.size() > 3) text = text.substr(text.rfind(u'\\') + 1);
        // The terminator counts against maxChars: Rock needs a buffer of 5.
        if (text.size() + 1 > maxChars) return WMDM_E_BUFFERTOOSMALL;
        std::copy(text.begin(), text.end(), name);
        name[text.size()] = 0;
        return S_OK;
    }
    HRESULT GetDate(_WMDMDATETIME*) override { return E_NOTIMPL; }
    HRESULT GetSize(DWORD* low, DWORD* high) override {
        if (!low) return E_INVALIDARG;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data))
            return WMDM_E_INTERFACEDEAD;
        *low = data.nFileSizeLow;
        if (high) *high = data.nFileSizeHigh;
        return S_OK;
    }
    HRESULT GetRights(_WMDMRIGHTS** rights, UINT* count, BYTE[8]) override {
        if (rights) *rights = nullptr;
        if (count) *count = 0;
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT EnumStorage(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // The children are gathered before the enumerator is made, so it walks a snapshot: entries
        // added or removed later don't change it, and the find handle is closed by then.
        std::vector<com::ComPtr<IWMDMStorage>> children;
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW(joinPath(path_, u"*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return WMDM_E_INTERFACEDEAD;
        do {
            const std::u16string_view name(found.cFileName);
            // In a do-while loop, continue goes on to the condition, so FindNextFileW still moves
            // to the next entry.
            if (name == u"." || name == u"..") continue;
            com::ComPtr<IWMDMStorage> child;
            // A new FolderStorage starts with a count of 1; attach takes that reference over
            // instead of adding another.
            child.attach(newFolderStorage(joinPath(path_, name)));
            if (child) children.push_back(child);
        } while (FindNextFileW(h, &found));
        FindClose(h);
        *out = newStorageEnumerator(std::move(children));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND*) override { return WMDM_E_NOTSUPPORTED; }

    // ---- IWMDMStorage2 ----
    HRESULT GetStorage(LPCWSTR name, IWMDMStorage** out) override {
        if (!out || !name) return E_INVALIDARG;
        *out = nullptr;
        if (!validName(name)) return E_INVALIDARG;
        const std::u16string child = joinPath(path_, name);
        if (GetFileAttributesW(child.c_str()) == INVALID_FILE_ATTRIBUTES) return E_FAIL;
        *out = newFolderStorage(child);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetAttributes2(DWORD, DWORD, WAVEFORMATEX*, _VIDEOINFOHEADER*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetAttributes2(DWORD* attributes, DWORD* attributesEx, WAVEFORMATEX* audio,
                           _VIDEOINFOHEADER*) override {
        if (attributesEx) *attributesEx = 0;
        return GetAttributes(attributes, audio);
    }

    // ---- IWMDMStorageControl ----
    HRESULT Insert(UINT mode, LPWSTR file, IWMDMOperation* operation, IWMDMProgress* progress,
                   IWMDMStorage** out) override {
        if (!file) return E_INVALIDARG;
        std::u16string name(file);
        // The target takes the last component of the source path: C:\in\song.wma is inserted as
        // song.wma. A path ending in a backslash leaves an empty name, which Insert2 refuses.
        name = name.substr(name.rfind(u'\\') == std::u16string::npos ? 0 : name.rfind(u'\\') + 1);
        return Insert2(mode, file, name.data(), operation, progress, nullptr, out);
    }
    HRESULT Delete(UINT, IWMDMProgress*) override { return E_NOTIMPL; }
    HRESULT Rename(UINT, LPWSTR, IWMDMProgress*) override { return E_NOTIMPL; }
    HRESULT Read(UINT, LPWSTR, IWMDMProgress*, IWMDMOperation*) override { return E_NOTIMPL; }
    HRESULT Move(UINT, IWMDMStorage*, IWMDMProgress*) override { return E_NOTIMPL; }

    // ---- IWMDMStorageControl2 ----
    HRESULT Insert2(UINT mode, LPWSTR source, LPWSTR dest, IWMDMOperation* operation,
                    IWMDMProgress* progress, IUnknown*, IWMDMStorage** out) override {
        if (out) *out = nullptr;
        // Into this folder, in block mode, from a file or as a folder; nothing else is served.
        if (operation || (mode & WMDM_MODE_THREAD) || !(mode & WMDM_STORAGECONTROL_INSERTINTO))
            return WMDM_E_NOTSUPPORTED;
        if (!dest || !validName(dest)) return E_INVALIDARG;
        const std::u16string target = joinPath(path_, dest);
        HRESULT hr;
        if (mode & WMDM_CONTENT_FOLDER) {
            hr = CreateDirectoryW(target.c_str(), nullptr) ? S_OK : E_FAIL;
        } else if (mode & WMDM_CONTENT_FILE) {
            if (!source) return E_INVALIDARG;
            const bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
            // The refusals up to here return before the progress object is touched. From copyInto
            // or the folder's creation on, a failure runs through End2 and End as a success does.
            if (exists && !(mode & WMDM_FILE_CREATE_OVERWRITE)) return WMDM_E_BUSY;
            hr = copyInto(source, target, progress);
        } else {
            return E_INVALIDARG;
        }
        // IWMDMProgress2 is optional for the caller. One that has it gets the result through End2
        // first, and then the plain End that every progress object gets.
        com::ComPtr<IWMDMProgress2> progress2 = com::ComPtr<IWMDMProgress2>::from(progress);
        if (progress2) progress2->End2(hr);
        if (progress) progress->End();
        if (SUCCEEDED(hr) && out) *out = newFolderStorage(target);
        return hr;
    }

  private:
    ~FolderStorage() = default;

    // The copy is written beside the target and renamed over it once whole, so that a stopped
    // or failed insert leaves the old file or none.
    static HRESULT copyInto(const std::u16string& source, const std::u16string& target,
                            IWMDMProgress* progress) {
        HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in == INVALID_HANDLE_VALUE) return E_FAIL;
        LARGE_INTEGER size{};
        GetFileSizeEx(in, &size);
        // The piece lies in the target's own folder (song.wma gives song.wma.part), so the final
        // move is a rename within one volume. CREATE_ALWAYS empties a piece left there by an
        // earlier copy.
        const std::u16string part = target + u".part";
        HANDLE out = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            CloseHandle(in);
            return WMDM_E_PROCESSFAILED;
        }
        // Ticks are KiB, so that any file size fits.
        const DWORD estimate = static_cast<DWORD>(size.QuadPart / 1024);
        HRESULT hr = progress ? progress->Begin(estimate) : S_OK;
        std::vector<char> buffer(kChunk);
        std::uint64_t copied = 0;
        while (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED) {
            DWORD got = 0, put = 0;
            if (!ReadFile(in, buffer.data(), kChunk, &got, nullptr)) {
                hr = E_FAIL;
                break;
            }
            if (got == 0) break;
            if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
                hr = WMDM_E_PROCESSFAILED;
                break;
            }
            copied += got;
            // The callback's answer becomes hr and so steers the loop: a failure code,
            // cancellation included, ends the copy before the next read.
            if (progress) hr = progress->Progress(static_cast<DWORD>(copied / 1024));
        }
        // S_FALSE from a callback counts as success and doesn't stop the copy; it is turned into
        // S_OK so that the caller of Insert2 doesn't see it.
        if (hr == S_FALSE) hr = S_OK;
        if (SUCCEEDED(hr) && !FlushFileBuffers(out)) hr = WMDM_E_PROCESSFAILED;
        CloseHandle(in);
        // The piece was opened without sharing, so it must be closed before it can be renamed or
        // deleted below.
        CloseHandle(out);
        if (SUCCEEDED(hr) && !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
            hr = WMDM_E_PROCESSFAILED;
        if (FAILED(hr)) DeleteFileW(part.c_str());
        return hr;
    }

    std::atomic<ULONG> refs_{1};
    const std::u16string path_;
};

}  // namespace

IWMDMStorage2* newFolderStorage(const std::u16string& path) {
    return new (std::nothrow) FolderStorage(path);
}

IWMDMEnumStorage* newStorageEnumerator(std::vector<com::ComPtr<IWMDMStorage>> items) {
    return new (std::nothrow) ListEnumerator<IWMDMEnumStorage, IWMDMStorage>(std::move(items), 0);
}

}  // namespace talmo::mediadev::detail
