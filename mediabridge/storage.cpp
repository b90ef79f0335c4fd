// Storages: the root storage over the player's database, the file storages it lists, the
// storage globals of a drive and the storage enumerator.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge.h"
#include "common/registry_utils.h"
#include "disk_mender.h"
#include "held_file.h"
#include "player_db.h"
#include "send_notes.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/folder_entries.h"
#include "win/mutex.h"
#include "win/utf.h"

namespace talmo::mediabridge {

namespace {

constexpr DWORD kFileAttributes = 0x288022;
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string withSlash(const std::u16string& path) {
    return (!path.empty() && path.back() == u'\\') ? path : path + u"\\";
}

// A name a client gives is one path component: it can name nothing outside its folder.
bool plainName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c == u'\\' || c == u'/' || c == u':' || c < 0x20;
    });
}

// "E:\" (or "E:"): the root storage's path.
bool isDriveRoot(std::u16string path) {
    while (!path.empty() && path.back() == u'\\')
        path.pop_back();
    return path.find(u'\\') == std::u16string::npos;
}

std::u16string extensionOf(const std::u16string& name) {
    const std::size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : name.substr(dot);
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

HRESULT lastError() {
    const DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// A folder value of the player's node. Read once a run of sends (each of its songs asks where
// it goes), else at each ask: a player holds 5,000-20,000 songs.
std::u16string nodeFolder(const char16_t* value) {
    struct Kept {
        std::uint64_t run = 0;
        std::u16string key, value, text;
    };
    static std::mutex mutex;
    static Kept kept[2];  // the music folder and the audiobooks' folder
    const std::u16string key = playerLocation().deviceKey;
    const std::uint64_t run = sendRunUnderWayId();
    if (run) {
        std::lock_guard lock(mutex);
        for (const Kept& k : kept)
            if (k.run == run && k.key == key && k.value == value) return k.text;
    }
    std::u16string out;
    PCRegistryUtils().getNodeText(key, value, out);
    if (run) {
        std::lock_guard lock(mutex);
        Kept& k = kept[std::u16string_view(value) == u"AudibleFolder" ? 1 : 0];
        k = Kept{run, key, value, out};
    }
    return out;
}

// The metadata names, by place in the storage's cache.
constexpr const char16_t* kMetadataNames[12] = {
    u"WMDM/Title",    u"WMDM/Author",   u"WMDM/AlbumTitle", u"WMDM/Genre",
    u"WMDM/FileName", u"WMDM/Duration", u"WMDM/Track",      u"WMDM/PlaybackPosition",
    u"WMDM/Bookmark", u"WMDM/Codec",    u"WMDM/ProductID",  u"WMDM/FileSizeID"};

HRESULT tracedPath(const char* format, const std::u16string& path, HRESULT hr) {
    tracePath(path, hr);
    return traced(format, hr);
}

// The epoch of the provider's mutex, which every writer of the player's songs and set takes
// (this program's other processes too), read under it where it is free now; 0 where it is not.
std::uint64_t writersEpochNow() {
    HANDLE mutex = state().namedMutex;
    if (!mutex) return 0;
    const DWORD taken = WaitForSingleObject(mutex, 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED_0) return 0;
    const std::uint64_t epoch = talmo::fs::namedMutexEpoch(mutex);
    ReleaseMutex(mutex);
    return epoch;
}

}  // namespace

// A listing that brought the player's database up to date with the pending lists, while its
// enumerator lives: the names of the storages it hands out need not do it again while nothing
// wrote the player since. What does not change in a listing (the device's settings, the list of
// songs awaiting their records, which takes the provider's mutex to read, the songs' sizes, read
// with their folders) is then read once a listing, not once a song: a player holds 5,000-20,000.
// It stands only while this process queued no path and no other process took the provider's
// mutex since the listing (another program's put or removal replaces and removes songs under
// it); then each answer is read from the player again.
struct ListingPass {
    std::uint64_t queued = 0;  // BridgeState::pendingQueued once the lists were applied
    // The provider's mutex's epoch over the listing's reads (0: another process took it
    // meanwhile, or it was held elsewhere: nothing the listing read is kept).
    std::uint64_t writers = 0;
    bool current() const {
        {
            BridgeState& st = state();
            std::lock_guard lock(st.mutex);
            if (st.pendingQueued != queued) return false;
        }
        // Its count read without taking it (no call: see namedMutexTakenElsewhereSince).
        return !talmo::fs::namedMutexTakenElsewhereSince(state().namedMutex, writers);
    }
    // The size of the file `path` names as the read of its whole folder found it, the folder read
    // at the first size asked of one of its songs (a look at each entry, where a song's own
    // look-up and open cost a dozen calls, and on FAT an open for its attributes); a listing
    // whose client asks no size reads nothing more. None where the folder could not be read or
    // holds no entry of that name in that case.
    std::optional<std::uint64_t> sizeOf(const std::u16string& path) const {
        const std::size_t cut = path.rfind(u'\\') + 1;
        const std::u16string folder = path.substr(0, cut);
        std::lock_guard lock(sizesMutex);
        auto it = sizes.find(folder);
        if (it == sizes.end()) {
            // The folder's entries kept as read, in the order of their names: no second copy of
            // a folder of 20,000 songs.
            std::vector<talmo::fs::FolderEntry> entries;
            talmo::fs::listFolderEntries(folder + u"*", entries);
            std::sort(entries.begin(), entries.end(), byName);
            it = sizes.emplace(folder, std::move(entries)).first;
        }
        const std::u16string_view name = std::u16string_view(path).substr(cut);
        const auto found = std::lower_bound(
            it->second.begin(), it->second.end(), name,
            [](const talmo::fs::FolderEntry& e, std::u16string_view n) { return e.name < n; });
        if (found == it->second.end() || found->name != name || name == u"." || name == u"..")
            return std::nullopt;
        return (found->attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : found->size;
    }
    static bool byName(const talmo::fs::FolderEntry& a, const talmo::fs::FolderEntry& b) {
        return a.name < b.name;
    }
    mutable std::mutex sizesMutex;
    // By folder (as the listing names it), its entries in the order of their names.
    mutable std::unordered_map<std::u16string, std::vector<talmo::fs::FolderEntry>> sizes;
};

HRESULT createListedStorage(const std::u16string& path, HANDLE pending, bool applyDeletions,
                            std::weak_ptr<const ListingPass> pass, IMDSPStorage** out);

// ---- storage objects ---------------------------------------------------------------------

class CQsMediaBridgeStorage : public com::ObjectRoot<CQsMediaBridgeStorage>,
                              public IMDSPStorage3,
                              public IMDSPObject,
                              public IMDSPObjectInfo,
                              public IMDSPObjectFileCopy {
  public:
    using Interfaces = com::Interfaces<IMDSPStorage3, com::As<IMDSPStorage2, IMDSPStorage3>,
                                       com::As<IMDSPStorage, IMDSPStorage3>, IMDSPObject,
                                       IMDSPObjectInfo, IMDSPObjectFileCopy>;

    void FinalRelease() {
        // A new file never opened takes its name as it was made (its creator wanted no more);
        // one opened but never closed is incomplete and goes.
        const bool asMade = pending_ && !open_;
        if (asMade && pending_ != INVALID_HANDLE_VALUE && mark_) mark_->unmark(pending_);
        if (pending_ && pending_ != INVALID_HANDLE_VALUE) CloseHandle(pending_);
        if (open_ && open_ != INVALID_HANDLE_VALUE) CloseHandle(open_);
        pending_ = open_ = nullptr;
        if (!aside_.empty() &&
            (!asMade ||
             !MoveFileExW(aside_.c_str(), path_.c_str(),
                          replace_ ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : 0u)))
            DeleteFileW(aside_.c_str());
        aside_.clear();
        releaseOwner();
        settleRoom(false);
        // The run's last send object gone, the files its steps wrote are closed.
        run_.reset();
    }

    void set(const std::u16string& path, HANDLE pending, bool applyDeletions) {
        auto lock = lockObject();
        path_ = path;
        pending_ = pending;
        applyDeletions_ = applyDeletions;
    }
    // Handed out by a listing that applied the pending lists.
    void setListing(std::weak_ptr<const ListingPass> pass) {
        auto lock = lockObject();
        listing_ = std::move(pass);
    }
    // A new file written beside its name until Close puts it in place (over an older file of
    // that name when `replace`), its send's mark at its head until then; `declared` bytes long
    // at least.
    void setAside(const MadeSend& sent, bool replace, std::uint64_t declared,
                  std::unique_ptr<SendRun> run) {
        auto lock = lockObject();
        run_ = std::move(run);
        aside_ = noted_ = sent.aside;
        replace_ = replace;
        owner_ = sent.owner;
        mark_.emplace(declared, sent.mark);
    }
    void holdRecordRoom(bool held) {
        auto lock = lockObject();
        roomHeld_ = held;
    }
    // The room taken in the player's database for the song's record: kept while the song awaits
    // its record, given back when it was not sent.
    void settleRoom(bool awaitsRecord) {
        bool held = false;
        {
            auto lock = lockObject();
            held = std::exchange(roomHeld_, false);
        }
        if (held) settleRecordRoom(awaitsRecord);
    }
    // The new file has taken its name or is gone: no longer a send's own, nor noted (once the
    // name `named` it took, when given, is on the disk).
    void releaseOwner(const std::u16string& named = {}) {
        std::u16string noted;
        {
            auto lock = lockObject();
            if (owner_) CloseHandle(owner_);
            owner_ = nullptr;
            noted = std::exchange(noted_, std::u16string());
        }
        if (noted.empty()) return;
        if (named.empty())
            forgetSend(noted);
        else
            forgetSendOnceNamed(noted, named);
    }
    std::u16string path() {
        auto lock = lockObject();
        return path_;
    }

    HRESULT SetAttributes(DWORD attributes, _WAVEFORMATEX* format) override {
        const std::u16string p = path();
        if (p.empty())
            return traced("IMSDPStorage::SetAttributes returned 0x%08lx", WMDM_E_INTERFACEDEAD);
        if (!attributes || !format)
            return traced("IMSDPStorage::SetAttributes returned 0x%08lx", E_INVALIDARG);
        DWORD a = GetFileAttributesW(p.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return E_INVALIDARG;
        if (attributes & 0x01000000) a |= FILE_ATTRIBUTE_READONLY;
        if (attributes & 0x00400000) a |= FILE_ATTRIBUTE_HIDDEN;
        if (attributes & 0x00800000) a |= FILE_ATTRIBUTE_SYSTEM;
        const HRESULT hr = SetFileAttributesW(p.c_str(), a) ? S_OK : lastError();
        return traced("IMSDPStorage::SetAttributes returned 0x%08lx", hr);
    }
    HRESULT GetStorageGlobals(IMDSPStorageGlobals** out) override {
        return traced("IMSDPStorage::GetStorageGlobals returned 0x%08lx", storageGlobals(out));
    }
    HRESULT GetAttributes(DWORD* attributes, _WAVEFORMATEX*) override {
        if (!attributes)
            return traced("IMSDPStorage::GetAttributes returned 0x%08lx", E_INVALIDARG);
        const std::u16string p = path();
        if (p.size() > 3) {
            *attributes = kFileAttributes;
            return S_OK;
        }
        if (p.empty())
            return tracedPath("IMSDPStorage::GetAttributes returned 0x%08lx", p,
                              WMDM_E_INTERFACEDEAD);
        const DWORD a = GetFileAttributesW(p.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return E_FAIL;
        DWORD v = (a & FILE_ATTRIBUTE_READONLY) ? 0x40102 : 0x78102;
        if (a & FILE_ATTRIBUTE_DIRECTORY) {
            v |= 0x8;
            WIN32_FIND_DATAW found;
            HANDLE h = FindFirstFileW((withSlash(p) + u"*").c_str(), &found);
            if (h != INVALID_HANDLE_VALUE) {
                do {
                    const std::u16string_view n(found.cFileName);
                    if (n == u"." || n == u"..") continue;
                    v |= (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0x02000000
                                                                             : 0x04000000;
                } while (FindNextFileW(h, &found));
                FindClose(h);
            }
        } else {
            v |= 0x20;
        }
        if (a & FILE_ATTRIBUTE_READONLY) v |= 0x01000000;
        if (a & FILE_ATTRIBUTE_HIDDEN) v |= 0x00400000;
        if (a & FILE_ATTRIBUTE_SYSTEM) v |= 0x00800000;
        *attributes = v;
        return tracedPath("IMSDPStorage::GetAttributes returned 0x%08lx", p, S_OK);
    }
    HRESULT GetName(LPWSTR name, UINT maxChars) override {
        if (!appliedByListing() && !appliedInRun()) applyPendingListsForRun();
        const std::u16string p = path();
        HRESULT hr = S_OK;
        if (p.empty()) {
            hr = WMDM_E_INTERFACEDEAD;
        } else if (!name) {
            hr = E_INVALIDARG;
        } else {
            // The text copied is what must fit, not the whole path.
            const std::u16string text = p.back() == u'\\' ? p : p.substr(p.rfind(u'\\') + 1);
            if (text.size() >= maxChars) {
                hr = WMDM_E_BUFFERTOOSMALL;
            } else {
                std::copy(text.begin(), text.end(), name);
                name[text.size()] = 0;
            }
        }
        return tracedPath("IMSDPStorage::GetName returned 0x%08lx", p, hr);
    }
    HRESULT GetDate(_WMDMDATETIME* date) override {
        const std::u16string p = path();
        HRESULT hr = S_OK;
        if (!date)
            hr = E_INVALIDARG;
        else if (p.empty())
            hr = WMDM_E_INTERFACEDEAD;
        else {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
                hr = lastError();
            } else {
                using namespace std::chrono;
                const sys_seconds t{
                    seconds{talmo::fs::unixNanosFromFileTime(data.ftLastWriteTime) / 1000000000}};
                const auto day = floor<days>(t);
                const year_month_day ymd{day};
                const hh_mm_ss hms{t - day};
                date->wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
                date->wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
                date->wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
                date->wHour = static_cast<WORD>(hms.hours().count());
                date->wMinute = static_cast<WORD>(hms.minutes().count());
                date->wSecond = static_cast<WORD>(hms.seconds().count());
            }
        }
        return traced("IMSDPStorage::GetDate returned 0x%08lx", hr);
    }
    HRESULT GetSize(DWORD* low, DWORD* high) override {
        const std::u16string p = path();
        HRESULT hr = S_OK;
        if (!low || !high) {
            hr = E_INVALIDARG;
        } else if (p.empty()) {
            hr = WMDM_E_INTERFACEDEAD;
        } else if (const auto listed = listedSize(p)) {
            // The listing that handed this out is current: the size is the song's entry's in
            // the listing's read of its folder.
            *low = static_cast<DWORD>(*listed);
            *high = static_cast<DWORD>(*listed >> 32);
        } else {
            *low = *high = 0;
            const DWORD a = GetFileAttributesW(p.c_str());
            if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
                HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                LARGE_INTEGER size{};
                if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) {
                    hr = lastError();
                } else {
                    *low = static_cast<DWORD>(size.QuadPart);
                    *high = static_cast<DWORD>(size.QuadPart >> 32);
                }
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            }
        }
        return traced("IMSDPStorage::GetSize returned 0x%08lx", hr);
    }
    HRESULT GetRights(_WMDMRIGHTS**, UINT*, BYTE[WMDM_MAC_LENGTH]) override {
        return traced("IMSDPStorage::GetRights returned 0x%08lx", WMDM_E_NOTSUPPORTED);
    }
    HRESULT CreateStorage(DWORD attributes, _WAVEFORMATEX* format, LPWSTR name,
                          IMDSPStorage** out) override {
        return CreateStorage2(attributes, 0, format, nullptr, name, 0, out);
    }
    HRESULT EnumStorage(IMDSPEnumStorage** out) override {
        const std::u16string p = path();
        if (!out) return tracedPath("IMSDPStorage::EnumStorage returned 0x%08lx", p, E_INVALIDARG);
        *out = nullptr;
        if (p.empty())
            return tracedPath("IMSDPStorage::EnumStorage returned 0x%08lx", p,
                              WMDM_E_INTERFACEDEAD);
        DWORD attributes = 0;
        HRESULT hr = GetAttributes(&attributes, nullptr);
        if (FAILED(hr)) return hr;
        if (attributes & 0x20) return WMDM_E_NOTSUPPORTED;
        return tracedPath("IMSDPStorage::EnumStorage returned 0x%08lx", p,
                          createStorageEnumerator(p, out));
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND* command) override {
        return traced("IMSDPStorage::SendOpaqueCommand returned 0x%08lx", opaque(command));
    }

    HRESULT GetStorage(LPCWSTR name, IMDSPStorage** out) override {
        const std::u16string p = path();
        if (p.empty())
            return traced("IMSDPStorage::GetStorage returned 0x%08lx", WMDM_E_INTERFACEDEAD);
        if (!name || !out) return traced("IMSDPStorage::GetStorage returned 0x%08lx", E_INVALIDARG);
        *out = nullptr;
        const DWORD a = GetFileAttributesW(p.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return S_FALSE;
        const std::u16string wanted = name;
        if (!plainName(wanted))
            return traced("IMSDPStorage::GetStorage returned 0x%08lx", E_INVALIDARG);
        return traced("IMSDPStorage::GetStorage returned 0x%08lx", childStorage(p, wanted, out));
    }
    HRESULT CreateStorage2(DWORD attributes, DWORD, _WAVEFORMATEX*, _VIDEOINFOHEADER*, LPWSTR name,
                           ULONGLONG size, IMDSPStorage** out) override {
        const std::u16string p = path();
        return tracedPath("IMSDPStorage::CreateStorage returned 0x%08lx", p,
                          create(p, attributes, name, size, out));
    }
    HRESULT SetAttributes2(DWORD attributes, DWORD, _WAVEFORMATEX* format,
                           _VIDEOINFOHEADER*) override {
        return SetAttributes(attributes, format);
    }
    HRESULT GetAttributes2(DWORD* attributes, DWORD* attributesEx, _WAVEFORMATEX* format,
                           _VIDEOINFOHEADER*) override {
        if (!attributesEx) return E_INVALIDARG;
        *attributesEx = 0;
        return GetAttributes(attributes, format);
    }

    // ---- IMDSPStorage3 ----
    HRESULT GetMetadata(IWMDMMetaData* metadata) override {
        return traced("IMSDPStorage::GetMetadata returned 0x%08lx", metadataOf(metadata));
    }
    HRESULT SetMetadata(IWMDMMetaData*) override {
        return traced("IMSDPStorage::SetMetaData returned 0x%08lx", WMDM_E_NOTSUPPORTED);
    }

    // ---- IMDSPObject ----
    HRESULT Open(UINT mode) override {
        return traced("IMDSPObject::Open returned 0x%08lx", openFile(mode));
    }
    HRESULT Read(BYTE* data, DWORD* size, BYTE[WMDM_MAC_LENGTH]) override {
        if (!data || !size) return traced("IMDSPObject::Read returned 0x%08lx", E_INVALIDARG);
        auto lock = lockObject();
        if (!open_) return E_FAIL;
        DWORD got = 0;
        // The mark at a new file's head is no data of the song.
        const BOOL ok = mark_ ? mark_->read(open_, data, *size, &got)
                              : ReadFile(open_, data, *size, &got, nullptr);
        if (!ok) {
            *size = 0;
            return traced("IMDSPObject::Read returned 0x%08lx", E_FAIL);
        }
        *size = got;
        return traced("IMDSPObject::Read returned 0x%08lx", S_OK);
    }
    HRESULT Write(BYTE* data, DWORD* size, BYTE[WMDM_MAC_LENGTH]) override {
        if (!data || !size) return traced("IMDSPObject::Write returned 0x%08lx", E_INVALIDARG);
        auto lock = lockObject();
        if (!open_) return WMDM_E_CALL_OUT_OF_SEQUENCE;
        DWORD put = 0;
        const DWORD wanted = *size;
        SetLastError(0);
        const BOOL ok = mark_ ? mark_->write(open_, data, wanted, &put)
                              : WriteFile(open_, data, wanted, &put, nullptr);
        *size = put;
        // A failed or short write is a failure, whatever the last error says.
        const HRESULT hr = ok && put == wanted ? S_OK : lastError();
        return traced("IMDSPObject::Write returned 0x%08lx", hr);
    }
    // A write whose data come from a file of the computer: moved inside the files layer, without
    // passing through memory of ours; failures answer as Write's do.
    HRESULT WriteFromFile(HANDLE source, DWORD* size) override {
        if (!source || !size) return traced("IMDSPObject::Write returned 0x%08lx", E_INVALIDARG);
        auto lock = lockObject();
        if (!open_) return WMDM_E_CALL_OUT_OF_SEQUENCE;
        SetLastError(0);
        const long long moved = mark_ ? mark_->writeFrom(open_, source, *size)
                                      : talmo::fs::copyFileData(source, open_, *size);
        if (moved < 0) {
            *size = 0;
            return traced("IMDSPObject::Write returned 0x%08lx", lastError());
        }
        *size = static_cast<DWORD>(moved);
        return traced("IMDSPObject::Write returned 0x%08lx", S_OK);
    }
    HRESULT Delete(UINT mode, IWMDMProgress* progress) override {
        if (progress) {
            const HRESULT begun = progress->Begin(100);
            if (FAILED(begun)) return traced("IMDSPObject::Delete returned 0x%08lx", begun);
        }
        const HRESULT hr = deleteObject(mode, progress);
        // Once Begin succeeded, End always follows.
        if (progress) progress->End();
        return traced("IMDSPObject::Delete returned 0x%08lx", hr);
    }
    HRESULT Seek(UINT flags, DWORD offset) override {
        auto lock = lockObject();
        if (path_.empty())
            return traced("IMDSPObject::Seek returned 0x%08lx", WMDM_E_INTERFACEDEAD);
        if (!open_) return traced("IMDSPObject::Seek returned 0x%08lx", E_FAIL);
        DWORD method = 0;
        switch (flags) {
            case MDSP_SEEK_BOF:
                method = FILE_BEGIN;
                break;
            case MDSP_SEEK_CUR:
                method = FILE_CURRENT;
                break;
            case MDSP_SEEK_EOF:
                method = FILE_END;
                break;
            default:
                return E_INVALIDARG;
        }
        // The offset is a signed distance from the current position or the end (a step back is
        // negative), an unsigned one from the beginning.
        LARGE_INTEGER by{};
        by.QuadPart = method == FILE_BEGIN ? static_cast<LONGLONG>(offset)
                                           : static_cast<LONGLONG>(static_cast<LONG>(offset));
        if (method == FILE_END && mark_) {
            // The end of a new file is the song's.
            by.QuadPart += static_cast<LONGLONG>(mark_->dataEnd());
            method = FILE_BEGIN;
            if (by.QuadPart < 0) return traced("IMDSPObject::Seek returned 0x%08lx", E_INVALIDARG);
        }
        const HRESULT hr = SetFilePointerEx(open_, by, nullptr, method) ? S_OK : lastError();
        return traced("IMDSPObject::Seek returned 0x%08lx", hr);
    }
    HRESULT Rename(LPWSTR, IWMDMProgress*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT Move(UINT, IWMDMProgress*, IMDSPStorage*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT Close() override { return traced("IMDSPObject::Close returned 0x%08lx", closeFile()); }

    // ---- IMDSPObjectInfo: play positions are not kept ----
    HRESULT GetPlayLength(DWORD* v) override { return notKept("GetPlayLength", v); }
    HRESULT SetPlayLength(DWORD) override { return notKept("SetPlayLength"); }
    HRESULT GetPlayOffset(DWORD* v) override { return notKept("GetPlayOffset", v); }
    HRESULT SetPlayOffset(DWORD) override { return notKept("SetPlayOffset"); }
    HRESULT GetTotalLength(DWORD* v) override { return notKept("GetTotalLength", v); }
    HRESULT GetLastPlayPosition(DWORD* v) override { return notKept("GetLastPlayPosition", v); }
    HRESULT GetLongestPlayPosition(DWORD* v) override {
        return notKept("GetLongestPlayPosition", v);
    }

  private:
    HRESULT storageGlobals(IMDSPStorageGlobals** out);

    static DWORD mode() {
        BridgeState& s = state();
        std::lock_guard lock(s.mutex);
        return s.externalClientMode;
    }

    static HRESULT childStorage(const std::u16string& p, const std::u16string& name,
                                IMDSPStorage** out) {
        const std::u16string candidate = withSlash(p) + name;
        if (exists(candidate)) return createStorage(candidate, nullptr, true, out);
        if (mode() == 0) {
            if (!CreateDirectoryW(candidate.c_str(), nullptr)) return kNotFound;
            return createStorage(candidate, nullptr, true, out);
        }
        const std::u16string ext = lower(extensionOf(name));
        if (ext.empty()) return kNotFound;
        // The second place is the folder such files are put in.
        const std::u16string folder = nodeFolder(ext == u".aa" ? u"AudibleFolder" : u"MusicFolder");
        if (folder.empty()) return kNotFound;
        const std::u16string second = withSlash(p) + folder + name;
        if (!exists(second)) return kNotFound;
        return createStorage(second, nullptr, true, out);
    }

    static HRESULT create(const std::u16string& p, DWORD attributes, LPWSTR name, ULONGLONG size,
                          IMDSPStorage** out) {
        if (attributes & 0x8) return WMDM_E_NOTSUPPORTED;
        if (p.empty()) return WMDM_E_INTERFACEDEAD;
        if (!name || !out) return E_INVALIDARG;
        *out = nullptr;
        const std::u16string wanted = name;
        if (!plainName(wanted)) return E_INVALIDARG;
        const std::u16string ext = extensionOf(wanted);
        std::u16string folder = withSlash(p);  // the suite's own: the folder it named
        // Nothing is sent while the player's database may take no record (a second name on one
        // of its files' clusters): the volume is checked first.
        if (const DWORD refused = mode() == 1 ? playerVolumeRefusal() : 0)
            return HRESULT_FROM_WIN32(refused);
        // Nor a song the player's database has no room to record: the player would never show
        // it. Its room is held until its close settles it.
        struct RoomHeld {
            bool held;
            ~RoomHeld() {
                if (held) settleRecordRoom(false);
            }
        } room{mode() == 1 && isSupportedFile(wanted)};
        if (room.held && !takeRecordRoom()) {
            room.held = false;
            return HRESULT_FROM_WIN32(ERROR_DATABASE_FULL);
        }
        if (mode() == 1) {
            const std::u16string kept =
                nodeFolder(lower(ext) == u".aa" ? u"AudibleFolder" : u"MusicFolder");
            // Without a configured folder the file goes where the client asked.
            if (!kept.empty() || lower(ext) == u".aa") folder = p.substr(0, 2) + u"\\" + kept;
        }
        std::u16string base = wanted.substr(0, wanted.size() - ext.size());
        const bool shortened = base.size() >= 124;
        if (shortened) base.resize(121);
        // The name asked for is taken over when the client asked to overwrite, or named a file
        // of the folder it named; otherwise a taken name becomes the next free "_n" (a shortened
        // one always carries its number).
        const bool otherFolder = lower(folder) != lower(withSlash(p));
        const bool replace =
            (attributes & WMDM_FILE_CREATE_OVERWRITE) || (!otherFolder && !shortened);
        auto named = [&](unsigned n) {
            return n ? folder + base + u"_" + talmo::toUtf16(std::to_string(n)) + ext
                     : folder + base + ext;
        };
        // The data go to a new file beside the name (made here and nowhere else, so that two
        // sends never share one) until Close has forced them and puts the file in place.
        unsigned n = shortened ? 1 : 0;
        std::u16string target;
        MadeSend sent;
        // The send's steps write the notes and the list of songs through handles held while its
        // object lives (with the others of a batch the client holds).
        auto run = std::make_unique<SendRun>();
        {
            // Noted, made and owned under the sends lock: a listing's clean-up never takes the
            // new file for one a killed send left, and removes no file a send did not note.
            SendMaking sends;
            if (!sends.held()) {
                OutputDebugStringW(
                    u"The sends lock is held elsewhere for too long: the send is refused");
                return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            }
            for (;;) {
                target = named(n);
                if (!replace && exists(target)) {
                    ++n;
                    continue;
                }
                // The files killed sends left beside the name go first; a living send's stays,
                // and a plain send leaves it the name.
                if (sends.livingSendBeside(target) && !replace) {
                    ++n;
                    continue;
                }
                const HRESULT hr = sends.make(target, size, sent);
                if (FAILED(hr)) return hr;
                break;
            }
        }
        com::ComPtr<com::Object<CQsMediaBridgeStorage>> made;
        HRESULT hr = com::createObject<CQsMediaBridgeStorage>(made);
        if (SUCCEEDED(hr)) {
            made->set(target, sent.file, false);
            made->setAside(sent, replace, size, std::move(run));
            made->holdRecordRoom(std::exchange(room.held, false));
            hr = made->QueryInterface(IID_IMDSPStorage, reinterpret_cast<void**>(out));
        } else {
            CloseHandle(sent.file);
            DeleteFileW(sent.aside.c_str());
            CloseHandle(sent.owner);
            forgetSend(sent.aside);
        }
        return hr;
    }

    static HRESULT notKept(const char* method, DWORD* value) {
        const std::string line = std::string("IMDSPObjectInfo::") + method + " returned 0x%08lx";
        return traced(line.c_str(), value ? WMDM_E_NOTSUPPORTED : E_INVALIDARG);
    }
    static HRESULT notKept(const char* method) {
        const std::string line = std::string("IMDSPObjectInfo::") + method + " returned 0x%08lx";
        return traced(line.c_str(), WMDM_E_NOTSUPPORTED);
    }

    HRESULT openFile(UINT mode) {
        auto lock = lockObject();
        if (path_.empty()) return WMDM_E_INTERFACEDEAD;
        if (open_) return WMDM_E_BUSY;
        DWORD access = 0;
        if (mode & MDSP_WRITE) access |= GENERIC_WRITE;
        if (mode & MDSP_READ) access |= GENERIC_READ;
        // The mode is tested first: a refused Open leaves a just-created file pending.
        if (pending_) {
            if (!access) return E_INVALIDARG;
            open_ = pending_;
            pending_ = nullptr;
            access_ = access;
            return S_OK;
        }
        const DWORD a = GetFileAttributesW(path_.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY))
            return WMDM_E_NOTSUPPORTED;
        if (!access) return E_INVALIDARG;
        HANDLE h = CreateFileW(path_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return E_FAIL;
        open_ = h;
        access_ = access;
        return S_OK;
    }

    // Closes the open file. A new file is forced to the disk with its send's mark, its song
    // noted for its record and the close noted beside its send's mark, and only then cut to the
    // song alone and put in place under its name, the name written out before the close answers
    // and durable with the next flush of the player's disk (the next send's note, the records'
    // making, the run's end): never half of it stands there, a kill or a power cut before the
    // name is on the disk leaves a file the next listing proves its send's and removes, and one
    // after it the song whole under its name.
    // A written song is noted for its record on the player first (a kill after the rename still
    // finds it) and in the list the next listing applies.
    HRESULT closeFile() {
        std::u16string written, aside, target;
        bool replace = false;
        HANDLE file = nullptr;  // a new file's, still marked
        std::optional<MarkedFile> mark;
        HRESULT hr = S_OK;
        {
            auto lock = lockObject();
            if (path_.empty()) return WMDM_E_INTERFACEDEAD;
            // Closed unopened: the new file takes its name as it was made.
            if (!open_ && pending_ && !aside_.empty()) file = std::exchange(pending_, nullptr);
            if (open_) {
                const bool wrote = (access_ & GENERIC_WRITE) != 0;
                LARGE_INTEGER size{};
                if (!aside_.empty()) {
                    file = std::exchange(open_, nullptr);
                } else if (wrote && GetFileSizeEx(open_, &size) && size.QuadPart > 0) {
                    // Written in place: started on its way to the disk, the volume flush before
                    // its record then finds little left to write.
                    talmo::fs::startFileWriteback(open_, 0,
                                                  static_cast<std::uint64_t>(size.QuadPart));
                }
                if (open_) CloseHandle(open_);
                open_ = nullptr;
                if (wrote) written = path_;
                access_ = 0;
            }
            if (pending_) {
                CloseHandle(pending_);
                pending_ = nullptr;
            }
            mark = std::exchange(mark_, std::nullopt);
            aside = std::exchange(aside_, std::u16string());
            target = path_;
            replace = replace_;
        }
        const bool recorded = !written.empty() && mode() == 1 && isSupportedFile(written);
        if (!aside.empty()) {
            // What proves the file the send's once the mark is cut (its length, first bytes and
            // identity), and the song's entry on the list of records, both noted unforced: the
            // volume flush of the song's data takes them to the disk with it.
            if (!file || !mark)
                hr = E_FAIL;
            else if (!mark->noteClose(aside, file, replace))
                OutputDebugStringW((u"The close of a send could not be noted (the sends lock held "
                                    u"elsewhere, or the list not written): a power cut before its "
                                    u"rename leaves " +
                                    aside + u", which no listing removes")
                                       .c_str());
            if (SUCCEEDED(hr) && recorded) {
                if (noteAddedFile(written, false)) {
                    BridgeState& st = state();
                    std::lock_guard lock(st.mutex);
                    st.notedAdded.insert(written);
                } else if (GetLastError() == ERROR_GEN_FAILURE ||
                           GetLastError() == ERROR_READ_FAULT) {
                    // The player answered an input/output error: the song is not put in place
                    // on a player that fails (its list stays as it was).
                    hr = lastError();
                }
            }
            if (SUCCEEDED(hr)) sendStopPoint("forcing");
            // One disk flush for the song's data with the mark, the close's line and the entry
            // on the list of records: all on the disk before the mark is cut, so that a file
            // cut since is proved its send's and the song taking its name is recorded.
            if (SUCCEEDED(hr) && !talmo::fs::flushVolume(aside)) hr = lastError();
            if (SUCCEEDED(hr)) diskFlushed(aside);
            // The mark is cut just before the rename, which follows at once: the file put in
            // place is the song alone, its first bytes forced in the mark's place (one page) so
            // that the name never stands on a file that does not begin as the song.
            if (SUCCEEDED(hr) && (!mark->unmark(file) || !talmo::fs::flushFileData(file)))
                hr = lastError();
            if (SUCCEEDED(hr)) sendStopPoint("unmarked");
            // The name: a replaced one written through (its folder, then the file, the old song
            // held until then). A new one is written out whole (the moved file's entry with its
            // size and clusters, the old entry's removal), on FAT without a disk flush of its own:
            // the next one makes it durable, before anything that depends on it (the next song's
            // note, the records' making) or at the run's end. A cut before then leaves the file
            // under its proved new name, which the next listing removes, never a name on a file
            // that is not the song. The file is still open (the rename does not wait for its
            // close, which sleeps on a volume mounted to flush at every close).
            bool renamed = false;
            // A new name that takes a cluster more for its folder changes two entries of the
            // volume's table that a cut may find half written: flushed at once (the disk holds
            // its writes for as short a while as it can), as a name that grows nothing needs
            // not be.
            const std::u16string folder = target.substr(0, target.rfind(u'\\'));
            talmo::fs::FileIdentity folderBefore, folderAfter;
            const bool folderKnown = talmo::fs::fileIdentity(folder, folderBefore) != FALSE;
            if (SUCCEEDED(hr)) {
                renamed = MoveFileExW(aside.c_str(), target.c_str(),
                                      replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
                                              : 0u) != FALSE;
                if (!renamed) {
                    hr = lastError();
                    // A move written through may fail in its forcing, the file moved already.
                    renamed = !exists(aside) && exists(target);
                } else if (!replace) {
                    const bool grew = !folderKnown ||
                                      !talmo::fs::fileIdentity(folder, folderAfter) ||
                                      folderAfter.size != folderBefore.size;
                    if (grew ? !talmo::fs::flushVolume(target) : !talmo::fs::writeVolumeOut(target))
                        hr = lastError();
                    else if (grew)
                        diskFlushed(target);
                    else
                        renameAwaitsFlush(target);
                    // The run's only send: its end follows at this object's release, which can
                    // tell no failure, so the run's end flush is made here, and a failed one is
                    // this close's.
                    if (SUCCEEDED(hr) && !flushIfRunOfOneSend()) hr = lastError();
                }
            }
            if (file) closeOffThePath(file);
            if (SUCCEEDED(hr)) sendStopPoint("renamed");
            if (FAILED(hr) && renamed) {
                // The song took its name, whole (its data were forced before the rename), but the
                // name may not be on the disk: the send fails with the error all the same. The
                // song stays and gets its record as a sent one does; the storage names no file
                // of its own any more, so that the clean-up of a failed close (a Delete, as the
                // device layer answers one) removes nothing under the song's name. Its note stays
                // until a flush carries the name (the run's end tries again).
                renameAwaitsFlush(target);
                releaseOwner(target);
                {
                    auto lock = lockObject();
                    path_.clear();
                }
                queueRecord(written);
                settleRoom(recorded);
                return hr;
            }
            if (FAILED(hr)) {
                // Nothing took the name: the storage names no file of its own any more.
                DeleteFileW(aside.c_str());
                releaseOwner();
                settleRoom(false);
                {
                    BridgeState& st = state();
                    std::lock_guard lock(st.mutex);
                    st.notedAdded.erase(written);
                }
                auto lock = lockObject();
                path_.clear();
                return hr;
            }
            releaseOwner(target);
        }
        queueRecord(written);
        settleRoom(recorded);
        return S_OK;
    }

    // A file written through the storage gets its record: an audiobook's at once; any record
    // that cannot be made now waits in the list, whatever the free space.
    static void queueRecord(const std::u16string& written) {
        if (written.empty() || mode() != 1) return;
        const bool now =
            lower(extensionOf(written)) == u".aa" && hasFreeSpace() && addAudiobookNow(written);
        if (!now) queue(state().pendingAdded, written);
    }

    static void queue(std::vector<std::u16string>& list, const std::u16string& path) {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        if (std::find(list.begin(), list.end(), path) == list.end()) {
            list.push_back(path);
            ++st.pendingQueued;
        }
    }

    // Removes a folder with everything below it: a link inside goes itself, what it leads to
    // stays, and no other volume mounted inside is entered.
    static bool removeAll(const std::u16string& folder) {
        return talmo::fs::removeTree(folder) != FALSE;
    }

    HRESULT deleteObject(UINT mode, IWMDMProgress* progress) {
        std::u16string p, aside;
        bool applyNow = false;
        {
            auto lock = lockObject();
            p = path_;
            if (p.empty()) return WMDM_E_INTERFACEDEAD;
            // The drive's root holds the player's system folders and database: never removed.
            if (isDriveRoot(p)) return E_ACCESSDENIED;
            if (open_) CloseHandle(open_);
            if (pending_) CloseHandle(pending_);
            open_ = pending_ = nullptr;
            applyNow = applyDeletions_;
            aside = aside_;
        }
        // A song removed now would keep its record: the player's database is only read until
        // its volume is checked.
        if (const DWORD refused =
                aside.empty() && CQsMediaBridgeStorage::mode() == 1 ? playerVolumeRefusal() : 0)
            return HRESULT_FROM_WIN32(refused);
        HRESULT hr = beginDeletion(p.c_str());
        if (FAILED(hr)) return hr;
        if (!aside.empty()) {
            // Never put in place: only the new file goes, whatever stands under its name stays.
            const bool removed =
                DeleteFileW(aside.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
            if (!removed) hr = lastError();
            if (progress) progress->Progress(100);
            endDeletion(p.c_str());
            if (removed) {
                releaseOwner();
                auto lock = lockObject();
                aside_.clear();
                path_.clear();
            }
            return hr;
        }
        const DWORD a = GetFileAttributesW(p.c_str());
        const bool folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
        const bool song = !folder && isSupportedFile(p);
        const bool audiobook = song && lower(extensionOf(p)) == u".aa";
        // A song's record goes before its file, and the file only once that is on the disk: the
        // commit is what may meet damage a cut left where the volume's read could not see it, and
        // a removal the commit cannot follow must leave the song where it was. The song is noted
        // as awaiting its record first, and stays noted until its file is gone: a cut or a kill
        // between the two has the next listing record it again (the removal undone, no song
        // without its record); the note goes once the file's removal is on the disk.
        bool recordFirst = false, applied = false;
        if (song && audiobook && hasFreeSpace()) {
            recordFirst = true;
            if (!markDeletedNow(p))
                hr = lastError();
            else if (needsCompactionNow())
                compactPlayerDatabase();
        } else if (song && applyNow) {
            recordFirst = applied = true;
            queue(state().pendingDeleted, p);
            if (!noteAddedFile(p) || !applyPendingLists(p)) {
                hr = lastError();
                // The file stays: nothing of it waits to be marked any more.
                BridgeState& st = state();
                std::lock_guard lock(st.mutex);
                auto& deleted = st.pendingDeleted;
                deleted.erase(std::remove(deleted.begin(), deleted.end(), p), deleted.end());
            }
            auto lock = lockObject();
            applyDeletions_ = false;
        }
        // The driver may have turned the volume read-only under the commit, whatever error the
        // commit's step met then: the volume must be checked, and the file stays.
        if (recordFirst && CQsMediaBridgeStorage::mode() == 1 && playerVolumeNeedsCheck())
            hr = HRESULT_FROM_WIN32(ERROR_DISK_CORRUPT);
        bool removed = false;
        if (SUCCEEDED(hr) && recordFirst) sendStopPoint("unrecorded");
        if (SUCCEEDED(hr)) {
            if (folder)
                removed = (mode & WMDM_MODE_RECURSIVE) ? removeAll(p) : RemoveDirectoryW(p.c_str());
            else
                removed = DeleteFileW(p.c_str());
            if (!removed) {
                hr = lastError();
                // A file unlinked whose removal could not be forced is gone all the same: the
                // storage lets go of it, and its caller tells the removal done but not made sure.
                removed = !folder && GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES &&
                          GetLastError() == ERROR_FILE_NOT_FOUND;
            }
        }
        // Its file gone, the removed song awaits no record: a failure here leaves a note of a
        // file that is not there, which the next listing drops.
        if (removed && applied) forgetNotedFile(p);
        if (removed) {
            // A file written and gone again before its record was made needs none.
            BridgeState& st = state();
            std::lock_guard lock(st.mutex);
            auto& added = st.pendingAdded;
            added.erase(std::remove(added.begin(), added.end(), p), added.end());
        }
        // A song whose record waits for the next listing (the player nearly full, or a storage
        // of a listing) is marked there once its file is gone; a failed removal keeps both.
        if (removed && song && !recordFirst) queue(state().pendingDeleted, p);
        if (removed && applyNow && !applied) {
            bool waiting = false;
            {
                BridgeState& st = state();
                std::lock_guard lock(st.mutex);
                waiting = !st.pendingDeleted.empty();
            }
            // A commit that could not be flushed (the player going) is no removal done: its
            // record may come back with the next plug.
            if (waiting && !applyPendingLists() && SUCCEEDED(hr)) hr = lastError();
            auto lock = lockObject();
            applyDeletions_ = false;
        }
        // The caller sees the drive busy until its progress has heard the end.
        if (progress) progress->Progress(100);
        endDeletion(p.c_str());
        if (removed) {
            auto lock = lockObject();
            path_.clear();
        }
        // The driver may have turned the volume read-only under the removal: it must be checked.
        if (SUCCEEDED(hr) && CQsMediaBridgeStorage::mode() == 1 && playerVolumeNeedsCheck())
            hr = HRESULT_FROM_WIN32(ERROR_DISK_CORRUPT);
        return hr;
    }

    HRESULT metadataOf(IWMDMMetaData* metadata) {
        if (!metadata) return E_INVALIDARG;
        const std::u16string p = path();
        bool waiting = false;
        {
            BridgeState& st = state();
            std::lock_guard lock(st.mutex);
            waiting = !st.pendingAdded.empty();
        }
        if (p.size() < 4 || waiting) return WMDM_E_NOTSUPPORTED;
        auto add = [&](int place, const std::u16string& text) {
            return metadata->AddItem(WMDM_TYPE_STRING, kMetadataNames[place],
                                     reinterpret_cast<BYTE*>(const_cast<char16_t*>(text.c_str())),
                                     static_cast<UINT>((text.size() + 1) * sizeof(char16_t)));
        };
        HRESULT hr = S_FALSE;
        std::array<std::u16string, 12> cache;
        bool cached = false;
        {
            auto lock = lockObject();
            cached = !cachePath_.empty() && cachePath_ == p;
            if (cached) cache = cache_;
        }
        if (cached) {
            for (int i = 0; i < 12; ++i)
                hr = add(i, cache[static_cast<std::size_t>(i)]);
            return hr;
        }
        std::vector<std::pair<int, std::u16string>> fields;
        if (isSupportedFile(p)) readSongFields(p, fields);
        auto lock = lockObject();
        cachePath_ = p;
        cache_ = {};
        for (const auto& [place, text] : fields) {
            cache_[static_cast<std::size_t>(place)] = text;
            hr = add(place, text);
        }
        return hr;
    }

    HRESULT opaque(OPAQUECOMMAND* command) {
        if (!command) return E_INVALIDARG;
        const bool position = IsEqualGUID(command->guidCommand, kCommandPlaybackPosition);
        const bool bookmark = IsEqualGUID(command->guidCommand, kCommandBookmark);
        const bool rebuild = IsEqualGUID(command->guidCommand, kCommandRebuild);
        if (!position && !bookmark && !rebuild) return WMDM_E_NOTSUPPORTED;
        if (!command->pData) return E_INVALIDARG;
        // The data is outside input: a position needs its four bytes, a text is read within
        // the data, up to its first zero and at most as long as the column holds.
        if (position && command->dwDataLen < 4) return E_INVALIDARG;
        std::int32_t value = 0;
        std::u16string text;
        if (position) std::memcpy(&value, command->pData, sizeof value);
        if (bookmark) {
            const std::size_t units = std::min<std::size_t>(command->dwDataLen / 2, 255);
            for (std::size_t i = 0; i < units; ++i) {
                char16_t c;
                std::memcpy(&c, command->pData + 2 * i, sizeof c);
                if (!c) break;
                text.push_back(c);
            }
        }
        CoTaskMemFree(command->pData);
        command->pData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(GUID)));
        command->dwDataLen = command->pData ? sizeof(GUID) : 0;
        if (!command->pData) return E_FAIL;
        std::memcpy(command->pData, &command->guidCommand, sizeof(GUID));
        if (rebuild) {
            rebuildPlayerDatabase();
            return S_OK;
        }
        const std::u16string p = path();
        {
            auto lock = lockObject();
            cache_[4] = p;
            if (position)
                cache_[7] = talmo::toUtf16(std::to_string(value));
            else
                cache_[8] = text;
        }
        const bool ok = position ? updatePlaybackPosition(p, value) : updateBookmark(p, text);
        return ok ? S_OK : E_FAIL;
    }

    // The pending lists applied by a name asked during a run of sends (a client that sends a
    // batch asks each song's name once the batch is sent): the next names of the run apply them
    // again only when this process queued a path since, so that the device's settings, the
    // provider's mutex and the list of songs awaiting their records are read once a batch, not
    // once a song.
    struct RunApplied {
        std::mutex mutex;
        std::uint64_t run = 0, queued = 0;
    };
    static RunApplied& runApplied() {
        static RunApplied* applied = new RunApplied;  // objects still held at exit may reach it
        return *applied;
    }
    static std::uint64_t queuedSoFar() {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        return st.pendingQueued;
    }
    static bool appliedInRun() {
        const std::uint64_t run = sendRunUnderWayId();
        if (!run) return false;
        RunApplied& a = runApplied();
        const std::uint64_t queued = queuedSoFar();
        std::lock_guard lock(a.mutex);
        return a.run == run && a.queued == queued;
    }
    static void applyPendingListsForRun() {
        const std::uint64_t run = sendRunUnderWayId();
        const std::uint64_t queued = queuedSoFar();
        if (!applyPendingLists() || !run) return;
        RunApplied& a = runApplied();
        std::lock_guard lock(a.mutex);
        a.run = run;
        a.queued = queued;
    }

    // Whether the listing that handed this out is still under way and applied the pending lists
    // as they stand.
    bool appliedByListing() {
        std::shared_ptr<const ListingPass> pass;
        {
            auto lock = lockObject();
            pass = listing_.lock();
        }
        return pass && pass->current();
    }
    std::optional<std::uint64_t> listedSize(const std::u16string& path) {
        std::shared_ptr<const ListingPass> pass;
        {
            auto lock = lockObject();
            pass = listing_.lock();
        }
        if (!pass || !pass->current()) return std::nullopt;
        return pass->sizeOf(path);
    }

    std::u16string path_;
    std::u16string aside_;            // a new file's data until Close puts it under path_
    HANDLE owner_ = nullptr;          // ...which this send owns while it holds this
    std::u16string noted_;            // ...and noted for the listings until it is settled
    bool replace_ = false;            // ...over an older file of that name
    bool roomHeld_ = false;           // ...with room for its record taken in the database
    std::optional<MarkedFile> mark_;  // ...its send's mark at its head, till Close cuts it
    std::unique_ptr<SendRun> run_;    // ...part of the run of sends while it lives
    HANDLE open_ = nullptr;
    HANDLE pending_ = nullptr;
    DWORD access_ = 0;
    bool applyDeletions_ = false;
    std::weak_ptr<const ListingPass> listing_;  // the listing that handed this out, if one did
    // The metadata reported for cachePath_, by place (title, artist, album, genre, file name,
    // duration, track, position, bookmark, codec, product id, file size).
    std::u16string cachePath_;
    std::array<std::u16string, 12> cache_;
};

HRESULT createStorage(const std::u16string& path, HANDLE pending, bool applyDeletions,
                      IMDSPStorage** out) {
    return createListedStorage(path, pending, applyDeletions, {}, out);
}

// A storage the listing `pass` hands out (none: not a listing's).
HRESULT createListedStorage(const std::u16string& path, HANDLE pending, bool applyDeletions,
                            std::weak_ptr<const ListingPass> pass, IMDSPStorage** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    com::ComPtr<com::Object<CQsMediaBridgeStorage>> s;
    HRESULT hr = com::createObject<CQsMediaBridgeStorage>(s);
    if (FAILED(hr)) return hr;
    s->set(path, pending, applyDeletions);
    s->setListing(std::move(pass));
    return s->QueryInterface(IID_IMDSPStorage, reinterpret_cast<void**>(out));
}

// ---- storage globals ---------------------------------------------------------------------

// Its count is its own rather than the object templates': the table hands out references under
// its lock, so the last release must drop the count and the table's pointer under that lock too.
class CQsMediaBridgeStorageGlobals final : public IMDSPStorageGlobals {
  public:
    CQsMediaBridgeStorageGlobals() { com::detail::lockModule(com::detail::g_thisModule); }
    CQsMediaBridgeStorageGlobals(const CQsMediaBridgeStorageGlobals&) = delete;
    CQsMediaBridgeStorageGlobals& operator=(const CQsMediaBridgeStorageGlobals&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMDSPStorageGlobals)) {
            *ppv = static_cast<IMDSPStorageGlobals*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG r = releaseGlobals(refs_, static_cast<IMDSPStorageGlobals*>(this));
        if (r == 0) delete this;
        return r;
    }

    void setRoot(const std::u16string& root) {
        std::lock_guard lock(mutex_);
        root_ = root;
    }

    HRESULT GetCapabilities(DWORD* capabilities) override {
        if (capabilities) *capabilities = 0x42;
        return traced("IMDSPStorageGlobals::GetCapabilities returned 0x%08lx",
                      capabilities ? S_OK : E_INVALIDARG);
    }
    HRESULT GetSerialNumber(WMDMID* serial, BYTE[WMDM_MAC_LENGTH]) override {
        if (!serial)
            return traced("IMDSPStorageGlobals::GetSerialNumber returned 0x%08lx", E_INVALIDARG);
        com::ComPtr<IMDSPDevice> device;
        GetDevice(device.put());
        return traced("IMDSPStorageGlobals::GetSerialNumber returned 0x%08lx",
                      readSerialNumber(serial));
    }
    HRESULT GetTotalSize(DWORD* low, DWORD* high) override {
        if (!low || !high)
            return traced("IMDSPStorageGlobals::GetTotalSize returned 0x%08lx", E_INVALIDARG);
        ULARGE_INTEGER available{}, total{}, free{};
        const std::u16string r = withSlash(root());
        ULONGLONG bytes = 0;
        if (GetDiskFreeSpaceExW(r.c_str(), &available, &total, &free)) bytes = total.QuadPart;
        *low = static_cast<DWORD>(bytes);
        *high = static_cast<DWORD>(bytes >> 32);
        return traced("IMDSPStorageGlobals::GetTotalSize returned 0x%08lx", S_OK);
    }
    HRESULT GetTotalFree(DWORD* low, DWORD* high) override {
        if (!low || !high)
            return traced("IMDSPStorageGlobals::GetTotalFree returned 0x%08lx", E_INVALIDARG);
        if (root() == u"?:") {
            std::u16string found;
            if (getPlayerRoot(found)) {
                setRoot(found.substr(0, 2));
                renameStatusRoot(u"?:", found.substr(0, 2));
            }
        }
        const std::u16string r = withSlash(root());
        tracePath(r, S_OK);
        ULARGE_INTEGER available{}, total{}, free{};
        ULONGLONG bytes = 0;
        if (GetDiskFreeSpaceExW(r.c_str(), &available, &total, &free)) bytes = available.QuadPart;
        *low = static_cast<DWORD>(bytes);
        *high = static_cast<DWORD>(bytes >> 32);
        return traced("IMDSPStorageGlobals::GetTotalFree returned 0x%08lx", S_OK);
    }
    HRESULT GetTotalBad(DWORD*, DWORD*) override {
        return traced("IMDSPStorageGlobals::GetTotalBad returned 0x%08lx", WMDM_E_NOTSUPPORTED);
    }
    HRESULT GetStatus(DWORD* status) override {
        com::ComPtr<IMDSPDevice> device;
        HRESULT hr = GetDevice(device.put());
        if (SUCCEEDED(hr)) hr = device->GetStatus(status);
        return traced("IMDSPStorageGlobals::GetStatus returned 0x%08lx", hr);
    }
    HRESULT Initialize(UINT, IWMDMProgress*) override {
        return traced("IMDSPStorageGlobals::Initialize returned 0x%08lx", WMDM_E_NOTSUPPORTED);
    }
    HRESULT GetDevice(IMDSPDevice** out) override {
        if (!out) return traced("IMDSPStorageGlobals::GetDevice returned 0x%08lx", E_INVALIDARG);
        *out = nullptr;
        std::u16string found;
        // The recovery only makes what is missing: a second run costs a few look-ups.
        if (getPlayerRoot(found)) recoverPlayer(found);
        std::lock_guard lock(mutex_);
        if (device_) {
            device_.copyTo(out);
            return S_OK;
        }
        HRESULT hr = createDevice(root_, device_.put());
        if (FAILED(hr)) return traced("IMDSPStorageGlobals::GetDevice returned 0x%08lx", hr);
        device_.copyTo(out);
        return traced("IMDSPStorageGlobals::GetDevice returned 0x%08lx", S_OK);
    }
    HRESULT GetRootStorage(IMDSPStorage** out) override {
        if (!out)
            return traced("IMDSPStorageGlobals::GetRootStorage returned 0x%08lx", E_INVALIDARG);
        return traced("IMDSPStorageGlobals::GetRootStorage returned 0x%08lx",
                      createStorage(withSlash(root()), nullptr, false, out));
    }

    std::u16string root() {
        std::lock_guard lock(mutex_);
        return root_;
    }

  private:
    ~CQsMediaBridgeStorageGlobals() {
        device_ = nullptr;
        com::detail::unlockModule(com::detail::g_thisModule);
    }

    std::atomic<ULONG> refs_{1};
    std::recursive_mutex mutex_;
    std::u16string root_;
    com::ComPtr<IMDSPDevice> device_;
};

HRESULT CQsMediaBridgeStorage::storageGlobals(IMDSPStorageGlobals** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    const std::u16string p = path();
    if (p.empty()) return WMDM_E_INTERFACEDEAD;
    return globalsFor(
        rootOfPath(p),
        [](const std::u16string& root, IUnknown** made) -> HRESULT {
            auto* g = new (std::nothrow) CQsMediaBridgeStorageGlobals;
            if (!g) return E_OUTOFMEMORY;
            g->setRoot(root);
            *made = static_cast<IMDSPStorageGlobals*>(g);  // the one reference
            return S_OK;
        },
        out);
}

void recoverPlayer(const std::u16string& root) {
    com::ComPtr<IPCDiskMender6_CE001> mender;
    if (FAILED(CoCreateInstance(CLSID_PCDiskMender6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCDiskMender6_CE001, mender.putVoid())) ||
        !mender)
        return;
    mender->setDeviceNodeID(com::Bstr(playerLocation().deviceKey));
    mender->recoverMBX(com::Bstr(root), 0);
}

// ---- the storage enumerator --------------------------------------------------------------

class CQsMediaBridgeEnumStorage : public com::ObjectRoot<CQsMediaBridgeEnumStorage>,
                                  public IMDSPEnumStorage {
  public:
    using Interfaces = com::Interfaces<IMDSPEnumStorage>;

    void setPath(const std::u16string& path) { path_ = path; }
    HRESULT FinalConstruct() {
        std::u16string root;
        getPlayerRoot(root);
        firstTimeDatabaseCheck();
        return S_OK;
    }

    HRESULT Next(ULONG celt, IMDSPStorage** storages, ULONG* fetched) override {
        if (!storages || !fetched) return traced(kNext, E_INVALIDARG);
        *fetched = 0;
        auto lock = lockObject();
        if (done_) return S_FALSE;
        if (path_.size() <= 2) {
            HRESULT hr = createStorage(path_ + u"\\", nullptr, false, &storages[0]);
            if (FAILED(hr)) return traced(kNext, hr);
            done_ = true;
            *fetched = 1;
            return traced(kNext, celt != 1 ? S_FALSE : S_OK);
        }
        if (!listed_) {
            listed_ = true;
            if (const HRESULT failed = list(); FAILED(failed)) {
                done_ = true;
                return traced(kNext, failed);
            }
        }
        HRESULT hr = S_OK;
        while (*fetched < celt && cursor_ < listing_.size()) {
            hr = createListedStorage(listing_[cursor_], nullptr, false, pass_, &storages[*fetched]);
            if (FAILED(hr)) break;
            ++cursor_;
            ++*fetched;
        }
        if (cursor_ >= listing_.size()) done_ = true;
        if (SUCCEEDED(hr)) hr = *fetched < celt ? S_FALSE : S_OK;
        return traced(kNext, hr);
    }
    // Skips entries of this enumerator's own listing.
    HRESULT Skip(ULONG celt, ULONG* fetched) override {
        if (!celt || !fetched)
            return traced("IMDSPEnumStorage::Skip returned 0x%08lx", E_INVALIDARG);
        auto lock = lockObject();
        *fetched = 0;
        if (done_) return traced("IMDSPEnumStorage::Skip returned 0x%08lx", E_FAIL);
        if (path_.size() < 3) return S_OK;
        if (!listed_) {
            listed_ = true;
            if (const HRESULT failed = list(); FAILED(failed)) {
                done_ = true;
                return traced("IMDSPEnumStorage::Skip returned 0x%08lx", failed);
            }
        }
        const std::size_t n = std::min<std::size_t>(celt, listing_.size() - cursor_);
        cursor_ += n;
        *fetched = static_cast<ULONG>(n);
        return traced("IMDSPEnumStorage::Skip returned 0x%08lx", n < celt ? S_FALSE : S_OK);
    }
    // Rewinds this enumerator's own listing (read again at the next call).
    HRESULT Reset() override {
        auto lock = lockObject();
        done_ = false;
        listed_ = false;
        listing_.clear();
        pass_.reset();
        cursor_ = 0;
        return S_OK;
    }
    HRESULT Clone(IMDSPEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        return createStorageEnumerator(path_, out);
    }

  private:
    // The listing: the new files killed sends left go first (a song noted but never put in place
    // then counts as gone), and the list of noted songs a power cut left aside; the pending lists
    // are applied (a damaged list of noted songs is set aside, and the folders are reconciled in
    // its place), then the records are read. A listing that could not bring the player's database
    // up to date (the set would not open, a write failed) has failed: it answers the error and no
    // songs, so that the client does not take the player for listed.
    HRESULT list() {
        pass_.reset();
        // Taken before anything is read: a write of another process during the listing shows.
        const std::uint64_t writers = writersEpochNow();
        // A volume that must be checked takes none of the listing's writes (the clean-ups, the
        // records): each could allocate onto a damaged chain. Nor does one whose read failed
        // this time: what it would write rests on what it could not read.
        if (const DWORD refused = playerVolumeRefusal()) {
            listing_.clear();
            return HRESULT_FROM_WIN32(refused);
        }
        DWORD failure = 0;
        const auto step = [&failure](bool done) {
            if (done || failure) return;
            const DWORD e = GetLastError();
            failure = e ? e : ERROR_WRITE_FAULT;
        };
        // A list of sends that could not be read fails the listing: what it notes is still there.
        step(removeAbandonedSends());
        // A killed send's file that failed its read: the volume is damaged, or could not be
        // read this time; nothing more is written to it.
        if (failure == ERROR_DISK_CORRUPT || failure == ERROR_READ_FAULT) {
            listing_.clear();
            return HRESULT_FROM_WIN32(failure);
        }
        removeNotedListLeftAside();
        step(reconcileWhenAsked());
        step(applyPendingLists());
        step(reconcileWhenAsked());
        step(buildStorageListing(listing_));
        // The driver may have turned the volume read-only under the listing's writes.
        if (!failure && playerVolumeNeedsCheck()) failure = ERROR_DISK_CORRUPT;
        if (!failure) {
            // The lists applied, and what the listing itself left waiting (a record it could not
            // mark) tried once: the names it hands out do not apply them again.
            auto pass = std::make_shared<ListingPass>();
            pass->writers = writers && writersEpochNow() == writers ? writers : 0;
            BridgeState& st = state();
            std::lock_guard lock(st.mutex);
            pass->queued = st.pendingQueued;
            pass_ = std::move(pass);
            return S_OK;
        }
        listing_.clear();
        // A player that takes no writes refused the listing's write, whatever a clean-up after
        // the refusal left as the last error: the user is told it takes no writes, or that its
        // volume must be checked where the driver set it read-only during the connection.
        if (playerVolumeNeedsCheck())
            failure = ERROR_DISK_CORRUPT;
        else if (playerTakesNoWrites())
            failure = ERROR_WRITE_PROTECT;
        return HRESULT_FROM_WIN32(failure);
    }
    static bool playerTakesNoWrites() {
        std::u16string root;
        DWORD flags = 0;
        return getPlayerRoot(root) &&
               GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                     0) &&
               (flags & FILE_READ_ONLY_VOLUME);
    }
    static constexpr const char* kNext = "IMDSPEnumStorage::Next returned 0x%08lx";
    std::u16string path_;
    bool done_ = false, listed_ = false;
    std::vector<std::u16string> listing_;
    std::shared_ptr<const ListingPass> pass_;  // the listing's, while it lives
    std::size_t cursor_ = 0;
};

HRESULT createStorageEnumerator(const std::u16string& path, IMDSPEnumStorage** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    com::ComPtr<com::Object<CQsMediaBridgeEnumStorage>> e;
    HRESULT hr = com::createObject<CQsMediaBridgeEnumStorage>(e);
    if (FAILED(hr)) return hr;
    e->setPath(path);
    return e->QueryInterface(IID_IMDSPEnumStorage, reinterpret_cast<void**>(out));
}

}  // namespace talmo::mediabridge
