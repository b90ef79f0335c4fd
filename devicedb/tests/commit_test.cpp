// What the player finds on its disk between the engine's commits, and what the clean mark spares
// the next open. The peer judges the files as the player would read them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "engine_helpers.h"
#include "registry_fixture.h"
#include "settings.h"
#include "talmo/testkit/force_faults.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

constexpr DeviceLimits kLimits{40, kBigCap, 4};
const std::vector<ColumnSpec> kColumns{
    {u"FNAM", u'C', 32, true}, {u"TIT2", u'C', 32, true}, {u"TRCK", u'N', 4, true}};

class Commits : public ::testing::Test {
  protected:
    // The clean marks live below the components' root, which needs company and product.
    void SetUp() override { useRegistry(registry_, ""); }

    std::string path(const std::string& name) const { return scratch_.local(name); }

    // A set of `count` songs, saved and closed.
    void makeSet(int count) {
        auto table = createTable(scratch_, kLimits, kColumns);
        ASSERT_TRUE(table);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(appendRecord(*table, song(i)));
        }
        ASSERT_TRUE(table->saveHeader());
        ASSERT_TRUE(table->loadIndexes(false));
    }

    static std::vector<Cell> song(int i) {
        return {{u"FNAM", u"Song " + toU16(i) + u".mp3"},
                {u"TIT2", u"Title " + toU16(i % 7)},
                {u"TRCK", i % 5}};
    }

    static std::u16string toU16(int i) {
        const auto s = std::to_string(i);
        return std::u16string(s.begin(), s.end());
    }

    // The peer's verdict on the files as they are: 0 sound, 1 unreadable, 2 an index stale.
    int peer(std::string* out) const {
        return runPeer(scratch_, "check '" + scratch_.local() + "' DB 40 4", out);
    }

    // The header, the data and the index files of FNAM, TIT2 and TRCK.
    static constexpr const char* kSetFiles[] = {"DB.hdr", "DB.dat", "FNAM", "TIT2", "TRCK"};
    std::string setFile(std::size_t i) const {
        return i < 2 ? path(kSetFiles[i]) : indexFile(scratch_, kSetFiles[i]);
    }
    // The leaf name of a column's index file as a header names it.
    static std::string namedIndexFile(const std::vector<std::uint8_t>& header,
                                      const std::string& tag) {
        for (int k = 0; k < 4; ++k) {
            std::string leaf;
            for (std::size_t at = 1052 + 544 * static_cast<std::size_t>(k) + 32;
                 at + 1 < header.size() && loadU16(&header[at]) != 0; at += 2) {
                const char16_t u = loadU16(&header[at]);
                leaf = u == u'\\' ? std::string() : leaf + static_cast<char>(u);
            }
            if (leaf.size() > tag.size() + 5 &&
                leaf.substr(leaf.size() - tag.size() - 4) == tag + ".idx") {
                return leaf;
            }
        }
        return "DB_" + tag + ".idx";
    }

    void restoreFiles(const std::vector<std::vector<std::uint8_t>>& files) const {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i < 2) {
                writeFile(path(kSetFiles[i]), files[i]);
                continue;
            }
            for (const char* sep : {"_", "-"}) {
                std::filesystem::remove(path(std::string("DB") + sep + kSetFiles[i] + ".idx"));
            }
            writeFile(path(namedIndexFile(files[0], kSetFiles[i])), files[i]);
        }
    }

    // Whether the set carries its clean mark.
    bool marked() const {
        std::string text;
        return readCleanMark(scratch_.engine() + u"\\DB.hdr", &text);
    }

    std::vector<std::vector<std::uint8_t>> setFiles() const {
        std::vector<std::vector<std::uint8_t>> files;
        for (std::size_t i = 0; i < std::size(kSetFiles); ++i) {
            files.push_back(readFile(setFile(i)));
        }
        return files;
    }

    ScratchFolder registry_{"registry"};
    ScratchFolder scratch_;
};

// Records and marks no commit has written never reach the player's files while the engine works.
// Closing the set drops the records, as the next open always did; the marks, which callers count
// on as done, are kept by one last commit.
TEST_F(Commits, UncommittedRecordsAndMarksNeverReachTheFiles) {
    makeSet(6);
    const auto before = setFiles();
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        ASSERT_TRUE(appendRecord(*table, song(6)));
        ASSERT_TRUE(markDeleted(*table, 2, true, false));
        ASSERT_TRUE(markDeleted(*table, 6, true, false));  // a held record, marked while held
        // The engine reads what it holds: the new record and both marks.
        EXPECT_EQ(text(*table, 6, u"FNAM"), u"Song 6.mp3");
        PCRecordCursor cursor(kBigCap, table.get());
        cursor.setIndex(2);
        bool deleted = false;
        ASSERT_TRUE(cursor.read() && cursor.isDeleted(&deleted));
        EXPECT_TRUE(deleted);
        EXPECT_EQ(table->getUsedRecordCount(), 7);
        EXPECT_EQ(setFiles(), before);
    }
    EXPECT_EQ(readFile(path("DB.dat")).size(), before[1].size());
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
    auto table = openTable(scratch_, kLimits);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getUsedRecordCount(), 6);
    EXPECT_EQ(table->getDeletedRecordCount(), 1);
    EXPECT_EQ(table->findFirstByFileName(u"Song 2.mp3"), -1);
    EXPECT_EQ(table->findFirstByFileName(u"Song 3.mp3"), 3);
}

// Each way a caller commits leaves files the player reads whole: records, counts and every index
// file agree, without waiting for a later save of the indexes.
TEST_F(Commits, EveryCommitLeavesASoundSet) {
    struct Case {
        const char* what;
        std::function<bool(PCDeviceTable&)> change;
        int used;
        int deleted;
    };
    const Case cases[] = {
        {"records added, then the header saved",
         [](PCDeviceTable& t) {
             return appendRecord(t, song(10)) && appendRecord(t, song(11)) && t.saveHeader();
         },
         8, 0},
        {"one record added with its changes applied",
         [](PCDeviceTable& t) { return appendRecord(t, song(10), 1); }, 7, 0},
        {"a mark saved at once", [](PCDeviceTable& t) { return markDeleted(t, 3, true, true); }, 6,
         1},
        {"a mark, then the header saved",
         [](PCDeviceTable& t) { return markDeleted(t, 3, true, false) && t.saveHeader(); }, 6, 1},
        {"a song rewritten as a sync does",
         [](PCDeviceTable& t) {
             return markDeleted(t, 1, true, false) && appendRecord(t, song(1)) && t.saveHeader() &&
                    t.saveIndexes();
         },
         7, 1},
        {"the counts set", [](PCDeviceTable& t) { return t.setRecordCounts(6, 0); }, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(scratch_.local());
        std::filesystem::create_directories(scratch_.local());
        makeSet(6);
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        ASSERT_TRUE(c.change(*table));
        std::string out;
        EXPECT_EQ(peer(&out), 0) << out;  // read while the engine still holds the set
        EXPECT_EQ(table->getUsedRecordCount(), c.used);
        EXPECT_EQ(table->getDeletedRecordCount(), c.deleted);
        EXPECT_FALSE(std::filesystem::exists(path("DB.hdr.new")));
    }
}

// A set the engine closed whole is opened on its clean mark, without the checks; look-ups by file
// name read the index file as it is. Whatever changed a file since is found, and the set checked.
TEST_F(Commits, TheCleanMarkSparesTheChecksUntilAFileChanges) {
    makeSet(12);
    EXPECT_TRUE(marked());
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        EXPECT_TRUE(table->openedClean());
        EXPECT_EQ(table->findFirstByFileName(u"Music\\SONG 7.MP3"), 7);
        EXPECT_EQ(table->findNextByFileName(), -1);
        EXPECT_EQ(table->findFirstByFileName(u"none.mp3"), -1);
    }
    const auto good = setFiles();
    const auto later = [&](const std::string& name) {
        // A later writer's time, as the file system gives it: not within one clock tick.
        std::filesystem::last_write_time(
            path(name), std::filesystem::last_write_time(path(name)) + std::chrono::seconds(3));
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"the deleted count changed in the header",
         [&] {
             auto h = good[0];
             storeI32(&h[kOffDeletedRecordCount], 1);
             writeFile(path("DB.hdr"), h);
         }},
        {"two index entries swapped, the size kept",
         [&] {
             auto idx = good[4];
             std::swap_ranges(idx.begin(), idx.begin() + 12, idx.begin() + 12);
             writeFile(indexFile(scratch_, "TRCK"), idx);
         }},
        {"an index file cut short",
         [&] {
             const auto& idx = good[2];
             writeFile(indexFile(scratch_, "FNAM"), {idx.begin(), idx.end() - 12});
         }},
        {"records past the data size",
         [&] {
             auto data = good[1];
             data.insert(data.end(), 40, 0);
             writeFile(path("DB.dat"), data);
         }},
        {"a record marked in place, the size kept",
         [&] {
             auto data = good[1];
             data[0] = 1;
             writeFile(path("DB.dat"), data);
             later("DB.dat");
         }},
        {"a mark that is not ours",
         [&] { ASSERT_TRUE(storeCleanMark(scratch_.engine() + u"\\DB.hdr", "whole\n")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        {
            auto table = openTable(scratch_, kLimits);
            ASSERT_TRUE(table);
            EXPECT_FALSE(table->openedClean());
            std::string out;
            EXPECT_EQ(peer(&out), 0) << out;  // checked and repaired
        }
        // Closed after its checks, the set is marked clean again.
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        EXPECT_TRUE(table->openedClean());
        EXPECT_EQ(table->findFirstByFileName(u"Song 7.mp3"), 7);
        table.reset();
        restoreFiles(good);
        later("DB.dat");
    }
}

// The mark is gone before the first change of a session reaches any file, so that
// a kill or an unplug in the middle of a commit never leaves it vouching for the files.
TEST_F(Commits, TheCleanMarkGoesBeforeTheFirstChange) {
    makeSet(5);
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table && table->openedClean());
        EXPECT_TRUE(marked());  // reading changes nothing
        ASSERT_TRUE(appendRecord(*table, song(5)));
        EXPECT_TRUE(marked());  // held, not yet written
        ASSERT_TRUE(table->saveHeader());
        EXPECT_FALSE(marked());
        // Killed here, between the records and the header of the next commit.
        ASSERT_TRUE(appendRecord(*table, song(6)));
        ASSERT_TRUE(table->flushAppends());
    }
    EXPECT_FALSE(marked());
    auto table = openTable(scratch_, kLimits);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->openedClean());
    EXPECT_EQ(table->getUsedRecordCount(), 6);
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
}

// A commit that changes the data file first leaves a record of how to undo it, on the computer
// (engines before kept it beside the set). An open that finds one whose commit began from the
// header on disk and never put its own in place puts the data back as that header describes it;
// any other is dropped without touching the data.
TEST_F(Commits, AnInterruptedCommitIsUndoneByTheNextOpen) {
    makeSet(4);
    const auto good = setFiles();
    std::string cleanMark;
    ASSERT_TRUE(readCleanMark(scratch_.engine() + u"\\DB.hdr", &cleanMark));
    const std::string liveDigest = cleanMark.substr(cleanMark.find("header ") + 7, 16);
    int start2 = 0;
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table && table->getRecordStart(2, &start2));
    }
    const std::string committed = std::to_string(good[1].size());
    const std::string title = "talmo device database undo\n";
    const std::string other = "0000000000000000\n";
    const std::string mark2 = std::to_string(start2) + " 0\nend\n";
    enum Where { kComputer, kBeside };
    struct Case {
        const char* what;
        Where where;
        std::string undo;
        bool undone;
    };
    const Case cases[] = {
        {"a commit stopped before its header", kComputer,
         title + other + "from " + liveDigest + "\n" + committed + "\n" + mark2, true},
        {"a commit that began from another header", kComputer,
         title + other + "from " + other + committed + "\n" + mark2, false},
        {"the record of a finished commit", kComputer,
         title + liveDigest + "\nfrom " + other + committed + "\n" + mark2, false},
        {"a record cut short", kComputer, title + other + "from " + liveDigest + "\n" + committed,
         false},
        {"a record for another data size", kComputer,
         title + other + "from " + liveDigest + "\n7\n0 1\nend\n", false},
        {"a record beside the set, of a commit stopped before its header", kBeside,
         title + other + committed + "\n" + mark2, true},
        {"a record beside the set, cut short", kBeside, title + other + committed, false},
        {"a record beside the set, of a finished commit", kBeside,
         title + liveDigest + "\n" + committed + "\n0 1\nend\n", false},
        {"a record beside the set, for another data size", kBeside, title + other + "7\n0 1\nend\n",
         false},
        {"not a record at all", kBeside, "whatever\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The data as the stopped commit left it: a record appended, record 2 marked.
        auto data = good[1];
        data[static_cast<std::size_t>(start2)] = 1;
        data.insert(data.end(), good[1].begin(), good[1].begin() + 30);
        writeFile(path("DB.dat"), data);
        if (c.where == kComputer) {
            ASSERT_TRUE(storeUndoRecord(scratch_.engine() + u"\\DB.hdr", c.undo));
        } else {
            writeText(path("DB.undo"), c.undo);
        }
        {
            auto table = openTable(scratch_, kLimits);
            ASSERT_TRUE(table);
            EXPECT_EQ(table->getUsedRecordCount(), 4);
            // Undone, the mark is gone; otherwise the open counts it, as it counts any stray mark.
            EXPECT_EQ(table->getDeletedRecordCount(), c.undone ? 0 : 1);
        }
        std::string left;
        EXPECT_FALSE(readUndoRecord(scratch_.engine() + u"\\DB.hdr", &left));
        EXPECT_FALSE(std::filesystem::exists(path("DB.undo")));
        if (c.undone) {
            EXPECT_EQ(readFile(path("DB.dat")), good[1]);
        }
        std::string out;
        EXPECT_EQ(peer(&out), 0) << out;
        restoreFiles(good);
    }
}

// A commit that only marked records, stopped after its index files took their places and before
// its header: those index files hold its marks and the very size the old header counts. The open
// that undoes the commit puts the old marks back, and from then on no such index file may stand
// beside them, for a reader that goes by the size alone would keep it.
TEST_F(Commits, AnUndoneCommitLeavesNoIndexFileOfTheRightSizeWithItsMarks) {
    makeSet(4);
    const auto good = setFiles();
    std::string cleanMark;
    ASSERT_TRUE(readCleanMark(scratch_.engine() + u"\\DB.hdr", &cleanMark));
    const std::string liveDigest = cleanMark.substr(cleanMark.find("header ") + 7, 16);
    int start2 = 0;
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table && table->getRecordStart(2, &start2));
        ASSERT_TRUE(markDeleted(*table, 2, true, false));
        ASSERT_TRUE(table->saveHeader());
    }
    const auto marked = setFiles();
    for (std::size_t i = 2; i < marked.size(); ++i) {
        ASSERT_EQ(marked[i].size(), good[i].size()) << kSetFiles[i];
        ASSERT_NE(marked[i], good[i]) << kSetFiles[i];
    }
    // The stopped commit: its mark in the data, its index files in place, the old header, and
    // the record that undoes it.
    restoreFiles(marked);
    writeFile(path("DB.hdr"), good[0]);
    ASSERT_TRUE(storeUndoRecord(scratch_.engine() + u"\\DB.hdr",
                                "talmo device database undo\n0000000000000000\nfrom " + liveDigest +
                                    "\n" + std::to_string(good[1].size()) + "\n" +
                                    std::to_string(start2) + " 0\nend\n"));
    // What the player would find were the open killed right after the undo.
    int verdict = -1;
    std::string atUndo;
    auto table = std::make_unique<PCDeviceTable>(u"Dev0", kLimits);
    table->setUndoneHook([&] { verdict = peer(&atUndo); });
    ASSERT_TRUE(table->open(u"DB", scratch_.engine(), u"System\\Data", 0));
    EXPECT_EQ(verdict, 2) << atUndo;  // index files only, each of the wrong size
    EXPECT_EQ(atUndo.find("differ"), std::string::npos) << atUndo;
    EXPECT_EQ(table->getDeletedRecordCount(), 0);
    table.reset();
    EXPECT_EQ(readFile(path("DB.dat")), good[1]);
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
    EXPECT_EQ(setFiles(), good);
}

// A commit that changes marks of records the old header counts cuts every index file that
// header names before the marks reach the data file, not only those it replaces: an index file
// of a column the engine does not read (an unknown tag, a column past one without width) would
// otherwise hold the old marks at the very size the header counts, stopped or not. The peer
// judges the files as a kill right after the marks, and after the commit, leave them.
TEST_F(Commits, NoIndexFileTheCommitDoesNotReplaceKeepsTheOldMarks) {
    struct Case {
        const char* what;
        const char* folder;
        const char* columns;  // as the peer writes them
        int unknownColumn;    // a column whose tag the header then gives an unknown id, or -1
    };
    const Case cases[] = {
        {"a column past one without width", "past",
         R"([{"tag": "FNAM", "width": 32, "indexed": true}, {"tag": "TRCK", "width": 0},
             {"tag": "TIT2", "width": 32, "indexed": true}])",
         -1},
        {"an unknown tag", "unknown",
         R"([{"tag": "FNAM", "width": 32, "indexed": true},
             {"tag": "TIT2", "width": 32, "indexed": true}])",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder set(c.folder);
        std::string records;
        for (int i = 0; i < 6; ++i) {
            records += std::string(i ? ", " : "") + R"({"values": {"FNAM": "Song )" +
                       std::to_string(i) + R"(.mp3", "TIT2": "Title )" + std::to_string(i % 3) +
                       R"(", "TRCK": )" + std::to_string(i) + "}}";
        }
        writeText(set.local("set.json"), std::string(R"({"folder": ")") + set.local() +
                                             R"(", "name": "DB", "deviceFolder": "System\\Data",)" +
                                             R"( "N": 40, "C": 4, "columns": )" + c.columns +
                                             R"(, "records": [)" + records + "]}");
        std::string out;
        ASSERT_EQ(runPeer(set, "write '" + set.local("set.json") + "'", &out), 0) << out;
        std::filesystem::remove(set.local("set.json"));
        const std::size_t tagAt = 1052 + 544 * static_cast<std::size_t>(c.unknownColumn);
        std::int32_t knownTag = 0;
        if (c.unknownColumn >= 0) {
            auto header = readFile(set.local("DB.hdr"));
            knownTag = loadI32(&header[tagAt]);
            storeI32(&header[tagAt], 0x7777);
            writeFile(set.local("DB.hdr"), header);
        }
        // The peer's verdict on a copy of the files, the unknown tag given its id back.
        const auto judge = [&](const char* how, std::string* said) {
            const ScratchFolder copy("judge");
            for (const auto& e : std::filesystem::directory_iterator(set.local())) {
                std::filesystem::copy_file(e.path(), copy.local(e.path().filename().string()));
            }
            if (c.unknownColumn >= 0) {
                auto header = readFile(copy.local("DB.hdr"));
                storeI32(&header[tagAt], knownTag);
                writeFile(copy.local("DB.hdr"), header);
            }
            return runPeer(copy, std::string(how) + " '" + copy.local() + "' DB 40 4", said);
        };
        ASSERT_EQ(judge("check", &out), 0) << out;
        int atMarks = -1;
        std::string marks;
        {
            auto table = openTable(set, kLimits);
            ASSERT_TRUE(table);
            table->setMarksWrittenHook([&] { atMarks = judge("check-raw", &marks); });
            ASSERT_TRUE(markDeleted(*table, 2, true, false));
            ASSERT_TRUE(table->saveHeader());
        }
        EXPECT_EQ(atMarks, 2) << marks;  // only index files, each of the wrong size
        EXPECT_EQ(marks.find("differ"), std::string::npos) << marks;
        const int after = judge("check", &out);
        EXPECT_TRUE(after == 0 || after == 2) << out;
        EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    }
}

// A damaged header may name the set's own header or data file as an index file, in any case:
// the player's volume finds names without regard to case, so "db.DAT" is the data file. A commit
// that changes marks never cuts either of them, at the marks or after.
TEST_F(Commits, ACommitNeverCutsTheHeaderOrTheDataFileWhateverCaseTheHeaderNamesThemIn) {
    struct Case {
        const char* what;
        const char16_t* named;  // the index path a column of an unknown tag is given
    };
    const Case cases[] = {
        {"the data file, as written", u"System\\Data\\DB.dat"},
        {"the data file, in other case", u"System\\Data\\db.DAT"},
        {"the header, in other case", u"SYSTEM\\DATA\\Db.Hdr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeSet(6);
        auto header = readFile(path("DB.hdr"));
        // The second column (TIT2) is given a tag the engine does not know, so the commit only
        // cuts its index file, and that file is named as one of the set's own.
        const std::size_t column = 1052 + 544;
        storeI32(&header[column], 0x7777);
        const std::u16string named = c.named;
        for (std::size_t k = 0; k < 256; ++k) {
            storeU16(&header[column + 32 + 2 * k], k < named.size() ? named[k] : u'\0');
        }
        writeFile(path("DB.hdr"), header);
        const auto before = setFiles();
        std::uintmax_t dataAtMarks = 0, headerAtMarks = 0;
        {
            auto table = openTable(scratch_, kLimits);
            ASSERT_TRUE(table);
            ASSERT_EQ(table->getUsedRecordCount(), 6);
            table->setMarksWrittenHook([&] {
                dataAtMarks = std::filesystem::file_size(path("DB.dat"));
                headerAtMarks = std::filesystem::file_size(path("DB.hdr"));
            });
            ASSERT_TRUE(markDeleted(*table, 2, true, false));
            ASSERT_TRUE(table->saveHeader());
        }
        EXPECT_EQ(dataAtMarks, before[1].size());
        EXPECT_EQ(headerAtMarks, before[0].size());
        EXPECT_EQ(std::filesystem::file_size(path("DB.dat")), before[1].size());
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->getUsedRecordCount(), 6);
        EXPECT_EQ(table->getDeletedRecordCount(), 1);
        table.reset();
        for (const auto& e : std::filesystem::directory_iterator(scratch_.local())) {
            std::filesystem::remove_all(e.path());
        }
    }
}

// A set a former engine left with its index files under "DB-<tag>.idx" is brought back to the
// created names "DB_<tag>.idx" at its next open: the files first, then the header that names
// them, then the old files. Each state a kill can leave of that opens to the same set; a copy
// of such a set gets the created names too.
TEST_F(Commits, IndexFilesUnderTheOtherNameAreBroughtBackToTheCreatedNames) {
    makeSet(4);
    const auto good = setFiles();
    // The header as the former engine wrote it: "System\Data\DB-<tag>.idx".
    auto dashed = good[0];
    constexpr std::size_t kSeparator = 14;  // the unit after "System\Data\DB"
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = 1052 + 544 * k + 32 + 2 * kSeparator;
        ASSERT_EQ(loadU16(&dashed[at]), u'_');
        storeU16(&dashed[at], u'-');
    }
    const std::vector<std::uint8_t> stale(12, 7);
    struct Case {
        const char* what;
        bool dashedHeader;
        bool dashedFiles;
        bool createdFiles;  // under the created names: the index files, or stale ones
        bool createdStale;
    };
    const Case cases[] = {
        {"as the former engine left it", true, true, false, false},
        {"stopped before the files took their created names", true, true, true, true},
        {"stopped after the files took their created names", true, true, true, false},
        {"stopped after the header", false, true, true, false},
    };
    const std::u16string createdList =
        u"System\\Data\\DB_FNAM.idx;System\\Data\\DB_TIT2.idx;System\\Data\\DB_TRCK.idx;";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("DB.hdr"), c.dashedHeader ? dashed : good[0]);
        writeFile(path("DB.dat"), good[1]);
        for (std::size_t i = 2; i < std::size(kSetFiles); ++i) {
            const std::string tag = kSetFiles[i];
            std::filesystem::remove(path("DB-" + tag + ".idx"));
            std::filesystem::remove(path("DB_" + tag + ".idx"));
            if (c.dashedFiles) {
                writeFile(path("DB-" + tag + ".idx"), good[i]);
            }
            if (c.createdFiles) {
                writeFile(path("DB_" + tag + ".idx"), c.createdStale ? stale : good[i]);
            }
        }
        if (c.dashedHeader) {
            // A copy made from the set as it is (the compaction's first step).
            const ScratchFolder copied("copy");
            PCDeviceTable source(u"Dev0", kLimits);
            ASSERT_TRUE(source.copyTo(u"DB", scratch_.engine(), copied.engine()));
            std::string out;
            EXPECT_EQ(runPeer(copied, "check '" + copied.local() + "' DB 40 4", &out), 0) << out;
            for (std::size_t i = 2; i < std::size(kSetFiles); ++i) {
                EXPECT_EQ(readFile(indexFile(copied, kSetFiles[i])), good[i]) << kSetFiles[i];
            }
        }
        {
            auto table = openTable(scratch_, kLimits);
            ASSERT_TRUE(table);
            EXPECT_EQ(table->getIndexFileList(), createdList);
            EXPECT_EQ(table->findFirstByFileName(u"Song 3.mp3"), 3);
        }
        EXPECT_EQ(setFiles(), good);  // no file under the other name (indexFile checks)
        std::string out;
        EXPECT_EQ(peer(&out), 0) << out;
    }
}

// The empty files a kill left on their way to emptying the set's files (named as a set file with
// ".cut", in any case) go at the next open, which reads the folder once for them; such a file
// that holds anything, and any other file, stay. The set opens as it was.
TEST_F(Commits, EmptyFilesAKillLeftBesideTheSetGoAtTheNextOpen) {
    makeSet(4);
    const auto good = setFiles();
    const struct {
        const char* name;
        std::size_t size;
        bool stays;
    } files[] = {
        {"DB.hdr.cut", 0, false},      {"DB_FNAM.idx.cut", 0, false}, {"db_tit2.IDX.CUT", 0, false},
        {"DB_TRCK.idx.cut", 12, true}, {"DB.dat.cut", 0, true},       {"Other.idx.cut", 0, true},
    };
    for (const auto& f : files) {
        writeFile(path(f.name), std::vector<std::uint8_t>(f.size, 7));
    }
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->findFirstByFileName(u"Song 3.mp3"), 3);
    }
    for (const auto& f : files) {
        EXPECT_EQ(std::filesystem::exists(path(f.name)), f.stays) << f.name;
    }
    EXPECT_EQ(setFiles(), good);
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
}

// A commit's files take their places in two steps, each made lasting by one flush of the volume:
// the index files, then the header, which is what makes the set the new one. Nothing else is
// forced once the records are on the disk.
TEST_F(Commits, ACommitPutsItsFilesInPlaceWithOneVolumeFlushAStep) {
    makeSet(6);
    auto table = openTable(scratch_, kLimits);
    ASSERT_TRUE(table);
    std::optional<testkit::ForceCount> forces;
    table->setMarksWrittenHook([&] { forces.emplace(); });
    ASSERT_TRUE(appendRecord(*table, song(6)));
    ASSERT_TRUE(table->saveHeader());
    ASSERT_TRUE(forces);
    EXPECT_EQ(forces->fsyncs(), 0);
    EXPECT_EQ(forces->fdatasyncs(), 0);
    EXPECT_EQ(forces->syncfses(), 2);  // the index files, then the header
    forces.reset();
    table.reset();
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
}

// When the flush that puts the index files on the disk fails (a failing player answers EIO), the
// commit fails and stops there: the header on the disk stays the old one, never beside index
// files that may not be on the disk, and the next open undoes what the commit left.
TEST_F(Commits, ACommitWhoseIndexFilesCannotBeForcedStopsBeforeItsHeader) {
    makeSet(6);
    const auto before = setFiles();
    {
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        std::optional<testkit::FailingForces> faults;
        // From the records on the disk on, every forced write in the set's folder fails.
        table->setMarksWrittenHook([&] { faults.emplace(scratch_.local()); });
        ASSERT_TRUE(appendRecord(*table, song(6)));
        EXPECT_FALSE(table->saveHeader());
        ASSERT_TRUE(faults);
        EXPECT_GT(faults->failed(), 0);
        faults.reset();
        EXPECT_EQ(readFile(path("DB.hdr")), before[0]);
        table->setMarksWrittenHook(nullptr);
    }
    auto table = openTable(scratch_, kLimits);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getUsedRecordCount(), 6);
    table.reset();
    std::string out;
    EXPECT_EQ(peer(&out), 0) << out;
}

// A commit whose volume flush fails at either step (a failing player answers EIO) fails with the
// flush's error, whatever the clean-up after it meets: its new file, renamed already, is not
// found to be removed, and a caller told "file not found" would look for a missing song.
TEST_F(Commits, ACommitWhoseFlushFailsTellsTheFailedWrite) {
    makeSet(6);
    struct Case {
        const char* step;
        std::string renamedOnto;  // the faults start once this file is renamed in place
    } cases[] = {{"the index files", indexFile(scratch_, "FNAM")}, {"the header", path("DB.hdr")}};
    int n = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        auto table = openTable(scratch_, kLimits);
        ASSERT_TRUE(table);
        std::optional<testkit::FailingForces> faults;
        const std::string& onto = c.renamedOnto;
        testkit::AfterRename start(onto, [&](const std::string& target) {
            if (target == onto && !faults) faults.emplace(scratch_.local());
        });
        ASSERT_TRUE(appendRecord(*table, song(n++)));
        SetLastError(0);
        EXPECT_FALSE(table->saveHeader());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
        ASSERT_TRUE(faults);
        EXPECT_GT(faults->failed(), 0);
        faults.reset();
    }
}

// A put of one song onto a set of a hundred songs and onto one of two thousand: the player's files
// are read once (what the open checks, what the look-up and the indexes need, what the clean mark
// describes at the close), and what is written beside the index files (each written whole, in one
// write) is the record and the header: nothing more for the larger set.
TEST_F(Commits, AOneSongPutReadsEachFileOnceAndWritesWhatChanged) {
    constexpr DeviceLimits kRoomy{2100, kBigCap, 4};
    const auto setSize = [&] {
        std::uintmax_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.local())) {
            total += entry.file_size();
        }
        return static_cast<long long>(total);
    };
    // The index files' bytes after the put: each is written whole.
    const auto indexBytes = [&](const std::vector<std::vector<std::uint8_t>>& after) {
        long long total = 0;
        for (std::size_t i = 2; i < after.size(); ++i) {
            total += static_cast<long long>(after[i].size());
        }
        return total;
    };
    long long writtenBesideIndexes[2] = {};
    for (const int songs : {100, 2000}) {
        SCOPED_TRACE(songs);
        std::filesystem::remove_all(scratch_.local());
        std::filesystem::create_directories(scratch_.local());
        {
            auto table = createTable(scratch_, kRoomy, kColumns);
            ASSERT_TRUE(table);
            for (int i = 0; i < songs; ++i) {
                ASSERT_TRUE(appendRecord(*table, song(i)));
            }
            ASSERT_TRUE(table->saveHeader());
            ASSERT_TRUE(table->loadIndexes(false));
        }
        ASSERT_TRUE(marked());
        const long long size = setSize();
        // The set's folder, and the engine's private folder where a commit writes its new files
        // when it shares the set's volume.
        long long read = 0, written = 0;
        {
            testkit::FileBytes bytes({scratch_.local(), "/devicedb-"});
            auto table = openTable(scratch_, kRoomy);
            ASSERT_TRUE(table);
            EXPECT_EQ(table->findFirstByFileName(u"Music\\Song " + toU16(songs) + u".mp3"), -1);
            ASSERT_TRUE(appendRecord(*table, song(songs), 1));
            table.reset();
            read = bytes.read();
            written = bytes.written();
        }
        EXPECT_LE(read, size * 6 / 5) << "the set held " << size << " bytes";
        writtenBesideIndexes[songs == 2000] = written - indexBytes(setFiles());
        std::string out;
        EXPECT_EQ(runPeer(scratch_,
                          "check '" + scratch_.local() + "' DB " +
                              std::to_string(kRoomy.maxRecords) + " 4",
                          &out),
                  0)
            << out;
    }
    // The record and the header are of one size at both; so is the rest, within a few bytes.
    EXPECT_LE(writtenBesideIndexes[1], writtenBesideIndexes[0] + 64)
        << "written beside the index files: " << writtenBesideIndexes[0] << " for "
        << "100 songs";
}

}  // namespace
}  // namespace talmo::devicedb
