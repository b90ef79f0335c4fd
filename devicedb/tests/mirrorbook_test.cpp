/*
 * Drives the song database object from creation to reopening, with its settings and files in a
 * scratch folder. Settings go into the registry first, because the object takes its capacity, size
 * cap and columns from there. A record is begun with addRecord, filled through getCurrentRecord
 * and counted once writeRecord succeeds. Tests that reopen a set to search it call saveHeader and
 * saveIndexes first. Two tests also pass the files to a separate peer program, so that the format
 * is not judged just by the code that wrote it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "engine_helpers.h"
#include "mirrorbook_impl.h"
#include "registry_fixture.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

// gtest builds a new fixture object for each test, so scratch_ and the settings written into it
// are not carried from one test to the next.
class MirrorBook : public ::testing::Test {
  protected:
    // Has to run before the object under test is constructed, since the limits can be read from
    // the object before any database is open. The default cap of 1 << 24 is 16,777,216 bytes, far
    // above what these tests write, so capacity alone decides unless a test passes its own cap.
    void useSettings(int capacity, int cap = 1 << 24,
                     std::vector<RegistryColumn> columns = typicalColumns()) {
        useRegistry(scratch_, deviceSettings("Dev0", capacity, cap, columns));
    }
    // The empty key stands for Dev0, the device useSettings writes. The check is EXPECT because
    // gtest's ASSERT macros work just in functions returning void. A failed init therefore still
    // hands back an object, and the calling test goes on with it closed.
    std::unique_ptr<PCMirrorBookImpl> created() {
        auto book = std::make_unique<PCMirrorBookImpl>(u"");
        EXPECT_EQ(book->initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 1);
        return book;
    }
    // Adds a song record as the device managers do: a fresh record, its values, written.
    static bool addSong(IPCMirrorBook& book, const std::u16string& folder,
                        const std::u16string& name, int apply = 0) {
        // Refused when the capacity is used up or the data file has reached its cap, so callers
        // can use the result to see either limit.
        if (!book.addRecord()) {
            return false;
        }
        PCMirrorBookRecord* r = book.getCurrentRecord();
        // The && chain stops at the first value refused, so a partly filled record is not written.
        // The file name also serves as the title.
        return r && r->setString(u"FPTH", folder) && r->setString(u"FNAM", name) &&
               r->setString(u"TIT2", name) && r->setInt(u"FRMT", 0) && r->writeRecord(apply);
    }
    ScratchFolder scratch_;
};

TEST_F(MirrorBook, CreateTakesTheColumnsFromTheSettings) {
    // The second value sets the order: TIT2 has 1 and comes out ahead of TRCK with 2, although
    // TRCK is listed first. A last value of 1 gives the column an index file, as for TRCK and
    // TPE1. TALB has 1 as well but gets none, because the whole column is dropped. Dropped columns
    // still count towards the header size, six listed against three kept.
    useSettings(100, 1 << 20,
                {{"TRCK", 2, "N", 4, 1},
                 {"TIT2", 1, "C", 40, 0},
                 {"TPE1", 3, "C", 30, 1},
                 {"TRCK2", 4, "C", 8, 0},  // not a tag: left out
                 {"TALB", 5, "-", 8, 1},   // incomplete: left out
                 {"TCON", 6, "", 8, 0}});  // no type letter: left out
    auto book = created();
    ASSERT_TRUE(book->isOpen());
    std::vector<std::u16string> tags;
    ASSERT_TRUE(book->getTable()->getColumnTags(&tags));
    EXPECT_EQ(tags, (std::vector<std::u16string>{u"TIT2", u"TRCK", u"TPE1"}));
    EXPECT_EQ(book->getColumnFileList(), u"System\\DB\\DB_TRCK.idx;System\\DB\\DB_TPE1.idx;");
    // Header and data file live in the engine folder, while the index list above is built from the
    // device folder, the third argument of initDatabase.
    EXPECT_EQ(book->getDatabasePath(), scratch_.engine() + u"\\DB.hdr");
    EXPECT_EQ(book->getStoredDataPath(), scratch_.engine() + u"\\DB.dat");
    EXPECT_EQ(book->getMaxRecordCount(), 100);
    // C comes from the number of column keys: six.
    EXPECT_EQ(std::filesystem::file_size(scratch_.local("DB.hdr")),
              static_cast<std::uintmax_t>(headerSize(100, 6)));
}

// A set without columns is refused with 0, and the object stays closed instead of holding an empty
// table.
TEST_F(MirrorBook, CreateWithoutColumnsFails) {
    useSettings(10, 100, {});
    PCMirrorBookImpl book(u"Dev0");
    EXPECT_EQ(book.initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 0);
    EXPECT_FALSE(book.isOpen());
}

TEST_F(MirrorBook, CapacityLimitsTheRecords) {
    useSettings(100);
    auto book = created();
    // Fills records 0 to 98, leaving room for exactly one more.
    for (int i = 0; i < 99; ++i) {
        const std::u16string number = talmo::toUtf16(std::to_string(i));
        ASSERT_TRUE(addSong(*book, u"Music\\", u"s" + number + u".mp3"));
    }
    // Index 99 is the last one allowed with a capacity of 100. The record is written without any
    // value set and still takes a place. The refusal that follows must not close the database.
    ASSERT_TRUE(book->addRecord());
    std::int32_t record = -1;
    ASSERT_TRUE(book->getCurrentRecord()->getIndex(&record));
    EXPECT_EQ(record, 99);
    ASSERT_TRUE(book->getCurrentRecord()->writeRecord(0));
    EXPECT_EQ(book->getUsedRecordCount(), 100);
    EXPECT_FALSE(book->addRecord());  // the 101st
    EXPECT_TRUE(book->isOpen());
}

// Without usable limits the capacity reads as 0. Creating the database still succeeds, and the
// lack of room shows up at the first addRecord.
TEST_F(MirrorBook, MissingSettingsAddNothing) {
    useSettings(-1, -1);
    PCMirrorBookImpl book(u"");
    EXPECT_EQ(book.getMaxRecordCount(), 0);
    EXPECT_EQ(book.initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 1);
    EXPECT_FALSE(book.addRecord());
}

TEST_F(MirrorBook, SizeCapStopsAdding) {
    // The cap is tested when a record is begun, not when it is written. The first song is accepted
    // while the data file is empty and may run past 40 bytes; the next addRecord is the one
    // refused.
    useSettings(100, 40);
    auto book = created();
    ASSERT_TRUE(addSong(*book, u"M\\", u"a.mp3"));  // the data file passes 40 bytes
    EXPECT_FALSE(book->addRecord());
}

// A player whose data file has reached MAX_CACHE_MEMORY takes no more records, but the songs
// deleted from it still lose their rows: marked, saved and seen so by the independent reader
// after the set is opened again.
TEST_F(MirrorBook, AtTheSizeCapRecordsAreStillMarkedDeleted) {
    // Starts with the large default cap so that all four songs can be written. The block then
    // destroys the first object before the file is measured.
    useSettings(100);
    {
        auto book = created();
        for (const char16_t* name : {u"a.mp3", u"b.mp3", u"c.mp3", u"d.mp3"}) {
            ASSERT_TRUE(addSong(*book, u"Music\\", name));
        }
        ASSERT_TRUE(book->saveHeader());
        ASSERT_TRUE(book->saveIndexes());
    }
    const auto size = std::filesystem::file_size(scratch_.local("DB.dat"));
    // The cap is set to exactly the present file size, which shows that reaching it is enough to
    // stop adding. A new object is built afterwards to pick up the changed setting.
    useSettings(100, static_cast<int>(size));
    PCMirrorBookImpl book(u"Dev0");
    ASSERT_TRUE(book.openDatabase(u"DB", scratch_.engine(), u"System\\DB", 0));
    EXPECT_FALSE(book.addRecord());  // at the cap
    // b.mp3 is left live, so the later checks can tell marking three records from losing all four.
    for (const char16_t* name : {u"a.mp3", u"c.mp3", u"d.mp3"}) {
        std::int32_t record = -1;
        ASSERT_TRUE(book.findRecordByPathIndexed(std::u16string(u"Music\\") + name, &record));
        ASSERT_TRUE(book.moveTo(record));
        EXPECT_TRUE(book.getCurrentRecord()->setDeleted(true, false));
    }
    EXPECT_TRUE(book.saveHeader());
    EXPECT_TRUE(book.saveIndexes());
    book.closeDatabase();
    // Marking works on rows already there, so the data file must not grow. That is why it is
    // possible at the cap.
    EXPECT_EQ(std::filesystem::file_size(scratch_.local("DB.dat")), size);
    ASSERT_TRUE(book.openDatabase(u"DB", scratch_.engine(), u"System\\DB", 0));
    EXPECT_EQ(book.getDeletedRecordCount(), 3);
    std::int32_t record = -1;
    EXPECT_FALSE(book.findRecordByPathIndexed(u"Music\\a.mp3", &record));
    EXPECT_TRUE(book.findRecordByPathIndexed(u"Music\\b.mp3", &record));
    book.closeDatabase();
    std::string out;
    ASSERT_EQ(
        runPeer(scratch_,
                "dump '" + scratch_.local() + "' DB 100 " + std::to_string(typicalColumns().size()),
                &out),
        0)
        << out;
    // A deleted record keeps its place and still counts as used: four used, three of them deleted.
    EXPECT_NE(out.find("header used=4 deleted=3 "), std::string::npos) << out;
    for (const char* live : {"record 0 deleted=1 ", "record 1 deleted=0 ", "record 2 deleted=1 ",
                             "record 3 deleted=1 "}) {
        EXPECT_NE(out.find(live), std::string::npos) << live << out;
    }
}

TEST_F(MirrorBook, BegunRecordIsCountedOnlyOnceWritten) {
    useSettings(10);
    auto book = created();
    ASSERT_TRUE(book->addRecord());
    // Setting a value changes the begun record in memory; neither the count nor the data file
    // moves until writeRecord.
    ASSERT_TRUE(book->getCurrentRecord()->setString(u"FNAM", u"a.mp3"));
    EXPECT_EQ(book->getUsedRecordCount(), 0);
    ASSERT_TRUE(book->addRecord());  // the first one is dropped, nothing was written
    std::int32_t record = -1;
    book->getCurrentRecord()->getIndex(&record);
    // The dropped record gave its index back, so the second attempt is record 0 again and not 1.
    EXPECT_EQ(record, 0);
    EXPECT_EQ(std::filesystem::file_size(scratch_.local("DB.dat")), 0u);
}

// The threshold comes from the capacity, not from the records in use. A quarter of the 5 used
// records would be 1, and the first deletion would already ask for compaction. The five equal
// paths also show that duplicates are accepted.
TEST_F(MirrorBook, NeedsCompaction) {
    useSettings(10);
    auto book = created();
    EXPECT_FALSE(book->needsCompaction());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(addSong(*book, u"M\\", u"x.mp3"));
    }
    EXPECT_FALSE(book->needsCompaction());
    ASSERT_TRUE(book->moveTo(0));
    ASSERT_TRUE(book->getCurrentRecord()->setDeleted(true, false));
    EXPECT_FALSE(book->needsCompaction());  // 1 of a quarter of 10 (2.5, taken as 2)
    ASSERT_TRUE(book->moveTo(1));
    ASSERT_TRUE(book->getCurrentRecord()->setDeleted(true, false));
    EXPECT_TRUE(book->needsCompaction());
    EXPECT_EQ(book->getDeletedRecordCount(), 2);
}

TEST_F(MirrorBook, FindRecordByPath) {
    useSettings(50);
    auto book = created();
    // Positions matter here. Records 0 and 5 hold the same path in different case, 2 only begins
    // with it, and 3 has the same file name in another folder.
    const std::pair<const char16_t*, const char16_t*> songs[] = {
        {u"MUSIC\\", u"A.MP3"}, {u"Music\\", u"b.mp3"}, {u"Music\\", u"a.mp3.bak"},
        {u"Other\\", u"a.mp3"}, {u"Music\\", u"c.mp3"}, {u"Music\\", u"a.mp3"},
        {u"Music\\", u"d.mp3"}};
    for (const auto& [folder, name] : songs) {
        ASSERT_TRUE(addSong(*book, folder, name));
    }
    std::int32_t record = 0;
    // The last argument is the record after which the search starts, so -1 begins at record 0 and
    // passing the previous hit finds the next one. A miss sets the result to -1.
    EXPECT_TRUE(book->findRecordByPath(u"music\\a.mp3", &record, -1));
    EXPECT_EQ(record, 0);
    EXPECT_TRUE(book->findRecordByPath(u"music\\a.mp3", &record, 0));
    EXPECT_EQ(record, 5);
    EXPECT_TRUE(book->findRecordByPath(u"MUSIC\\A.MP3", &record, 4));  // examines 5 and on
    EXPECT_EQ(record, 5);
    EXPECT_FALSE(book->findRecordByPath(u"music\\a.mp3", &record, 5));
    EXPECT_EQ(record, -1);
    EXPECT_FALSE(book->findRecordByPath(u"music\\a.mp", &record, -1));  // no prefix match
    EXPECT_FALSE(book->findRecordByPath(u"music\\a.mp3.bak2", &record, -1));
    // Compares the file name alone. Starting after record 0 it passes over a.mp3.bak at 2 and
    // stops at Other\\a.mp3, record 3.
    EXPECT_TRUE(book->findRecordByFileName(u"A.mp3", &record, 0));
    EXPECT_EQ(record, 3);
}

TEST_F(MirrorBook, FindRecordByPathIndexed) {
    useSettings(50);
    auto book = created();
    ASSERT_TRUE(addSong(*book, u"Music\\", u"a.mp3"));
    ASSERT_TRUE(addSong(*book, u"Other\\", u"a.mp3"));
    ASSERT_TRUE(addSong(*book, u"Music\\", u"A.MP3"));
    std::int32_t record = -5;
    // Found at once: the record was indexed when it was written.
    EXPECT_TRUE(book->findRecordByPathIndexed(u"music\\a.mp3", &record));
    // Records 0 and 2 share a path apart from case, and the lower one wins while both are live.
    // Once 0 is marked deleted, the same search gives 2.
    EXPECT_EQ(record, 0);
    ASSERT_TRUE(book->moveTo(0));
    ASSERT_TRUE(book->getCurrentRecord()->setDeleted(true, false));
    EXPECT_TRUE(book->findRecordByPathIndexed(u"MUSIC\\a.mp3", &record));
    EXPECT_EQ(record, 2);
    EXPECT_TRUE(book->findRecordByPathIndexed(u"Other\\A.mp3", &record));
    EXPECT_EQ(record, 1);
    // Two kinds of miss: a file name that is not indexed, then one that is indexed but belongs to
    // other folders. Both must reset the result to -1.
    EXPECT_FALSE(book->findRecordByPathIndexed(u"Music\\b.mp3", &record));
    EXPECT_EQ(record, -1);
    EXPECT_FALSE(book->findRecordByPathIndexed(u"Else\\a.mp3", &record));
    EXPECT_EQ(record, -1);

    // After saving and opening again the same answers come from the index files.
    ASSERT_TRUE(book->saveHeader());
    ASSERT_TRUE(book->saveIndexes());
    ASSERT_TRUE(book->closeDatabase());
    ASSERT_TRUE(book->openDatabase(u"DB", scratch_.engine(), u"System\\DB", 0));
    EXPECT_TRUE(book->findRecordByPathIndexed(u"music\\a.mp3", &record));
    EXPECT_EQ(record, 2);
}

TEST_F(MirrorBook, FindAllRecordsByPath) {
    useSettings(50);
    auto book = created();
    ASSERT_TRUE(addSong(*book, u"Music\\Pop\\", u"One.mp3"));
    ASSERT_TRUE(addSong(*book, u"music\\pop\\", u"Two.mp3"));
    ASSERT_TRUE(addSong(*book, u"Music\\Pop\\Sub\\", u"Three.mp3"));
    // The entry already present shows that results are appended and the caller's list is not
    // cleared.
    std::vector<std::u16string> paths{u"earlier"};
    EXPECT_TRUE(book->findAllRecordsByPath(u"MUSIC\\pop\\", &paths));
    // The folder is matched whole and without regard to case, so Sub is left out. In the result
    // the folder part comes back in upper case, while the file name keeps its stored case.
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"earlier", u"MUSIC\\POP\\One.mp3",
                                                  u"MUSIC\\POP\\Two.mp3"}));
    std::vector<std::u16string> none;
    EXPECT_FALSE(book->findAllRecordsByPath(u"Video\\", &none));
}

TEST_F(MirrorBook, WalkingTheRecords) {
    useSettings(10);
    auto book = created();
    // An empty database has no first record. Running off the end with moveNext is no lasting error
    // either, as moveFirst works again afterwards.
    EXPECT_FALSE(book->moveFirst());
    ASSERT_TRUE(addSong(*book, u"M\\", u"1.mp3"));
    ASSERT_TRUE(addSong(*book, u"M\\", u"2.mp3"));
    EXPECT_TRUE(book->moveFirst());
    EXPECT_TRUE(book->moveNext());
    EXPECT_FALSE(book->moveNext());
    EXPECT_TRUE(book->moveFirst());
    std::u16string name;
    EXPECT_TRUE(book->getCurrentRecord()->getString(u"FNAM", &name));
    EXPECT_EQ(name, u"1.mp3");
    EXPECT_FALSE(book->moveTo(-1));
    EXPECT_FALSE(book->moveTo(1 << 30));
}

TEST_F(MirrorBook, AFailedOpenLeavesTheObjectClosed) {
    useSettings(10);
    auto book = created();
    ASSERT_TRUE(book->isOpen());
    // The object already has a good database open, and a failed open gives that up too. Callers
    // must expect null from getTable and getCurrentRecord afterwards, and saving then reports
    // failure.
    EXPECT_FALSE(book->openDatabase(u"Missing", scratch_.engine(), u"System\\DB", 0));
    EXPECT_FALSE(book->isOpen());
    EXPECT_EQ(book->getTable(), nullptr);
    EXPECT_EQ(book->getCurrentRecord(), nullptr);
    EXPECT_FALSE(book->saveHeader());
    EXPECT_FALSE(book->saveIndexes());
    EXPECT_EQ(book->getDatabasePath(), u"");
    EXPECT_EQ(book->getUsedRecordCount(), 0);
}

TEST_F(MirrorBook, ReadDatabaseInfoWithoutOpening) {
    useSettings(10);
    {
        auto book = created();
        ASSERT_TRUE(addSong(*book, u"M\\", u"1.mp3"));
        ASSERT_TRUE(addSong(*book, u"M\\", u"2.mp3"));
        ASSERT_TRUE(book->moveTo(1));
        ASSERT_TRUE(book->getCurrentRecord()->setDeleted(true, true));
    }
    PCMirrorBookImpl book(u"Dev0");
    std::int32_t used = -1;
    std::int32_t deleted = -1;
    // The device folder comes before the engine folder here, the reverse of openDatabase. Both are
    // strings, so the compiler will not notice a swap. The counts are found on disk although
    // saveHeader was not called above.
    EXPECT_TRUE(book.readDatabaseInfo(u"DB", u"System\\DB", scratch_.engine(), 0, &used, &deleted));
    EXPECT_EQ(used, 2);
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(book.isOpen());
}

TEST_F(MirrorBook, SavedDatabaseOpensAgainWithItsRecords) {
    useSettings(100);
    {
        auto book = created();
        ASSERT_TRUE(addSong(*book, u"Music\\", u"a.mp3"));
        // One song is written with 0 and this one with 1; both must survive a save and reopen.
        ASSERT_TRUE(addSong(*book, u"Music\\", u"b.mp3", 1));
        ASSERT_TRUE(book->saveHeader());
        ASSERT_TRUE(book->saveIndexes());
    }
    PCMirrorBookImpl book(u"");
    ASSERT_TRUE(book.openDatabase(u"DB", scratch_.engine(), u"System\\DB", 0));
    EXPECT_EQ(book.getUsedRecordCount(), 2);
    std::int32_t record = -1;
    EXPECT_TRUE(book.findRecordByPathIndexed(u"Music\\B.mp3", &record));
    EXPECT_EQ(record, 1);
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 100 17", &out), 0) << out;
}

TEST_F(MirrorBook, LockIsPerThreadAndRecursive) {
    useSettings(10);
    // Separate objects on purpose: the lock is shared between them and belongs to the thread, not
    // to the object that took it.
    PCMirrorBookImpl holder(u"");
    PCMirrorBookImpl other(u"");
    EXPECT_FALSE(holder.unlock());  // not held
    ASSERT_TRUE(holder.lock(0));
    ASSERT_TRUE(other.lock(0));  // the same thread may lock again
    // Gives back just the second level. The thread still holds the first, which is why the
    // contender below fails.
    EXPECT_TRUE(other.unlock());
    // Needs a real second thread, as this one would simply lock again. A wait of 0 tries once, and
    // 50 gives up after a limited time.
    auto tryLock = std::async(std::launch::async, [&] {
        PCMirrorBookImpl contender(u"");
        const bool immediate = contender.lock(0);
        const bool bounded = contender.lock(50);
        return std::make_pair(immediate, bounded);
    });
    EXPECT_EQ(tryLock.get(), std::make_pair(false, false));
    std::atomic<bool> acquired{false};
    // With -1 the wait has no limit. The waiter unlocks on its own thread because no other thread
    // owns that lock.
    auto waiter = std::async(std::launch::async, [&] {
        PCMirrorBookImpl contender(u"");
        acquired = contender.lock(-1);
        return acquired && contender.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(acquired);
    // Must come before waiter.get(), which would otherwise block for good on a thread waiting for
    // this lock.
    EXPECT_TRUE(holder.unlock());
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace talmo::devicedb
