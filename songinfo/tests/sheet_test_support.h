// Shared pieces of the dialog tests: service answer objects built from release records (the
// tag maker of the registered service module takes them as its own), a control that hands them
// out, a manager that logs its look-ups, and a fixture with the engine, a scratch folder and the
// registered service module.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "find_music.h"
#include "identify.h"
#include "print_builder.h"
#include "release_reply.h"
#include "songlookup_util.h"
#include "ui/dialog_util.h"
#include "win/comserver.h"
#include "win/module.h"
#include "win/registry.h"
#include "zip_test_support.h"

// The module's own disc record interface (its declaration lives with the service's objects).
struct IDiscRecord : IUnknown {
    // Returns a shared pointer, so the caller's record stays alive even if the disc object goes
    // away meanwhile.
    virtual std::shared_ptr<const talmo::identify::ReleaseRecord> record() = 0;

  protected:
    // Protected and not virtual: nobody can delete through the interface, and no destructor enters
    // the table of virtual functions, where record() must stay the first entry after those of
    // IUnknown.
    ~IDiscRecord() = default;
};
// QueryInterface compares this id and not the C++ type, so it has to equal the id in the module's
// own declaration, and the methods must keep the same order.
TALMO_DECLARE_IID(IDiscRecord, "{5C1E0A6F-7B2D-4F0C-9E57-2D4A8B3C6E10}")

namespace sheettest {

using talmo::com::ComPtr;
using talmo::identify::ReleaseRecord;
using talmo::identify::TrackRecord;
using Record = std::shared_ptr<const ReleaseRecord>;

// The IDispatch part for the classes below whose interface derives from it. It reports no type
// information and refuses calls by name, so the objects can be used through their typed methods
// alone. Place it in a public section.
#define SHEET_NO_DISPATCH                                                                \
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

// Makes a BSTR from the text and hands it over: after detach() the caller owns it and has to free
// it.
inline HRESULT give(const std::u16string& value, BSTR* out) {
    *out = talmo::com::Bstr(value).detach();
    return S_OK;
}

// One track of a Disc. It keeps its own copy of the record, so it stays valid after the disc is
// released.
class Track : public talmo::com::ObjectRoot<Track>, public IIdentifyTrack {
  public:
    using Interfaces =
        talmo::com::Interfaces<IIdentifyTrack, talmo::com::As<IDispatch, IIdentifyTrack>>;
    SHEET_NO_DISPATCH
    HRESULT get_Title(BSTR* v) override { return give(t.title, v); }
    HRESULT get_Artist(BSTR* v) override { return give(t.artist, v); }
    HRESULT get_Disambiguation(BSTR* v) override { return give(t.disambiguation, v); }
    HRESULT get_Year(BSTR* v) override { return give(t.year, v); }
    HRESULT get_Credit(BSTR* v) override { return give(t.credit, v); }
    TrackRecord t;
};

// Shows a release record through the service's interfaces. r has to be set before a method is
// called, since the getters read it without a check; disc() does that. Answering IDiscRecord as
// well lets code that asks for the record get it whole, beyond what the getters tell.
class Disc : public talmo::com::ObjectRoot<Disc>,
             public IIdentifyDisc,
             public IDiscRecord,
             public IIdentifyDiscMatch {
  public:
    using Interfaces =
        talmo::com::Interfaces<IIdentifyDisc, talmo::com::As<IDispatch, IIdentifyDisc>, IDiscRecord,
                               IIdentifyDiscMatch>;
    SHEET_NO_DISPATCH
    std::shared_ptr<const ReleaseRecord> record() override { return r; }
    HRESULT get_MatchedTrack(LONG* n) override {
        *n = r->matchedTrack;
        return S_OK;
    }
    HRESULT get_Title(BSTR* v) override { return give(r->title, v); }
    HRESULT get_Artist(BSTR* v) override { return give(r->credit, v); }
    HRESULT get_Label(BSTR* v) override { return give(r->label, v); }
    HRESULT get_Year(BSTR* v) override { return give(r->year, v); }
    HRESULT get_TrackCount(LONG* n) override {
        *n = static_cast<LONG>(r->tracks.size());
        return S_OK;
    }
    HRESULT get_ReleaseId(BSTR* v) override { return give(r->id, v); }
    HRESULT get_DiscId(BSTR* v) override { return give(r->discId, v); }
    HRESULT get_Disambiguation(BSTR* v) override { return give(r->disambiguation, v); }
    HRESULT get_GenreId(BSTR* v) override { return give(r->genre, v); }
    HRESULT get_Tracks(IIdentifyTrackList**) override { return E_NOTIMPL; }
    HRESULT get_Labels(IIdentifyLabel**) override { return E_NOTIMPL; }
    // The release type doubles as the second category's id; the list from Control::GetSecondList
    // turns "Album" into "T:Album".
    HRESULT get_SecondCategoryId(BSTR* v) override { return give(r->releaseType, v); }
    HRESULT GetTrack(LONG n, IIdentifyTrack** out) override {
        *out = nullptr;
        // Track numbers count from 1. With ten tracks, 1 reads tracks[0] and 10 reads tracks[9];
        // 0, negative numbers and 11 are refused, with the out pointer already null.
        if (n < 1 || static_cast<std::size_t>(n) > r->tracks.size()) return E_INVALIDARG;
        ComPtr<talmo::com::Object<Track>> t;
        talmo::com::createObject<Track>(t);
        // Each call makes a new Track object with a copy of the record, so two calls for one
        // number give different objects.
        t->t = r->tracks[static_cast<std::size_t>(n - 1)];
        *out = t.detach();
        return S_OK;
    }
    Record r;
};

// Wraps a record in a new Disc. The returned pointer holds its own reference, which keeps the
// object alive when d goes out of scope.
inline ComPtr<IIdentifyDisc> disc(Record r) {
    ComPtr<talmo::com::Object<Disc>> d;
    talmo::com::createObject<Disc>(d);
    d->r = std::move(r);
    return ComPtr<IIdentifyDisc>(static_cast<IIdentifyDisc*>(d.get()));
}

// A release of `tracks` tracks: track n is "Song n" (recording "rec-n"), matched on `matched`.
inline std::shared_ptr<ReleaseRecord> release(const std::u16string& album, int tracks, int matched,
                                              const std::u16string& genre = u"rock") {
    // For release(u"Album", 10, 1) the id is "rel-Album" and the tracks run from "Song 1" to "Song
    // 10". The matched number is stored as given, without a check against the track count. Track
    // artists stay empty; the release credit is "Band". The record can still be changed until
    // disc() takes it as const.
    auto r = std::make_shared<ReleaseRecord>();
    r->id = u"rel-" + album;
    r->title = album;
    r->credit = u"Band";
    r->year = u"1999";
    r->genre = genre;
    r->releaseType = u"Album";
    r->disambiguation = u"remaster";
    r->matchedTrack = matched;
    for (int i = 1; i <= tracks; ++i) {
        TrackRecord t;
        const std::string n = std::to_string(i);
        // Widens char by char, which is right for digits because they have the same codes in
        // UTF-16.
        t.title = u"Song " + std::u16string(n.begin(), n.end());
        t.recordingId = u"rec-" + std::u16string(n.begin(), n.end());
        r->tracks.push_back(t);
    }
    return r;
}

// A list of discs counted from 1, like the track numbers. Asking twice for one position gives the
// same object with a further reference, unlike Disc::GetTrack.
class DiscList : public talmo::com::ObjectRoot<DiscList>, public IIdentifyDiscList {
  public:
    using Interfaces =
        talmo::com::Interfaces<IIdentifyDiscList, talmo::com::As<IDispatch, IIdentifyDiscList>>;
    SHEET_NO_DISPATCH
    HRESULT get_Count(LONG* n) override {
        *n = static_cast<LONG>(discs.size());
        return S_OK;
    }
    HRESULT get_Item(LONG i, IIdentifyDisc** d) override {
        *d = nullptr;
        if (i < 1 || static_cast<std::size_t>(i) > discs.size()) return E_INVALIDARG;
        return discs[static_cast<std::size_t>(i - 1)].copyTo(d);
    }
    std::vector<ComPtr<IIdentifyDisc>> discs;
};

// Wraps each record in its own Disc and keeps the order, so records[0] is answered for position 1.
inline ComPtr<IIdentifyDiscList> discList(std::vector<Record> records) {
    ComPtr<talmo::com::Object<DiscList>> l;
    talmo::com::createObject<DiscList>(l);
    for (Record& r : records)
        l->discs.push_back(disc(r));
    return ComPtr<IIdentifyDiscList>(static_cast<IIdentifyDiscList*>(l.get()));
}

template <class Itf>
class Names : public talmo::com::ObjectRoot<Names<Itf>>, public Itf {
  public:
    using Interfaces = talmo::com::Interfaces<Itf, talmo::com::As<IDispatch, Itf>>;
    SHEET_NO_DISPATCH
    HRESULT GetName(BSTR id, BSTR* name) override {
        return give(prefix + std::u16string(talmo::com::bstrText(id)), name);
    }
    std::u16string prefix;
};

// The service control, steered by its public fields: a test sets match and list to choose the
// answers and clears genres to make the genre list fail. It does no look-up of its own.
class Control : public talmo::com::ObjectRoot<Control>, public ICDDBControl {
  public:
    using Interfaces = talmo::com::Interfaces<ICDDBControl>;
    HRESULT GetMatch(IIdentifyDisc** d) override { return match.copyTo(d); }
    HRESULT GetMatchList(IIdentifyDiscList** l) override {
        // Without a list the call fails, which lets a test play a service that has no list to
        // give.
        if (!list) return E_FAIL;
        return list.copyTo(l);
    }
    // Hands back the disc it was given, as GetFullDisc does below, so the "full" disc has the same
    // data as the short one. AddRef is needed because the caller releases the out pointer
    // separately from its own.
    HRESULT GetMatchDisc(IIdentifyDisc* item, LONG, IIdentifyDisc** d) override {
        *d = item;
        item->AddRef();
        return S_OK;
    }
    HRESULT GetFullDisc(IIdentifyDisc* a, LONG, LONG, IIdentifyDisc** d) override {
        *d = a;
        a->AddRef();
        return S_OK;
    }
    HRESULT GetGenreList(LONG, IIdentifyGenreList** l) override {
        *l = nullptr;
        // Clearing the field gives a failure with a null list. GetSecondList has no such switch.
        if (!genres) return E_FAIL;
        ComPtr<talmo::com::Object<Names<IIdentifyGenreList>>> g;
        talmo::com::createObject<Names<IIdentifyGenreList>>(g);
        g->prefix = u"G:";
        *l = g.detach();
        return S_OK;
    }
    HRESULT GetSecondList(LONG, IIdentifySecondList** l) override {
        ComPtr<talmo::com::Object<Names<IIdentifySecondList>>> g;
        talmo::com::createObject<Names<IIdentifySecondList>>(g);
        g->prefix = u"T:";
        *l = g.detach();
        return S_OK;
    }
    // Gets the record back through IDiscRecord, so a disc that lacks that interface is refused, as
    // is a track number outside the release. For a disc made by release(), track 3 gives "rec-3".
    HRESULT GetUniqueFileID(IIdentifyDisc* d, LONG n, BSTR* id) override {
        ComPtr<IDiscRecord> own = ComPtr<IDiscRecord>::from(d);
        if (!own || n < 1 || static_cast<std::size_t>(n) > own->record()->tracks.size())
            return E_INVALIDARG;
        return give(own->record()->tracks[static_cast<std::size_t>(n - 1)].recordingId, id);
    }
    ComPtr<IIdentifyDisc> match;
    ComPtr<IIdentifyDiscList> list;
    bool genres = true;
};

// Accepts a format and samples but keeps nothing, and GetResult has no print to give. The
// fixture's getFingerprint passes the builder itself on as the print.
class Builder : public talmo::com::ObjectRoot<Builder>, public IFingerprintBuilder {
  public:
    using Interfaces = talmo::com::Interfaces<IFingerprintBuilder>;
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

// Every look-up is logged with its hints; the answer comes from `answer`.
class Manager : public talmo::com::ObjectRoot<Manager>, public ICDDBMusicIDManager {
  public:
    using Interfaces =
        talmo::com::Interfaces<ICDDBMusicIDManager, talmo::com::As<IDispatch, ICDDBMusicIDManager>>;
    SHEET_NO_DISPATCH
    HRESULT Initialize(IUnknown*) override { return S_OK; }
    HRESULT CreateFingerprintBuilder(LONG, IFingerprintBuilder** b) override {
        ComPtr<talmo::com::Object<Builder>> builder;
        talmo::com::createObject<Builder>(builder);
        *b = builder.detach();
        return S_OK;
    }
    HRESULT LookupFile(IUnknown* print, BSTR path, IUnknown* tag, LONG mode, LONG,
                       LONG* status) override {
        // Builds a line such as "mode 2 print path C:\a.mp3 tag", where "print" and "tag" appear
        // just when they were passed. The mode is written as one character, so this reads right
        // for 0 to 9.
        std::u16string line = u"mode " + std::u16string(1, u'0' + static_cast<char16_t>(mode));
        line += print ? u" print" : u"";
        line += u" path " + std::u16string(talmo::com::bstrText(path));
        // The tag is asked for IMusicTagObject, so an object of another kind does not count as a
        // tag.
        if (ComPtr<IMusicTagObject> t = ComPtr<IMusicTagObject>::from(tag)) line += u" tag";
        // Logged before the answer is fetched, so a function in answer already finds the current
        // look-up as the last line of log.
        log.push_back(line);
        *status = answer ? answer() : kIdentifyNoMatch;
        // The return value is chosen apart from the status: a mode listed in results can fail
        // although the status has been filled in.
        auto r = results.find(mode);
        return r == results.end() ? S_OK : r->second;
    }
    HRESULT QueryAlbums(ICDDBMusicIDFileList*, LONG, LONG, IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT Shutdown() override { return S_OK; }
    HRESULT CreateFileList(ICDDBMusicIDFileList**) override { return E_NOTIMPL; }
    HRESULT CreateFileInfo(ICDDBMusicIDFile**) override { return E_NOTIMPL; }
    std::vector<std::u16string> log;
    std::function<LONG()> answer;
    std::map<LONG, HRESULT> results;  // what a mode's look-ups return (S_OK unless named)
};

// Qt allows one application object per process, so the tests share this one. The arguments are
// static because QApplication keeps referring to them for its whole life. The object is never
// deleted.
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "songlookup_sheet_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs `step` once the next modal loop (or the current one) is running.
inline void soon(std::function<void()> step, int ms = 0) {
    // The timer fires from an event loop, so call this before the modal call it is meant to act
    // on. The application object must exist by then; SetUp sees to that.
    QTimer::singleShot(ms, qApp, std::move(step));
}

struct Sent {
    UINT message;
    WPARAM w;
    LPARAM l;
};

// Gives each test its own folder, registry and trace file, and an engine whose outside calls are
// replaced. Messages land in sent, pauses in pauses, look-ups in the manager's log, while control
// and manager keep their concrete types so that a test can set their answers.
class SheetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = talmo::ziptest::scratch("songlookup-sheet-" + name);
        // Both variables have to be set before reopenStore(), so that the store opens in this
        // test's folder and not where an earlier test left it.
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // Registers the service module's classes. This comes after the store was reopened, so the
        // entries belong to this test's registry.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        trace = folder + "/trace.log";
        setenv("TALMO_TRACE", trace.c_str(), 1);
        engine = std::make_unique<talmo::songinfo::CFindMusic>();
        engine->loadString = [](UINT id) -> std::u16string {
            // The ids listed here need a text with placeholders, because values are formatted into
            // them. Other ids give "s" and the number, so 700 reads "s700". An id that starts to
            // be used as a format needs an entry here.
            static const std::map<UINT, std::u16string> formats = {
                {611, u"s611 %s"}, {674, u"s674 %s"}, {670, u"%d of %d"},
                {668, u"s668 %d"}, {678, u"s678 %d"}, {679, u"s679 %d %d"},
                {686, u"s686 %d"}, {607, u"s607 %d"}, {682, u"s682 "}};
            auto it = formats.find(id);
            if (it != formats.end()) return it->second;
            const std::string n = std::to_string(id);
            return u"s" + std::u16string(n.begin(), n.end());
        };
        engine->sendMessage = [this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            // Each message is recorded before it is answered, the "is playing" question included.
            // The answer is 0 unless a test has set playing, which then gets the LPARAM.
            sent.push_back({m, w, l});
            if (m == talmo::songinfo::UWM_SONGINFO_IS_PLAYING && playing) return playing(l);
            return 0;
        };
        // Records the pause instead of waiting, so tests run at full speed and can still check the
        // lengths.
        engine->sleepMs = [this](int ms) { pauses.push_back(ms); };
        talmo::com::createObject<Control>(control);
        talmo::com::createObject<Manager>(manager);
        engine->m_pControl = ComPtr<ICDDBControl>(static_cast<ICDDBControl*>(control.get()));
        engine->m_pManager =
            ComPtr<ICDDBMusicIDManager>(static_cast<ICDDBMusicIDManager*>(manager.get()));
        engine->m_hWndOwner = host;
        // A fingerprint for every file: the builder itself stands in for it.
        engine->getFingerprint = [](const char16_t*, IFingerprintBuilder* b, IUnknown** out,
                                    const std::int32_t*) -> HRESULT {
            *out = b;
            // The out pointer is a reference of its own, released apart from the builder's.
            b->AddRef();
            return S_OK;
        };
    }
    void TearDown() override {
        // The engine goes first because it holds references to control and manager and raw
        // pointers to the songs. The COM objects follow, and CoUninitialize comes last, once the
        // fixture's references are gone.
        engine.reset();
        control = nullptr;
        manager = nullptr;
        songs.clear();
        unsetenv("TALMO_TRACE");
        // SetUp does not set this variable; a test may, and it must not reach the next one.
        unsetenv("TALMO_MESSAGE_ANSWER");
        CoUninitialize();
    }

    std::string songPeer() const {
        return "/usr/bin/python3 " +
               talmo::ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                     "/songinfo/tests/song_peer.py");
    }
    std::string asfPeer() const {
        return "/usr/bin/python3 " +
               talmo::ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                     "/platform/asf/tests/asf_peer.py");
    }
    std::string mp3(const std::string& name) {
        const std::string path = folder + "/" + name;
        int status = 0;
        talmo::ziptest::run(songPeer() + " mp3 " + talmo::ziptest::quote(path) + " 0", &status);
        // A failed script marks the test as failed but does not stop it; the path is returned in
        // either case.
        EXPECT_EQ(status, 0);
        return path;
    }
    std::string wma(const std::string& name) {
        const std::string path = folder + "/" + name;
        int status = 0;
        talmo::ziptest::run(asfPeer() + " make " + talmo::ziptest::quote(path) + " 1 1 44100 32k",
                            &status);
        EXPECT_EQ(status, 0);
        // A second step writes an old title and an old file identifier, so that a test can tell
        // whether they were replaced or kept.
        talmo::ziptest::run(asfPeer() + " tag " + talmo::ziptest::quote(path) +
                                " Title=s:Old GN/UniqueFileIdentifier=s:wma-old-id",
                            &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    std::string wav(const std::string& name) {
        const std::string path = folder + "/" + name;
        int status = 0;
        // Half a second of a sine tone; needs ffmpeg on the path.
        talmo::ziptest::run(
            "ffmpeg -v error -y -f lavfi -i sine=duration=0.5 " + talmo::ziptest::quote(path),
            &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    // key -> text of the peer's dump lines ("key<TAB>value").
    std::map<std::string, std::string> mp3Frames(const std::string& path) {
        return lines(talmo::ziptest::run(songPeer() + " dump " + talmo::ziptest::quote(path)));
    }
    // WMA attributes: name -> UTF-8 text of the value.
    std::map<std::string, std::string> wmaAttributes(const std::string& path) {
        std::map<std::string, std::string> out;
        std::istringstream in(
            talmo::ziptest::run(asfPeer() + " dump " + talmo::ziptest::quote(path)));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> parts;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, '\t');)
                parts.push_back(f);
            // A dump line has at least four fields split by tabs: the name comes first and the
            // value, as hex digits, fourth. Shorter lines are skipped.
            if (parts.size() < 4) continue;
            std::string text;
            // Two digits make one byte, so "4F6C64" becomes "Old".
            for (std::size_t i = 0; i + 1 < parts[3].size(); i += 2)
                text += static_cast<char>(std::stoi(parts[3].substr(i, 2), nullptr, 16));
            // When a name occurs more than once, the last value stays.
            out[parts[0]] = text;
        }
        return out;
    }
    static std::map<std::string, std::string> lines(const std::string& text) {
        std::map<std::string, std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Splits at the first tab, so further tabs stay in the value. Lines without a tab are
            // dropped.
            const std::size_t tab = line.find('\t');
            if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return out;
    }
    // A song of the host for a native path.
    CSongItem* song(const std::string& path, int kind) {
        auto s = std::make_unique<CSongItem>();
        // Stored in the Windows form, which is also the key in the engine's map; look the song up
        // by m_strPath and not by the native path.
        s->m_strPath = talmo::ziptest::windows(path);
        s->m_nMediaType = kind;
        s->m_nSourceType = 1;
        CSongItem* raw = s.get();
        // The engine gets a raw pointer while songs owns the item until TearDown. A second call
        // for the same path replaces the map entry, but the first item stays valid.
        engine->m_mapSongItem[s->m_strPath] = raw;
        songs.push_back(std::move(s));
        return raw;
    }
    std::string traceText() {
        // Gives an empty string when no trace file has been written.
        std::ifstream in(trace);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int count(UINT message) const {
        int n = 0;
        // Counts the recorded messages with this number, whatever their parameters.
        for (const Sent& s : sent)
            n += s.message == message;
        return n;
    }

    std::string folder;
    std::string trace;
    HMODULE module = nullptr;
    std::unique_ptr<talmo::songinfo::CFindMusic> engine;
    ComPtr<talmo::com::Object<Control>> control;
    ComPtr<talmo::com::Object<Manager>> manager;
    std::vector<std::unique_ptr<CSongItem>> songs;
    std::vector<Sent> sent;
    std::vector<int> pauses;
    std::function<LRESULT(LPARAM)> playing;
    // A made-up handle with no window behind it. That is enough here because the replaced
    // sendMessage ignores the handle.
    HWND host = reinterpret_cast<HWND>(0x1234);
};

}  // namespace sheettest
