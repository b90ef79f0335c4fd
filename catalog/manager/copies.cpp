// Copied-file bookkeeping: a library file copied elsewhere (normally sent to the player)
// becomes a library item of its own, at once or, while a transfer queue runs without updating
// the player's database per file, in one batch that also goes to the player's database.
#include <algorithm>
#include <cstdio>

#include "bstr_text.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "music_item.h"
#include "records.h"
#include "win/utf.h"

namespace talmo::catalog {

namespace {

// The FileVolume column's width.
constexpr std::size_t kVolumeWidth = 45;

// Whether `name` is one of the ";"-joined entries of `list`.
bool listed(std::u16string_view list, std::u16string_view name) {
    for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t end = list.find(u';', pos);
        if (end == std::u16string_view::npos) end = list.size();
        if (list.substr(pos, end - pos) == name) return true;
        pos = end + 1;
    }
    return false;
}

// The volume a copy is stored under: the drive ("X:"), or for a network path the share up to
// the first backslash after a "$" (\\server\x$), else its first two characters. A network
// prefix too long for the column falls back to the first two characters.
std::u16string copyVolume(std::u16string_view path) {
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        const std::size_t dollar = path.find(u'$');
        if (dollar != std::u16string_view::npos) {
            const std::size_t slash = path.find(u'\\', dollar);
            if (slash != std::u16string_view::npos && slash <= kVolumeWidth)
                return std::u16string(path.substr(0, slash));
        }
    }
    return std::u16string(path.substr(0, 2));
}

// The folder of a path without its drive, with its leading and trailing backslash.
std::u16string folderOf(std::u16string_view path) {
    const std::u16string drive = tags::drivePart(path);
    const std::u16string_view rest = path.substr(drive.size());
    const std::size_t slash = rest.rfind(u'\\');
    if (slash == std::u16string_view::npos) return u"\\";
    return std::u16string(rest.substr(0, slash + 1));
}

std::u16string decimal(long n) {
    char text[16];
    std::snprintf(text, sizeof text, "%ld", n);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

void markSongCopy(PCSongRecord& r, const std::u16string& destination, LONG destinationType) {
    r.setSourceTypeEnum(destinationType);
    r.setFilePath(destination.c_str());
    r.setContentSourceFlag(4);
    r.setTransferSessionFlag(2);
    r.setFileVolume(copyVolume(destination).c_str());
    r.setSongID(-1);
}

void markImageCopy(PCImageRecord& r, const std::u16string& destination, LONG destinationType) {
    r.setSourceTypeEnum(destinationType);
    r.setFilePath(destination.c_str());
    r.setTransferSessionFlag(2);
    r.setFileVolume(copyVolume(destination).c_str());
    r.setImageID(-1);
    r.setFolderName(folderOf(destination).c_str());
}

}  // namespace

CPCContentMgr6::MediaKinds::MediaKinds() {
    PCRegistryUtils settings;
    std::u16string formats;
    if (settings.getSupportedAudioFormats(formats)) audio = foldAscii(formats);
    formats.clear();
    if (settings.getSupportedImageFormats(formats)) image = foldAscii(formats);
}

std::u16string CPCContentMgr6::MediaKinds::of(std::u16string_view path) const {
    const std::u16string extension = foldAscii(PCRegistryUtils::extensionOf(path));
    if (extension.empty()) return {};
    if (listed(audio, extension)) return u"Audio";
    if (listed(image, extension)) return u"Image";
    return {};
}

HRESULT CPCContentMgr6::contentFileCopied(BSTR srcPath, BSTR destPath, LONG sourceType,
                                          LONG destType) {
    const std::u16string source = textOf(srcPath), destination = textOf(destPath);
    if (transferUpdateDB_ == 0) {
        copyQueue_.push_back({source, destination, sourceType, destType});
        return S_OK;
    }
    if (!database_) return E_FAIL;
    const std::u16string kind = MediaKinds().of(source);
    const bool song = kind == u"Audio";
    if (!song && kind != u"Image") return E_FAIL;
    std::int32_t key = 0;
    if (FAILED(
            song ? database_->getPKFromStrField(u"Songs", u"FilePath", source, u"SongID", key)
                 : database_->getPKFromStrField(u"Images", u"FilePath", source, u"ImageID", key)) ||
        key <= 0)
        return E_FAIL;
    const LONG captured = capturedRecord_;
    HRESULT result = S_OK;
    if (song) {
        auto r = std::make_unique<PCSongRecord>();
        result = database_->getSongRecord(r.get(), key);
        if (FAILED(result)) return result;
        markSongCopy(*r, destination, destType);
        // Without the player's record number nothing is stored: the copy is not known yet.
        if (captured == -1) return S_FALSE;
        r->setExternalSongID(decimal(captured).c_str());
        std::int32_t id = 0;
        result = database_->addSongRecord(r.get(), &id);
    } else {
        auto r = std::make_unique<PCImageRecord>();
        result = database_->getImageRecord(r.get(), key);
        if (FAILED(result)) return result;
        markImageCopy(*r, destination, destType);
        if (captured == -1) return S_FALSE;
        r->setExternalImageID(decimal(captured).c_str());
        std::int32_t id = 0;
        result = database_->addImageRecord(r.get(), &id);
    }
    fireContentChanged(7, 4, u"");
    return result;
}

HRESULT CPCContentMgr6::contentFilesCopied() {
    if (copyQueue_.empty()) {
        fireContentChanged(7, 19, u"");
        return S_OK;
    }
    const std::vector<QueuedCopy> queue = std::exchange(copyQueue_, {});
    std::vector<std::unique_ptr<PCSongRecord>> songs;
    std::vector<std::unique_ptr<PCImageRecord>> images;
    auto** block = static_cast<void**>(CoTaskMemAlloc(queue.size() * sizeof(void*)));
    if (block) std::fill(block, block + queue.size(), nullptr);
    // Copies whose source the library does not hold (or of no kind) are left out; the others
    // still go.
    std::size_t dropped = 0;
    const MediaKinds kinds;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const QueuedCopy& copy = queue[i];
        const std::u16string kind = kinds.of(copy.source);
        const bool song = kind == u"Audio";
        std::int32_t key = 0;
        if (!database_ || (!song && kind != u"Image") ||
            FAILED(song ? database_->getPKFromStrField(u"Songs", u"FilePath", copy.source,
                                                       u"SongID", key)
                        : database_->getPKFromStrField(u"Images", u"FilePath", copy.source,
                                                       u"ImageID", key)) ||
            key <= 0) {
            ++dropped;
            continue;
        }
        void* entry = nullptr;
        if (song) {
            auto r = std::make_unique<PCSongRecord>();
            if (FAILED(database_->getSongRecord(r.get(), key))) continue;
            markSongCopy(*r, copy.destination, copy.destinationType);
            entry = r.get();
            songs.push_back(std::move(r));
        } else {
            auto r = std::make_unique<PCImageRecord>();
            if (FAILED(database_->getImageRecord(r.get(), key))) continue;
            markImageCopy(*r, copy.destination, copy.destinationType);
            entry = r.get();
            images.push_back(std::move(r));
        }
        if (block) block[i] = entry;
    }
    VARIANT answer;
    VariantInit(&answer);
    HRESULT written = S_OK;
    // The portable object calls this from a thread of its own: the player may go meanwhile, and
    // the manager with it, but not while this holds it.
    const com::ComPtr<IPortableDeviceMgr6> manager = deviceManagerRef();
    if (manager) {
        VARIANT list;
        VariantInit(&list);
        list.vt = VT_BYREF | VT_I1;
        list.byref = block;
        // The manager takes the block over; the records stay ours.
        written = manager->updateDeviceDB(&list, 1, &answer);
    } else {
        CoTaskMemFree(block);
    }
    std::vector<std::int32_t> ids;
    storeMediaRecords(songs, images, ids);
    std::u16string text;
    PCDatabaseUtils::formatIDList(ids, text, u',');
    fireContentChanged(7, 19, text);
    // Copies whose rows the player's database refused (it is full) are on the player but not in
    // its song list: the batch fails, and the clients are told how many.
    long refused = 0;
    if (void* answered = devices::listBlock(&answer)) {
        const std::size_t entries =
            std::min<std::size_t>(queue.size(), devices::listEntryCount<std::int32_t>(answered));
        if (written == PDM_E_DATABASE_FULL)
            for (std::size_t i = 0; i < entries; ++i)
                refused += static_cast<const std::int32_t*>(answered)[i] == kRowRefused;
        CoTaskMemFree(answered);
    }
    if (refused > 0) fireContentChanged(7, 20, decimal(refused));
    // The player's database left unwritten is the batch's failure, whatever the library kept.
    if (FAILED(written)) return written;
    return dropped ? S_FALSE : S_OK;
}

void CPCContentMgr6::storeMediaRecords(const std::vector<std::unique_ptr<PCSongRecord>>& songs,
                                       const std::vector<std::unique_ptr<PCImageRecord>>& images,
                                       std::vector<std::int32_t>& ids) {
    if (!database_ || (songs.empty() && images.empty())) return;
    std::vector<PCSongRecord*> songList;
    std::vector<PCImageRecord*> imageList;
    for (auto& r : songs)
        songList.push_back(r.get());
    for (auto& r : images)
        imageList.push_back(r.get());
    database_->addMediaRecords(songList, imageList, ids);
}

}  // namespace talmo::catalog
