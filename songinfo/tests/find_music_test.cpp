// The SongLookup engine on its own: the song list, the album results turned into match records,
// the status names. The service's answer objects are small fakes here; the service itself runs
// in the module's tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "find_music.h"
#include "genre_combo.h"
#include "open_calls.h"
#include "print_builder.h"
#include "progress_dialog.h"
#include "songlookup_util.h"
#include "ui/find_music_sheet.h"
#include "win/comserver.h"

using namespace talmo;
using namespace talmo::songinfo;
using com::ComPtr;

namespace {

// Fills in the four IDispatch methods for a fake whose interface derives from IDispatch, so each
// class writes just its own interface's methods. Calls by name fail with E_NOTIMPL, so code under
// test reaches these fakes through direct interface calls alone. FakeControl and FakeBuilder go
// without it.
#define FAKE_DISPATCH                                                                    \
    HRESULT GetTypeInfoCount(UINT* n) override {                                         \
        *n = 0;                                                                          \
        return S_OK;                                                                     \
    }                                                                                    \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override {                              \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override {                                                                       \
        return E_NOTIMPL;                                                                \
    }

// Detaching hands the string over to the caller, who must free it. The fake keeps its own copy in
// the u16string, so a getter can be called any number of times and a test may change the member
// between calls.
HRESULT give(const std::u16string& value, BSTR* out) {
    *out = com::Bstr(value).detach();
    return S_OK;
}

// One track as FakeDisc::GetTrack builds it. The getters read public members, so the disc can
// decide for each track number which fields are empty; an empty one is what sends the engine to
// the disc's value.
class FakeTrack : public com::ObjectRoot<FakeTrack>, public IIdentifyTrack {
  public:
    using Interfaces = com::Interfaces<IIdentifyTrack, com::As<IDispatch, IIdentifyTrack>>;
    FAKE_DISPATCH
    HRESULT get_Title(BSTR* v) override { return give(title, v); }
    HRESULT get_Artist(BSTR* v) override { return give(artist, v); }
    HRESULT get_Disambiguation(BSTR* v) override { return give(comment, v); }
    // A track gives no year, so the 1999 that the album tests expect in a match can only come from
    // the disc.
    HRESULT get_Year(BSTR* v) override { return give(u"", v); }
    HRESULT get_Credit(BSTR* v) override { return give(artist, v); }
    std::u16string title, artist, comment;
};

// The album behind every answer in these tests. Its members start with values that can be told
// apart in a MATCH_INFO, such as "Band" for the disc's artist against "Guest" for a track's, and a
// test changes them in place to set up a case.
class FakeDisc : public com::ObjectRoot<FakeDisc>, public IIdentifyDisc {
  public:
    using Interfaces = com::Interfaces<IIdentifyDisc, com::As<IDispatch, IIdentifyDisc>>;
    FAKE_DISPATCH
    HRESULT get_Title(BSTR* v) override { return give(title, v); }
    HRESULT get_Artist(BSTR* v) override { return give(artist, v); }
    HRESULT get_Label(BSTR* v) override { return give(u"", v); }
    HRESULT get_Year(BSTR* v) override { return give(year, v); }
    HRESULT get_TrackCount(LONG* n) override {
        *n = tracks;
        return S_OK;
    }
    HRESULT get_ReleaseId(BSTR* v) override { return give(u"r1", v); }
    HRESULT get_DiscId(BSTR* v) override { return give(u"", v); }
    HRESULT get_Disambiguation(BSTR* v) override { return give(comment, v); }
    HRESULT get_GenreId(BSTR* v) override { return give(genre, v); }
    HRESULT get_Tracks(IIdentifyTrackList**) override { return E_NOTIMPL; }
    HRESULT get_Labels(IIdentifyLabel**) override { return E_NOTIMPL; }
    HRESULT get_SecondCategoryId(BSTR* v) override { return give(u"", v); }
    // Track numbers count from 1. The out pointer is cleared before the range check, so a refused
    // number leaves null there and not an old value. Each call makes a new track, owned by the
    // caller through the detached reference.
    HRESULT GetTrack(LONG number, IIdentifyTrack** track) override {
        *track = nullptr;
        // With the default of ten tracks, 0 and 11 are both refused.
        if (number < 1 || number > tracks) return E_INVALIDARG;
        ComPtr<com::Object<FakeTrack>> t;
        com::createObject<FakeTrack>(t);
        // Only the last digit is used, so track 5 is "Track 5" and track 10 is "Track 0".
        t->title = u"Track " + std::u16string(1, u'0' + static_cast<char16_t>(number % 10));
        // Track 2 alone has an artist and track 5 alone a comment. A match for track 2 must
        // therefore show "Guest" with the disc's "remaster", and one for track 5 "Band" with
        // "live", which covers both sides of each choice.
        t->artist = number == 2 ? u"Guest" : u"";
        t->comment = number == 5 ? u"live" : u"";
        *track = t.detach();
        return S_OK;
    }
    std::u16string title = u"Album", artist = u"Band", year = u"1999", comment = u"remaster",
                   genre = u"rock";
    // Answers get_TrackCount and bounds GetTrack as well, so the two can't disagree about where
    // the medium ends.
    LONG tracks = 10;
};

// Puts a prefix before the id it is given. "Genre:rock" in a match thus proves that the disc's
// genre id went through this list and was not copied straight across.
class FakeGenres : public com::ObjectRoot<FakeGenres>, public IIdentifyGenreList {
  public:
    using Interfaces = com::Interfaces<IIdentifyGenreList, com::As<IDispatch, IIdentifyGenreList>>;
    FAKE_DISPATCH
    HRESULT GetName(BSTR id, BSTR* name) override {
        return give(u"Genre:" + std::u16string(com::bstrText(id)), name);
    }
};

// The control the engine asks for discs, genres and file ids. GetMatch and GetFullDisc both hand
// out the one disc_, so a change a test makes to it shows in either answer, and setting it to null
// makes both fail.
class FakeControl : public com::ObjectRoot<FakeControl>, public ICDDBControl {
  public:
    using Interfaces = com::Interfaces<ICDDBControl>;
    // The caller gets a reference of its own, hence the AddRef; without it the caller's release
    // would take away the one that disc_ holds.
    HRESULT GetMatch(IIdentifyDisc** disc) override {
        ++matchCalls;
        *disc = nullptr;
        // The call has been counted by now, and the caller finds null in its pointer next to
        // E_FAIL.
        if (!disc_) return E_FAIL;
        *disc = disc_.get();
        (*disc)->AddRef();
        return S_OK;
    }
    // Only declared here: the body creates a FakeDiscList, which has to be a complete type first,
    // so it stands below that class.
    HRESULT GetMatchList(IIdentifyDiscList** list) override;
    HRESULT GetMatchDisc(IIdentifyDisc*, LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
    // Ignores the disc passed in. Whatever album a group names, the full record is disc_, which
    // lets a test tell the two apart.
    HRESULT GetFullDisc(IIdentifyDisc*, LONG, LONG, IIdentifyDisc** disc) override {
        *disc = nullptr;
        if (!disc_) return E_FAIL;
        *disc = disc_.get();
        (*disc)->AddRef();
        return S_OK;
    }
    HRESULT GetGenreList(LONG, IIdentifyGenreList** list) override {
        ComPtr<com::Object<FakeGenres>> g;
        com::createObject<FakeGenres>(g);
        *list = g.detach();
        return S_OK;
    }
    HRESULT GetSecondList(LONG, IIdentifySecondList**) override { return E_NOTIMPL; }
    // Built from the track number's last digit, so track 2 gives "rec-2" and track 10 "rec-0". The
    // album test uses it to see that the id was asked for with the right track.
    HRESULT GetUniqueFileID(IIdentifyDisc*, LONG number, BSTR* id) override {
        return give(u"rec-" + std::u16string(1, u'0' + static_cast<char16_t>(number % 10)), id);
    }
    ComPtr<com::Object<FakeDisc>> disc_;
    int matchCalls = 0;
    int listCalls = 0;
};

// Reports one entry but can't hand it out. That is enough for tests that only check whether a
// result holds a match list.
class FakeDiscList : public com::ObjectRoot<FakeDiscList>, public IIdentifyDiscList {
  public:
    using Interfaces = com::Interfaces<IIdentifyDiscList, com::As<IDispatch, IIdentifyDiscList>>;
    FAKE_DISPATCH
    HRESULT get_Count(LONG* n) override {
        *n = 1;
        return S_OK;
    }
    HRESULT get_Item(LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
};

HRESULT FakeControl::GetMatchList(IIdentifyDiscList** list) {
    ++listCalls;
    ComPtr<com::Object<FakeDiscList>> l;
    com::createObject<FakeDiscList>(l);
    *list = l.detach();
    return S_OK;
}

// Takes a format and samples but has no result to give. In the recognition tests the print comes
// from the engine's getFingerprint hook, which doesn't touch this object.
class FakeBuilder : public com::ObjectRoot<FakeBuilder>, public IFingerprintBuilder {
  public:
    using Interfaces = com::Interfaces<IFingerprintBuilder>;
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT SetFormat(std::uint32_t, std::uint32_t, std::uint32_t) override { return S_OK; }
    std::int32_t AddSamples(const void*, std::int32_t) override { return 1; }
    HRESULT GetResult(IUnknown**) override { return E_NOTIMPL; }
};

// The manager's song look-up: answers from a script by file and mode, every call logged.
class FakeFile : public com::ObjectRoot<FakeFile>, public ICDDBMusicIDFile {
  public:
    using Interfaces = com::Interfaces<ICDDBMusicIDFile, com::As<IDispatch, ICDDBMusicIDFile>>;
    FAKE_DISPATCH
    HRESULT get_Path(BSTR* p) override { return give(path, p); }
    // Copies the text, so the path stays good after the caller frees its BSTR. QueryAlbums later
    // reads it back through get_Path.
    HRESULT put_Path(BSTR p) override {
        path = com::bstrText(p);
        return S_OK;
    }
    std::u16string path;
};

// Collects the files of one album query. The ComPtr in the vector keeps each file alive after the
// engine lets go of its own pointer.
class FakeFileList : public com::ObjectRoot<FakeFileList>, public ICDDBMusicIDFileList {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDFileList, com::As<IDispatch, ICDDBMusicIDFileList>>;
    FAKE_DISPATCH
    HRESULT AddFile(ICDDBMusicIDFile* f) override {
        files.emplace_back(f);
        return S_OK;
    }
    HRESULT get_Count(LONG* n) override {
        *n = static_cast<LONG>(files.size());
        return S_OK;
    }
    // Positions count from 1 here and from 0 in the vector: item 1 is files[0], while 0 and size +
    // 1 are refused.
    HRESULT get_Item(LONG i, ICDDBMusicIDFile** f) override {
        if (i < 1 || i > static_cast<LONG>(files.size())) return E_INVALIDARG;
        return files[i - 1].copyTo(f);
    }
    std::vector<ComPtr<ICDDBMusicIDFile>> files;
};

// The service in script form. LookupFile answers at once from the answers and results maps;
// QueryAlbums only starts a script, and its outcome comes back through the events connection
// point, which is why this class is a connection point container too.
class FakeManager : public com::ObjectRoot<FakeManager>,
                    public ICDDBMusicIDManager,
                    public com::ConnectionPointContainerImpl {
  public:
    using Interfaces = com::Interfaces<ICDDBMusicIDManager, com::As<IDispatch, ICDDBMusicIDManager>,
                                       IConnectionPointContainer>;
    FAKE_DISPATCH
    HRESULT Initialize(IUnknown*) override { return S_OK; }
    HRESULT CreateFingerprintBuilder(LONG, IFingerprintBuilder** b) override {
        ComPtr<com::Object<FakeBuilder>> builder;
        com::createObject<FakeBuilder>(builder);
        *b = builder.detach();
        return S_OK;
    }
    // Works in a fixed order: log the call, run the hook, then look up the answer. The status and
    // the return value come from separate maps, so a test can make a mode fail without touching
    // the scripted statuses.
    HRESULT LookupFile(IUnknown* print, BSTR path, IUnknown* tag, LONG mode, LONG,
                       LONG* status) override {
        const std::u16string p(com::bstrText(path));
        calls.push_back({mode, print != nullptr, p, tag != nullptr});
        // Runs while the engine is still inside the look-up and after the call is logged. A test
        // can raise the abort flag here and still find this very call in the log.
        if (onLookup) onLookup();
        // A wave-form look-up carries no path, so the file is the one the fingerprint hook decoded
        // last. For two.wma the call has an empty path and the key becomes "/m/two.wma" with
        // kLookupWaveForm.
        const std::u16string key = p.empty() ? lastPath : p;
        // A file and mode without a script entry count as no match, so tests name just the
        // look-ups that find something.
        auto it = answers.find({key, mode});
        *status = it == answers.end() ? kIdentifyNoMatch : it->second;
        auto r = results.find(mode);
        return r == results.end() ? S_OK : r->second;
    }
    // Reads the paths back from the list the engine filled, logs them with the options and runs
    // the script. It returns before there is any result, so onQuery has to arrange for the events
    // to be fired afterwards.
    HRESULT QueryAlbums(ICDDBMusicIDFileList* list, LONG options, LONG, IUnknown**) override {
        // Without a script the query fails before anything is logged. The tests for an album
        // search without matches rely on this.
        if (!onQuery) return E_NOTIMPL;
        std::vector<std::u16string> paths;
        LONG n = 0;
        list->get_Count(&n);
        // The list counts from 1, so the last index is n itself.
        for (LONG i = 1; i <= n; ++i) {
            ComPtr<ICDDBMusicIDFile> f;
            list->get_Item(i, f.put());
            com::Bstr p;
            f->get_Path(p.put());
            paths.push_back(p.str());
        }
        // Logged ahead of the script, so queries holds the passes in the order they were asked
        // for.
        queries.emplace_back(options, paths);
        onQuery(options);
        return S_OK;
    }
    HRESULT Shutdown() override { return S_OK; }
    HRESULT CreateFileList(ICDDBMusicIDFileList** l) override {
        ComPtr<com::Object<FakeFileList>> list;
        com::createObject<FakeFileList>(list);
        *l = list.detach();
        return S_OK;
    }
    HRESULT CreateFileInfo(ICDDBMusicIDFile** f) override {
        ComPtr<com::Object<FakeFile>> file;
        com::createObject<FakeFile>(file);
        *f = file.detach();
        return S_OK;
    }
    std::vector<std::pair<LONG, std::vector<std::u16string>>> queries;
    std::function<void(LONG)> onQuery;
    // Tests fire the manager's events here, and its connection count shows whether the engine's
    // sink has been disconnected.
    com::ConnectionPoint events{*this, DIID__ICDDBMusicIDManagerEvents};

    // For the print and the tag it keeps only whether one was passed. That makes any object good
    // enough to play either part.
    struct Call {
        LONG mode;
        bool print;
        std::u16string path;
        bool tag;
    };
    std::vector<Call> calls;
    // Keyed by path and mode together, so one file can fail by wave form and still be found by
    // text.
    std::map<std::pair<std::u16string, LONG>, LONG> answers;
    std::map<LONG, HRESULT> results;  // what a mode's look-ups return (S_OK unless named)
    std::u16string lastPath;          // the file of a look-up without a path (wave form alone)
    std::function<void()> onLookup;
};

// A progress dialog without a window system: it records its steps.
class FakeProgress : public IFindMusicProgress {
  public:
    bool hasWindow() const override { return true; }
    void setTotal(int t) override { total = t; }
    void setMode(int m) override { mode = m; }
    void showCentred(HWND) override {}
    // Keeps each step as well as the last position. A file counted twice or left out shows in
    // steps, where the final number alone could hide it.
    void setPosition(int p) override {
        pos = p;
        steps.push_back(p);
    }
    int position() const override { return pos; }
    int maximum() const override { return total; }
    void setStatusText(const std::u16string&) override {}
    // Runs no events, so in a test with this progress a cancel comes only from the test setting
    // m_bAbort itself.
    void pumpMessages() override {}
    void postOk() override {}
    void endCancel() override {}
    int total = 0, mode = 0, pos = 0;
    std::vector<int> steps;
};

// One album the service believes it found: the files in it, each with its track number, and a
// status telling how it was found. The file order is up to the test and need not follow the
// tracks.
class FakeGroup : public com::ObjectRoot<FakeGroup>, public ICDDBMusicIDAlbumGroup {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDAlbumGroup, com::As<IDispatch, ICDDBMusicIDAlbumGroup>>;
    FAKE_DISPATCH
    HRESULT get_Status(LONG* s) override {
        *s = status;
        return S_OK;
    }
    HRESULT get_FileCount(LONG* n) override {
        *n = static_cast<LONG>(files.size());
        return S_OK;
    }
    // The index is a position in the group, counted from 1, and not a track number. With files 5
    // and 2, index 1 gives track 5.
    HRESULT GetFile(LONG index, BSTR* path, LONG* track) override {
        if (index < 1 || index > static_cast<LONG>(files.size())) return E_INVALIDARG;
        *track = files[index - 1].second;
        return give(files[index - 1].first, path);
    }
    // Makes a new disc with the default values, not the control's disc_. A change made to disc_
    // therefore reaches a match only if the engine asked the control for the full disc.
    HRESULT get_Album(IIdentifyDisc** album) override {
        ComPtr<com::Object<FakeDisc>> d;
        com::createObject<FakeDisc>(d);
        *album = d.detach();
        return S_OK;
    }
    // The default is a status the engine accepts. Tests that need a text group or an unrecognised
    // one overwrite it.
    LONG status = kAlbumGroupByWaveForm;
    std::vector<std::pair<std::u16string, LONG>> files;
};

// The result of one album query. It hands out the same group objects each time, so a status set by
// the test before or after adding the group is the one the engine reads.
class FakeGroups : public com::ObjectRoot<FakeGroups>, public ICDDBMusicIDAlbumGroups {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDAlbumGroups, com::As<IDispatch, ICDDBMusicIDAlbumGroups>>;
    FAKE_DISPATCH
    HRESULT get_Count(LONG* n) override {
        *n = static_cast<LONG>(groups.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, ICDDBMusicIDAlbumGroup** g) override {
        if (index < 1 || index > static_cast<LONG>(groups.size())) return E_INVALIDARG;
        *g = groups[index - 1].get();
        (*g)->AddRef();
        return S_OK;
    }
    std::vector<ComPtr<com::Object<FakeGroup>>> groups;
};

// One message the engine sent, with its parameters, taken down by the sendMessage hook.
struct Sent {
    HWND window;
    UINT message;
    WPARAM w;
    LPARAM l;
};

// Replaces the engine's ways to the outside with hooks: messages go to sent, strings come from a
// lambda and the file system is the set present. The later fixtures build on this one, each
// calling the SetUp below it first.
class SongLookupEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        engine.sendMessage = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            sent.push_back({h, m, w, l});
            return 0;
        };
        // Knows a single string. An unexpected id gives empty text, so a wrong one fails the
        // comparison in the genre test.
        engine.loadString = [](UINT id) {
            return id == IDS_UNKNOWN_GENRE ? std::u16string(u"Unknown genre") : std::u16string();
        };
        // A file exists exactly while its path is in present; a test deletes or restores one by
        // changing the set, with nothing on disk.
        engine.fileExists = [this](const std::u16string& p) { return present.contains(p); };
        com::createObject<FakeControl>(control);
        com::createObject<FakeDisc>(control->disc_);
        engine.m_pControl = control.get();
    }

    // The group keeps its default wave-form status; a test that wants another one sets it on the
    // returned object.
    ComPtr<com::Object<FakeGroup>> group(std::vector<std::pair<std::u16string, LONG>> files) {
        ComPtr<com::Object<FakeGroup>> g;
        com::createObject<FakeGroup>(g);
        g->files = std::move(files);
        return g;
    }

    CFindMusic engine;
    ComPtr<com::Object<FakeControl>> control;
    std::vector<Sent> sent;
    std::set<std::u16string> present;
    // A made-up value, good for comparing and for passing along. Messages sent to it through the
    // hook end in sent.
    HWND host = reinterpret_cast<HWND>(0x1234);
};

// ---- song list ---------------------------------------------------------------------------------

TEST_F(SongLookupEngine, AddItemKeepsOnePathOnceAndSkipsMissingFiles) {
    present = {u"/m/a.mp3"};
    CSongItem a, dup, missing;
    a.m_strPath = dup.m_strPath = u"/m/a.mp3";
    missing.m_strPath = u"/m/gone.mp3";
    // The values expected from the add follow the length of the list: 1 after the first file,
    // still 1 for the duplicate and the missing one, and 2 once gone.mp3 joins.
    EXPECT_EQ(engine.Add_FindMusic_List(host, &a), 1);
    // A second record with the same path. The comparison is by path, so the different CSongItem
    // doesn't earn it an entry of its own.
    EXPECT_EQ(engine.Add_FindMusic_List(host, &dup), 1);
    EXPECT_EQ(engine.m_arrFindList, std::vector<std::u16string>{u"/m/a.mp3"});
    EXPECT_TRUE(sent.empty());

    // A missing file: its flag drops once with one notice, and it never joins the list.
    EXPECT_EQ(engine.Add_FindMusic_List(host, &missing), 1);
    EXPECT_EQ(missing.m_bFileExists, 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, UWM_SONGINFO_ITEM_CHANGED);
    // The message carries the record's address, which lets the host tell which of its songs
    // changed.
    EXPECT_EQ(sent[0].l, reinterpret_cast<LPARAM>(&missing));
    // The flag is already down, so the second try sends nothing and sent stays at one entry. The
    // notice marks a change of the flag, not each failed add.
    EXPECT_EQ(engine.Add_FindMusic_List(host, &missing), 1);
    EXPECT_EQ(sent.size(), 1u);

    // The file came back: the flag rises again with a notice.
    present.insert(u"/m/gone.mp3");
    EXPECT_EQ(engine.Add_FindMusic_List(host, &missing), 2);
    EXPECT_EQ(missing.m_bFileExists, 1u);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SongLookupEngine, ClearEmptiesTheListsButKeepsAbortAndOwner) {
    present = {u"/m/a.mp3"};
    CSongItem a;
    a.m_strPath = u"/m/a.mp3";
    // No window is needed: the file is present, so there is no change to report.
    engine.Add_FindMusic_List(nullptr, &a);
    engine.m_arrNoMatch = {u"/m/a.mp3"};
    engine.m_mapMatch.emplace(1, std::make_unique<MATCH_INFO>());
    engine.m_mapFileResult.emplace(u"/m/a.mp3", std::make_unique<FILE_RESULT>());
    engine.m_bAbort = 1;
    engine.m_hWndOwner = host;
    engine.Clear_FindMusic_List();
    EXPECT_TRUE(engine.m_arrFindList.empty());
    EXPECT_TRUE(engine.m_arrNoMatch.empty());
    EXPECT_TRUE(engine.m_mapMatch.empty());
    EXPECT_TRUE(engine.m_mapFileResult.empty());
    EXPECT_TRUE(engine.m_mapSongItem.empty());
    // Clearing touches the lists only. A cancel under way and the owner window have to outlast it.
    EXPECT_EQ(engine.m_bAbort, 1);
    EXPECT_EQ(engine.m_hWndOwner, host);
    EXPECT_EQ(a.m_strPath, u"/m/a.mp3");  // the host's record lives on
}

// ---- album results -----------------------------------------------------------------------------

TEST_F(SongLookupEngine, AlbumFilesOutOfTrackOrderAreAllRecorded) {
    // Group order 5 then 2: a walk by track that only moves forward in the group would lose
    // track 2. Both are recorded, keys in track order.
    engine.m_arrNoMatch = {u"C:\\m\\five.mp3", u"C:\\m\\other.mp3", u"C:\\m\\two.mp3"};
    // The path separator here is a backslash, so the file name check further down covers that form
    // too.
    auto g = group({{u"C:\\m\\five.mp3", 5}, {u"C:\\m\\two.mp3", 2}});
    ASSERT_EQ(engine.AddAlbumMatches(g.get()), S_OK);
    ASSERT_EQ(engine.m_mapMatch.size(), 2u);
    // Keys start at 1 and follow the track number: track 2 takes key 1 and track 5 key 2, although
    // the group lists them the other way round.
    const MATCH_INFO& first = *engine.m_mapMatch.at(1);
    const MATCH_INFO& second = *engine.m_mapMatch.at(2);
    EXPECT_EQ(first.nTrackNo, 2);
    EXPECT_EQ(first.strPath, u"C:\\m\\two.mp3");
    EXPECT_EQ(first.strFileName, u"two.mp3");
    EXPECT_EQ(first.strArtist, u"Guest");      // the track's own artist wins
    EXPECT_EQ(first.strComment, u"remaster");  // no track comment: the disc's
    EXPECT_EQ(second.nTrackNo, 5);
    EXPECT_EQ(second.strArtist, u"Band");
    EXPECT_EQ(second.strComment, u"live");
    for (const MATCH_INFO* m : {&first, &second}) {
        EXPECT_EQ(m->bMatched, 1);
        EXPECT_EQ(m->bTicked, 0);
        EXPECT_EQ(m->strAlbum, u"Album");
        EXPECT_EQ(m->strYear, u"1999");
        EXPECT_EQ(m->strGenre, u"Genre:rock");
        EXPECT_EQ(m->strUniqueFileID,
                  u"rec-" + std::u16string(1, u'0' + static_cast<char16_t>(m->nTrackNo)));
        EXPECT_TRUE(m->pDisc);
    }
    // Both recorded files leave the no-match list, and the one between them, which the group
    // doesn't name, stays.
    EXPECT_EQ(engine.m_arrNoMatch, std::vector<std::u16string>{u"C:\\m\\other.mp3"});
}

// In the first case tracks 3, 3, 1 give keys 1 to 3 as c, b, a: sorted by track, with b still
// before a because the group had it first. In the second, tracks 0 and 11 lie outside the
// ten-track disc and just track 10 is recorded.
TEST_F(SongLookupEngine, AlbumTracksOnOneNumberAndOutsideTheMedium) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::u16string, LONG>> files;
        std::vector<std::pair<LONG, std::u16string>> want;  // track, path by key
    } cases[] = {
        {"two files on one track keep group order",
         {{u"/b.mp3", 3}, {u"/a.mp3", 3}, {u"/c.mp3", 1}},
         {{1, u"/c.mp3"}, {3, u"/b.mp3"}, {3, u"/a.mp3"}}},
        {"tracks outside the medium are passed over",
         {{u"/z.mp3", 0}, {u"/y.mp3", 11}, {u"/x.mp3", 10}},
         {{10, u"/x.mp3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the matches of the case before, so that keys begin at 1 again and the no-match
        // list holds this case's files alone.
        engine.Clear_FindMusic_List();
        for (const auto& f : c.files)
            engine.m_arrNoMatch.push_back(f.first);
        ASSERT_EQ(engine.AddAlbumMatches(group(c.files).get()), S_OK);
        ASSERT_EQ(engine.m_mapMatch.size(), c.want.size());
        int key = 1;
        for (const auto& [track, path] : c.want) {
            EXPECT_EQ(engine.m_mapMatch.at(key)->nTrackNo, track);
            EXPECT_EQ(engine.m_mapMatch.at(key)->strPath, path);
            ++key;
        }
        // Files that were passed over remain unmatched: 3 - 3 = 0 in the first case, 3 - 1 = 2 in
        // the second.
        EXPECT_EQ(engine.m_arrNoMatch.size(), c.files.size() - c.want.size());
    }
}

TEST_F(SongLookupEngine, AlbumDiscWithoutGenreGetsTheUnknownGenreString) {
    // Changes the control's disc only. The group's own album still says "rock", so the
    // unknown-genre text also shows that the engine takes the genre from the full disc.
    control->disc_->genre.clear();
    ASSERT_EQ(engine.AddAlbumMatches(group({{u"/a.mp3", 1}}).get()), S_OK);
    EXPECT_EQ(engine.m_mapMatch.at(1)->strGenre, u"Unknown genre");
}

TEST_F(SongLookupEngine, AlbumResultChecksAndGroupStatuses) {
    ComPtr<com::Object<FakeGroups>> groups;
    com::createObject<FakeGroups>(groups);
    auto byText = group({{u"/t.mp3", 4}});
    byText->status = kAlbumGroupByText;
    auto none = group({{u"/n.mp3", 1}});
    none->status = 2;
    // The unrecognised group comes first on purpose: a walk that gave up on it would lose the text
    // group behind it.
    groups->groups = {none, byText};
    // The engine gets the groups object twice, once as a plain IUnknown. The inner cast names the
    // interface whose IUnknown is meant.
    ComPtr<IUnknown> first(
        static_cast<IUnknown*>(static_cast<ICDDBMusicIDAlbumGroups*>(groups.get())));

    EXPECT_EQ(engine.ProcessAlbumResult(0, nullptr, groups.get()), E_INVALIDARG);
    EXPECT_EQ(engine.ProcessAlbumResult(0, first.get(), nullptr), E_INVALIDARG);
    // Both objects are good here, so the refusal comes from the status alone.
    EXPECT_EQ(engine.ProcessAlbumResult(kMusicIdError, first.get(), groups.get()), E_FAIL);
    EXPECT_TRUE(engine.m_mapMatch.empty());

    EXPECT_EQ(engine.ProcessAlbumResult(0, first.get(), groups.get()), S_OK);
    ASSERT_EQ(engine.m_mapMatch.size(), 1u);  // the unrecognised group is passed over
    EXPECT_EQ(engine.m_mapMatch.at(1)->strPath, u"/t.mp3");

    // A group whose status is not a recognised one is refused by itself.
    EXPECT_EQ(engine.AddAlbumMatches(none.get()), E_INVALIDARG);
    // No full disc: a failure, nothing recorded.
    control->disc_ = nullptr;
    // With disc_ null GetFullDisc fails, and that failure reaches the caller. The one match still
    // in the map is the text group's from the call before.
    EXPECT_EQ(engine.AddAlbumMatches(byText.get()), E_FAIL);
    EXPECT_EQ(engine.m_mapMatch.size(), 1u);
}

// ---- per-file recognition ---------------------------------------------------------------------

class SongLookupRecognition : public SongLookupEngine {
  protected:
    // Adds the manager and takes decoding and tag reading out of play, so a look-up needs no sound
    // files. The pause is set to 0 to keep the tests quick.
    void SetUp() override {
        SongLookupEngine::SetUp();
        com::createObject<FakeManager>(manager);
        engine.m_pManager = manager.get();
        engine.m_hWndOwner = host;
        engine.pauseMs = 0;
        // Notes each decode and tells the manager which file it was, since a wave-form look-up
        // won't say. The disc serves as the print because FakeManager only checks that one came;
        // the AddRef gives the caller the reference it will release.
        engine.getFingerprint = [this](const char16_t* path, IFingerprintBuilder*,
                                       IUnknown** result, const std::int32_t*) {
            decodes.push_back(path);
            manager->lastPath = path;
            *result = static_cast<IUnknown*>(static_cast<IIdentifyDisc*>(control->disc_.get()));
            (*result)->AddRef();
            return S_OK;
        };
        // Gives a tag object for any class asked for. Whether to ask at all is left to the engine,
        // and the WAV file in the first test below is where it doesn't.
        engine.createTag = [this](const CLSID&, const std::u16string&) {
            return ComPtr<IUnknown>(
                static_cast<IUnknown*>(static_cast<IIdentifyDisc*>(control->disc_.get())));
        };
    }
    // Adds a song the way the host would and returns its record for later checks. The records sit
    // behind unique_ptr, so their addresses stay the same when songs grows, and the engine can go
    // on pointing at them.
    CSongItem* song(const std::u16string& path, int kind) {
        auto& s = songs.emplace_back(std::make_unique<CSongItem>());
        s->m_strPath = path;
        s->m_nMediaType = kind;
        // Must come before the add: a path that isn't in present would be taken for a missing file
        // and left out of the list.
        present.insert(path);
        engine.Add_FindMusic_List(host, s.get());
        return s.get();
    }
    ComPtr<com::Object<FakeManager>> manager;
    std::vector<std::u16string> decodes;
    std::vector<std::unique_ptr<CSongItem>> songs;
    FakeProgress progress;
};

TEST_F(SongLookupRecognition, AttemptsInOrderOneDecodePerFile) {
    song(u"/m/one.mp3", 0);    // found by wave form and text
    song(u"/m/two.wma", 5);    // found by wave form alone: several candidates
    song(u"/m/three.mp3", 0);  // found by text alone
    song(u"/m/four.wav", 4);   // nothing: no tag object, so no text search
    CSongItem* gone = song(u"/m/gone.mp3", 0);
    // Deleted after it was listed, so it is the recognition itself that has to notice.
    present.erase(u"/m/gone.mp3");
    manager->answers = {{{u"/m/one.mp3", kLookupBoth}, kIdentifyOneMatch},
                        {{u"/m/two.wma", kLookupWaveForm}, kIdentifySeveralMatches},
                        {{u"/m/three.mp3", kLookupText}, 5}};
    // RecognizeFiles works from the no-match list, which the album search would otherwise have
    // left behind.
    engine.m_arrNoMatch = engine.m_arrFindList;
    engine.m_arrNoMatch.push_back(u"/m/one.mp3");  // a duplicate: one record, no step
    // Drops anything sent while the songs were added, so the count at the end covers the vanished
    // file only.
    sent.clear();

    EXPECT_EQ(engine.RecognizeFiles(progress), 1);
    EXPECT_EQ(progress.mode, 3);
    // Five songs and the duplicate make 6. The steps still end at 5, because the vanished file
    // takes a step and the duplicate takes none.
    EXPECT_EQ(progress.total, 6);
    EXPECT_EQ(progress.steps, (std::vector<int>{1, 2, 3, 4, 5}));
    // One decode for each file, however many look-ups follow: three.mp3 is asked about three times
    // with the same print. The vanished file is not decoded at all.
    EXPECT_EQ(decodes, (std::vector<std::u16string>{u"/m/one.mp3", u"/m/two.wma", u"/m/three.mp3",
                                                    u"/m/four.wav"}));
    std::vector<std::pair<LONG, std::u16string>> seen;
    for (const auto& c : manager->calls)
        seen.emplace_back(c.mode, c.path);
    // For each file the order is both together, then wave form, then text, ending at the first
    // match: one.mp3 needs one call, two.wma two and three.mp3 three. four.wav stops after two
    // because it has no tag to search by.
    EXPECT_EQ(seen, (std::vector<std::pair<LONG, std::u16string>>{
                        {kLookupBoth, u"/m/one.mp3"},
                        {kLookupBoth, u"/m/two.wma"},
                        {kLookupWaveForm, u""},
                        {kLookupBoth, u"/m/three.mp3"},
                        {kLookupWaveForm, u""},
                        {kLookupText, u"/m/three.mp3"},
                        {kLookupBoth, u"/m/four.wav"},
                        {kLookupWaveForm, u""},
                    }));
    // What each attempt hands over: print and tag as the attempt's kind says.
    EXPECT_TRUE(manager->calls[0].print && manager->calls[0].tag);
    // Index 2 is two.wma's wave-form call, index 5 three.mp3's text call and index 6 the first
    // call for four.wav in the sequence above.
    EXPECT_TRUE(manager->calls[2].print && !manager->calls[2].tag);
    EXPECT_TRUE(!manager->calls[5].print && manager->calls[5].tag);
    EXPECT_FALSE(manager->calls[6].tag);  // WAV: no tag object

    // A file that was looked up without success gets a record as well, with kIdentifyNoMatch. The
    // vanished file has none, and the duplicate shares the record of one.mp3.
    ASSERT_EQ(engine.m_mapFileResult.size(), 4u);
    const auto& r = engine.m_mapFileResult;
    EXPECT_EQ(r.at(u"/m/one.mp3")->nStatus, kIdentifyOneMatch);
    EXPECT_TRUE(r.at(u"/m/one.mp3")->pMatch);
    EXPECT_EQ(r.at(u"/m/two.wma")->nStatus, kIdentifySeveralMatches);
    EXPECT_TRUE(r.at(u"/m/two.wma")->pMatchList);
    // The status is stored just as the service gave it, and this value leads to a match list, not
    // to a single match.
    EXPECT_EQ(r.at(u"/m/three.mp3")->nStatus, 5);
    EXPECT_TRUE(r.at(u"/m/three.mp3")->pMatchList);
    EXPECT_EQ(r.at(u"/m/four.wav")->nStatus, kIdentifyNoMatch);
    EXPECT_EQ(r.at(u"/m/four.wav")->strFileName, u"four.wav");
    EXPECT_FALSE(r.contains(u"/m/gone.mp3"));
    EXPECT_EQ(gone->m_bFileExists, 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, UWM_SONGINFO_ITEM_CHANGED);
}

TEST_F(SongLookupRecognition, CancelDuringAFileStopsBeforeTheNext) {
    song(u"/m/1.mp3", 0);
    song(u"/m/2.mp3", 0);
    song(u"/m/3.mp3", 0);
    engine.m_arrNoMatch = engine.m_arrFindList;
    // lastPath changes when a file is decoded, so the flag goes up during the first look-up for
    // file 2.
    manager->onLookup = [this] {
        if (manager->lastPath == u"/m/2.mp3") engine.m_bAbort = 1;
    };
    EXPECT_EQ(engine.RecognizeFiles(progress), 0);
    for (const auto& c : manager->calls)
        EXPECT_NE(c.path, u"/m/3.mp3");
    // File 2's later attempts give up at once: one request for it.
    int forTwo = 0;
    // Counts by path, and a wave-form look-up has none, so this alone wouldn't notice one. The
    // total below does: three calls for file 1 and one for file 2 make 4.
    for (const auto& c : manager->calls)
        forTwo += c.path == u"/m/2.mp3";
    EXPECT_EQ(forTwo, 1);
    EXPECT_EQ(manager->calls.size(), 4u);
    EXPECT_FALSE(engine.m_mapFileResult.contains(u"/m/3.mp3"));
}

// ---- the progress dialog -----------------------------------------------------------------------

QApplication& qtApp() {
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals that end with the call.
    static int argc = 1;
    static char name[] = "songlookup_engine_tests";
    static char* argv[] = {name, nullptr};
    // Made at the first call and then shared, since a process may have only one application
    // object. It is left alive to the end of the process, so no test can lose it under a later
    // one.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Adds the real dialog. Message boxes are observed through a trace file and answered through an
// environment variable, so a test can read which box came up and choose the button beforehand.
class SongLookupProgress : public SongLookupRecognition {
  protected:
    void SetUp() override {
        SongLookupRecognition::SetUp();
        qtApp();
        // The process id in the name keeps test processes running side by side from writing into
        // each other's trace.
        trace = std::filesystem::temp_directory_path() /
                ("songlookup-trace-" + std::to_string(getpid()) + ".log");
        // A file left over from an earlier run would add its lines to the count of boxes.
        std::filesystem::remove(trace);
        setenv("TALMO_TRACE", trace.c_str(), 1);
        engine.okWaitMs = 0;
        // Turns a string id into "s" and its number, 104 into "s104", so the expected texts below
        // name the resource directly. It takes the place of the base fixture's strings.
        engine.loadString = [](UINT id) {
            const std::string n = std::to_string(id);
            return u"s" + std::u16string(n.begin(), n.end());
        };
    }
    // Environment variables belong to the whole process; left set, they would answer boxes and
    // write traces in later tests.
    void TearDown() override {
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        std::filesystem::remove(trace);
    }
    // Counts the trace lines that record a message box. When no trace has been written the file
    // can't be opened, the loop ends at once and the count is 0.
    int boxes() {
        std::ifstream in(trace);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find("AppMessageBox") != std::string::npos;
        return n;
    }
    std::filesystem::path trace;
};

// Two reasons for not starting: a total of 0 in each of the modes, and, in the third case, two
// files to do but no owner window. Either way the dialog ends with Cancel and the manager is not
// called.
TEST_F(SongLookupProgress, NothingToDoEndsWithCancelAtOnce) {
    struct Case {
        int mode;
        int total;
        bool owner;
    } cases[] = {{3, 0, true}, {1, 0, true}, {3, 2, false}, {2, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        engine.m_hWndOwner = c.owner ? host : nullptr;
        CFindMusicProgressDlg dialog(engine);
        dialog.m_nMode = c.mode;
        dialog.m_nTotal = c.total;
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        // The open call lets the sink go after the dialog; here the test does.
        DetachMusicIDSink(engine.m_pSink.get());
        engine.m_pSink = nullptr;
        engine.m_pAlbumBuilder = nullptr;
        EXPECT_TRUE(manager->calls.empty());
        EXPECT_TRUE(engine.m_mapFileResult.empty());
    }
}

// A quit (the program's close) that the dialog's pass over the queue meets reaches the loop that
// runs the program, with its code: dropped, the program would never end.
TEST_F(SongLookupProgress, AQuitMetWhileTheDialogPumpsEndsTheProgramsLoop) {
    CFindMusicProgressDlg dialog(engine);
    // Posted before the loop starts, so the quit is waiting in the queue when the dialog pumps.
    PostQuitMessage(7);
    QTimer::singleShot(0, &dialog, [&] { dialog.pumpMessages(); });
    // Should the quit be lost, the loop is ended after a long while with another code: the test
    // fails, never hangs.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 7);
}

TEST_F(SongLookupProgress, ModeThreeRecognisesOnTheDialogThreadAndEndsWithOk) {
    song(u"/m/a.mp3", 0);
    song(u"/m/b.mp3", 0);
    engine.m_arrNoMatch = engine.m_arrFindList;
    manager->answers = {{{u"/m/a.mp3", kLookupBoth}, kIdentifyOneMatch}};
    // Compared with the thread seen inside LookupFile: equal ids prove that mode 3 does its
    // look-ups on the dialog's own thread and starts no worker for them.
    const DWORD gui = GetCurrentThreadId();
    DWORD lookupThread = 0;
    manager->onLookup = [&] { lookupThread = GetCurrentThreadId(); };
    CFindMusicProgressDlg dialog(engine);
    dialog.m_nMode = 3;
    dialog.m_nTotal = 2;
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(lookupThread, gui);
    // b.mp3 has no scripted answer and still counts as done, so there are two results and the bar
    // stands at 2.
    EXPECT_EQ(engine.m_mapFileResult.size(), 2u);
    EXPECT_EQ(dialog.progress().GetPos(), 2);
    EXPECT_FALSE(dialog.cancelButton().isEnabled());
}

TEST_F(SongLookupProgress, CancelAsksOnceAndNeverCloses) {
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        // Each round starts with an empty trace, so the expected single box belongs to this mode.
        std::filesystem::remove(trace);
        engine.m_bAbort = 0;
        CFindMusicProgressDlg dialog(engine);
        dialog.m_nMode = mode;
        dialog.m_nTotal = 1;
        dialog.OnCancel();
        // The first press was confirmed, so this one must not ask again.
        dialog.OnCancel();
        EXPECT_EQ(boxes(), 1);
        // The cancel goes to different flags: mode 1 stops through the dialog's own m_bStop, mode
        // 3 through the engine's m_bAbort.
        EXPECT_EQ(mode == 1 ? dialog.m_bStop : engine.m_bAbort, 1);
        EXPECT_FALSE(dialog.cancelButton().isEnabled());
        EXPECT_EQ(dialog.result(), 0);  // still open
    }
    // Answered No: nothing changes and the next press asks again.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    std::filesystem::remove(trace);
    engine.m_bAbort = 0;
    CFindMusicProgressDlg dialog(engine);
    dialog.m_nMode = 3;
    dialog.OnCancel();
    dialog.OnCancel();
    EXPECT_EQ(boxes(), 2);
    EXPECT_EQ(engine.m_bAbort, 0);
}

TEST_F(SongLookupProgress, OkWaitsOnlyOutsideModeOne) {
    // Mode 1 is given a wait far longer than its close could take even on a busy machine, and
    // closes before it could have passed; mode 3 waits at least its second.
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        CFindMusicProgressDlg dialog(engine);
        dialog.m_nMode = mode;
        // Set on the dialog after it was built, in place of the fixture's wait of 0.
        dialog.okWaitMs = mode == 1 ? 30000 : 1000;
        QElapsedTimer t;
        t.start();
        dialog.OnOK();
        if (mode == 1) {
            EXPECT_LT(t.elapsed(), 10000);
        } else {
            EXPECT_GE(t.elapsed(), dialog.okWaitMs);
        }
        EXPECT_EQ(dialog.result(), IDOK);
    }
}

TEST_F(SongLookupProgress, MessageBoxCaptionAndFormats) {
    engine.m_strText.clear();
    // The separator stays even when there is no text behind it.
    EXPECT_EQ(MessageCaption(engine), u"s104 - ");
    engine.m_strText = u"1.0";
    EXPECT_EQ(MessageCaption(engine), u"s104 - 1.0");
    EXPECT_EQ(FormatString(u"%d of %d", {0, 12}), u"0 of 12");
    // A double percent sign gives one plain percent, so the d after it is ordinary text and not a
    // second field.
    EXPECT_EQ(FormatString(u"%d%%d", {3}), u"3%d");
    // A value without a field to go into is dropped.
    EXPECT_EQ(FormatString(u"no fields", {1}), u"no fields");
}

// ---- open calls ------------------------------------------------------------------------------

class SongLookupOpen : public SongLookupProgress {
  protected:
    // Puts the engine in the state the host leaves it in: no manager yet, and a factory to make
    // one. The open calls then start and release the service themselves, loading the fingerprint
    // library by name.
    void SetUp() override {
        SongLookupProgress::SetUp();
        engine.m_pManager = nullptr;
        engine.createManager = [this] { return ComPtr<ICDDBMusicIDManager>(manager.get()); };
        // A control that offers the extended interface.
        engine.getFingerprint = nullptr;
        engine.fingerprintLibName = u"talmo_fs_testmod.dll";
        // The sheet opens and is closed with OK at once.
        SetFindMusicSheetRunner([](CFindMusicSheet& sheet) {
            // Queued before DoModal, which blocks; the timer can fire only once the sheet's own
            // loop is running.
            QTimer::singleShot(0, &sheet, [&sheet] { sheet.done(2); });
            return sheet.DoModal();
        });
    }
    // The runner is shared by the whole process, so it is put back before the rest is torn down.
    void TearDown() override {
        SetFindMusicSheetRunner(nullptr);
        SongLookupProgress::TearDown();
    }
    // Leaves out the window and the last parameter, so a test can compare the enable and disable
    // messages as a plain list.
    std::vector<std::pair<UINT, WPARAM>> hostMessages() const {
        std::vector<std::pair<UINT, WPARAM>> r;
        for (const Sent& m : sent)
            r.emplace_back(m.message, m.w);
        return r;
    }
    // A trace that was not written reads as an empty string, in which a search finds nothing.
    std::string traceText() {
        std::ifstream in(trace);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    IUnknown* hostControl() { return static_cast<IUnknown*>(control.get()); }
};

TEST_F(SongLookupOpen, TrackLookupRunsThenOpensTheSheetOnItsNoMatchPage) {
    song(u"/m/a.mp3", 0);
    sent.clear();
    EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"Look-up", u"1.0"), 0);
    // The host's windows are disabled with 0 and enabled again with 1. A missing second message
    // would leave the host unusable.
    EXPECT_EQ(hostMessages(), (std::vector<std::pair<UINT, WPARAM>>{{UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1}}));
    EXPECT_NE(traceText().find("CFindMusicSheet: start page 1"), std::string::npos);
    // The run uses up the find list: the file it couldn't match is now in the no-match list, which
    // is what the sheet's page 1 is opened for.
    EXPECT_TRUE(engine.m_arrFindList.empty());
    EXPECT_EQ(engine.m_arrNoMatch, std::vector<std::u16string>{u"/m/a.mp3"});
    EXPECT_TRUE(engine.m_strText.empty());
    EXPECT_FALSE(engine.m_pManager);  // released before the call returned
    EXPECT_EQ(engine.m_hFingerprintLib, nullptr);
}

// Unmatched files tell why they are unmatched when the service was out of reach or no key is
// set: the count of files alone read as "nothing matched".
TEST_F(SongLookupOpen, FilesLeftUnmatchedSayWhy) {
    // A mode's return value carries the reason: this error stands for a service out of reach,
    // S_FALSE for a missing key. When both occur, as in the last case, the out-of-reach message is
    // shown and not a second box about the key.
    const HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);
    struct Case {
        const char* name;
        std::map<LONG, HRESULT> results;
        const char* box;  // the explaining message, or none
    } cases[] = {
        {"truly no match", {}, nullptr},
        {"out of reach",
         {{kLookupBoth, notReady}, {kLookupWaveForm, notReady}, {kLookupText, notReady}},
         "AppMessageBox: s700"},
        {"no key, texts searched",
         {{kLookupBoth, S_FALSE}, {kLookupWaveForm, S_FALSE}},
         "AppMessageBox: s701"},
        {"no key, texts out of reach",
         {{kLookupBoth, S_FALSE}, {kLookupWaveForm, S_FALSE}, {kLookupText, notReady}},
         "AppMessageBox: s700"},
    };
    // Every file gives a fingerprint, so that the wave-form attempts are made.
    engine.getFingerprint = [this](const char16_t* path, IFingerprintBuilder*, IUnknown** result,
                                   const std::int32_t*) {
        manager->lastPath = path;
        *result = static_cast<IUnknown*>(static_cast<IIdentifyDisc*>(control->disc_.get()));
        (*result)->AddRef();
        return S_OK;
    };
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the text read below, and the box count, belong to this case alone.
        std::filesystem::remove(trace);
        engine.Clear_FindMusic_List();  // a fresh look-up of the same file
        manager->results = c.results;
        song(u"/m/a.mp3", 0);
        EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
        const std::string text = traceText();
        EXPECT_NE(text.find("CFindMusicSheet: start page 1"), std::string::npos);
        if (c.box) {
            EXPECT_NE(text.find(c.box), std::string::npos) << text;
            // Three look-ups can fail for one file, but the user is told once.
            EXPECT_EQ(boxes(), 1);
        } else {
            EXPECT_EQ(boxes(), 0) << text;
        }
    }
}

TEST_F(SongLookupOpen, CancelledLookupOpensNoSheet) {
    song(u"/m/a.mp3", 0);
    song(u"/m/b.mp3", 0);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    manager->onLookup = [this] {
        // The first look-up sends Cancel to the progress window and then raises the flag. With the
        // flag up the condition is false, so no second Cancel is posted.
        if (!engine.m_bAbort && engine.m_hWndProgress)
            PostMessageW(engine.m_hWndProgress, WM_COMMAND, IDCANCEL, 0);
        engine.m_bAbort = 1;  // the confirmed Cancel
    };
    sent.clear();
    // A cancelled look-up also returns 0, so the test reads the trace to learn that no sheet was
    // opened.
    EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    EXPECT_EQ(traceText().find("CFindMusicSheet"), std::string::npos);
    EXPECT_EQ(hostMessages(), (std::vector<std::pair<UINT, WPARAM>>{{UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1}}));
}

TEST_F(SongLookupOpen, AlbumWithoutMatchesAndNoOpensNothing) {
    song(u"/m/a.mp3", 0);
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    sent.clear();
    // No onQuery is set, so the album query fails and the question about going on file by file
    // comes up; the answer No ends it there.
    EXPECT_EQ(FindAlbumIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    EXPECT_NE(traceText().find("AppMessageBox: s666"), std::string::npos);
    EXPECT_EQ(traceText().find("CFindMusicSheet"), std::string::npos);
    EXPECT_EQ(hostMessages(), (std::vector<std::pair<UINT, WPARAM>>{{UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1}}));
    EXPECT_FALSE(engine.m_pSink);
}

TEST_F(SongLookupOpen, AlbumWithoutMatchesAndYesLooksUpFileByFile) {
    song(u"/m/a.mp3", 0);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    sent.clear();
    EXPECT_EQ(FindAlbumIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    // Two rounds of disabling and enabling, the first for the album search and the second for the
    // look-up by file that Yes starts.
    EXPECT_EQ(hostMessages(), (std::vector<std::pair<UINT, WPARAM>>{{UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1}}));
    EXPECT_NE(traceText().find("CFindMusicSheet: start page 1"), std::string::npos);
    EXPECT_TRUE(engine.m_mapFileResult.contains(u"/m/a.mp3"));
}

// The album query answers through the manager's events, later, on the calling thread.
TEST_F(SongLookupOpen, AlbumPassesThroughTheEvents) {
    song(u"/m/a.mp3", 0);
    song(u"/m/b.mp3", 0);
    song(u"/m/c.mp3", 0);
    ComPtr<com::Object<FakeGroups>> firstPass, secondPass;
    com::createObject<FakeGroups>(firstPass);
    com::createObject<FakeGroups>(secondPass);
    // The wave-form pass finds a and b, and the text pass gets what is left. The tracks are given
    // as 5 and 2 so that the keys have to be sorted.
    firstPass->groups = {group({{u"/m/a.mp3", 5}, {u"/m/b.mp3", 2}})};
    auto byText = group({{u"/m/c.mp3", 7}});
    byText->status = kAlbumGroupByText;
    secondPass->groups = {byText};
    std::vector<std::pair<DISPID, LONG>> stops;
    manager->onQuery = [&](LONG options) {
        IDispatch* groups = options == kAlbumQueryWaveForm ? firstPass.get() : secondPass.get();
        // Fires once QueryAlbums has returned and an event loop runs again. The pointer groups is
        // copied because it is a local of the hook; the objects are kept alive by firstPass and
        // secondPass, and stops outlasts the blocking open call.
        QTimer::singleShot(0, [this, groups, &stops] {
            // Passed to the sink by reference so that it can ask the service to stop. Nobody
            // cancels here, so it has to come back as 0.
            LONG stop = 0;
            VARIANT flag;
            flag.vt = VT_BYREF | VT_I4;
            flag.plVal = &stop;
            manager->events.fire(kEventAlbumIdStatus, LONG(kAlbumIdQuerying), LONG(3), LONG(0),
                                 LONG(0), flag);
            stops.emplace_back(kEventAlbumIdStatus, stop);
            manager->events.fire(kEventProgressStep, LONG(1), LONG(3), LONG(0));
            manager->events.fire(kEventAlbumIdResult, LONG(kAlbumResultDone), groups, groups);
        });
    };
    sent.clear();
    EXPECT_EQ(FindAlbumIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    ASSERT_EQ(manager->queries.size(), 2u);
    EXPECT_EQ(manager->queries[0].first, kAlbumQueryWaveForm);
    EXPECT_EQ(manager->queries[0].second.size(), 3u);
    EXPECT_EQ(manager->queries[1].first, kAlbumQueryText);
    // Only the file the first pass left unmatched is asked about again.
    EXPECT_EQ(manager->queries[1].second, std::vector<std::u16string>{u"/m/c.mp3"});
    ASSERT_EQ(engine.m_mapMatch.size(), 3u);
    // The keys run on across the passes: tracks 2 and 5 of the first take 1 and 2, and the text
    // match from the second takes 3.
    EXPECT_EQ(engine.m_mapMatch.at(1)->strPath, u"/m/b.mp3");
    EXPECT_EQ(engine.m_mapMatch.at(2)->strPath, u"/m/a.mp3");
    EXPECT_EQ(engine.m_mapMatch.at(3)->strPath, u"/m/c.mp3");
    EXPECT_TRUE(engine.m_arrNoMatch.empty());
    EXPECT_EQ(engine.m_nAlbumPass, 1);
    EXPECT_NE(traceText().find("CFindMusicSheet: start page 0"), std::string::npos);
    EXPECT_NE(traceText().find("AlbumID status: ALBUMID_Querying"), std::string::npos);
    // One entry for each pass, both with the stop flag still 0.
    EXPECT_EQ(stops, (std::vector<std::pair<DISPID, LONG>>{{2, 0}, {2, 0}}));
    EXPECT_FALSE(engine.m_pSink);
    EXPECT_EQ(manager->events.connectionCount(), 0u);  // disconnected after the dialog
    // A single pair of messages covers both passes; the host is not enabled in between.
    EXPECT_EQ(hostMessages(), (std::vector<std::pair<UINT, WPARAM>>{{UWM_HOST_ENABLE_WINDOWS, 0},
                                                                    {UWM_HOST_ENABLE_WINDOWS, 1}}));
}

TEST_F(SongLookupOpen, ServiceThatDoesNotStartOpensNothing) {
    song(u"/m/a.mp3", 0);
    // An empty pointer tells the engine that the service couldn't be started.
    engine.createManager = [] { return ComPtr<ICDDBMusicIDManager>(); };
    sent.clear();
    EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    EXPECT_EQ(FindAlbumIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    // The host's windows were not disabled, so there is nothing to enable again after the failure.
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(engine.m_strText.empty());
    // AudioPrint missing: the manager started is released again.
    engine.createManager = [this] { return ComPtr<ICDDBMusicIDManager>(manager.get()); };
    engine.fingerprintLibName = u"no_such_print.dll";
    EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(engine.m_pManager);
}

TEST_F(SongLookupOpen, FingerprintLibraryComesFromTheInstallationOnly) {
    // Two opens in one load: the library is loaded and freed by each.
    song(u"/m/a.mp3", 0);
    for (int round = 0; round < 2; ++round) {
        HMODULE during = nullptr;
        // Asked for in the middle of a look-up, the one moment when the library has to be loaded.
        // After the open call the same question must give null.
        manager->onLookup = [&] { during = GetModuleHandleW(u"talmo_fs_testmod.dll"); };
        EXPECT_EQ(FindMusicIDOpen(engine, host, hostControl(), u"c", u"t"), 0);
        EXPECT_NE(during, nullptr) << round;
        EXPECT_EQ(GetModuleHandleW(u"talmo_fs_testmod.dll"), nullptr) << round;
        engine.m_mapFileResult.clear();
        // The run before moved the file to the no-match list. Without putting it back the second
        // round would have nothing to look up, and the hook would not run.
        engine.m_arrFindList = engine.m_arrNoMatch;
    }

    // A library of that name in the current folder is never taken.
    const auto dir =
        std::filesystem::temp_directory_path() / ("songlookup-cwd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const char* build = std::getenv("TALMO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    // Copies a module that really loads under the wanted name, so a search that included the
    // current folder would succeed and be noticed.
    std::filesystem::copy_file(std::string(build) + "/lib/talmo_fs_testmod.so",
                               dir / "AudioPrint.so",
                               std::filesystem::copy_options::overwrite_existing);
    // The current folder belongs to the whole process and is put back at the end, before the
    // temporary one is removed.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    engine.fingerprintLibName = u"AudioPrint.dll";
    // A build may or may not contain the real library, so the expected result of the start depends
    // on it. In both cases the copy in the current folder must not be the one loaded.
    const bool exists = std::filesystem::exists(std::string(build) + "/lib/AudioPrint.so");
    const BOOL started = engine.InitMusicIDManager();
    if (engine.m_hFingerprintLib) {
        char16_t file[MAX_PATH] = {};
        GetModuleFileNameW(engine.m_hFingerprintLib, file, MAX_PATH);
        EXPECT_EQ(std::u16string(file).find(u"songlookup-cwd"), std::u16string::npos);
    }
    EXPECT_EQ(started, exists ? TRUE : FALSE);
    engine.ReleaseMusicIDManager();
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);
}

// ---- names and options -------------------------------------------------------------------------

TEST(SongLookupNames, StatusNamesAndQueryOptions) {
    // The named codes run from 1 to 9. The entries 0, 10 and -1 sit just outside and check that
    // anything else gets the fallback text.
    const std::pair<LONG, std::u16string_view> names[] = {
        {0, u"Unknown Status"},         {1, u"MUSICID_Error"},
        {2, u"MUSICID_ProcessingFile"}, {3, u"MUSICID_LookingUpWaveForm"},
        {4, u"MUSICID_LookingUpText"},  {5, u"MUSICID_CheckForAbort"},
        {6, u"ALBUMID_Querying"},       {7, u"ALBUMID_Queried"},
        {8, u"ALBUMID_Processing"},     {9, u"ALBUMID_Processed"},
        {10, u"Unknown Status"},        {-1, u"Unknown Status"},
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(MusicIDStatusName(code), name) << code;

    // A known level gets 0x11 added, so 0x1000 becomes 0x1011. Only the exact level counts: the
    // finished value 0x1011 passed in again gives 0.
    const std::pair<LONG, LONG> options[] = {{0x1000, 0x1011}, {0x100, 0x111}, {0, 0}, {0x1011, 0}};
    for (const auto& [level, want] : options)
        EXPECT_EQ(AlbumQueryOptions(level), want) << level;
    EXPECT_EQ(AlbumQueryOptions(0x1000), kAlbumQueryWaveForm);
    EXPECT_EQ(AlbumQueryOptions(0x100), kAlbumQueryText);
}

// Both kinds of slash end the folder part. A path without any is returned whole, and one ending in
// a separator gives an empty name.
TEST(SongLookupNames, FileNameAfterTheLastSeparator) {
    const std::pair<std::u16string_view, std::u16string_view> cases[] = {
        {u"C:\\Music\\a b.mp3", u"a b.mp3"},
        {u"/home/u/x.wma", u"x.wma"},
        {u"plain.wav", u"plain.wav"},
        {u"C:\\dir\\", u""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(PathFileName(path), name);
}

// A combo box filled as the genre box: the 148 names in table order, entry 93 selected.
TEST(SongLookupGenreBox, AComboBoxTakesTheGenreTable) {
    // Qt needs the application object before the first widget is made.
    qtApp();
    QComboBox box;
    talmo::songinfo::ComboGenreList list(box);
    EXPECT_EQ(talmo::songinfo::CMp3TagReader::FillGenreList(list), 1);
    ASSERT_EQ(box.count(), talmo::songinfo::kGenreCount);
    EXPECT_EQ(box.itemText(17), QString("Rock"));
    EXPECT_EQ(box.itemText(147), QString("Synthpop"));
    EXPECT_EQ(box.currentIndex(), talmo::songinfo::kDefaultGenreEntry);
    EXPECT_EQ(box.currentText().toStdU16String(),
              talmo::songinfo::CMp3TagReader::GenreName(talmo::songinfo::kDefaultGenreEntry));
    // A selection outside the list fails as the platform's box does.
    EXPECT_LT(list.SetCurSel(148), 0);
    // The failed selection also clears the one before it: the box is left with nothing selected
    // and does not stay on the default entry.
    EXPECT_EQ(box.currentIndex(), -1);
}

}  // namespace
