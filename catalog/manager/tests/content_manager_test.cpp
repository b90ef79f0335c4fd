// The content manager object: construction against the library (judged by sqlite3), its members
// by vtable and by DISPID, the error report, events and their order, the locker methods, item
// text clean-up and embedded pictures (MP3 files tagged by mutagen, pictures judged by cmp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "content_strings.h"
#include "database_utils.h"
#include "talmo/testkit/command.h"
#include "text_cleanup.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::testkit::run;

// A song row written behind the manager's back: the statement up to its source type, path and
// external id.
constexpr const char* kSongColumns =
    "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
    "GenreOrder, TitleOrder, SourceTypeEnum, FilePath, ExternalSongID) VALUES (0, 0, 0, 0, 0, 0, "
    "0, 0, ";

// Fixture for the tests that need a library. Set-up prepares the folder, starts COM and registers
// the three modules, so a test only has to call create(); a test that changes the registration or
// the database path does so after that.
class ContentManager : public catalogtest::CatalogFolder {
  protected:
    ContentManager() : CatalogFolder("cm_") {}

    void SetUp() override {
        CatalogFolder::SetUp();
        // The picture test expects its files under dir_/cache/talmo, so the cache root has to
        // point into the test's folder before a manager is created.
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"})
            registerModule(module);
    }
    void TearDown() override {
        // Tear-down runs in the reverse order of set-up: COM is closed while the folder still
        // stands, then the base class takes its turn.
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    // Loads the module, calls its exported registration function and lets the module go again.
    // With unregister set it calls the opposite export, which is how a test takes one server away.
    // It returns void because the ASSERT macros can only leave a void function.
    static void registerModule(const char16_t* name, bool unregister = false) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        auto fn = reinterpret_cast<HRESULT (*)()>(
            GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
        ASSERT_EQ(fn(), S_OK);
        FreeLibrary(module);
    }
    // Hands back the HRESULT instead of asserting on it, since some tests expect E_FAIL here and
    // then look at the empty pointer.
    HRESULT create(ComPtr<IPCContentMgr6_CE001>& out) {
        return CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, out.putVoid());
    }
    static std::string errorText(std::u16string* source = nullptr, GUID* guid = nullptr) {
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, info.put()) != S_OK || !info) return "<none>";
        BSTR text = nullptr;
        info->GetDescription(&text);
        std::string out = talmo::toUtf8(std::u16string(text ? text : u""));
        SysFreeString(text);
        if (source) {
            BSTR s = nullptr;
            info->GetSource(&s);
            *source = s ? s : u"";
            SysFreeString(s);
        }
        if (guid) info->GetGUID(guid);
        return out;
    }
};

// Records the content manager's events as "<sink>:<dispid>:<args>".
class EventLog {
  public:
    // The handlers keep a pointer to this log, so the log must outlive its sinks; the tests
    // declare it before them. Name and id are copied into each handler. An event 5 with 7, 16 and
    // an empty text, heard by sink "a", becomes "a:5:7:16:", where the last colon stands before
    // the empty argument.
    ComPtr<talmo::com::DispatchSink> sink(const std::string& name) {
        auto s = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
        for (DISPID id = 1; id <= 10; ++id) {
            s->on(id, [this, name, id](talmo::com::DispatchArgs& a) {
                std::string entry = name + ":" + std::to_string(id);
                for (UINT i = 0; i < a.count(); ++i) {
                    entry += ':';
                    entry += talmo::toUtf8(a.toString(i));
                }
                // The entry is built before the lock is taken, so the lock covers only the shared
                // list. Handlers may run on a worker thread while the test thread uses the log.
                std::lock_guard lock(mutex_);
                entries_.push_back(entry);
                return S_OK;
            });
        }
        return s;
    }
    // Empties the log as it returns it, so each check sees only what was fired since the check
    // before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(entries_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Whether a module of that file name is mapped into this process (each test runs in a process of
// its own, so a module no step loaded is absent).
bool moduleMapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    // A line counts only if it ends in the file name with a slash right before it, so a longer
    // name with the same ending does not match. The strict size test comes first because the slash
    // is looked up one place before the name.
    for (std::string line; std::getline(maps, line);)
        if (line.size() > file.size() &&
            line.compare(line.size() - file.size(), file.size(), file) == 0 &&
            line[line.size() - file.size() - 1] == '/')
            return true;
    return false;
}

// The library is opened twice. The first manager finds it new and is released at the end of the
// inner block; rows are then added through sqlite3, and the second manager shows what an opening
// removes.
TEST_F(ContentManager, AFreshLibraryNeedsACrawlAndAnOldOneLosesWhatOnlyLivedInItsRun) {
    {
        ComPtr<IPCContentMgr6_CE001> cm;
        ASSERT_EQ(create(cm), S_OK);
        EXPECT_TRUE(moduleMapped("PlugWatcher.so")) << "a created manager has its device tracker";
        LONG need = -1;
        EXPECT_EQ(cm->get_needLocalDiskCrawl(&need), S_OK);
        EXPECT_EQ(need, 1);
        BSTR path = nullptr;
        ASSERT_EQ(cm->get_MusicDBFullPath(&path), S_OK);
        const auto native = talmo::fs::toNative(std::u16string(path));
        SysFreeString(path);
        ASSERT_TRUE(native);
        EXPECT_EQ(*native, dbFile_);
        LONG session = 0;
        EXPECT_EQ(cm->get_CommMgrSessionID(&session), S_OK);
        EXPECT_EQ(session, -1);
        // The put answers S_OK but has no visible effect: the getter still gives -1 afterwards,
        // not 7.
        EXPECT_EQ(cm->put_CommMgrSessionID(7), S_OK);
        EXPECT_EQ(cm->get_CommMgrSessionID(&session), S_OK);
        EXPECT_EQ(session, -1);
        // The pointer starts as a value that is not null, so the null found afterwards proves that
        // the getter wrote its out argument.
        IDispatch* ctrl = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(cm->get_CommMgrCtrl(&ctrl), S_OK);
        EXPECT_EQ(ctrl, nullptr);
    }
    // Rows of every source type, added behind the manager's back.
    std::string seed;
    // One song, one playlist and one picture for each source type from 1 to 6. Whatever type is
    // absent from the queries further down was therefore removed by the second opening.
    for (int type = 1; type <= 6; ++type) {
        seed += std::string(kSongColumns) + std::to_string(type) + ", 'C:\\\\s" +
                std::to_string(type) + ".mp3', NULL);";
        seed += "INSERT INTO Playlists (PlaylistName, PlaylistSourceTypeEnum) VALUES ('p" +
                std::to_string(type) + "', " + std::to_string(type) + ");";
        seed += "INSERT INTO Images (SourceTypeEnum, FilePath) VALUES (" + std::to_string(type) +
                ", 'C:\\\\i" + std::to_string(type) + ".jpg');";
    }
    ASSERT_EQ(sql(seed), "");
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    LONG need = -1;
    EXPECT_EQ(cm->get_needLocalDiskCrawl(&need), S_OK);
    EXPECT_EQ(need, 0);
    // Each table has its own rule for what survives. Songs lose types 3, 4 and 5, playlists lose 4
    // and 5, and pictures lose only 4. A change to one table's clean-up must not be copied to the
    // others.
    EXPECT_EQ(sql("SELECT SourceTypeEnum FROM Songs ORDER BY 1"), "1\n2\n6\n");
    EXPECT_EQ(sql("SELECT PlaylistSourceTypeEnum FROM Playlists ORDER BY 1"), "1\n2\n3\n6\n");
    EXPECT_EQ(sql("SELECT SourceTypeEnum FROM Images ORDER BY 1"), "1\n2\n3\n5\n6\n");
}

TEST_F(ContentManager, AnUnopenableLibraryOrAMissingCdTaggerFailsTheCreation) {
    {
        // The database path names a folder under a file: nothing can be made there.
        std::ofstream(dir_ + "/file") << "x";
        setText(std::u16string(catalogtest::kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(dir_ + "/file/library.mdb"));
        // A module that is already mapped would say nothing about this creation, so the state is
        // noted first and the later check is made only if the tracker was absent.
        const bool trackerLoadedBefore = moduleMapped("PlugWatcher.so");
        ComPtr<IPCContentMgr6_CE001> cm;
        EXPECT_EQ(create(cm), E_FAIL);
        EXPECT_FALSE(cm);
        // No tracker was made: its module was never loaded.
        if (!trackerLoadedBefore) {
            EXPECT_FALSE(moduleMapped("PlugWatcher.so"));
        }
        // The good path goes back in, so that the second half fails for the missing tagger alone
        // and not for the database.
        setText(std::u16string(catalogtest::kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(dbFile_));
    }
    // The other two servers stay registered, which leaves the tagger as the one thing this
    // creation lacks.
    registerModule(u"DiscTitleTagger", true);
    ComPtr<IPCContentMgr6_CE001> cm;
    EXPECT_EQ(create(cm), E_FAIL);
    // The database was closed again: another writer gets it.
    EXPECT_EQ(sql("INSERT INTO Playlists (PlaylistName, PlaylistSourceTypeEnum) VALUES ('x', 1); "
                  "SELECT COUNT(*) FROM Playlists;"),
              "1\n");
}

// Every member by name and DISPID through Invoke, with arguments of its declared kinds.
TEST_F(ContentManager, EveryMemberAnswersThroughItsDispid) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    struct Member {
        const char16_t* name;
        DISPID id;
        WORD flags;
        const char* args;  // b BSTR, l long, v VARIANT, d IDispatch*; the out argument left out
    };
    static const Member kMembers[] = {
#include "members.inc"
    };
    // Guards the table itself: a member dropped from the included list would otherwise just go
    // untested.
    EXPECT_EQ(std::size(kMembers), 109u);
    for (const Member& m : kMembers) {
        SCOPED_TRACE(talmo::toUtf8(m.name));
        DISPID id = -1;
        LPOLESTR name = const_cast<LPOLESTR>(m.name);
        ASSERT_EQ(cm->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &id), S_OK);
        EXPECT_EQ(id, m.id);
        std::vector<VARIANT> args;
        // One letter makes one argument. A 'v' has no branch of its own and stays the VT_EMPTY
        // that VariantInit left, and a 'd' passes a null object pointer.
        for (const char* a = m.args; *a; ++a) {
            VARIANT v;
            VariantInit(&v);
            if (*a == 'b') {
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(u"");
            } else if (*a == 'l') {
                v.vt = VT_I4;
                v.lVal = 0;
            } else if (*a == 'd') {
                v.vt = VT_DISPATCH;
                v.pdispVal = nullptr;
            }
            args.push_back(v);
        }
        // DISPPARAMS holds its arguments last first. The letters "bl" give a string and a long,
        // which must be handed over as the long and then the string.
        std::reverse(args.begin(), args.end());
        // Automation wants the new value of a property put to be a named argument with this id.
        // Gets and method calls pass no named arguments, hence the null pointer and the count of 0
        // below.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{args.data(), m.flags == DISPATCH_PROPERTYPUT ? &named : nullptr,
                          static_cast<UINT>(args.size()),
                          m.flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        VARIANT result;
        VariantInit(&result);
        // The member's own result is not judged, because empty strings and zeroes may well make it
        // fail. Only the four codes are refused that would mean Invoke did not know the member or
        // did not accept its arguments.
        const HRESULT hr =
            cm->Invoke(m.id, IID_NULL, 0x400, m.flags, &params, &result, nullptr, nullptr);
        EXPECT_NE(hr, DISP_E_MEMBERNOTFOUND);
        EXPECT_NE(hr, DISP_E_BADPARAMCOUNT);
        EXPECT_NE(hr, DISP_E_TYPEMISMATCH);
        EXPECT_NE(hr, DISP_E_PARAMNOTFOUND);
        VariantClear(&result);
        // The caller of Invoke keeps ownership of the arguments, so the strings allocated above
        // are freed here.
        for (VARIANT& v : args)
            VariantClear(&v);
    }
    // Slots: the property getters and a method, called through the raw vtable.
    using GetLong = HRESULT (*)(IPCContentMgr6_CE001*, LONG*);
    // A COM object starts with the pointer to its method table. IUnknown takes slots 0 to 2 and
    // IDispatch 3 to 6, so the interface's own members begin at 7 and slot 13 is the seventh of
    // them. Moving a declaration in the interface would break these numbers.
    void** vtable = *reinterpret_cast<void***>(cm.get());
    LONG value = 0;
    EXPECT_EQ(reinterpret_cast<GetLong>(vtable[13])(cm.get(), &value), S_OK);  // CommMgrSessionID
    EXPECT_EQ(value, -1);
    EXPECT_EQ(reinterpret_cast<GetLong>(vtable[17])(cm.get(), &value), S_OK);  // needLocalDiskCrawl
    EXPECT_EQ(value, 0);  // the put through Invoke wrote 0
    using Method = HRESULT (*)(IPCContentMgr6_CE001*);
    EXPECT_EQ(reinterpret_cast<Method>(vtable[31])(cm.get()), E_FAIL);  // lockboxComInit
}

TEST_F(ContentManager, FailuresCarryTheTextProgIdAndInterface) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    auto support = ComPtr<ISupportErrorInfo>::from(cm.get());
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPCContentMgr6_CE001), S_OK);
    // Only the manager's own interface promises error objects; for IDispatch the answer is
    // S_FALSE, which is still a success code and has to be compared exactly.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    EXPECT_EQ(cm->lockboxComInit(), E_FAIL);
    std::u16string source;
    GUID guid{};
    EXPECT_EQ(errorText(&source, &guid),
              talmo::toUtf8(talmo::catalog::contentManagerString(521, false)));
    EXPECT_EQ(source, u"QSTATCatalogKeeper.PCContentMgr6_CE001.1");
    EXPECT_TRUE(IsEqualGUID(guid, IID_IPCContentMgr6_CE001));
    // The thread's locale decides which of the two texts the failure carries: under 0x412 the same
    // call gives the one fetched with true.
    SetThreadLocale(0x412);
    EXPECT_EQ(cm->lockboxComInit(), E_FAIL);
    EXPECT_EQ(errorText(), talmo::toUtf8(talmo::catalog::contentManagerString(521, true)));
    EXPECT_EQ(errorText(), "<none>");  // the read before took it
    SetThreadLocale(1033);
    EXPECT_EQ(talmo::toUtf8(talmo::catalog::contentManagerString(539, false)), "Unknown Error");
    EXPECT_EQ(talmo::toUtf8(talmo::catalog::contentManagerString(519, false)),
              "I couldn't add that file. Try again.");
    // Shows that the flag really selects between two texts; if both were the same, a wrong choice
    // could not be noticed.
    EXPECT_NE(talmo::catalog::contentManagerString(519, true),
              talmo::catalog::contentManagerString(519, false));
}

TEST_F(ContentManager, SinksHearEventsInSlotOrderAndTheLockerMethodsAnswerAsWithoutAService) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    EventLog log;
    auto a = log.sink("a"), b = log.sink("b"), c = log.sink("c");
    ASSERT_EQ(a->advise(cm.get()), S_OK);
    ASSERT_EQ(b->advise(cm.get()), S_OK);
    EXPECT_EQ(cm->cleanLockboxCom(), S_OK);  // on a library without locker rows too
    // Both sinks get the same event, in the order in which they were advised.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"a:5:7:16:", "b:5:7:16:"}));
    // A later sink takes the first free place.
    ASSERT_EQ(a->unadvise(), S_OK);
    ASSERT_EQ(c->advise(cm.get()), S_OK);
    EXPECT_EQ(cm->cleanLockboxCom(), S_OK);
    // Now c is heard before b although it joined later, because it sits in the place a gave up.
    // Events follow the places, not the age of the connections.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"c:5:7:16:", "b:5:7:16:"}));

    // The shared statement stops after its eight zeroes, so the text added here supplies the
    // source type, the path and the external id, and closes the bracket.
    ASSERT_EQ(sql(std::string(kSongColumns) +
                  "5, 'C:\\\\l.mp3', 'locker-1'); INSERT INTO Playlists (PlaylistName, "
                  "PlaylistSourceTypeEnum) VALUES ('l', 5);"),
              "");
    const int song = std::stoi(sql("SELECT SongID FROM Songs WHERE SourceTypeEnum=5"));
    VARIANT path;
    VariantInit(&path);
    // Even on failure the out argument becomes a BSTR of length 0 and no longer VT_EMPTY, so the
    // caller still clears it.
    EXPECT_EQ(cm->getLockboxSongPathFromSongID(song, &path), E_FAIL);
    EXPECT_EQ(path.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(path.bstrVal), 0u);
    VariantClear(&path);
    // This time there are locker rows to remove: the song and the playlist of type 5 added above
    // both go.
    EXPECT_EQ(cm->cleanLockboxCom(), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum=5; SELECT COUNT(*) FROM "
                  "Playlists WHERE PlaylistSourceTypeEnum=5;"),
              "0\n0\n");
    c->unadvise();
    b->unadvise();
}

TEST_F(ContentManager, FiringFromAWorkerWhileSinksComeAndGoIsSafe) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    EventLog log;
    auto steady = log.sink("steady");
    ASSERT_EQ(steady->advise(cm.get()), S_OK);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // COM is initialised per thread, so the worker needs its own pair of calls besides the one
        // in set-up.
        CoInitialize(nullptr);
        for (int i = 0; i < 200; ++i)
            cm->cleanLockboxCom();
        done = true;
        CoUninitialize();
    });
    int rounds = 0;
    // Sinks join and leave for as long as the worker fires, and at least 20 times even if the
    // worker finishes early.
    while (!done || rounds < 20) {
        auto passing = log.sink("passing");
        if (passing->advise(cm.get()) == S_OK) passing->unadvise();
        ++rounds;
    }
    // The log is taken only after the join, when no call of the worker can still be adding to it.
    worker.join();
    const auto entries = log.take();
    // How many events the passing sinks catch depends on timing, so only the steady sink is
    // counted: one event for each of the 200 calls, none lost and none doubled.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "steady:5:7:16:"), 200);
    steady->unadvise();
}

TEST(ContentIds, IdentifierListsJoinWithCommasAndSkipZeroes) {
    std::u16string text;
    PCDatabaseUtils::formatIDList({42}, text, u',');
    EXPECT_EQ(text, u"42");
    // The same string is used again, so the empty result shows that a call replaces the old "42"
    // and does not append to it.
    PCDatabaseUtils::formatIDList({}, text, u',');
    EXPECT_EQ(text, u"");
    // The order given is kept; nothing is sorted.
    PCDatabaseUtils::formatIDList({3, 1, 2}, text, u',');
    EXPECT_EQ(text, u"3,1,2");
    std::vector<std::int32_t> ids;
    // The zero, the empty field between two commas and the one after the last comma all give no
    // id, which leaves 5 and 7.
    PCDatabaseUtils::parseIDList(u"5,0,,7,", ids, u',');
    EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 7}));
    // The list still holds 5 and 7 from the call before, so this also shows that it is cleared
    // first.
    PCDatabaseUtils::parseIDList(u"", ids, u',');
    EXPECT_TRUE(ids.empty());
}

TEST(ContentTexts, StarsBecomeHashesAndOuterBlanksGo) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"   ", u""},
        {u" *Live* ", u"#Live#"},
        {u"Rock", u"Rock"},
        {u"\tTabbed\t", u"\tTabbed\t"},
        {u"  A * B  ", u"A # B"},
    };
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 12);
    VARIANT* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
    for (int i = 0; i < 12; ++i) {
        data[i].vt = VT_BSTR;
        // Positions 6 to 9 get cases 1 to 4, so position 6 holds " *Live* ". The rest get a text
        // that would visibly change if it were cleaned too. Case 0 is used only in the direct
        // calls further down.
        data[i].bstrVal = SysAllocString(i >= 6 && i <= 9 ? cases[i - 5].in.c_str() : u" *x* ");
    }
    SafeArrayUnaccessData(array);
    VARIANT item;
    item.vt = VT_ARRAY | VT_VARIANT;
    item.parray = array;
    talmo::catalog::cleanMusicItemTexts(&item);
    ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
    for (int i = 6; i <= 9; ++i)
        EXPECT_EQ(std::u16string(data[i].bstrVal), cases[i - 5].out) << i;
    EXPECT_EQ(std::u16string(data[5].bstrVal), u" *x* ");  // other positions stay
    EXPECT_EQ(std::u16string(data[10].bstrVal), u" *x* ");
    // The access must end before VariantClear, because an array that is still locked cannot be
    // destroyed. The variant owns the array, so clearing it also frees the strings.
    SafeArrayUnaccessData(array);
    VariantClear(&item);
    // The two helpers on their own: "  A * B  " first becomes "  A # B  " and then "A # B". Blanks
    // inside stay, and tabs are not trimmed.
    for (const Case& c : cases) {
        std::u16string t = c.in;
        talmo::catalog::replaceStars(t);
        talmo::catalog::trimBlanks(t);
        EXPECT_EQ(t, c.out);
    }
    VARIANT empty;
    VariantInit(&empty);
    talmo::catalog::cleanMusicItemTexts(&empty);
    EXPECT_EQ(empty.vt, VT_EMPTY);
}

TEST_F(ContentManager, TheLastUsablePictureOfAnMp3GoesToAPrivateCacheFile) {
    const std::string folder = dir_ + "/mp3";
    std::filesystem::create_directories(folder);
    int code = -1;
    run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
            "/catalog/manager/tests/make_pictures.py' '" + folder + "'",
        &code);
    ASSERT_EQ(code, 0);
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(create(cm), S_OK);
    // Passes in a known string to see whether the method writes its out argument. If the pointer
    // has changed, the new string is freed here as well; the original is freed in either case. The
    // text "untouched" therefore means nothing was written, and an empty text means an empty path
    // was.
    auto picture = [&](const std::string& name, HRESULT expected) {
        BSTR untouched = SysAllocString(u"untouched");
        BSTR out = untouched;
        EXPECT_EQ(cm->getMp3PicPath(Bstr(talmo::com::windowsPath(folder + "/" + name)), &out),
                  expected)
            << name;
        std::u16string text(out ? out : u"");
        if (out != untouched) SysFreeString(out);
        SysFreeString(untouched);
        return text;
    };
    for (const char* name : {"two_v23.mp3", "two_v24_unsync.mp3", "truncated.mp3"}) {
        const std::u16string path = picture(name, S_OK);
        ASSERT_FALSE(path.empty()) << name;
        const auto native = talmo::fs::toNative(path);
        ASSERT_TRUE(native);
        EXPECT_EQ(native->rfind(dir_ + "/cache/talmo/", 0), 0u) << *native;
        // cmp -s prints nothing and ends with 0 only if both files are equal byte for byte.
        run("cmp -s '" + *native + "' '" + folder + "/" + name + ".expected'", &code);
        EXPECT_EQ(code, 0) << name;
        struct stat st {};
        ASSERT_EQ(stat(native->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(picture("two_v23.mp3", S_OK).substr(picture("two_v23.mp3", S_OK).size() - 4),
              u".peg");
    // These files give success with an empty path, so S_OK alone does not tell a caller that there
    // is a picture.
    for (const char* name : {"v22.mp3", "big.mp3", "utf16.mp3", "desc_end.mp3", "bad_mime.mp3"})
        EXPECT_EQ(picture(name, S_OK), u"") << name;
    // The code 3 is not negative, so SUCCEEDED accepts it, yet the out argument is left alone. A
    // caller has to tell it apart from S_OK.
    EXPECT_EQ(picture("notag.mp3", static_cast<HRESULT>(3)), u"untouched");
    std::filesystem::copy_file(folder + "/two_v23.mp3", folder + "/UPPER.MP3");
    EXPECT_FALSE(picture("UPPER.MP3", S_OK).empty());
    // The same bytes that gave a picture before are refused under this ending: the name decides,
    // and as the copy above shows, its case does not matter.
    std::filesystem::copy_file(folder + "/two_v23.mp3", folder + "/song.mp2");
    EXPECT_EQ(picture("song.mp2", E_FAIL), u"untouched");
    EXPECT_EQ(picture("missing.mp3", E_FAIL), u"untouched");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/cache/talmo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
