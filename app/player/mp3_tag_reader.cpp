#include "mp3_tag_reader.h"

#include <array>
#include <string_view>

#include "win/file.h"
#include "win/text.h"

namespace {

// The ID3v1 genre list with its common extensions, in the spellings the player shows.
constexpr std::array<std::u16string_view, 148> kGenreNames = {
    u"Blues",
    u"Classic Rock",
    u"Country",
    u"Dance",
    u"Disco",
    u"Funk",
    u"Grunge",
    u"Hip-Hop",
    u"Jazz",
    u"Metal",
    u"New Age",
    u"Oldies",
    u"Other",
    u"Pop",
    u"R&B",
    u"Rap",
    u"Reggae",
    u"Rock",
    u"Techno",
    u"Industrial",
    u"Alternative",
    u"Ska",
    u"Death Metal",
    u"Pranks",
    u"Soundtrack",
    u"Euro-Techno",
    u"Ambient",
    u"Trip-Hop",
    u"Vocal",
    u"Jazz+Funk",
    u"Fusion",
    u"Trance",
    u"Classical",
    u"Instrumental",
    u"Acid",
    u"House",
    u"Game",
    u"Sound Clip",
    u"Gospel",
    u"Noise",
    u"Alt. Rock",
    u"Bass",
    u"Soul",
    u"Punk",
    u"Space",
    u"Meditative",
    u"Instrumental Pop",
    u"Instrumental Rock",
    u"Ethnic",
    u"Gothic",
    u"Darkwave",
    u"Techno-Industrial",
    u"Electronic",
    u"Pop-Folk",
    u"Eurodance",
    u"Dream",
    u"Southern Rock",
    u"Comedy",
    u"Cult",
    u"Gangsta",
    u"Top 40",
    u"Christian Rap",
    u"Pop/Funk",
    u"Jungle",
    u"Native American",
    u"Cabaret",
    u"New Wave",
    u"Psychadelic",
    u"Rave",
    u"Showtunes",
    u"Trailer",
    u"Lo-Fi",
    u"Tribal",
    u"Acid Punk",
    u"Acid Jazz",
    u"Polka",
    u"Retro",
    u"Musical",
    u"Rock & Roll",
    u"Hard Rock",
    u"Folk",
    u"Folk/Rock",
    u"National Folk",
    u"Swing",
    u"Fast Fusion",
    u"Bebob",
    u"Latin",
    u"Revival",
    u"Celtic",
    u"Bluegrass",
    u"Avantgarde",
    u"Gothic Rock",
    u"Progressive Rock",
    u"Psychedelic Rock",
    u"Symphonic Rock",
    u"Slow Rock",
    u"Big Band",
    u"Chorus",
    u"Easy Listening",
    u"Acoustic",
    u"Humour",
    u"Speech",
    u"Chanson",
    u"Opera",
    u"Chamber Music",
    u"Sonata",
    u"Symphony",
    u"Booty Bass",
    u"Primus",
    u"Porn Groove",
    u"Satire",
    u"Slow Jam",
    u"Club",
    u"Tango",
    u"Samba",
    u"Folklore",
    u"Ballad",
    u"Power Ballad",
    u"Rhythmic Soul",
    u"Freestyle",
    u"Duet",
    u"Punk Rock",
    u"Drum Solo",
    u"A Cappella",
    u"Euro-House",
    u"Dance Hall",
    u"Goa",
    u"Drum & Bass",
    u"Club-House",
    u"Hardcore",
    u"Terror",
    u"Indie",
    u"BritPop",
    u"Negerpunk",
    u"Polsk Punk",
    u"Beat",
    u"Christian Gangsta Rap",
    u"Heavy Metal",
    u"Black Metal",
    u"Crossover",
    u"Contemporary Christian",
    u"Christian Rock",
    u"Merengue",
    u"Salsa",
    u"Thrash Metal",
    u"Anime",
    u"JPop",
    u"Synthpop",
};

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
    if (number < 0 || number >= static_cast<int>(kGenreNames.size())) return {};
    return std::u16string(kGenreNames[static_cast<std::size_t>(number)]);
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
