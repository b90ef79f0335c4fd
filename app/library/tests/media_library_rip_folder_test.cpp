// The ripped track's folder and bit rate: album texts from a disc are outside input, so no album
// may lead the files anywhere but one folder directly under the encoding folder.
#include <gtest/gtest.h>

#include "media_library_rip_folder.h"
#include "win/utf.h"

namespace {

TEST(RipFolder, BitRateTableAndOutOfRangeIndexes) {
    const struct {
        int option, kbps;
    } cases[] = {{0, 48},  {1, 64},   {2, 96},  {3, 128},    {4, 160},      {5, 192},
                 {6, 320}, {-1, 128}, {7, 128}, {-100, 128}, {1000000, 128}};
    for (const auto& c : cases)
        EXPECT_EQ(RipBitrateForOption(c.option), c.kbps) << c.option;
}

TEST(RipFolder, TheAlbumBecomesOneFolderUnderTheEncodingFolder) {
    const struct {
        const char16_t *base, *album, *folder;
    } cases[] = {
        {u"C:\\Rips", u"Blue Train", u"C:\\Rips\\Blue Train"},
        {u"C:\\Rips\\", u"Blue Train", u"C:\\Rips\\Blue Train"},
        {u"D:\\", u"Blue Train", u"D:\\Blue Train"},
        // Separators and other invalid characters are taken out, not followed.
        {u"C:\\Rips", u"a\\b", u"C:\\Rips\\ab"},
        {u"C:\\Rips", u"..\\..\\etc", u"C:\\Rips\\....etc"},
        {u"C:\\Rips", u"a/b:c*d?e\"f<g>h|i", u"C:\\Rips\\abcdefghi"},
        // Names that mean the folder itself or its parent, or nothing at all.
        {u"C:\\Rips", u"..", u"C:\\Rips\\Unknown Album"},
        {u"C:\\Rips", u".", u"C:\\Rips\\Unknown Album"},
        {u"C:\\Rips", u".....", u"C:\\Rips\\Unknown Album"},
        {u"C:\\Rips", u" . . ", u"C:\\Rips\\Unknown Album"},
        {u"C:\\Rips", u"", u"C:\\Rips\\Unknown Album"},
        {u"C:\\Rips", u"\\/", u"C:\\Rips\\Unknown Album"},
        // Trailing dots go (the player's file system drops them); a leading one stays.
        {u"C:\\Rips", u"Live...", u"C:\\Rips\\Live"},
        {u"C:\\Rips", u".hidden", u"C:\\Rips\\.hidden"},
        // A reserved device name is changed as for the player.
        {u"C:\\Rips", u"CON", u"C:\\Rips\\CON_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(talmo::toUtf8(MakeRipFolder(c.base, c.album, u"Unknown Album")),
                  talmo::toUtf8(c.folder))
            << talmo::toUtf8(c.album);
}

TEST(RipFolder, NoFolderWhenNothingSafeIsLeft) {
    // The fallback text itself unusable, or no encoding folder: no folder, so nothing is ripped.
    EXPECT_EQ(MakeRipFolder(u"C:\\Rips", u"..", u".."), u"");
    EXPECT_EQ(MakeRipFolder(u"", u"Blue Train", u"Unknown Album"), u"");
    // A very long album is cut to one name of at most 255 characters.
    const std::u16string folder =
        MakeRipFolder(u"C:\\Rips", std::u16string(400, u'x'), u"Unknown Album");
    EXPECT_EQ(folder, u"C:\\Rips\\" + std::u16string(255, u'x'));
}

}  // namespace
