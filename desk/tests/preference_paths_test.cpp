// The preference path sets and the registry operations behind the preferences object, judged by
// the registry layer's text export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "desk_settings.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::desk::PreferencePaths;

// Each test asks PreferencePaths for key names below the test root and passes them, with
// HKEY_CURRENT_USER, to its static read, write, delete and list calls. Writes are judged by the
// text export, so a matching mistake in the writer and the reader can't hide itself. Within a test
// the order matters: later reads, deletes and listings rely on the keys written earlier, and on
// others having been refused. The folder test works on disk instead, through a drive letter mapped
// into the fixture's folder.
class PreferencePathsTest : public catalogtest::CatalogFolder {
  protected:
    PreferencePathsTest() : CatalogFolder("desk_prefpaths_") {}
    void TearDown() override {
        // The environment belongs to the whole process, so a drive mapping left behind would reach
        // later tests and point into this test's folder.
        unsetenv("TALMO_DRIVES");
        CatalogFolder::TearDown();
    }
    static std::string exported(const std::u16string& key) {
        return talmo::toUtf8(talmo::registry::exportText(HKEY_CURRENT_USER, key));
    }
    // A plain substring search, so callers include the quotes and equals sign to tie a value to
    // its name.
    static bool holds(const std::string& text, const std::string& piece) {
        return text.find(piece) != std::string::npos;
    }
    const std::u16string root_ = catalogtest::kRoot;
};

// The kind decides only the last three paths; the preferences, misc and the other common paths
// must be equal for all kinds.
TEST_F(PreferencePathsTest, TheSetsNameTheirKeysBelowTheRoot) {
    struct Case {
        PreferencePaths::Kind kind;
        const char16_t* cdWriter;
        const char16_t* encoder;
        const char16_t* encodePlugins;
    } cases[] = {
        {PreferencePaths::Kind::Plain, u"", u"", u""},
        {PreferencePaths::Kind::CDWriter, u"\\Preferences\\CDWriter", u"", u""},
        {PreferencePaths::Kind::Encoder, u"", u"\\Preferences\\Encoder", u"\\Plugins\\Encode"},
    };
    // An empty entry means the set has no such key and must return an empty path. Without the test
    // on the first character, the expected value would wrongly be the bare root.
    auto under = [&](const char16_t* sub) { return *sub ? root_ + sub : std::u16string(); };
    for (const Case& c : cases) {
        PreferencePaths paths(c.kind, u"tHub");
        EXPECT_EQ(paths.preferences(), root_ + u"\\Preferences");
        EXPECT_EQ(paths.misc(), root_ + u"\\Misc");
        EXPECT_EQ(paths.general(), root_ + u"\\Preferences\\General");
        EXPECT_EQ(paths.fileTypes(), root_ + u"\\Preferences\\FileTypes");
        EXPECT_EQ(paths.location(), root_ + u"\\Preferences\\Location");
        EXPECT_EQ(paths.lockbox(), root_ + u"\\Preferences\\Lockbox");
        EXPECT_EQ(paths.contentSync(), root_ + u"\\Preferences\\ContentSync");
        EXPECT_EQ(paths.slideShows(), root_ + u"\\Preferences\\SlideShows");
        EXPECT_EQ(paths.cdWriter(), under(c.cdWriter));
        EXPECT_EQ(paths.encoder(), under(c.encoder));
        EXPECT_EQ(paths.encodePlugins(), under(c.encodePlugins));
        EXPECT_EQ(paths.programFile(), u"tHub");
        std::u16string product;
        paths.getProduct(product);
        EXPECT_EQ(product, u"Talmo Hub");
    }
    // Without arguments the program file name is empty.
    EXPECT_EQ(PreferencePaths().programFile(), u"");
}

TEST_F(PreferencePathsTest, ValuesWrittenReadAndDeleted) {
    const PreferencePaths paths;
    const std::u16string general = paths.general();
    // Exactly at the limit, so this text must be stored, while the same text plus one character
    // must be refused.
    const std::u16string longest(PCRegistryUtils::kMaxText, u'x');

    // Writes create their key, texts keep their terminator, numbers are REG_DWORD.
    EXPECT_TRUE(PreferencePaths::writeText(HKEY_CURRENT_USER, general, u"AutoCDPlay", u"true"));
    EXPECT_TRUE(PreferencePaths::writeNumber(HKEY_CURRENT_USER, general, u"Count", 5));
    EXPECT_TRUE(PreferencePaths::writeText(HKEY_CURRENT_USER, general, u"Long", longest));
    // An empty name addresses the key's default value, which the export writes as @.
    EXPECT_TRUE(PreferencePaths::writeText(HKEY_CURRENT_USER, general, u"", u"default"));
    // A text that could never be read back is refused, and its key is not made.
    EXPECT_FALSE(
        PreferencePaths::writeText(HKEY_CURRENT_USER, paths.lockbox(), u"TooLong", longest + u"x"));
    EXPECT_FALSE(PreferencePaths::writeText(nullptr, general, u"Hive", u"x"));
    // Exporting from Preferences rather than General takes in the sibling keys too, so a Lockbox
    // key made by the refused write would show up.
    std::string text = exported(paths.preferences());
    EXPECT_TRUE(holds(text, "\"AutoCDPlay\"=\"true\"")) << text;
    EXPECT_TRUE(holds(text, "\"Count\"=dword:00000005")) << text;
    EXPECT_TRUE(holds(text, "@=\"default\"")) << text;
    EXPECT_FALSE(holds(text, "Lockbox")) << text;

    struct Read {
        const char16_t* name;
        bool found;
        std::u16string text;
    } reads[] = {
        {u"AutoCDPlay", true, u"true"},
        {u"Long", true, longest},
        {u"", true, u"default"},
        {u"Missing", false, u"untouched"},
    };
    for (const Read& r : reads) {
        // Set afresh for each read, so a result left by the previous one can't pass. The Missing
        // case shows that a failed read leaves the caller's text as it was.
        std::u16string out = u"untouched";
        EXPECT_EQ(PreferencePaths::readText(HKEY_CURRENT_USER, general, r.name, out), r.found);
        EXPECT_EQ(out, r.text) << talmo::toUtf8(r.name);
    }
    std::u16string out = u"untouched";
    // Here the key itself is absent, because the refused write above never made it; the Missing
    // case had a key without the value.
    EXPECT_FALSE(PreferencePaths::readText(HKEY_CURRENT_USER, paths.lockbox(), u"x", out));
    EXPECT_FALSE(PreferencePaths::readText(nullptr, general, u"AutoCDPlay", out));

    // Starts at 9, which is neither the stored 5 nor the failure result 0, so either outcome
    // proves that the variable was written.
    DWORD number = 9;
    EXPECT_TRUE(PreferencePaths::readNumber(HKEY_CURRENT_USER, general, u"Count", number));
    EXPECT_EQ(number, 5u);
    number = 9;
    EXPECT_FALSE(PreferencePaths::readNumber(HKEY_CURRENT_USER, general, u"Missing", number));
    // Unlike a text, a number is set to 0 when the read fails, so only the return value tells a
    // missing number from a stored 0.
    EXPECT_EQ(number, 0u);
    number = 9;
    EXPECT_FALSE(PreferencePaths::readNumber(HKEY_CURRENT_USER, paths.lockbox(), u"x", number));
    EXPECT_EQ(number, 0u);

    EXPECT_TRUE(PreferencePaths::deleteValue(HKEY_CURRENT_USER, general, u"Count"));
    // Deleting reports whether there was something to delete: a repeat fails, and so does a
    // missing key.
    EXPECT_FALSE(PreferencePaths::deleteValue(HKEY_CURRENT_USER, general, u"Count"));
    EXPECT_FALSE(PreferencePaths::deleteValue(HKEY_CURRENT_USER, paths.lockbox(), u"Count"));
    text = exported(general);
    EXPECT_FALSE(holds(text, "Count")) << text;
    EXPECT_TRUE(holds(text, "\"AutoCDPlay\"=\"true\"")) << text;
}

TEST_F(PreferencePathsTest, OneLevelDownAndSubkeyLists) {
    const PreferencePaths paths(PreferencePaths::Kind::CDWriter);
    const std::u16string writer = paths.cdWriter();

    // Both keys are made by the writer.
    EXPECT_TRUE(
        PreferencePaths::writeSubText(HKEY_CURRENT_USER, writer, u"E", u"CDWDriveName", u"Disc"));
    EXPECT_TRUE(
        PreferencePaths::writeSubText(HKEY_CURRENT_USER, writer, u"D", u"CurrentCDWSpeed", u"8"));
    EXPECT_FALSE(PreferencePaths::writeSubText(HKEY_CURRENT_USER, writer, u"F", u"CDWDriveName",
                                               std::u16string(PCRegistryUtils::kMaxText + 1, 'y')));
    const std::string text = exported(writer);
    // The piece runs from the end of the key header across the line break into the value, which
    // proves the value sits directly under E and not under another key.
    EXPECT_TRUE(holds(text, "\\Preferences\\CDWriter\\E]\r\n\"CDWDriveName\"=\"Disc\"")) << text;
    EXPECT_TRUE(holds(text, "\\Preferences\\CDWriter\\D]\r\n\"CurrentCDWSpeed\"=\"8\"")) << text;
    EXPECT_FALSE(holds(text, "CDWriter\\F]")) << text;

    std::u16string out;
    EXPECT_TRUE(
        PreferencePaths::readSubText(HKEY_CURRENT_USER, writer, u"E", u"CDWDriveName", out));
    EXPECT_EQ(out, u"Disc");
    EXPECT_FALSE(
        PreferencePaths::readSubText(HKEY_CURRENT_USER, writer, u"G", u"CDWDriveName", out));
    // This kind has no encoder path, so the parent is just "x", a key that doesn't exist. The read
    // before it had an existing parent and lacked only the subkey G.
    EXPECT_FALSE(PreferencePaths::readSubText(HKEY_CURRENT_USER, paths.encoder() + u"x", u"E",
                                              u"CDWDriveName", out));

    std::vector<std::u16string> names{u"stale"};
    EXPECT_TRUE(PreferencePaths::listSubkeys(HKEY_CURRENT_USER, writer, names));
    // E was written first, yet D is expected first, and "stale" must be gone: the list is
    // replaced, not appended to.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"D", u"E"}));
    // D holds a value but no subkeys, which counts as success with an empty list.
    EXPECT_TRUE(PreferencePaths::listSubkeys(HKEY_CURRENT_USER, writer + u"\\D", names));
    EXPECT_TRUE(names.empty());
    names = {u"stale"};
    EXPECT_FALSE(PreferencePaths::listSubkeys(HKEY_CURRENT_USER, writer + u"\\Z", names));
    // A missing key is a failure and leaves the caller's list alone, unlike the empty result
    // above.
    EXPECT_EQ(names, std::vector<std::u16string>{u"stale"});
    EXPECT_FALSE(PreferencePaths::listSubkeys(nullptr, writer, names));
}

TEST_F(PreferencePathsTest, FolderPathsAreMadeLevelByLevel) {
    namespace fs = std::filesystem;
    // Music exists beforehand, so the first call must pass over one level and make the two below
    // it.
    fs::create_directories(dir_ + "/drive/Music");
    // Maps F: to the drive folder, so F:\a\b ends up as drive/a/b. It must be set before the first
    // path is made.
    setenv("TALMO_DRIVES", ("F=" + dir_ + "/drive:fixed").c_str(), 1);
    PreferencePaths::createFolderPath(u"F:\\Music\\My Music\\Rips\\");
    EXPECT_TRUE(fs::is_directory(dir_ + "/drive/Music/My Music/Rips"));
    PreferencePaths::createFolderPath(u"F:\\Music\\My Music\\Rips\\");  // all there: nothing
    EXPECT_TRUE(fs::is_directory(dir_ + "/drive/Music/My Music/Rips"));
    // With no closing backslash the last level must still be made.
    PreferencePaths::createFolderPath(u"F:\\a\\b");
    EXPECT_TRUE(fs::is_directory(dir_ + "/drive/a/b"));
    // A level that is a file stops the levels below it, and nothing is reported.
    {
        std::FILE* f = std::fopen((dir_ + "/drive/file").c_str(), "w");
        std::fclose(f);
    }
    PreferencePaths::createFolderPath(u"F:\\file\\below");
    EXPECT_FALSE(fs::exists(dir_ + "/drive/file/below"));
    // Neither path names a folder to make; the calls only have to return.
    PreferencePaths::createFolderPath(u"\\");
    PreferencePaths::createFolderPath(u"");
}

}  // namespace
