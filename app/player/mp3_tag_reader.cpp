/*
 * Fetches the last 128 bytes of an MP3 file in one read and cuts them into trimmed wide texts.
 * ReadID3v1Tag filters by extension, loads the block, checks its marker, then sends each slice
 * through field and the genre byte through GetGenreName. A failure on the way gives the caller an
 * empty tag, and m_bTagFound changes only once a complete block was read.
 */
#include "mp3_tag_reader.h"

#include <string_view>

#include "id3.h"
#include "win/file.h"
#include "win/text.h"

namespace {

// The player shows three names of the ID3v1 genre list in other spellings than the tag servers.
std::u16string_view playerSpelling(int number) {
    // The default case indexes the list unchecked, so the caller must test the range first, as
    // GetGenreName does.
    switch (number) {
        case 40:
            return u"Alt. Rock";
        case 81:
            return u"Folk/Rock";
        case 123:
            return u"A Cappella";
        default:
            return talmo::tags::genreNames()[static_cast<std::size_t>(number)];
    }
}

constexpr DWORD kBlockSize = 128;

std::u16string trimRight(std::u16string s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r' ||
                          s.back() == u'\n' || s.back() == 0))
        s.pop_back();
    return s;
}

// Bytes of the block as ANSI text.
std::u16string field(const unsigned char* block, std::size_t at, std::size_t length) {
    return trimRight(talmo::text::toWide(
        std::string_view(reinterpret_cast<const char*>(block) + at, length), CP_ACP));
}

bool endsWithMp3(const std::u16string& path) {
    // For a shorter path size() - 4 would wrap around and substr would throw.
    if (path.size() < 4) return false;
    std::u16string tail = path.substr(path.size() - 4);
    for (char16_t& c : tail)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return tail == u".MP3";
}

}  // namespace

CMp3TagReader::CMp3TagReader() = default;
CMp3TagReader::~CMp3TagReader() = default;

std::u16string CMp3TagReader::GetGenreName(int number) {
    if (number < 0 || number >= talmo::tags::kGenreCount) return {};
    return std::u16string(playerSpelling(number));
}

void CMp3TagReader::ClearTag(ID3V1_TAG& tag) {
    tag.title.clear();
    tag.artist.clear();
    tag.album.clear();
    tag.year.clear();
    tag.comment.clear();
    tag.track.clear();
    tag.genre.clear();
}

int CMp3TagReader::IsFileReadOnly(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass the read-only test, so it is ruled
    // out first; a missing file gives 0.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

ID3V1_TAG CMp3TagReader::ReadID3v1Tag(const std::u16string& path) {
    ID3V1_TAG tag;
    if (!endsWithMp3(path)) return tag;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return tag;
    // One read of the whole block: the marker and every field.
    unsigned char block[kBlockSize] = {};
    DWORD got = 0;
    LARGE_INTEGER size{};
    // The size test comes first because a smaller file holds no block to seek to. The constant is
    // cast before the minus since DWORD is unsigned.
    const bool read = GetFileSizeEx(file, &size) && size.QuadPart >= kBlockSize &&
                      SetFilePointer(file, -static_cast<LONG>(kBlockSize), nullptr, FILE_END) !=
                          INVALID_SET_FILE_POINTER &&
                      ReadFile(file, block, kBlockSize, &got, nullptr) && got == kBlockSize;
    CloseHandle(file);
    if (!read) return tag;
    if (block[0] != 'T' || block[1] != 'A' || block[2] != 'G') {
        m_bTagFound = 0;
        return tag;
    }
    // Byte 125 is zero only in an ID3v1.1 block, whose byte 126 is the track; in an ID3v1.0
    // block both belong to the comment.
    const bool hasTrack = block[125] == 0;
    const std::size_t commentLength = hasTrack ? 28 : 30;
    // Each zero becomes a blank: padding is trimmed later, one inside a text stays as a blank. The
    // loop stops before byte 125 with a track (97 + 28) and before byte 127 without (97 + 30), so
    // the track and genre bytes survive.
    for (std::size_t i = 3; i < 97 + commentLength; ++i)
        if (block[i] == 0) block[i] = ' ';
    tag.title = field(block, 3, 30);
    tag.artist = field(block, 33, 30);
    tag.album = field(block, 63, 30);
    tag.year = field(block, 93, 4);
    tag.comment = field(block, 97, commentLength);
    if (hasTrack && block[126] >= 1) tag.track = talmo::text::toWide(std::to_string(block[126]));
    tag.genre = GetGenreName(block[127]);
    m_bTagFound = 1;
    return tag;
}
