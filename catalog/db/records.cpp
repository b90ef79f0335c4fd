#include "records.h"

#include <cstdio>
#include <cstring>

#include "win/objbase.h"

namespace {

std::u16string ascii(const char* s) {
    std::u16string r;
    while (*s)
        r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    return r;
}

std::u16string lowered(const char16_t* t) {
    std::u16string s(t);
    for (char16_t& c : s) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return s;
}

}  // namespace

std::u16string formatFileSize(std::int32_t bytes) {
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%5.02f B", static_cast<double>(bytes));
    } else if (bytes < 1048576) {
        std::snprintf(buf, sizeof buf, "%5.02f KB", bytes * (1.0 / 1024));
    } else if (bytes < 1073741824) {
        std::snprintf(buf, sizeof buf, "%5.02f MB", bytes * (1.0 / 1048576));
    } else {
        std::snprintf(buf, sizeof buf, "%5.02f GB", bytes * (1.0 / 1073741824));
    }
    const char* p = buf;
    while (*p == ' ')
        ++p;
    return ascii(p);
}

std::u16string formatDuration(std::int32_t seconds) {
    char buf[64];
    if (seconds < 0) return u"0:00";
    if (seconds < 3600) {
        std::snprintf(buf, sizeof buf, "%d:%02d", seconds / 60, seconds % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d", seconds / 3600, (seconds % 3600) / 60,
                      seconds % 60);
    }
    return ascii(buf);
}

// ---- PCSongRecord
// --------------------------------------------------------------------------------

PCSongRecord::PCSongRecord() : kind_(kRecordKindSong), reserved_(0) {
    rowops::clear(&row_, kSongsTable);
}

void PCSongRecord::copyBuffer(const SongsRow& row) {
    std::memcpy(&row_, &row, sizeof row_);
}

void PCSongRecord::copyFrom(const PCSongRecord& other) {
    std::memcpy(&row_, &other.row_, sizeof row_);
}

void PCSongRecord::setFileSizeBytes(std::int32_t v) {
    setLong(kSongFileSizeBytes, v);
    setFileSize(formatFileSize(v).c_str());
}

void PCSongRecord::setDurationSeconds(std::int32_t v) {
    setLong(kSongDurationSeconds, v);
    setDuration(formatDuration(v).c_str());
}

void PCSongRecord::setCodecType(const char16_t* t) {
    if (!t) return;
    setString(kSongCodecType, lowered(t).c_str());
}

// ---- PCImageRecord
// -------------------------------------------------------------------------------

PCImageRecord::PCImageRecord() : kind_(kRecordKindImage) {
    rowops::clear(&row_, kImagesTable);
}

void PCImageRecord::copyBuffer(const ImagesRow& row) {
    std::memcpy(&row_, &row, sizeof row_);
}

void PCImageRecord::copyFrom(const PCImageRecord& other) {
    std::memcpy(&row_, &other.row_, sizeof row_);
}

void PCImageRecord::setFileSizeBytes(std::int32_t v) {
    setLong(kImageFileSizeBytes, v);
    setFileSize(formatFileSize(v).c_str());
}

void PCImageRecord::setCodecType(const char16_t* t) {
    if (!t) return;
    setString(kImageCodecType, lowered(t).c_str());
}

// ---- Playlists and slideshows
// --------------------------------------------------------------------

PCPlaylistRecord::PCPlaylistRecord() {
    rowops::clear(&row_, kPlaylistsTable);
}
PCPlaylistRecord::~PCPlaylistRecord() = default;

PCSlideShowRecord::PCSlideShowRecord() {
    rowops::clear(&row_, kSlideShowsTable);
}
PCSlideShowRecord::~PCSlideShowRecord() = default;

// ---- DeviceContentList
// ---------------------------------------------------------------------------

std::vector<const void*> deviceContentEntries(const void* block) {
    std::vector<const void*> out;
    if (!block) return out;
    IMalloc* m = nullptr;
    if (FAILED(CoGetMalloc(MEMCTX_TASK, &m)) || !m) return out;
    SIZE_T size = m->GetSize(const_cast<void*>(block));
    m->Release();
    if (size == static_cast<SIZE_T>(-1)) return out;
    std::size_t n = size / sizeof(void*);
    const void* const* entries = static_cast<const void* const*>(block);
    out.assign(entries, entries + n);
    return out;
}

std::uint32_t recordKind(const void* record) {
    std::uint32_t k;
    std::memcpy(&k, record, 4);
    return k;
}
