// Real MTP players over USB through libmtp. Every call of one player is made on its device
// thread (the store is opened there); a folder is listed with one files-and-folders call, and
// the tags of a track come from its track metadata.
#include <libmtp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "mtp.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::mediadev::detail {

namespace {

// Finds MTP players on the USB bus and carries out the MtpStore operations on them through libmtp.
// usbMtpDevices turns detected raw devices into DeviceRecords and keeps them briefly in a shared,
// locked cache; openUsbStore later finds the same player again by bus and device number and wraps
// the opened handle in a UsbStore. The store translates between libmtp's structures, UTF-8 text
// and file types and the WMDM metadata names, UTF-16 text and format codes used above it. libmtp
// has to be initialised before detection, so both entry points go through the once-only call here.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { LIBMTP_Init(); });
}

// libmtp leaves text it does not have as null, which becomes an empty string here.
std::u16string fromUtf8(const char* s) {
    return s ? talmo::toUtf16(s) : std::u16string();
}

// Built from the position on the bus, so no player has to be opened to get it: bus 1, device 5
// gives "b001d005". The same player gets another value when its numbers change.
std::u16string usbSerial(std::uint32_t bus, std::uint32_t device) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "b%03ud%03u", bus, device);
    return talmo::toUtf16(buffer);
}

// Several libmtp types may end as WMDM_FORMATCODE_UNDEFINED, so the mapping cannot be reversed in
// general; formats() removes the duplicates this causes.
DWORD formatOf(LIBMTP_filetype_t t) {
    switch (t) {
        case LIBMTP_FILETYPE_FOLDER:
            return WMDM_FORMATCODE_ASSOCIATION;
        case LIBMTP_FILETYPE_WAV:
            return WMDM_FORMATCODE_WAVE;
        case LIBMTP_FILETYPE_MP3:
            return WMDM_FORMATCODE_MP3;
        case LIBMTP_FILETYPE_WMA:
            return WMDM_FORMATCODE_WMA;
        case LIBMTP_FILETYPE_JPEG:
            return WMDM_FORMATCODE_IMAGE_EXIF;
        case LIBMTP_FILETYPE_ALBUM:
            return WMDM_FORMATCODE_ABSTRACTAUDIOALBUM;
        case LIBMTP_FILETYPE_PLAYLIST:
            return WMDM_FORMATCODE_ABSTRACTAUDIOVIDEOPLAYLIST;
        default:
            return WMDM_FORMATCODE_UNDEFINED;
    }
}

// Chooses the type a file is sent with from its name alone; the contents are not looked at. A name
// with no match here goes out as an unknown type.
LIBMTP_filetype_t typeFromName(std::u16string_view name) {
    switch (formatFromName(name, false)) {
        case WMDM_FORMATCODE_MP3:
            return LIBMTP_FILETYPE_MP3;
        case WMDM_FORMATCODE_WMA:
            return LIBMTP_FILETYPE_WMA;
        case WMDM_FORMATCODE_WAVE:
            return LIBMTP_FILETYPE_WAV;
        case WMDM_FORMATCODE_IMAGE_EXIF:
            return LIBMTP_FILETYPE_JPEG;
        default:
            return LIBMTP_FILETYPE_UNKNOWN;
    }
}

std::string textOf(const std::vector<BYTE>& b) {
    return talmo::toUtf8(textOfBytes(b));
}

// What a progress function answered, for a libmtp callback that can only say "stop".
struct ProgressState {
    // Borrowed from the caller of the transfer, so the state must not outlive that call.
    const ProgressFn* progress;
    HRESULT result = S_OK;
};
// A nonzero return makes libmtp cancel the transfer. Just a failing HRESULT does so; success codes
// such as S_FALSE let it go on. The failure is kept in the state so that sendFile and receive can
// return it in place of a general error.
int onProgress(std::uint64_t sent, std::uint64_t total, void const* const data) {
    auto* state = static_cast<ProgressState*>(const_cast<void*>(data));
    if (!state->progress || !*state->progress) return 0;
    const HRESULT hr = (*state->progress)(sent, total);
    if (FAILED(hr)) {
        state->result = hr;
        return 1;
    }
    return 0;
}

// A path that begins with '/' is already in the computer's own form and is just converted to
// UTF-8. Others go through toNative, which may have no answer; the callers then return E_FAIL.
std::optional<std::string> computerPath(const std::u16string& path) {
    if (!path.empty() && path[0] == u'/') return talmo::toUtf8(path);
    return talmo::fs::toNative(path);
}

// Owns the opened libmtp handle from construction to destruction. It works on one storage, the
// first the player reports, and drops libmtp's queued errors through failure() when an operation
// fails.
class UsbStore final : public MtpStore {
  public:
    explicit UsbStore(LIBMTP_mtpdevice_t* device) : device_(device) {
        // device_->storage is filled by this call, so it must come before the id is read. With no
        // storage reported, storage_ stays 0.
        LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED);
        if (device_->storage) storage_ = device_->storage->id;
    }
    ~UsbStore() override { LIBMTP_Release_Device(device_); }

    HRESULT info(ObjectId id, ObjectInfo& out) override {
        // The root is not an object on the player, so its info is made up from the storage
        // description, with a fixed name when that is missing or empty.
        if (id == kRootObject) {
            out = ObjectInfo{};
            out.folder = true;
            out.name = device_->storage ? fromUtf8(device_->storage->StorageDescription)
                                        : std::u16string(u"Internal Storage");
            if (out.name.empty()) out.name = u"Internal Storage";
            return S_OK;
        }
        LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(device_, id);
        if (!f) return failure();
        // infoOf copies what it needs, so the libmtp structure can be freed right after.
        out = infoOf(f);
        LIBMTP_destroy_file_t(f);
        return S_OK;
    }
    HRESULT children(ObjectId folder, std::vector<ObjectInfo>& out) override {
        out.clear();
        // libmtp has its own marker for the top level, so kRootObject is translated before the
        // call. An empty result leaves out empty.
        LIBMTP_file_t* list = LIBMTP_Get_Files_And_Folders(
            device_, storage_, folder == kRootObject ? LIBMTP_FILES_AND_FOLDERS_ROOT : folder);
        for (LIBMTP_file_t* f = list; f;) {
            out.push_back(infoOf(f));
            // The link is read before the node is destroyed, since it lives inside that node.
            LIBMTP_file_t* next = f->next;
            LIBMTP_destroy_file_t(f);
            f = next;
        }
        LIBMTP_Clear_Errorstack(device_);
        return S_OK;
    }
    HRESULT findByUniqueId(std::u16string_view uid, ObjectId& out) override {
        unsigned id = 0;
        const std::string text = talmo::toUtf8(uid);
        // Reads back the id that metadata() writes in hexadecimal: a text starting "{0000002A-"
        // gives 42. An id of 0 is refused.
        if (std::sscanf(text.c_str(), "{%8X-0000-4D54-5055-534200000000}", &id) != 1 || !id)
            return WMDM_E_NOTSUPPORTED;
        ObjectInfo i;
        // The text may name an object since deleted, so the id is given out after the player
        // confirms it.
        if (FAILED(info(id, i))) return WMDM_E_NOTSUPPORTED;
        out = id;
        return S_OK;
    }
    HRESULT metadata(ObjectId id, MetaList& out) override {
        out.clear();
        ObjectInfo i;
        // The root has no file metadata to fetch, so it keeps this folder type and gets the format
        // code and unique id like other objects.
        LIBMTP_filetype_t type = LIBMTP_FILETYPE_FOLDER;
        if (id != kRootObject) {
            LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(device_, id);
            if (!f) return failure();
            type = f->filetype;
            LIBMTP_destroy_file_t(f);
        }
        out.push_back({g_wszWMDMFormatCode, WMDM_TYPE_DWORD, bytesOf<DWORD>(formatOf(type))});
        char buffer[48];
        // The object id fills the first eight hexadecimal digits and the rest is constant, so id
        // 42 begins "{0000002A-". findByUniqueId parses this form, and the two must change
        // together.
        std::snprintf(buffer, sizeof buffer, "{%08X-0000-4D54-5055-534200000000}", id);
        out.push_back(
            {g_wszWMDMPersistentUniqueID, WMDM_TYPE_STRING, textBytes(talmo::toUtf16(buffer))});
        if (!LIBMTP_FILETYPE_IS_TRACK(type)) return S_OK;
        LIBMTP_track_t* t = LIBMTP_Get_Trackmetadata(device_, id);
        // Without track metadata the two items already gathered are still a valid answer.
        if (!t) return S_OK;
        auto text = [&](const char16_t* name, const char* value) {
            if (value && *value)
                out.push_back({name, WMDM_TYPE_STRING, textBytes(fromUtf8(value))});
        };
        text(g_wszWMDMTitle, t->title);
        text(g_wszWMDMAuthor, t->artist);
        text(g_wszWMDMAlbumTitle, t->album);
        text(g_wszWMDMGenre, t->genre);
        // The date starts with the year, so "20040101T000000.0" yields "2004"; a shorter text than
        // four characters is passed over.
        if (t->date && std::strlen(t->date) >= 4)
            text(g_wszWMDMYear, std::string(t->date, 4).c_str());
        auto dword = [&](const char16_t* name, DWORD v) {
            // Zero is treated as "not given", so a play count of 0 is left out of the list instead
            // of being reported as 0.
            if (v) out.push_back({name, WMDM_TYPE_DWORD, bytesOf(v)});
        };
        dword(g_wszWMDMTrack, t->tracknumber);
        dword(g_wszWMDMBitrate, t->bitrate);
        dword(g_wszWMDMSampleRate, t->samplerate);
        dword(g_wszWMDMNumChannels, t->nochannels);
        dword(g_wszWMDMPlayCount, t->usecount);
        dword(g_wszWMDMUserRating, t->rating);
        // libmtp counts milliseconds and WMDM units of 100 nanoseconds, hence the factor 10000:
        // 180000 ms becomes 1800000000. Widening to 64 bits first keeps the product from
        // overflowing.
        if (t->duration)
            out.push_back({g_wszWMDMDuration, WMDM_TYPE_QWORD,
                           bytesOf(static_cast<std::uint64_t>(t->duration) * 10000)});
        LIBMTP_destroy_track_t(t);
        return S_OK;
    }
    HRESULT setMetadata(ObjectId id, const MetaList& items) override {
        // The current tags are read first and changed in place, so those not named in items are
        // written back as they were.
        LIBMTP_track_t* t = LIBMTP_Get_Trackmetadata(device_, id);
        if (!t) return S_OK;  // only tracks carry tags here
        std::vector<std::string> keep;
        // Takes the field by reference because it replaces the pointer inside libmtp's structure.
        // The new text must come from malloc, as strdup's does, since LIBMTP_destroy_track_t frees
        // it.
        auto setText = [&](char*& field, const std::vector<BYTE>& v) {
            std::free(field);
            field = strdup(textOf(v).c_str());
        };
        for (const MetaItem& m : items) {
            const std::u16string_view n = m.name;
            if (n == g_wszWMDMTitle)
                setText(t->title, m.value);
            else if (n == g_wszWMDMAuthor)
                setText(t->artist, m.value);
            else if (n == g_wszWMDMAlbumTitle)
                setText(t->album, m.value);
            else if (n == g_wszWMDMGenre)
                setText(t->genre, m.value);
            else if (n == g_wszWMDMYear) {
                // Completes the year to a full MTP date on the first of January: "2004" becomes
                // "20040101T000000.0". metadata() cuts it back to four characters.
                std::free(t->date);
                t->date = strdup((textOf(m.value) + "0101T000000.0").c_str());
            } else if (n == g_wszWMDMTrack)
                t->tracknumber = static_cast<uint16_t>(valueOf<DWORD>(m.value));
            else if (n == g_wszWMDMBitrate)
                t->bitrate = valueOf<DWORD>(m.value);
            else if (n == g_wszWMDMSampleRate)
                t->samplerate = valueOf<DWORD>(m.value);
            else if (n == g_wszWMDMNumChannels)
                t->nochannels = static_cast<uint16_t>(valueOf<DWORD>(m.value));
            else if (n == g_wszWMDMPlayCount)
                t->usecount = valueOf<DWORD>(m.value);
            else if (n == g_wszWMDMUserRating)
                t->rating = static_cast<uint16_t>(valueOf<DWORD>(m.value));
            else if (n == g_wszWMDMDuration)
                t->duration = static_cast<uint32_t>(valueOf<std::uint64_t>(m.value) / 10000);
        }
        const int rc = LIBMTP_Update_Track_Metadata(device_, t);
        LIBMTP_destroy_track_t(t);
        return rc == 0 ? S_OK : failure();
    }
    HRESULT references(ObjectId id, std::vector<ObjectId>& out) override {
        out.clear();
        LIBMTP_playlist_t* p = LIBMTP_Get_Playlist(device_, id);
        // An object that is not a playlist has no references, so this is an empty list and not a
        // failure; the error libmtp queued for it is dropped.
        if (!p) {
            LIBMTP_Clear_Errorstack(device_);
            return S_OK;
        }
        // Copied before the playlist is destroyed, because the track array belongs to it.
        out.assign(p->tracks, p->tracks + p->no_tracks);
        LIBMTP_destroy_playlist_t(p);
        return S_OK;
    }
    HRESULT setReferences(ObjectId id, const std::vector<ObjectId>& refs) override {
        LIBMTP_playlist_t* p = LIBMTP_Get_Playlist(device_, id);
        if (!p) return failure();
        // The old array is replaced as a whole. The new one is from malloc because the playlist's
        // destroy call frees it, and an empty list still asks for room for one id so that the
        // request is not for zero bytes.
        std::free(p->tracks);
        p->tracks = static_cast<uint32_t*>(std::malloc(std::max<std::size_t>(refs.size(), 1) * 4));
        std::copy(refs.begin(), refs.end(), p->tracks);
        p->no_tracks = static_cast<uint32_t>(refs.size());
        const int rc = LIBMTP_Update_Playlist(device_, p);
        LIBMTP_destroy_playlist_t(p);
        return rc == 0 ? S_OK : failure();
    }
    HRESULT createFolder(ObjectId parent, std::u16string_view name, ObjectId& out) override {
        if (!validObjectName(name)) return E_INVALIDARG;
        // A local copy is needed because libmtp takes the name as a writable char pointer.
        std::string n = talmo::toUtf8(name);
        out = LIBMTP_Create_Folder(device_, n.data(), parent, storage_);
        return out ? S_OK : failure();
    }
    HRESULT createAbstract(ObjectId parent, std::u16string_view name, ObjectId& out) override {
        if (!validObjectName(name)) return E_INVALIDARG;
        // Clears files of the same name from the parent first, so the new playlist does not stand
        // beside an older one.
        removeNamed(parent, name);
        LIBMTP_playlist_t* p = LIBMTP_new_playlist_t();
        p->name = strdup(talmo::toUtf8(name).c_str());
        p->parent_id = parent;
        p->storage_id = storage_;
        const int rc = LIBMTP_Create_New_Playlist(device_, p);
        // libmtp writes the new object's id into the structure, so it is read before the destroy
        // call.
        out = p->playlist_id;
        LIBMTP_destroy_playlist_t(p);
        return rc == 0 ? S_OK : failure();
    }
    HRESULT sendFile(ObjectId parent, std::u16string_view name, const std::u16string& source,
                     const ProgressFn& progress, ObjectId& out) override {
        if (!validObjectName(name)) return E_INVALIDARG;
        const auto from = computerPath(source);
        if (!from) return E_FAIL;
        // Opened just to learn the size, which libmtp wants in the file's description before
        // sending; this also turns away an unreadable source before the player is touched.
        FILE* probe = std::fopen(from->c_str(), "rb");
        if (!probe) return E_FAIL;
        std::fseek(probe, 0, SEEK_END);
        const long size = std::ftell(probe);
        std::fclose(probe);
        std::vector<ObjectInfo> before;
        // Taken before sending, so the files to be replaced are known from the folder's earlier
        // state.
        children(parent, before);
        LIBMTP_file_t* f = LIBMTP_new_file_t();
        f->filename = strdup(talmo::toUtf8(name).c_str());
        f->filesize = static_cast<std::uint64_t>(size < 0 ? 0 : size);
        f->filetype = typeFromName(name);
        f->parent_id = parent;
        f->storage_id = storage_;
        ProgressState state{&progress};
        const int rc = LIBMTP_Send_File_From_File(device_, from->c_str(), f, onProgress, &state);
        out = f->item_id;
        LIBMTP_destroy_file_t(f);
        if (rc != 0) {
            LIBMTP_Clear_Errorstack(device_);
            // A failure from the progress function, such as a cancel, is returned as it was given;
            // other transfer errors become WMDM_E_PROCESSFAILED.
            return FAILED(state.result) ? state.result : WMDM_E_PROCESSFAILED;
        }
        // The file it replaces goes once the new one is whole.
        for (const ObjectInfo& old : before)
            if (old.name == name && old.id != out && !old.folder)
                LIBMTP_Delete_Object(device_, old.id);
        return S_OK;
    }
    HRESULT receive(ObjectId id, const std::u16string& target,
                    const ProgressFn& progress) override {
        const auto to = computerPath(target);
        if (!to) return E_FAIL;
        ProgressState state{&progress};
        // Reports a stopped transfer the same way as sendFile: the progress function's own failure
        // comes first.
        if (LIBMTP_Get_File_To_File(device_, id, to->c_str(), onProgress, &state) != 0) {
            LIBMTP_Clear_Errorstack(device_);
            return FAILED(state.result) ? state.result : WMDM_E_PROCESSFAILED;
        }
        return S_OK;
    }
    HRESULT remove(ObjectId id) override {
        if (id == kRootObject) return E_INVALIDARG;
        ObjectInfo i;
        if (FAILED(info(id, i))) return WMDM_E_INTERFACEDEAD;
        // The contents go before the folder itself, depth first. The first child that cannot be
        // removed ends the work, with those before it already gone.
        if (i.folder) {
            std::vector<ObjectInfo> inside;
            children(id, inside);
            for (const ObjectInfo& c : inside)
                if (FAILED(remove(c.id))) return failure();
        }
        return LIBMTP_Delete_Object(device_, id) == 0 ? S_OK : failure();
    }
    HRESULT rename(ObjectId id, std::u16string_view name) override {
        if (!validObjectName(name) || id == kRootObject) return E_INVALIDARG;
        std::string n = talmo::toUtf8(name);
        return LIBMTP_Set_Object_Filename(device_, id, n.data()) == 0 ? S_OK : failure();
    }
    HRESULT space(std::uint64_t& total, std::uint64_t& free) override {
        // Asked anew on each call because the free space changes as files come and go; the
        // structure would otherwise hold the earlier figures.
        LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED);
        if (!device_->storage) return failure();
        total = device_->storage->MaxCapacity;
        free = device_->storage->FreeSpaceInBytes;
        return S_OK;
    }
    std::u16string property(std::u16string_view name) override {
        char* text = nullptr;
        if (name == g_wszWMDMDeviceFriendlyName) {
            text = LIBMTP_Get_Friendlyname(device_);
            // A player without a friendly name is shown by its model name.
            if (!text) text = LIBMTP_Get_Modelname(device_);
        } else if (name == g_wszWMDMDeviceModelName) {
            text = LIBMTP_Get_Modelname(device_);
        } else if (name == g_wszWMDMDeviceFirmwareVersion) {
            text = LIBMTP_Get_Deviceversion(device_);
        }
        std::u16string out = fromUtf8(text);
        // These texts are allocated by libmtp for the caller to free. For a name not handled above
        // the pointer is still null, which free accepts, and the result is empty.
        std::free(text);
        return out;
    }
    std::vector<DWORD> formats() override {
        uint16_t* types = nullptr;
        uint16_t count = 0;
        std::vector<DWORD> out;
        if (LIBMTP_Get_Supported_Filetypes(device_, &types, &count) == 0) {
            std::set<DWORD> seen;
            for (uint16_t i = 0; i < count; ++i) {
                const DWORD code = formatOf(static_cast<LIBMTP_filetype_t>(types[i]));
                // insert reports whether the code is new, so the list keeps the player's order
                // with each code once. Types that formatOf does not know share a single
                // WMDM_FORMATCODE_UNDEFINED entry.
                if (seen.insert(code).second) out.push_back(code);
            }
        }
        std::free(types);
        return out;
    }

  private:
    static ObjectInfo infoOf(const LIBMTP_file_t* f) {
        ObjectInfo i;
        i.id = f->item_id;
        i.parent = f->parent_id;
        i.name = fromUtf8(f->filename);
        i.folder = f->filetype == LIBMTP_FILETYPE_FOLDER;
        // A folder's size is given as 0 whatever the player reports for it.
        i.size = i.folder ? 0 : f->filesize;
        return i;
    }
    void removeNamed(ObjectId parent, std::u16string_view name) {
        std::vector<ObjectInfo> inside;
        children(parent, inside);
        // Folders are spared, so a folder with the same name keeps its contents.
        for (const ObjectInfo& c : inside)
            if (c.name == name && !c.folder) LIBMTP_Delete_Object(device_, c.id);
    }
    // libmtp piles up errors on the device until they are cleared, so this drops them before
    // giving the general failure code.
    HRESULT failure() {
        LIBMTP_Clear_Errorstack(device_);
        return WMDM_E_PROCESSFAILED;
    }

    LIBMTP_mtpdevice_t* device_;
    // New folders, playlists and files go to this storage, and listings read from it.
    std::uint32_t storage_ = 0;
};

// Shared by the search and by openUsbStore. The mutex guards the other members, including the set
// of players whose failed opening was already logged.
struct UsbCache {
    std::mutex mutex;
    std::chrono::steady_clock::time_point when{};
    bool filled = false;
    std::vector<DeviceRecord> records;
    std::set<std::u16string> loggedHeld;
};
UsbCache& cache() {
    static UsbCache c;
    return c;
}

// Just the exact value "0" turns the search off; with the variable unset or holding other text it
// stays on.
bool usbSearchOn() {
    const char* env = std::getenv("TALMO_MTP_USB");
    return !(env && std::strcmp(env, "0") == 0);
}

}  // namespace

std::vector<DeviceRecord> usbMtpDevices() {
    if (!usbSearchOn()) return {};
    UsbCache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Bus detection is slow next to how often devices may be listed, so an answer younger than two
    // seconds is reused. The lock is held through detection, so a second caller waits and then
    // gets the fresh result.
    if (c.filled && now - c.when < std::chrono::seconds(2)) return c.records;
    // Set before detecting, so a search that finds nothing is also remembered for two seconds.
    c.filled = true;
    c.when = now;
    c.records.clear();
    initOnce();
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) != LIBMTP_ERROR_NONE || !raw) return {};
    for (int i = 0; i < count; ++i) {
        const LIBMTP_raw_device_t& r = raw[i];
        DeviceRecord d;
        d.transport = Transport::Mtp;
        d.usb = true;
        d.usbBus = r.bus_location;
        d.usbDevice = r.devnum;
        d.serial = usbSerial(r.bus_location, r.devnum);
        d.canonicalName =
            mtpCanonicalName(r.device_entry.vendor_id, r.device_entry.product_id, d.serial);
        d.manufacturer = fromUtf8(r.device_entry.vendor);
        d.name = d.manufacturer;
        // Joins vendor and product with a space when both exist; with the vendor missing, the
        // product stands alone without a leading space.
        if (r.device_entry.product)
            d.name += (d.name.empty() ? u"" : u" ") + fromUtf8(r.device_entry.product);
        if (d.name.empty()) d.name = u"MTP Player";
        c.records.push_back(std::move(d));
    }
    std::free(raw);
    return c.records;
}

std::unique_ptr<MtpStore> openUsbStore(const DeviceRecord& record) {
    initOnce();
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    // Detects afresh instead of using the cached records, because opening needs libmtp's raw
    // device entry, which a DeviceRecord does not hold.
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) != LIBMTP_ERROR_NONE || !raw) return nullptr;
    LIBMTP_mtpdevice_t* device = nullptr;
    // Bus and device number together pick the player, and the loop ends once one is open. The
    // uncached mode is required by the folder-by-folder listing in children().
    for (int i = 0; i < count && !device; ++i)
        if (raw[i].bus_location == record.usbBus && raw[i].devnum == record.usbDevice)
            device = LIBMTP_Open_Raw_Device_Uncached(&raw[i]);
    std::free(raw);
    if (!device) {
        // Most often another program (a desktop MTP mounter) holds the player.
        UsbCache& c = cache();
        std::lock_guard lock(c.mutex);
        // insert succeeds just the first time for a canonical name, so repeated attempts on the
        // same player log one message.
        if (c.loggedHeld.insert(record.canonicalName).second)
            OutputDebugStringW((u"MTP player " + record.name +
                                u" cannot be opened; another program may be holding it")
                                   .c_str());
        return nullptr;
    }
    // The store takes over the handle and releases it in its destructor.
    return std::make_unique<UsbStore>(device);
}

}  // namespace talmo::mediadev::detail
