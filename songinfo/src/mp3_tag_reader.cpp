/*
 * Reads the 128-byte ID3v1 tag at the end of an MP3 file as text, and translates genre names to
 * numbers and back. ReadId3v1 checks the extension, loads the last 128 bytes and hands them to
 * parseId3v1, which cuts the block at fixed offsets and turns the genre byte into a name. Both
 * genre directions and the combo box filling share one table, whose positions are the stored genre
 * numbers. ReadId3v1 also leaves its finding in hasId3v1Tag_.
 */
#include "songinfo/mp3_tag_reader.h"

#include <array>
#include <cstring>

#include "win/file.h"
#include "win/handle.h"
#include "win/text.h"

namespace talmo::songinfo {

namespace {

// The position in this table is the number stored in the tag, so entries must not be sorted,
// removed or inserted in the middle. Byte 17, for example, means "Rock".
constexpr std::array<std::u16string_view, kGenreCount> kGenres = {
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
    u"Psychedelic",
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

std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    // The call changes the buffer in place and takes a length, so no terminating zero is needed
    // and the text keeps its size.
    if (!out.empty()) CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

// A field of the tag: zero bytes read as blanks, converted from the ANSI code page, trailing
// blanks removed.
std::u16string field(const std::uint8_t* bytes, std::size_t count) {
    // The explicit count keeps bytes behind a zero in the string instead of ending it there.
    std::string raw(reinterpret_cast<const char*>(bytes), count);
    // Done before the conversion: "AB", zero, "CD" becomes "AB CD", while zeros used as padding
    // turn into trailing blanks that the loop below strips.
    for (char& c : raw)
        if (c == '\0') c = ' ';
    std::u16string text = text::toWide(raw, CP_ACP);
    while (!text.empty() && text.back() == u' ')
        text.pop_back();
    return text;
}

}  // namespace

int CMp3TagReader::GenreIndex(std::u16string_view genre) {
    if (genre.empty()) return -1;
    // Both sides are uppercased, so "rock" and "ROCK" both give 17. The first hit wins.
    const std::u16string wanted = upper(genre);
    for (int i = 0; i < kGenreCount; ++i)
        if (upper(kGenres[static_cast<std::size_t>(i)]) == wanted) return i;
    return -1;
}

std::u16string CMp3TagReader::GenreName(int index) {
    // The genre byte can exceed the table; such a number gives an empty name instead of a read
    // past the end.
    if (index < 0 || index >= kGenreCount) return {};
    return std::u16string(kGenres[static_cast<std::size_t>(index)]);
}

int CMp3TagReader::FillGenreList(GenreListTarget& box) {
    // A negative result from the box ends the filling with 0, and the names added before it stay
    // in the box.
    for (std::u16string_view name : kGenres)
        if (box.AddString(name) < 0) return 0;
    return box.SetCurSel(kDefaultGenreEntry) < 0 ? 0 : 1;
}

int CMp3TagReader::IsReadOnly(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path whose attributes cannot be read, such as a missing file, counts as not read-only.
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

// The caller must have checked the "TAG" mark, since nothing here looks at the first three bytes.
// The fields follow without gaps: 3 + 30 = 33, then 63, 93 and 97.
Id3v1Texts parseId3v1(const std::uint8_t (&tag)[128]) {
    Id3v1Texts out;
    out.title = field(tag + 3, 30);
    out.artist = field(tag + 33, 30);
    out.album = field(tag + 63, 30);
    out.year = field(tag + 93, 4);
    // Taking 29 bytes, 97 to 125, leaves byte 126 to the track number.
    out.comment = field(tag + 97, 29);
    // Zero means no track and leaves the text empty; 5 becomes "5", without a leading zero.
    if (tag[126] != 0) out.track = text::format(u"%d", static_cast<int>(tag[126]));
    out.genre = CMp3TagReader::GenreName(tag[127]);
    // A tag was found, even if its fields turn out blank.
    out.isEmpty = 0;
    return out;
}

Id3v1Texts CMp3TagReader::ReadId3v1(const std::u16string& path) {
    // The length test comes first because size() - 4 would wrap around for a shorter path. This
    // return and the one after a failed open leave hasId3v1Tag_ as it was.
    if (path.size() < 4 || upper(std::u16string_view(path).substr(path.size() - 4)) != u".MP3")
        return {};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    Id3v1Texts out;
    LARGE_INTEGER size{};
    std::uint8_t tag[128] = {};
    DWORD got = 0;
    LARGE_INTEGER at{};
    // A file below 128 bytes cannot hold the tag and would give a negative offset. With 1000 bytes
    // the read starts at 872.
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 128) {
        at.QuadPart = size.QuadPart - 128;
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
            ReadFile(file, tag, sizeof tag, &got, nullptr) && got == sizeof tag) {
            if (std::memcmp(tag, "TAG", 3) == 0) {
                out = parseId3v1(tag);
                hasId3v1Tag_ = 1;
            } else {
                hasId3v1Tag_ = 0;
            }
        }
    } else {
        hasId3v1Tag_ = 0;
    }
    CloseHandle(file);
    return out;
}

}  // namespace talmo::songinfo
