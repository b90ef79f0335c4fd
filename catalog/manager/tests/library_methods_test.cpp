// The content manager's equaliser presets, genre-link file and client queries, judged by sqlite3
// and by a Python struct reader of the link file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "win/module.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::testkit::run;

// Takes ownership of the string: it copies the text by its stored length, frees it, and gives
// empty text for null. The caller's pointer dangles afterwards, so a further call must write that
// variable before it is taken again.
std::u16string take(BSTR s) {
    std::u16string out = s ? std::u16string(s, SysStringLen(s)) : u"";
    SysFreeString(s);
    return out;
}

// Gives each test a folder of its own and a content manager created through COM, so the tests
// reach it only by its interface. The sql() checks look at the same library from outside.
class LibraryMethods : public catalogtest::CatalogFolder {
  protected:
    LibraryMethods() : CatalogFolder("lm_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        CoInitialize(nullptr);
        // Registration has to come before CoCreateInstance, which finds a class by what is
        // registered. An ASSERT that fails here ends SetUp, and gtest then skips the test body but
        // still runs TearDown.
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"}) {
            HMODULE m = LoadLibraryW(module);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(),
                      S_OK);
            FreeLibrary(m);
        }
        ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCContentMgr6_CE001, cm_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // The manager is let go first: its release needs COM still initialised, and the folder is
        // torn down only after that.
        cm_ = nullptr;
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    ComPtr<IPCContentMgr6_CE001> cm_;
};

TEST_F(LibraryMethods, PresetsAnswerByTheirKeysAndNames) {
    BSTR text = nullptr;
    EXPECT_EQ(cm_->getAllEQPresets(&text), S_OK);
    // The keys are not in number order. The highest is 5, which is why the key of an added preset
    // is expected above 5.
    EXPECT_EQ(take(text), u"5,1,4,3,2");
    LONG key = -1;
    EXPECT_EQ(cm_->addCustomEQPreset(Bstr(u"Rock"), Bstr(u"1,2"), &key), S_OK);
    // The call succeeds although nothing is added, so a caller has to look at the key; the -1 set
    // before shows that the 0 was written.
    EXPECT_EQ(key, 0) << "a name that exists adds nothing";
    EXPECT_EQ(cm_->addCustomEQPreset(Bstr(u"Mine"), Bstr(u"7,,8"), &key), S_OK);
    ASSERT_GT(key, 5);
    // The values are kept as the text given, with the empty part between the two commas.
    EXPECT_EQ(sql("SELECT EqualizerSettingEnum, EqualizerSettingValue FROM EqualizerSettings WHERE "
                  "EqualizerSettingName = 'Mine'"),
              "0|7,,8\n");
    LONG ok = -1;
    // A preset may be renamed to the name it already has, but not to another preset's: "Pop"
    // belongs to key 3.
    EXPECT_EQ(cm_->renameEQPreset(key, Bstr(u"Mine"), &ok), S_OK);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cm_->renameEQPreset(key, Bstr(u"Pop"), &ok), E_FAIL);
    EXPECT_EQ(ok, 0);
    LONG byName = 0;
    EXPECT_EQ(cm_->getEQPresetPrimaryKeyByName(Bstr(u"Mine"), &byName), S_OK);
    EXPECT_EQ(byName, key);
    EXPECT_EQ(cm_->getEQPresetNameByPrimaryKey(3, &text), S_OK);
    EXPECT_EQ(take(text), u"Pop");
    EXPECT_EQ(cm_->getEQPresetNameByPrimaryKey(999, &text), E_FAIL);
    // The failing call must still set the text. The pointer from the call before was freed by
    // take(), so leaving it alone would free it twice.
    EXPECT_EQ(take(text), u"");
    EXPECT_EQ(cm_->saveEQPresetValues(key, Bstr(u"9,9")), S_OK);
    EXPECT_EQ(cm_->getEQPresetValues(key, &text), S_OK);
    EXPECT_EQ(take(text), u"9,9");
    // Genre links: none to the new preset, then one; a link to no preset is refused.
    EXPECT_EQ(cm_->getGenresForEQPreset(key, &text), S_OK);
    EXPECT_EQ(take(text), u"");
    EXPECT_EQ(cm_->setAssociatedEQPresetForGenre(2, key), S_OK);
    EXPECT_EQ(cm_->setAssociatedEQPresetForGenre(2, 0), E_FAIL);
    LONG linked = 0;
    EXPECT_EQ(cm_->getAssociatedEQPresetForGenre(2, &linked), S_OK);
    EXPECT_EQ(linked, key);
    EXPECT_EQ(cm_->getGenresForEQPreset(key, &text), S_OK);
    EXPECT_EQ(take(text), u"2");
    EXPECT_EQ(cm_->deleteEQPreset(key, &ok), E_FAIL) << "a genre still links to it";
    EXPECT_EQ(ok, 0);
    // Moving genre 2 to preset 1 takes away the last link to the new preset, and the same delete
    // then succeeds.
    EXPECT_EQ(cm_->setAssociatedEQPresetForGenre(2, 1), S_OK);
    EXPECT_EQ(cm_->deleteEQPreset(key, &ok), S_OK);
    EXPECT_EQ(ok, 1);
}

TEST_F(LibraryMethods, TheGenreLinkFileIsWholeAndAFailedWriteKeepsTheOldOne) {
    const std::u16string root(catalogtest::kRoot);
    setText(root + u"\\Misc", u"AppDir", talmo::com::windowsPath(dir_) + u"\\");
    setText(root + u"\\Misc", u"EQDeviceSettingsLnkFile", u"links.dat");
    // The text has 21 parts, the third of them empty, and the file is expected to hold 20 numbers:
    // 2 is followed by 3, so the empty part is skipped and not stored as 0.
    ASSERT_EQ(sql("UPDATE EqualizerSettings SET EqualizerSettingValue = "
                  "'1,2,,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,-20' WHERE "
                  "EqualizerSettingID = 3"),
              "");
    ASSERT_EQ(cm_->setAssociatedEQPresetForGenre(1, 4), S_OK);
    ASSERT_EQ(cm_->saveEQGenreLinks(Bstr(u"Bob")), S_OK);
    // A text in the file is a 32-bit little-endian count of UTF-16 units and then the units. After
    // the user's name and four preset names come 80 numbers, 20 for each preset, so values[20:40]
    // belong to the second name, Pop, which is key 3. The last check proves that no bytes follow
    // the genres.
    const std::string reader = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
at = 0
def num():
    global at
    v = struct.unpack_from('<i', d, at)[0]; at += 4; return v
def text():
    global at
    n = num(); t = d[at:at + 2 * n].decode('utf-16-le'); at += 2 * n; return t
print(text(), [text() for _ in range(4)])
values = [num() for _ in range(80)]
print(values[20:40])
count = num()
genres = [(text(), num()) for _ in range(count)]
print(count, genres[0], at == len(d))
)PY";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python runs it.
    std::ofstream(dir_ + "/reader.py") << reader;
    EXPECT_EQ(run("/usr/bin/python3 '" + dir_ + "/reader.py' '" + dir_ + "/links.dat' 2>&1"),
              "Bob ['Rock', 'Pop', 'Jazz', 'Classical']\n"
              "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, -20]\n"
              "148 ('Blues', 4) True\n");
    // The new file cannot be written: the old one stays as it was.
    run("cp '" + dir_ + "/links.dat' '" + dir_ + "/links.old'");
    // A directory that holds this name keeps a file from being opened under it, which makes the
    // save fail.
    std::filesystem::create_directory(dir_ + "/links.dat.new");
    EXPECT_EQ(cm_->saveEQGenreLinks(Bstr(u"Someone Else")), E_FAIL);
    EXPECT_EQ(run("cmp '" + dir_ + "/links.dat' '" + dir_ + "/links.old' && echo same"), "same\n");
}

TEST_F(LibraryMethods, QueriesAnswerAsSqliteDoesAndRefuseWritesAndUnknownNames) {
    // Only the first row has source type 1 and flag 3, so lookups by either have one answer. Its
    // path holds a single quote, doubled here for SQL.
    ASSERT_EQ(sql("INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, "
                  "AlbumOrder, GenreOrder, TitleOrder, SourceTypeEnum, FilePath, "
                  "ContentSourceFlag) VALUES (0,0,0,0,0,0,0,0,1,'F:\\O''Brien.mp3',3), "
                  "(0,0,0,0,0,0,0,0,4,'E:\\a.mp3',4), (0,0,0,0,0,0,0,0,4,'E:\\b.mp3',4)"),
              "");
    const LONG obrien = std::stol(sql("SELECT SongID FROM Songs WHERE SourceTypeEnum = 1"));
    LONG n = -1;
    // The quote in the path would end a text literal if the value were pasted into the statement
    // unescaped.
    EXPECT_EQ(cm_->getPKFromStrField(Bstr(u"Songs"), Bstr(u"FilePath"), Bstr(u"F:\\O'Brien.mp3"),
                                     Bstr(u"SongID"), &n),
              S_OK);
    EXPECT_EQ(n, obrien);
    EXPECT_EQ(
        cm_->getPKFromLongField(Bstr(u"Songs"), Bstr(u"ContentSourceFlag"), 3, Bstr(u"SongID"), &n),
        S_OK);
    EXPECT_EQ(n, obrien);
    BSTR text = nullptr;
    EXPECT_EQ(
        cm_->getStrFieldFromPK(Bstr(u"Songs"), Bstr(u"SongID"), obrien, Bstr(u"FilePath"), &text),
        S_OK);
    EXPECT_EQ(take(text), u"F:\\O'Brien.mp3");
    EXPECT_EQ(cm_->getLongFieldFromPK(Bstr(u"Songs"), Bstr(u"SongID"), obrien,
                                      Bstr(u"SourceTypeEnum"), &n),
              S_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(cm_->getLongQueryVal(Bstr(u"SELECT COUNT(*) FROM Songs"), &n), S_OK);
    EXPECT_EQ(std::to_string(n) + "\n", sql("SELECT COUNT(*) FROM Songs"));
    // The statement gives three rows and the answer is the first one's value, hence the LIMIT 1 on
    // the sqlite3 side.
    EXPECT_EQ(
        cm_->getStringQueryVal(Bstr(u"SELECT FilePath FROM Songs ORDER BY SongID DESC"), &text),
        S_OK);
    EXPECT_EQ(talmo::toUtf8(take(text)) + "\n",
              sql("SELECT FilePath FROM Songs ORDER BY SongID DESC LIMIT 1"));
    EXPECT_EQ(cm_->getSongIDsFromSongsTable(Bstr(u"Songs.SourceTypeEnum=4"), &text), S_OK);
    EXPECT_EQ(talmo::toUtf8(take(text)) + "\n",
              sql("SELECT group_concat(SongID, ',') FROM Songs WHERE SourceTypeEnum = 4"));
    EXPECT_EQ(cm_->getFilePathForSong(obrien, &text), S_OK);
    EXPECT_EQ(take(text), u"F:\\O'Brien.mp3");
    EXPECT_EQ(cm_->getSourceForSong(obrien, &n), S_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(cm_->getContentSourceFlagForSong(obrien, &n), S_OK);
    EXPECT_EQ(n, 3);
    // No row: an answer, not a failure, for a statement; a failure for a key.
    EXPECT_EQ(cm_->getLongQueryVal(Bstr(u"SELECT SongID FROM Songs WHERE SongID = -5"), &n), S_OK);
    // n held 3 before, so the 0 was written by the call.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cm_->getSongIDsFromSongsTable(Bstr(u"Songs.SourceTypeEnum=9"), &text), S_OK);
    EXPECT_EQ(take(text), u"");
    EXPECT_EQ(cm_->getFilePathForSong(9999, &text), E_FAIL);
    EXPECT_EQ(take(text), u"");
    // Writes, two statements, bad conditions and names outside the schema are refused.
    struct Refused {
        const char16_t* statement;
    };
    for (const Refused& r : {Refused{u"DELETE FROM Songs"}, Refused{u"SELECT 1; SELECT 2"},
                             Refused{u"SELECT COUNT(*) FROM Nowhere"}}) {
        // Set anew for each statement, so that the 0 below can only come from the refused call.
        n = 7;
        EXPECT_EQ(cm_->getLongQueryVal(Bstr(r.statement), &n), E_FAIL)
            << talmo::toUtf8(r.statement);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cm_->getStringQueryVal(Bstr(r.statement), &text), E_FAIL);
        EXPECT_EQ(take(text), u"");
    }
    EXPECT_EQ(cm_->getSongIDsFromSongsTable(Bstr(u"1=1; DELETE FROM Songs"), &text), E_FAIL);
    EXPECT_EQ(take(text), u"");
    EXPECT_EQ(cm_->getPKFromStrField(Bstr(u"Nowhere"), Bstr(u"FilePath"), Bstr(u"x"),
                                     Bstr(u"SongID"), &n),
              E_FAIL);
    // Pasted into a SELECT, this name would end the statement early and comment out the rest,
    // leaving valid SQL; a syntax error alone would not refuse it.
    EXPECT_EQ(cm_->getStrFieldFromPK(Bstr(u"Songs"), Bstr(u"SongID"), obrien,
                                     Bstr(u"FilePath FROM Songs; --"), &text),
              E_FAIL);
    SysFreeString(text);
    // All three rows are still there, so neither DELETE above was carried out.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "3\n");
}

}  // namespace
