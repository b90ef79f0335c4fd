// Database names and stored paths: a name is one plain file name of the folders given, and a set
// whose paths would not fit is not made at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "engine_helpers.h"
#include "mirrorbook_impl.h"
#include "registry_fixture.h"

namespace talmo::devicedb {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr DeviceLimits kLimits{10, kBigCap, 17};

// Every file below a folder with its content, to see that nothing was written anywhere in it.
std::map<std::string, std::vector<std::uint8_t>> snapshot(const std::string& root) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        files[e.path().string()] =
            e.is_regular_file() ? readFile(e.path().string()) : std::vector<std::uint8_t>{};
    }
    return files;
}

class DatabaseNames : public ::testing::Test {
  protected:
    void SetUp() override {
        useRegistry(registry_, deviceSettings("Dev0", 10, 1 << 20, typicalColumns()));
        // A sound set named "evil" beside the folder given, and one in it, so that a name that
        // climbs out would find something to read or overwrite.
        PCMirrorBookImpl book(u"");
        ASSERT_EQ(book.initDatabase(u"evil", scratch_.engine("in"), u"in", 0), 1);
        ASSERT_EQ(book.initDatabase(u"DB", scratch_.engine("in/deep"), u"in\\deep", 0), 1);
        ASSERT_TRUE(book.saveHeader());
    }
    ScratchFolder registry_{"reg"};
    ScratchFolder scratch_;
};

TEST_F(DatabaseNames, HostileNamesAreRefusedByEveryEntryAndWriteNothing) {
    const std::u16string hostile[] = {
        u"",         u".",          u"..",          u"..\\evil",    u"../evil",
        u"deep\\DB", u"deep/DB",    u"\\evil",      u"C:\\evil",    u"T:evil",
        u"evil:x",   u"evil\nline", u"evil\x01.db", u"evil\x7f.db", u"..\\..\\..\\evil.hdr",
    };
    const std::u16string given = scratch_.engine("in/deep");
    const std::u16string other = scratch_.engine("in/other");
    using Entry = std::function<bool(const std::u16string&)>;
    const std::vector<std::pair<const char*, Entry>> entries = {
        {"table open",
         [&](const std::u16string& n) {
             PCDeviceTable t(u"Dev0", kLimits);
             return t.open(n, given, u"in\\deep", 0);
         }},
        {"table create",
         [&](const std::u16string& n) {
             PCDeviceTable t(u"Dev0", kLimits);
             return t.create(n, given, u"in\\deep", 0);
         }},
        {"table readHeaderCounts",
         [&](const std::u16string& n) {
             PCDeviceTable t(u"Dev0", kLimits);
             int used = -1;
             int deleted = -1;
             const bool ok = t.readHeaderCounts(n, u"in\\deep", given, 0, &used, &deleted);
             return ok || used != 0 || deleted != 0;
         }},
        {"table copyTo",
         [&](const std::u16string& n) {
             PCDeviceTable t(u"Dev0", kLimits);
             return t.copyTo(n, given, other);
         }},
        {"openDatabase",
         [&](const std::u16string& n) {
             PCMirrorBookImpl b(u"");
             return b.openDatabase(n, given, u"in\\deep", 0) || b.isOpen();
         }},
        {"createDatabase",
         [&](const std::u16string& n) {
             PCMirrorBookImpl b(u"");
             return b.createDatabase(n, given, u"in\\deep", 0) || b.isOpen();
         }},
        {"initDatabase",
         [&](const std::u16string& n) {
             PCMirrorBookImpl b(u"");
             return b.initDatabase(n, given, u"in\\deep", 0) != 0;
         }},
        {"readDatabaseInfo",
         [&](const std::u16string& n) {
             PCMirrorBookImpl b(u"");
             std::int32_t used = -1;
             std::int32_t deleted = -1;
             return b.readDatabaseInfo(n, u"in\\deep", given, 0, &used, &deleted) || used != 0 ||
                    deleted != 0;
         }},
        {"copyDatabase",
         [&](const std::u16string& n) {
             PCMirrorBookImpl b(u"");
             return !b.openDatabase(u"DB", given, u"in\\deep", 0) ||
                    b.copyDatabase(n, given, other);
         }},
    };
    const auto before = snapshot(scratch_.local());
    for (const auto& name : hostile) {
        for (const auto& [what, entry] : entries) {
            EXPECT_FALSE(entry(name)) << what << " took \"" << talmo::toUtf8(name) << "\"";
            EXPECT_EQ(snapshot(scratch_.local()), before)
                << what << " wrote with \"" << talmo::toUtf8(name) << "\"";
        }
    }
    EXPECT_FALSE(fs::exists("/evil.hdr"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil.hdr"));
    // The folder arguments keep their meaning: a plain name in another folder still works.
    PCMirrorBookImpl book(u"");
    EXPECT_TRUE(book.openDatabase(u"evil", scratch_.engine("in"), u"in", 0));
    EXPECT_TRUE(book.openDatabase(u"DB.hdr", given, u"in\\deep", 0));
    EXPECT_TRUE(book.copyDatabase(u"DB", given, other));
}

// The longest index file name of the typical columns is "DB_FNAM.idx" (11 units), as long as
// every other index file name of them.
std::u16string deviceFolderFor(std::size_t indexPathUnits) {
    return std::u16string(indexPathUnits - 12, u'f');
}

TEST_F(DatabaseNames, EveryStoredPathIsCheckedBeforeCreateWritesAnything) {
    struct Case {
        std::size_t indexPathUnits;
        bool made;
    };
    // A path field holds 256 units: a path of 256 units fills it, one more would be cut.
    const Case cases[] = {{255, true}, {256, true}, {257, false}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indexPathUnits);
        ScratchFolder folder(std::to_string(c.indexPathUnits));
        const std::u16string device = deviceFolderFor(c.indexPathUnits);
        PCMirrorBookImpl book(u"");
        ASSERT_EQ(book.initDatabase(u"DB", folder.engine(), device, 0), c.made ? 1 : 0);
        if (!c.made) {
            EXPECT_FALSE(book.isOpen());
            EXPECT_TRUE(fs::is_empty(folder.local()));
            continue;
        }
        std::vector<std::u16string> indexed;
        ASSERT_TRUE(book.getTable()->getIndexedColumnTags(&indexed));
        EXPECT_EQ(indexed.size(), 6u);
        for (const auto& tag : indexed) {
            EXPECT_TRUE(fs::exists(folder.local("DB_" + talmo::toUtf8(tag) + ".idx")));
        }
        ASSERT_TRUE(book.addRecord());
        ASSERT_TRUE(book.getCurrentRecord()->setString(u"FNAM", u"a.mp3"));
        ASSERT_TRUE(book.getCurrentRecord()->writeRecord(0));
        ASSERT_TRUE(book.saveHeader());
        ASSERT_TRUE(book.saveIndexes());
        std::string out;
        EXPECT_EQ(runPeer(folder, "check '" + folder.local() + "' DB 10 17", &out), 0) << out;
    }
}

TEST_F(DatabaseNames, TableCreateChecksItsOwnPathsBeforeWriting) {
    // "DB.dat" after a folder of 250 units and its backslash: 257 units.
    PCDeviceTable table(u"Dev0", kLimits);
    ScratchFolder folder("table");
    EXPECT_FALSE(table.create(u"DB", folder.engine("made/here"), std::u16string(250, u'f'), 0));
    EXPECT_FALSE(fs::exists(folder.local("made")));  // not even the folder
    EXPECT_FALSE(
        table.create(u"DB", folder.engine(), u"System", 0, {u"TIT2", std::u16string(260, u'T')}));
    EXPECT_TRUE(fs::is_empty(folder.local()));
    EXPECT_TRUE(table.create(u"DB", folder.engine(), u"System", 0, {u"TIT2"}));
}

}  // namespace
}  // namespace talmo::devicedb
