// The equaliser class of a song's genre, by the keyword lists of each shipped language.
#include <gtest/gtest.h>

#include <string>

#include "app_state.h"
#include "common/resource_module.h"
#include "id3.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

struct GenreClass {
    const char16_t* genre;
    int presetClass;
};

// Every standard ID3 genre name, in its number's order, with the class its songs play with. A
// piece of a genre names a class only as a whole keyword or a whole word of one: short pieces
// inside other words chose wrong presets.
const GenreClass kStandardGenres[] = {
    {u"Blues", 6},
    {u"Classic Rock", 1},  // "classic": the classical list comes first
    {u"Country", 0},
    {u"Dance", 3},
    {u"Disco", 3},
    {u"Funk", 0},
    {u"Grunge", 8},
    {u"Hip-Hop", 5},  // "hip" of "hip hop"
    {u"Jazz", 0},
    {u"Metal", 8},
    {u"New Age", 0},  // not "age" of "garage"
    {u"Oldies", 7},
    {u"Other", 0},
    {u"Pop", 7},
    {u"R&B", 6},
    {u"Rap", 5},
    {u"Reggae", 0},  // not a piece of "reggaeton"
    {u"Rock", 8},
    {u"Techno", 9},
    {u"Industrial", 9},
    {u"Alternative", 8},
    {u"Ska", 8},
    {u"Death Metal", 8},
    {u"Pranks", 0},
    {u"Soundtrack", 0},
    {u"Euro-Techno", 9},  // not a piece of "eurodance"
    {u"Ambient", 9},
    {u"Trip-Hop", 5},
    {u"Vocal", 0},
    {u"Jazz+Funk", 0},
    {u"Fusion", 0},
    {u"Trance", 9},
    {u"Classical", 1},
    {u"Instrumental", 0},
    {u"Acid", 9},
    {u"House", 2},
    {u"Game", 0},
    {u"Sound Clip", 0},
    {u"Gospel", 6},
    {u"Noise", 0},
    {u"AlternRock", 0},  // no separator: tested whole
    {u"Bass", 9},
    {u"Soul", 6},
    {u"Punk", 8},
    {u"Space", 0},
    {u"Meditative", 0},
    {u"Instrumental Pop", 7},
    {u"Instrumental Rock", 8},
    {u"Ethnic", 0},
    {u"Gothic", 0},
    {u"Darkwave", 0},
    {u"Techno-Industrial", 9},
    {u"Electronic", 9},
    {u"Pop-Folk", 7},
    {u"Eurodance", 3},
    {u"Dream", 0},
    {u"Southern Rock", 8},
    {u"Comedy", 0},
    {u"Cult", 0},
    {u"Gangsta", 5},
    {u"Top 40", 7},
    {u"Christian Rap", 5},
    {u"Pop/Funk", 7},
    {u"Jungle", 9},
    {u"Native American", 0},  // not "native" of "alternative"
    {u"Cabaret", 0},
    {u"New Wave", 0},
    {u"Psychadelic", 0},
    {u"Rave", 0},
    {u"Showtunes", 0},
    {u"Trailer", 0},
    {u"Lo-Fi", 0},  // not "lo" of "italo disco"
    {u"Tribal", 0},
    {u"Acid Punk", 8},
    {u"Acid Jazz", 9},
    {u"Polka", 0},
    {u"Retro", 0},
    {u"Musical", 0},
    {u"Rock & Roll", 8},  // the lone "&" names nothing
    {u"Hard Rock", 8},
    {u"Folk", 0},
    {u"Folk-Rock", 8},
    {u"National Folk", 0},
    {u"Swing", 0},
    {u"Fast Fusion", 0},
    {u"Bebob", 0},
    {u"Latin", 3},
    {u"Revival", 0},
    {u"Celtic", 0},
    {u"Bluegrass", 0},
    {u"Avantgarde", 0},
    {u"Gothic Rock", 8},
    {u"Progressive Rock", 8},
    {u"Psychedelic Rock", 8},
    {u"Symphonic Rock", 1},  // the classical list comes first
    {u"Slow Rock", 4},
    {u"Big Band", 0},
    {u"Chorus", 0},
    {u"Easy Listening", 4},
    {u"Acoustic", 4},
    {u"Humour", 0},
    {u"Speech", 0},
    {u"Chanson", 4},
    {u"Opera", 1},
    {u"Chamber Music", 1},
    {u"Sonata", 1},
    {u"Symphony", 1},
    {u"Booty Bass", 9},
    {u"Primus", 0},
    {u"Porn Groove", 0},
    {u"Satire", 0},
    {u"Slow Jam", 4},
    {u"Club", 2},
    {u"Tango", 0},
    {u"Samba", 3},
    {u"Folklore", 0},
    {u"Ballad", 4},
    {u"Power Ballad", 4},
    {u"Rhythmic Soul", 6},
    {u"Freestyle", 3},
    {u"Duet", 0},
    {u"Punk Rock", 8},
    {u"Drum Solo", 9},  // "drum" of "drum & bass"
    {u"A capella", 0},  // not "a" of "classical"
    {u"Euro-House", 2},
    {u"Dance Hall", 3},
    {u"Goa", 0},
    {u"Drum & Bass", 9},
    {u"Club-House", 2},
    {u"Hardcore", 8},
    {u"Terror", 0},
    {u"Indie", 8},
    {u"BritPop", 7},
    {u"Negerpunk", 0},
    {u"Polsk Punk", 8},
    {u"Beat", 0},  // not a piece of "eurobeat"
    {u"Christian Gangsta Rap", 5},
    {u"Heavy Metal", 8},
    {u"Black Metal", 8},
    {u"Crossover", 0},
    {u"Contemporary Christian", 7},  // "contemporary" of "adult contemporary"
    {u"Christian Rock", 8},
    {u"Merengue", 3},
    {u"Salsa", 3},
    {u"Thrash Metal", 8},
    {u"Anime", 0},
    {u"JPop", 7},
    {u"Synthpop", 7},
};

}  // namespace

// The lists are split once per language: after a change of language the new lists hold.
TEST(GenrePresets, StandardGenreNamesFallIntoTheirClassesInEveryLanguage) {
    ASSERT_EQ(std::size(kStandardGenres), talmo::tags::genreNames().size());
    for (std::size_t i = 0; i < std::size(kStandardGenres); ++i)
        ASSERT_EQ(kStandardGenres[i].genre, talmo::tags::genreNames()[i]) << i;
    // Names met on players, and the Korean words, which only the Korean lists hold.
    const struct {
        const char16_t* genre;
        int english, korean;
    } others[] = {
        {u"OST", 0, 0},                  // not a piece of "post-rock"
        {u"Rock n Roll", 8, 8},          // not "n" inside a word of the classical list
        {u"R n B", 0, 0},                // not "r" inside a word of the classical list
        {u"Synth-Pop, New Wave", 7, 7},  // the piece "synth pop" is the keyword "synth-pop"
        {u"(Rock)", 8, 8},               // brackets are blanks
        {u"힙합", 0, 5},
        {u"리듬 앤 블루스", 0, 6},  // "리듬" is a word of the keyword
        {u"레게", 0, 0},            // not a piece of "레게톤"
        {u"모던록", 0, 8},
    };
    const char* build = std::getenv("TALMO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    for (const char* language : {"Eng", "Kor"}) {
        SCOPED_TRACE(language);
        CResourceModule bundle;
        const std::string path = std::string(build) + "/bin/tHub" + language + ".lang";
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(path))) << path;
        const bool korean = std::string(language) == "Kor";
        for (const GenreClass& c : kStandardGenres)
            EXPECT_EQ(CAppState::GetGenrePresetIndex(c.genre), c.presetClass)
                << talmo::toUtf8(c.genre);
        for (const auto& c : others)
            EXPECT_EQ(CAppState::GetGenrePresetIndex(c.genre), korean ? c.korean : c.english)
                << talmo::toUtf8(c.genre);
        bundle.Free();
    }
}
