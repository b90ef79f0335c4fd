// Song and album recognition of the service module against the scripted server on 127.0.0.1:
// the manager's look-ups read through the control's extended interface, the tag objects' texts
// and hints, and album queries with their events on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "identify.h"
#include "loopback_server.h"
#include "print_builder.h"
#include "win/comserver.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/utf.h"
#include "win/window.h"
#include "zip_test_support.h"

namespace talmo::identify {
namespace {

using com::Bstr;
using com::ComPtr;
using Clock = std::chrono::steady_clock;
using ziptest::quote;
using ziptest::run;

// The two ids differ in their last digit alone. waveResult builds the album title from that digit,
// so this release reads as "Album 1" and the other as "Album 2".
const std::string kRelease = "0f0e0d0c-0000-4000-8000-000000000001";
const std::string kOtherRelease = "0f0e0d0c-0000-4000-8000-000000000002";

// A wave-form result: recording `id` on track `track` of medium 1 (10 tracks) of `release`.
std::string waveResult(const std::string& score, const std::string& id, const std::string& title,
                       const std::string& release, int track, const std::string& year = "1999") {
    // The release title takes the id's last character, and the result's own id is the recording id
    // behind "t-", so "rec-3" gives "t-rec-3". Texts are pasted in without escaping, so arguments
    // must not hold markup characters.
    return "<result><id>t-" + id + "</id><score>" + score + "</score><recordings><recording><id>" +
           id + "</id><title>" + title +
           "</title><artists><artist><id>a1</id><name>Singer</name></artist></artists><releases>"
           "<release><id>" +
           release + "</id><title>Album " + release.substr(release.size() - 1) +
           "</title><date><year>" + year +
           "</year></date><mediums><medium><position>1</position><track_count>10</track_count>"
           "<tracks><track><position>" +
           std::to_string(track) +
           "</position></track></tracks></medium></mediums></release></releases></recording>"
           "</recordings></result>";
}

// Takes any number of waveResult texts joined end to end. An empty string gives a well-formed
// reply with status ok and no results, which is how the tests say that nothing matched.
std::string waveReply(const std::string& results) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>ok</status><results>" +
           results + "</results></response>";
}

// A text search reply with one recording, titled "Found", by "Singer", on one release. The track
// number goes into the number element of a list that claims 10 tracks but holds just this one.
std::string searchReply(const std::string& id, const std::string& release, int track) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\" xmlns:ext=\"http://musicbrainz.org/ns/ext#-2.0\"><recording-list "
           "count=\"1\" offset=\"0\"><recording id=\"" +
           id +
           "\" ext:score=\"100\"><title>Found</title><artist-credit><name-credit><artist "
           "id=\"a1\"><name>Singer</name></artist></name-credit></artist-credit><release-list>"
           "<release id=\"" +
           release +
           "\"><title>Album</title><medium-list><medium><position>1</position><track-list "
           "count=\"10\" offset=\"0\"><track id=\"t\"><number>" +
           std::to_string(track) +
           "</number><title>Found</title></track></track-list></medium></medium-list></release>"
           "</release-list></recording></recording-list></metadata>";
}

// The release: a 10-track medium; track n is recording "rec-n" titled "Song n"; track 3 has an
// artist of its own.
std::string releaseReply(const std::string& id) {
    // Builds the ten tracks in order. Track 3 alone gets a disambiguation, a first release date of
    // 1998-07 and its own artist, so a test can tell a value of the track from one of the album.
    std::string tracks;
    for (int i = 1; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        tracks += "<track id=\"t" + n + "\"><position>" + n + "</position><recording id=\"rec-" +
                  n + "\"><title>Song " + n + "</title>" +
                  (i == 3 ? "<disambiguation>live</disambiguation><first-release-date>1998-07"
                            "</first-release-date>"
                          : "") +
                  (i == 3 ? "<artist-credit><name-credit><artist id=\"a9\"><name>Guest</name>"
                            "</artist></name-credit></artist-credit>"
                          : "") +
                  "</recording></track>";
    }
    // Each album value here differs from what waveResult says: "Full Album" against "Album 1",
    // 2001 against 1999, two artists against one. A reader can thus see which reply a disc was
    // filled from. The genre with the higher count stands second, so taking the first one would
    // show.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\"><release id=\"" +
           id +
           "\"><title>Full Album</title><artist-credit><name-credit joinphrase=\" &amp; \"><artist "
           "id=\"a1\"><name>Singer</name></artist></name-credit><name-credit><artist id=\"a2\">"
           "<name>Band</name></artist></name-credit></artist-credit><date>2001-02-03</date>"
           "<disambiguation>deluxe</disambiguation><genre-list><genre id=\"g1\" count=\"2\"><name>"
           "pop</name></genre><genre id=\"g2\" count=\"5\"><name>rock</name></genre></genre-list>"
           "<medium-list count=\"1\"><medium><position>1</position><track-list count=\"10\">" +
           tracks + "</track-list></medium></medium-list></release></metadata>";
}

// Makes a string of its own from the BSTR, so an event can keep the text after the sender has
// freed its arguments.
std::u16string text(BSTR b) {
    return std::u16string(com::bstrText(b));
}

// Calls a getter that fills a BSTR and returns its text. A failed HRESULT becomes "<failed>", so a
// comparison with an expected empty text does not pass by accident when the getter fails.
template <class F>
std::u16string readText(F&& get) {
    Bstr b;
    if (FAILED(get(&b))) return u"<failed>";
    return std::u16string(b.view());
}

// Lets ffmpeg synthesise a file from a lavfi source, replacing an existing one. The assertion
// leaves only this helper: the calling test goes on with the failure recorded.
void makeAudio(const std::string& path, const std::string& source, const std::string& codec) {
    int status = 0;
    run("ffmpeg -v error -y -f lavfi -i " + quote(source) + " " + codec + " " + quote(path),
        &status);
    ASSERT_EQ(status, 0) << path;
}

// ---- an event sink on the test's thread ---------------------------------------------------------

struct Event {
    // One call of Invoke as the sink saw it. The tests compare the sequence of ids and the numbers
    // of the last event.
    DISPID id;
    std::vector<LONG> numbers;  // the LONG arguments by value, in order
    std::u16string path;
    // The thread Invoke ran on, held against the thread that started the query.
    DWORD thread;
};

// Records the manager's events and answers those that ask for something. A dispinterface is
// reached through IDispatch, so the one implementation is listed under both ids. Handlers left
// unset leave the sender's out pointers as they came.
class Sink : public com::ObjectRoot<Sink>, public IDispatch {
  public:
    using Interfaces =
        com::Interfaces<IDispatch, com::AsIid<DIID__ICDDBMusicIDManagerEvents, IDispatch>>;
    // No type information and no names: the sender calls Invoke with fixed ids, so these three
    // methods have nothing to offer.
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Walks the arguments, stores the event, writes the stop flag and then runs onEvent, in that
    // order. The print and tag handlers are called during the walk, still inside the sender's
    // call.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        Event e{id, {}, {}, GetCurrentThreadId()};
        LONG* stop = nullptr;
        // Arguments arrive last first.
        for (UINT i = p->cArgs; i-- > 0;) {
            // The walk runs from index cArgs - 1 down to 0, which is the natural order of the
            // parameters. The path is therefore already in e.path when the out pointer behind it
            // is reached; walking upwards would hand the handlers an empty path.
            VARIANT& a = p->rgvarg[i];
            if (a.vt == VT_I4) e.numbers.push_back(a.lVal);
            if (a.vt == VT_BSTR) e.path = text(a.bstrVal);
            // A LONG by reference is the sender's stop flag. It is only remembered here and
            // written once all arguments are read.
            if (a.vt == (VT_BYREF | VT_I4)) stop = a.plVal;
            // The print and tag handlers write straight into the sender's pointer, so what they
            // store there must be a reference the receiver can own.
            if (id == kEventFingerprintRequest && a.vt == (VT_BYREF | VT_UNKNOWN) && print)
                print(e.path, a.ppunkVal);
            if (id == kEventFileInfoRequest && a.vt == (VT_BYREF | VT_DISPATCH) && tag)
                tag(e.path, a.ppdispVal);
            // Index 0 is the last parameter, the groups, and index 1 the one before it. The groups
            // are queried for their own interface, which takes a reference and lets the test read
            // them after the event is over.
            if (id == kEventAlbumIdResult && a.vt == VT_DISPATCH && i == 0) {
                groups.reset();
                // Groups kept from an earlier result were dropped just above, so a null argument
                // leaves the member empty instead of stale.
                if (a.pdispVal)
                    a.pdispVal->QueryInterface(IID_ICDDBMusicIDAlbumGroups, groups.putVoid());
            }
            if (id == kEventAlbumIdResult && a.vt == VT_DISPATCH && i == 1)
                firstObject = a.pdispVal;
        }
        // Stored before onEvent runs, so a handler that shuts the manager down, or a loop that
        // looks at the last event, already finds this one.
        events.push_back(e);
        // Written on each event of the chosen kind. The default of 0 is none of the ids in the
        // event orders the tests expect, so a sink that was not told to stop does not.
        if (stop && stopAt == id) *stop = 1;
        // Runs while the sender is still waiting for Invoke to return, which lets a test call back
        // into the manager from inside an event.
        if (onEvent) onEvent(id);
        return S_OK;
    }

    std::vector<Event> events;
    // The event id at which the sink asks the query to stop.
    DISPID stopAt = 0;
    // Gets the file's path and the place for a fingerprint object; whatever it stores passes to
    // the sender.
    std::function<void(const std::u16string&, IUnknown**)> print;
    // The same for a tag object. Storing nothing leaves the file without one.
    std::function<void(const std::u16string&, IDispatch**)> tag;
    std::function<void(DISPID)> onEvent;
    ComPtr<ICDDBMusicIDAlbumGroups> groups;
    // Holds no reference, so it may be compared by address while the test keeps the object alive
    // but not called through.
    IDispatch* firstObject = nullptr;  // compared only
};

// ---- fixture ----------------------------------------------------------------------------------

class MusicId : public ::testing::Test {
  protected:
    // The order matters: the registry is redirected before the module registers its classes in it,
    // and the classes are registered before the first CoCreateInstance. The manager is left
    // uninitialised, because some tests check that state and others change settings before they
    // call Initialize.
    void SetUp() override {
        // The folder carries the test's name, so the registry store and the server's files of one
        // test do not leak into another.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = ziptest::scratch("musicid-" + name);
        server = std::make_unique<httptest::LoopbackServer>(folder + "/server");
        // Both variables are set before the store is reopened and the module loaded. The test run
        // has to provide TALMO_BUILD_DIR, whose value becomes the home folder.
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // Registers the module's classes through its own entry point, without which the class ids
        // used below would not be found in the fresh registry.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        // Both services are pointed at the one scripted server; the paths, /v2/lookup for wave
        // forms and /ws/2/ for texts and releases, tell the requests apart.
        const std::string host = "http://" + server->host();
        setText(u"IdentifyServer", host);
        setText(u"AcoustIdHost", host);
        // A recognisable text, so that a test can search requests for it and prove where the key
        // went.
        setText(u"AcoustIdClientKey", "SeCrEtKey");
        setNumber(u"AcoustIdGapMs", 0);
        setNumber(u"MusicBrainzGapMs", 0);
        ASSERT_EQ(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IIdentifyControl, control.putVoid()),
                  S_OK);
        // A second interface on the control just made, not a second object: a look-up's answers
        // are read through it after the manager has stored them.
        ASSERT_EQ(control.queryInterface(extended), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MusicIDManager, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICDDBMusicIDManager, manager.putVoid()),
                  S_OK);
    }
    // Runs even when SetUp stopped early, hence the test for a null manager. Shutdown comes first
    // so that no query is running when the manager, the extended interface and the control are
    // released, and these go before COM is uninitialised.
    void TearDown() override {
        if (manager) manager->Shutdown();
        manager.reset();
        extended.reset();
        control.reset();
        CoUninitialize();
    }
    // The size is in bytes and includes the closing zero, as REG_SZ wants: an empty value is
    // written as (0 + 1) * 2 = 2 bytes. A failed write ends only this helper.
    static void setText(const char16_t* name, const std::string& value) {
        const std::u16string v = toUtf16(value);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_SZ,
                                  v.c_str(), static_cast<DWORD>((v.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    // Numbers are stored as REG_DWORD, four bytes taken straight from the argument.
    static void setNumber(const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_DWORD,
                                  &value, sizeof value),
                  ERROR_SUCCESS);
    }
    // Wraps any text as fingerprint data with a duration in seconds. The text need not come from
    // real audio, because the scripted server answers by route and not by what the print says.
    ComPtr<IUnknown> fingerprint(const std::string& text, long seconds) {
        ComPtr<IFingerprintData> data;
        EXPECT_EQ(createFingerprintData(text, seconds, data.put()), S_OK);
        return ComPtr<IUnknown>(data.get());
    }
    // Makes a tag object of the given kind. Without a path nothing is loaded and the object starts
    // without a file's texts. Failures are recorded but do not stop the caller, which may then get
    // an empty pointer.
    ComPtr<IMusicTagObject> tagObject(const CLSID& kind, const std::string& path = {}) {
        ComPtr<IMusicTagObject> tag;
        EXPECT_EQ(CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, IID_IMusicTagObject,
                                   tag.putVoid()),
                  S_OK);
        if (tag && !path.empty()) {
            EXPECT_EQ(tag->Load(Bstr(ziptest::windows(path)), 1), S_OK) << path;
        }
        return tag;
    }
    // Runs one look-up, checks its HRESULT against the expected one and returns the match status.
    // The two are separate answers: S_FALSE or a failure can come with the same status as a search
    // that found nothing.
    LONG lookup(IUnknown* print, const std::u16string& path, IUnknown* tag, LONG mode,
                HRESULT expected = S_OK) {
        LONG status = 0;
        // An empty path is passed as null. The temporary Bstr lives until the whole expression
        // ends, so it is valid during the call and freed right after it.
        EXPECT_EQ(manager->LookupFile(print, path.empty() ? nullptr : Bstr(path).get(), tag, mode,
                                      0, &status),
                  expected);
        return status;
    }
    // Pumps this thread's messages until event 4 or the limit.
    void waitForResult(Sink& sink, int seconds = 60) {
        // The events come in through this thread's message queue, so sleeping alone would never
        // end the wait. The limit turns a query that hangs into a failed test.
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        // Searches the whole record instead of the last entry, so the wait also ends if another
        // event follows the result.
        auto ended = [&] {
            for (const Event& e : sink.events)
                if (e.id == kEventAlbumIdResult) return true;
            return false;
        };
        while (!ended() && Clock::now() < until) {
            thread::pumpPendingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(ended()) << "no event 4";
    }
    // Makes a sink and attaches it to the manager's event source. The connection point stays in
    // the fixture's member, and the caller must pass the cookie back to its Unadvise.
    ComPtr<com::Object<Sink>> connect(DWORD& cookie) {
        ComPtr<com::Object<Sink>> sink;
        EXPECT_EQ(com::createObject<Sink>(sink), S_OK);
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(manager.queryInterface(container), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(DIID__ICDDBMusicIDManagerEvents, point.put()),
                  S_OK);
        EXPECT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
        return sink;
    }
    // Builds the list from the plain class objects, so it works without an initialised manager.
    // Items keep the order of the paths, which the expected files of a group rely on.
    ComPtr<ICDDBMusicIDFileList> fileList(const std::vector<std::string>& paths) {
        ComPtr<ICDDBMusicIDFileList> list;
        EXPECT_EQ(CoCreateInstance(CLSID_MusicIDFileList, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICDDBMusicIDFileList, list.putVoid()),
                  S_OK);
        // Each path is turned into its Windows form first, the same form the tests expect back
        // from a group.
        for (const std::string& p : paths) {
            ComPtr<ICDDBMusicIDFile> file;
            EXPECT_EQ(CoCreateInstance(CLSID_MusicIDFile, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_ICDDBMusicIDFile, file.putVoid()),
                      S_OK);
            EXPECT_EQ(file->put_Path(Bstr(ziptest::windows(p))), S_OK);
            EXPECT_EQ(list->AddFile(file.get()), S_OK);
        }
        return list;
    }
    // Joins all request lines and bodies, so one search shows whether a text left the process in
    // either place. The newline after each entry keeps the end of one and the start of the next
    // from forming a false hit.
    std::string everything() {
        std::string all;
        for (const std::string& r : server->requests())
            all += r + "\n";
        for (const std::string& b : server->bodies())
            all += b + "\n";
        return all;
    }

    std::string folder;
    // Members are destroyed in reverse order, so the server outlives the COM pointers declared
    // after it.
    std::unique_ptr<httptest::LoopbackServer> server;
    HMODULE module = nullptr;
    ComPtr<IIdentifyControl> control;
    ComPtr<ICDDBControl> extended;
    ComPtr<ICDDBMusicIDManager> manager;
    // Filled by connect and needed again for Unadvise.
    ComPtr<IConnectionPoint> point;
};

// Walks the manager from uninitialised to ready: null and a foreign object are refused, a look-up
// before Initialize fails with E_UNEXPECTED, and a refused attempt does not spoil a later good
// one.
TEST_F(MusicId, TheManagerNeedsThisServicesControl) {
    EXPECT_TRUE(FAILED(manager->Initialize(nullptr)));
    // A real COM object of this module, but not a control, so the refusal must come from the
    // missing interface and not from a bad pointer.
    ComPtr<IMusicTagObject> foreign = tagObject(CLSID_MusicTagObject);
    EXPECT_EQ(manager->Initialize(foreign.get()), E_NOINTERFACE);
    // Without a control nothing is looked up.
    EXPECT_EQ(lookup(fingerprint("AQAD", 130).get(), {}, nullptr, kLookupWaveForm, E_UNEXPECTED),
              kIdentifyNoMatch);
    EXPECT_EQ(manager->Initialize(control.get()), S_OK);
    // The extended interface is the same control.
    EXPECT_EQ(manager->Initialize(extended.get()), S_OK);
    // Neither the refused look-up nor the two successful Initialize calls may send a request.
    EXPECT_TRUE(server->requests().empty());
    // Asked in their place, the manager makes the list and file objects.
    ComPtr<ICDDBMusicIDFileList> list;
    ComPtr<ICDDBMusicIDFile> file, back;
    ASSERT_EQ(manager->CreateFileList(list.put()), S_OK);
    ASSERT_EQ(manager->CreateFileInfo(file.put()), S_OK);
    ASSERT_EQ(file->put_Path(Bstr(u"C:\\music\\a.mp3")), S_OK);
    ASSERT_EQ(list->AddFile(file.get()), S_OK);
    EXPECT_EQ(list->AddFile(nullptr), E_POINTER);
    // Read after both AddFile calls, so a count of 1 also shows that the null file was refused
    // without leaving an entry.
    LONG count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    // Items count from 1: with one file in the list, 1 is the first and last valid index and 2 is
    // already out of range.
    ASSERT_EQ(list->get_Item(1, back.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return back->get_Path(b); }), u"C:\\music\\a.mp3");
    EXPECT_EQ(list->get_Item(2, back.put()), E_INVALIDARG);
    // An album query needs a list and one of the two passes.
    EXPECT_EQ(manager->QueryAlbums(nullptr, kAlbumQueryWaveForm, 1, nullptr), E_POINTER);
    EXPECT_EQ(manager->QueryAlbums(list.get(), 0x42, 1, nullptr), E_INVALIDARG);
}

// In each row the look-up itself succeeds and only the release behind it is unusable. The failure
// must therefore surface in GetMatch, with no disc handed out, while the match list stays
// available.
TEST_F(MusicId, HostileReleaseRepliesGiveAFailureInTime) {
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    // 100000 opening tags without a closing one, 300000 characters in all. A parser that calls
    // itself for each level would run out of stack on it.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    const std::string release = "/ws/2/release/" + kRelease;
    // One bad answer for the release path: cut off before its closing tags, 20u << 20 = 20971520
    // blanks, too deep, the wrong content, a 404, and a 503 that asks for a wait of one second.
    struct Row {
        const char* name;
        httptest::Route route;
    } rows[] = {
        {"truncated", {release, releaseReply(kRelease).substr(0, 700)}},
        {"20 MB", {release, std::string(20u << 20, ' ')}},
        {"deeply nested", {release, "<metadata>" + nested}},
        {"no release", {release, "<metadata><recording-list/></metadata>"}},
        {"not found", {release, "<x/>", "normal", 404}},
        {"busy twice", {release, "busy", "normal", 503, {{"Retry-After", "1"}}}},
    };
    // The same good wave-form reply for each row, naming track 3 of the release that the row's
    // route then spoils.
    const std::string wave = waveReply(waveResult("0.95", "rec-3", "Song 3", kRelease, 3));
    for (const Row& row : rows) {
        server->setRoutes({{"/v2/lookup", wave}, row.route});
        ASSERT_EQ(lookup(fingerprint("AQADtE", 130).get(), {}, nullptr, kLookupWaveForm),
                  kIdentifyOneMatch);
        // Started after the look-up, so only the fetching and reading of the release counts
        // towards the limit. The 15 seconds leave room for the wait the 503 asks for.
        const auto start = Clock::now();
        ComPtr<IIdentifyDisc> disc;
        EXPECT_TRUE(FAILED(extended->GetMatch(disc.put()))) << row.name;
        EXPECT_FALSE(disc) << row.name;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << row.name;
        // The list's items stay readable: they come from the look-up itself.
        ComPtr<IIdentifyDiscList> list;
        EXPECT_EQ(extended->GetMatchList(list.put()), S_OK) << row.name;
    }
}

// Runs a table of look-ups over one manager and one tag object. Each row scripts the server,
// performs the look-up and reads the resulting list through the control, so a list left over from
// the row before would be noticed.
TEST_F(MusicId, LookupsAndTheirAnswersThroughTheControl) {
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    // Scored 0.95 against 0.7 for the next one. The row "two" sends them in the order 0.7, 0.95
    // and expects "Song 3" first, so the list must be sorted by score and not by arrival.
    const std::string one = waveResult("0.95", "rec-3", "Song 3", kRelease, 3);
    const std::string two = waveResult("0.7", "rec-8", "Other", kOtherRelease, 8);
    // Status and titles are checked apart: 0.95 and 0.7 together count as several matches, while a
    // lone 0.4 counts as none although the server did return a recording.
    struct Row {
        const char* name;
        LONG mode;
        std::vector<httptest::Route> routes;
        LONG status;
        std::vector<std::u16string> titles;  // of the list's items, in order
    } rows[] = {
        {"one", kLookupWaveForm, {{"/v2/lookup", waveReply(one)}}, kIdentifyOneMatch, {u"Song 3"}},
        {"two",
         kLookupWaveForm,
         {{"/v2/lookup", waveReply(two + one)}},
         kIdentifySeveralMatches,
         {u"Song 3", u"Other"}},
        {"none", kLookupWaveForm, {{"/v2/lookup", waveReply("")}}, kIdentifyNoMatch, {}},
        {"low scores",
         kLookupWaveForm,
         {{"/v2/lookup", waveReply(waveResult("0.4", "rec-1", "Low", kRelease, 1))}},
         kIdentifyNoMatch,
         {}},
        {"narrowed by the tag's title",
         kLookupBoth,
         {{"/v2/lookup", waveReply(one + waveResult("0.9", "rec-8", "Tagged", kOtherRelease, 8))}},
         kIdentifyOneMatch,
         {u"Tagged"}},
        {"by text",
         kLookupText,
         {{"/ws/2/recording", searchReply("rec-4", kRelease, 4)}},
         kIdentifyOneMatch,
         {u"Found"}},
    };
    ComPtr<IMusicTagObject> tag = tagObject(CLSID_MusicTagObject);
    // In capitals, while the reply says "Tagged", so the comparison must ignore case. In the
    // narrowed row this title picks the 0.9 result over the better scored 0.95 one and leaves a
    // single match.
    ASSERT_EQ(tag->put_Title(Bstr(u"TAGGED")), S_OK);
    for (const Row& row : rows) {
        server->setRoutes(row.routes);
        // Each mode gets just what it needs: a text look-up has no fingerprint, a wave-form
        // look-up no tag, and the combined one has both.
        const LONG status =
            lookup(row.mode == kLookupText ? nullptr : fingerprint("AQADtE", 130).get(), {},
                   row.mode == kLookupWaveForm ? nullptr : tag.get(), row.mode);
        EXPECT_EQ(status, row.status) << row.name;
        ComPtr<IIdentifyDiscList> list;
        const HRESULT hr = extended->GetMatchList(list.put());
        // Without a match the list call succeeds with S_FALSE instead of failing, and there are no
        // items to read, so the row ends here.
        if (row.titles.empty()) {
            EXPECT_EQ(hr, S_FALSE) << row.name;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << row.name;
        LONG count = 0;
        ASSERT_EQ(list->get_Count(&count), S_OK);
        std::vector<std::u16string> titles;
        for (LONG i = 1; i <= count; ++i) {
            ComPtr<IIdentifyDisc> item;
            ASSERT_EQ(list->get_Item(i, item.put()), S_OK);
            ComPtr<IIdentifyDiscMatch> match;
            ASSERT_EQ(item.queryInterface(match), S_OK);
            // The item knows which of its tracks was matched, and the title is read from that
            // track: 3 for "Song 3", 8 for "Other".
            LONG n = 0;
            ASSERT_EQ(match->get_MatchedTrack(&n), S_OK);
            ComPtr<IIdentifyTrack> track;
            ASSERT_EQ(item->GetTrack(n, track.put()), S_OK) << row.name;
            titles.push_back(readText([&](BSTR* b) { return track->get_Title(b); }));
            EXPECT_EQ(readText([&](BSTR* b) { return track->get_Artist(b); }), u"Singer");
        }
        EXPECT_EQ(titles, row.titles) << row.name;
    }
    // The fingerprint of every wave-form look-up went as a form; the key never into a path.
    for (const std::string& r : server->requests())
        EXPECT_EQ(r.find("SeCrEtKey"), std::string::npos) << r;
    for (const std::string& a : server->agents())
        EXPECT_EQ(a.find("SeCrEtKey"), std::string::npos) << a;
    // Empty bodies are skipped, since a text search puts its query into the path. With a start
    // position of 0, rfind can match only at the beginning, so this tests for a prefix.
    for (const std::string& b : server->bodies())
        if (!b.empty()) {
            EXPECT_EQ(b.rfind("client=SeCrEtKey&", 0), 0u) << b;
        }
}

// Follows a match from the wave-form reply to the release reply. The values checked differ between
// the two, so a disc filled from the first reply alone would fail.
TEST_F(MusicId, TheMatchIsTheFullDiscOfItsRelease) {
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    server->setRoutes(
        {{"/v2/lookup", waveReply(waveResult("0.95", "rec-3", "Song 3", kRelease, 3))},
         {"/ws/2/release/" + kRelease, releaseReply(kRelease)}});
    ASSERT_EQ(lookup(fingerprint("AQADtE", 130).get(), {}, nullptr, kLookupWaveForm),
              kIdentifyOneMatch);
    ComPtr<IIdentifyDisc> disc;
    ASSERT_EQ(extended->GetMatch(disc.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return disc->get_Title(b); }), u"Full Album");
    // Two artists joined by the phrase the reply gives with the first one, after its escaped
    // ampersand is decoded.
    EXPECT_EQ(readText([&](BSTR* b) { return disc->get_Artist(b); }), u"Singer & Band");
    // The year is the front part of the release date 2001-02-03, not the 1999 of the wave-form
    // reply.
    EXPECT_EQ(readText([&](BSTR* b) { return disc->get_Year(b); }), u"2001");
    EXPECT_EQ(readText([&](BSTR* b) { return disc->get_Disambiguation(b); }), u"deluxe");
    // The genre with the higher count wins: rock with 5 over pop with 2, although pop is listed
    // first.
    EXPECT_EQ(readText([&](BSTR* b) { return disc->get_GenreId(b); }), u"rock");
    LONG tracks = 0, matched = 0;
    EXPECT_EQ(disc->get_TrackCount(&tracks), S_OK);
    EXPECT_EQ(tracks, 10);
    ComPtr<IIdentifyDiscMatch> match;
    ASSERT_EQ(disc.queryInterface(match), S_OK);
    EXPECT_EQ(match->get_MatchedTrack(&matched), S_OK);
    EXPECT_EQ(matched, 3);
    ComPtr<IIdentifyTrack> track;
    ASSERT_EQ(disc->GetTrack(3, track.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return track->get_Title(b); }), u"Song 3");
    // Track 3 names an artist of its own, which goes before the album's. Its year likewise comes
    // from its own date, 1998-07, and not from the album's 2001.
    EXPECT_EQ(readText([&](BSTR* b) { return track->get_Artist(b); }), u"Guest");
    EXPECT_EQ(readText([&](BSTR* b) { return track->get_Year(b); }), u"1998");
    EXPECT_EQ(readText([&](BSTR* b) { return track->get_Disambiguation(b); }), u"live");
    // The unique file id is the recording's id for the given track, not the id of the track
    // element, which would be "t3".
    EXPECT_EQ(readText([&](BSTR* b) { return extended->GetUniqueFileID(disc.get(), 3, b); }),
              u"rec-3");
    // A genre list names a genre by itself.
    ComPtr<IIdentifyGenreList> genres;
    ASSERT_EQ(extended->GetGenreList(0, genres.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return genres->GetName(Bstr(u"rock"), b); }), u"rock");

    // The list's item gives the same full disc; a release is asked once for the manager's life.
    ComPtr<IIdentifyDiscList> list;
    ASSERT_EQ(extended->GetMatchList(list.put()), S_OK);
    ComPtr<IIdentifyDisc> item, full, again;
    ASSERT_EQ(list->get_Item(1, item.put()), S_OK);
    ASSERT_EQ(extended->GetMatchDisc(item.get(), 0, full.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return full->get_Year(b); }), u"2001");
    // Taken after GetMatchDisc has given a full disc, so an equal number afterwards shows that
    // GetFullDisc was answered without the server.
    const std::size_t before = server->requests().size();
    ASSERT_EQ(extended->GetFullDisc(item.get(), 1, 0, again.put()), S_OK);
    EXPECT_EQ(server->requests().size(), before);
    // Counts over the whole test: GetMatch, GetMatchDisc and GetFullDisc together may cost one
    // release request. Each comparison adds 0 or 1.
    std::size_t releases = 0;
    for (const std::string& r : server->requests())
        releases += r.find("/ws/2/release/") != std::string::npos;
    EXPECT_EQ(releases, 1u);
}

// The fingerprint claims 125 seconds and the file lasts 7, so the number in the request shows
// which one was used.
TEST_F(MusicId, TheDurationComesFromThePathWhichIsNeverSent) {
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    server->setRoutes({{"/v2/lookup", waveReply("")}});
    // The file's name holds a word that appears in no other text the test sends, so a search for
    // it over all traffic proves that the path stayed here.
    const std::string wav = folder + "/secret-name.wav";
    makeAudio(wav, "sine=f=440:d=7", "-c:a pcm_s16le");
    // The same object must serve both look-ups: the second passes no path, so the file's duration
    // can only have survived from the first.
    ComPtr<IUnknown> print = fingerprint("AQADpath", 125);
    EXPECT_EQ(lookup(print.get(), ziptest::windows(wav), nullptr, kLookupBoth), kIdentifyNoMatch);
    // Mode 1 after mode 3 on the same fingerprint keeps the file's duration.
    EXPECT_EQ(lookup(print.get(), {}, nullptr, kLookupWaveForm), kIdentifyNoMatch);
    // Two look-ups, two bodies: the combined mode was given no tag, so it must not add a text
    // search.
    const auto bodies = server->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The ampersands on both sides make the match exact; without the closing one, 70 or 75 would
    // pass as well.
    for (const std::string& b : bodies)
        EXPECT_NE(b.find("&duration=7&"), std::string::npos) << b;
    EXPECT_EQ(everything().find("secret"), std::string::npos);
}

TEST_F(MusicId, WithoutAKeyNothingGoesToTheWaveFormService) {
    // Replaces the key from SetUp before Initialize. The route below would return a good match, so
    // a request sent by mistake would change the status as well as the request count.
    setText(u"AcoustIdClientKey", "");
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    server->setRoutes({{"/v2/lookup", waveReply(waveResult("0.9", "r", "S", kRelease, 1))}});
    // S_FALSE tells the caller that nothing was asked, not that nothing matched.
    EXPECT_EQ(lookup(fingerprint("AQAD", 130).get(), {}, nullptr, kLookupWaveForm, S_FALSE),
              kIdentifyNoMatch);
    // With a usable title in the tag, the combined mode could still search by text. It must not do
    // so, and it reports S_FALSE like the plain wave-form mode.
    ComPtr<IMusicTagObject> tag = tagObject(CLSID_MusicTagObject);
    ASSERT_EQ(tag->put_Title(Bstr(u"Tagged")), S_OK);
    EXPECT_EQ(lookup(fingerprint("AQAD", 130).get(), {}, tag.get(), kLookupBoth, S_FALSE),
              kIdentifyNoMatch);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(MusicId, AServiceOutOfReachIsNotReadyRatherThanNoMatch) {
    // Port 1 on the loopback: refused at once, as an unplugged network would be.
    setText(u"IdentifyServer", "http://127.0.0.1:1");
    setText(u"AcoustIdHost", "http://127.0.0.1:1");
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    ComPtr<IMusicTagObject> tag = tagObject(CLSID_MusicTagObject);
    ASSERT_EQ(tag->put_Title(Bstr(u"Tagged")), S_OK);
    // The status is the same as for an empty reply, so the HRESULT is the only way for a caller to
    // tell an unreachable service from a song that is unknown. Both the wave-form and the text
    // path are tried.
    const HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);
    EXPECT_EQ(lookup(fingerprint("AQAD", 130).get(), {}, nullptr, kLookupWaveForm, notReady),
              kIdentifyNoMatch);
    EXPECT_EQ(lookup(nullptr, {}, tag.get(), kLookupText, notReady), kIdentifyNoMatch);
}

// Goes from files to queries: texts are read from a WMA file, changed, saved and read back, then
// tags from files, hints and both together are sent through a text search, and the query is
// compared word for word.
TEST_F(MusicId, TagObjectsLendTheirTextsAndHintsToATextSearch) {
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    server->setRoutes({{"/ws/2/recording", searchReply("rec-4", kRelease, 4)}});
    const std::string wma = folder + "/a.wma", mp3 = folder + "/a.mp3";
    makeAudio(wma, "sine=f=440:d=2",
              "-c:a wmav2 -metadata title=WmaTitle -metadata artist=WmaArtist -metadata "
              "album=WmaAlbum -metadata genre=Jazz");
    // The year as text and the track as a number, as other taggers write them.
    int status = 0;
    run("/usr/bin/python3 -c " +
            quote("import sys, mutagen.asf as a\n"
                  "f = a.ASF(sys.argv[1])\n"
                  "f['WM/Year'] = ['1987']\n"
                  "f['WM/TrackNumber'] = [a.ASFDWordAttribute(4)]\n"
                  "f.save()") +
            " " + quote(wma),
        &status);
    ASSERT_EQ(status, 0);
    makeAudio(mp3, "sine=f=440:d=2",
              "-c:a libmp3lame -id3v2_version 3 -metadata title=MpTitle -metadata "
              "artist=MpArtist -metadata album=MpAlbum");
    ComPtr<IMusicTagObject> wmaTag = tagObject(CLSID_WmaTagObject, wma);
    ASSERT_TRUE(wmaTag);
    // The WMA kind reads the file's attributes through the same getters.
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Title(b); }), u"WmaTitle");
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Artist(b); }), u"WmaArtist");
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Album(b); }), u"WmaAlbum");
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Genre(b); }), u"Jazz");
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Year(b); }), u"1987");
    EXPECT_EQ(readText([&](BSTR* b) { return wmaTag->get_Track(b); }), u"4");
    // Save writes the fields put since Load: an empty one goes, the others stay.
    ASSERT_EQ(wmaTag->put_Title(Bstr(u"New Title")), S_OK);
    // An empty text is a change too: it removes the field from the file, while the artist, which
    // was not put, must survive the save.
    ASSERT_EQ(wmaTag->put_Track(Bstr(u"")), S_OK);
    ASSERT_EQ(wmaTag->put_UniqueFileId(Bstr(u"rec-id")), S_OK);
    EXPECT_EQ(wmaTag->Save(Bstr(ziptest::windows(wma))), S_OK);
    // A second object loads the file afresh, so these values come from the disk and not from what
    // the first object still holds in memory.
    ComPtr<IMusicTagObject> saved = tagObject(CLSID_WmaTagObject, wma);
    EXPECT_EQ(readText([&](BSTR* b) { return saved->get_Title(b); }), u"New Title");
    EXPECT_EQ(readText([&](BSTR* b) { return saved->get_Track(b); }), u"");
    EXPECT_EQ(readText([&](BSTR* b) { return saved->get_Artist(b); }), u"WmaArtist");
    EXPECT_EQ(readText([&](BSTR* b) { return saved->get_UniqueFileId(b); }), u"rec-id");
    // The object's own text again for the look-up below.
    ASSERT_EQ(wmaTag->put_Title(Bstr(u"WmaTitle")), S_OK);
    ComPtr<IMusicTagObject> bad = tagObject(CLSID_WmaTagObject);
    // The WMA kind must refuse an MP3 file instead of loading it with empty texts.
    EXPECT_TRUE(FAILED(bad->Load(Bstr(ziptest::windows(mp3)), 1)));
    ComPtr<IMusicTagObject> mp3Tag = tagObject(CLSID_MusicTagObject, mp3);
    // A second object over the same MP3. Two of its three texts get hints, so the query must mix
    // hinted and loaded values.
    ComPtr<IMusicTagObject> hinted = tagObject(CLSID_MusicTagObject, mp3);
    ASSERT_EQ(hinted->put_TitleHint(Bstr(u"Hint Title")), S_OK);
    // The first term hint takes the album's place: it ends up in the release part of the query.
    ASSERT_EQ(hinted->put_FirstTermHint(Bstr(u"Hint Album")), S_OK);
    ComPtr<IMusicTagObject> empty = tagObject(CLSID_MusicTagObject);
    ASSERT_EQ(empty->put_ArtistHint(Bstr(u"Only Artist")), S_OK);
    struct Row {
        const char* name;
        // Borrowed from the pointers above, which stay alive for the whole loop.
        IMusicTagObject* tag;
        std::string query;  // decoded
    } rows[] = {
        {"wma", wmaTag.get(),
         "recording:\"WmaTitle\" AND artist:\"WmaArtist\" AND release:\"WmaAlbum\""},
        {"mp3", mp3Tag.get(),
         "recording:\"MpTitle\" AND artist:\"MpArtist\" AND release:\"MpAlbum\""},
        {"hints over the file's texts", hinted.get(),
         "recording:\"Hint Title\" AND artist:\"MpArtist\" AND release:\"Hint Album\""},
        {"hints alone", empty.get(), "artist:\"Only Artist\""},
    };
    for (const Row& row : rows) {
        // The server keeps its requests from row to row, so each row is measured against the count
        // before it and must add exactly one.
        const std::size_t before = server->requests().size();
        EXPECT_EQ(lookup(nullptr, {}, row.tag, kLookupText), kIdentifyOneMatch) << row.name;
        ASSERT_EQ(server->requests().size(), before + 1) << row.name;
        const std::string r = server->requests().back();
        // Cuts out what lies between "query=" and the first ampersand. In
        // "/ws/2/recording?query=ab&" the name starts at 16 and the ampersand is at 24, so the
        // length is 24 - 16 - 6 = 2. This needs the query to be the first parameter.
        const std::string query =
            r.substr(r.find("query=") + 6, r.find('&') - r.find("query=") - 6);
        std::string decoded;
        // Undoes percent escapes: "%22" becomes character 0x22, the quotation mark. A plus sign is
        // left as it is, so blanks must have been sent as escapes for the comparison to hold.
        for (std::size_t i = 0; i < query.size(); ++i) {
            if (query[i] == '%' && i + 2 < query.size()) {
                decoded += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
                // Skips the two hex digits; the loop's own step then moves past the percent sign.
                i += 2;
            } else {
                decoded += query[i];
            }
        }
        EXPECT_EQ(decoded, row.query) << row.name;
    }
    // A text search needs a tag object; one without texts asks nothing.
    EXPECT_EQ(lookup(nullptr, {}, nullptr, kLookupText, E_INVALIDARG), kIdentifyNoMatch);
    const std::size_t before = server->requests().size();
    // A tag without texts is a valid argument, unlike a missing one: the call succeeds with no
    // match and sends nothing.
    ComPtr<IMusicTagObject> blank = tagObject(CLSID_MusicTagObject);
    EXPECT_EQ(lookup(nullptr, {}, blank.get(), kLookupText), kIdentifyNoMatch);
    EXPECT_EQ(server->requests().size(), before);
}

// Two files of a 10-track medium (tracks 5 and 2) and their events.
class AlbumQuery : public MusicId {
  protected:
    // Extends the base set-up with an initialised manager, two audio files, replies for both and
    // the caller's fingerprint function.
    void SetUp() override {
        MusicId::SetUp();
        // A fatal assertion in the base set-up leaves only that function, so without this test the
        // code below would go on with empty pointers.
        if (HasFatalFailure()) return;
        ASSERT_EQ(manager->Initialize(control.get()), S_OK);
        first = folder + "/first.wav";
        second = folder + "/second.wav";
        // Noise from different seeds, so the two files have different content as well as different
        // lengths. Mono at 11025 Hz keeps them small: 125 * 11025 * 2 = 2756250 bytes of samples
        // for the first.
        makeAudio(first, "anoisesrc=seed=3:color=pink:duration=125",
                  "-ar 11025 -ac 1 -c:a pcm_s16le");
        makeAudio(second, "anoisesrc=seed=5:color=pink:duration=130",
                  "-ar 11025 -ac 1 -c:a pcm_s16le");
        // The files tell themselves apart by their durations.
        server->setRoutes({{"/v2/lookup",
                            waveReply(waveResult("0.9", "rec-5", "Song 5", kRelease, 5) +
                                      waveResult("0.8", "rec-5b", "Song 5", kOtherRelease, 1)),
                            "normal",
                            200,
                            {},
                            "duration=125&"},
                           {"/v2/lookup",
                            waveReply(waveResult("0.9", "rec-2", "Song 2", kRelease, 2)),
                            "normal",
                            200,
                            {},
                            "duration=130&"},
                           {"/ws/2/release/" + kRelease, releaseReply(kRelease)}});
        audioPrint = LoadLibraryW(u"AudioPrint");
        ASSERT_NE(audioPrint, nullptr);
        // Looked up by name at run time, as a calling program would do; the type comes from the
        // member it is stored in.
        getPrint =
            reinterpret_cast<decltype(getPrint)>(GetProcAddress(audioPrint, "GNGetFingerprint"));
        ASSERT_NE(getPrint, nullptr);
        ASSERT_EQ(manager->CreateFingerprintBuilder(0, builder.put()), S_OK);
    }
    // The base goes first, so the manager is shut down before the module that makes the
    // fingerprints is unloaded. The handle is null if SetUp stopped before loading it.
    void TearDown() override {
        MusicId::TearDown();
        if (audioPrint) FreeLibrary(audioPrint);
    }
    // The caller's fingerprints: one builder serves every file.
    void answerPrints(Sink& sink) {
        // Runs inside the sink's Invoke and lets the module write the fingerprint straight into
        // the sender's pointer. It holds this fixture by pointer, so it must not be called after
        // the test has ended.
        sink.print = [this](const std::u16string& path, IUnknown** out) {
            ++printsAsked;
            getPrint(path.c_str(), builder.get(), out, nullptr);
        };
    }

    std::string first, second;
    HMODULE audioPrint = nullptr;
    HRESULT(*getPrint)
    (const char16_t*, IFingerprintBuilder*, IUnknown**, const std::int32_t*) = nullptr;
    ComPtr<IFingerprintBuilder> builder;
    // Starts at 0 in each test, since the framework makes a new fixture object for each.
    int printsAsked = 0;
};

// The whole course of a wave-form query: it is started, runs while this thread pumps messages, and
// ends with groups that still work with the control afterwards.
TEST_F(AlbumQuery, FilesOnOneMediumFormOneGroupWithTheirTracks) {
    DWORD cookie = 0;
    auto sink = connect(cookie);
    answerPrints(*sink);
    ComPtr<ICDDBMusicIDFileList> list = fileList({first, second});
    ComPtr<IUnknown> immediate;
    // The query is started from this thread, and each event must come back on it.
    const DWORD caller = GetCurrentThreadId();
    ASSERT_EQ(manager->QueryAlbums(list.get(), kAlbumQueryWaveForm, 1, immediate.put()), S_OK);
    // A second query waits for the first one's end.
    EXPECT_EQ(manager->QueryAlbums(list.get(), kAlbumQueryWaveForm, 1, nullptr),
              HRESULT_FROM_WIN32(ERROR_BUSY));
    waitForResult(*sink);
    // One request for a fingerprint per file, with none asked for twice.
    EXPECT_EQ(printsAsked, 2);
    std::vector<DISPID> order;
    for (const Event& e : sink->events) {
        EXPECT_EQ(e.thread, caller);
        order.push_back(e.id);
    }
    // The opening 2, then 6, 5, 1, 3 for each of the two files, three more 2s and the closing 4: 1
    // + 2 * 4 + 3 + 1 = 13 events. The files are handled one after the other, without mixing their
    // events.
    EXPECT_EQ(order, (std::vector<DISPID>{2, 6, 5, 1, 3, 6, 5, 1, 3, 2, 2, 2, 4}));
    EXPECT_EQ(sink->events.back().numbers, std::vector<LONG>{kAlbumResultDone});
    // The sink stored an IDispatch pointer, so the list is asked for that same interface before
    // the addresses are compared.
    ComPtr<IDispatch> listDispatch;
    ASSERT_EQ(list.queryInterface(listDispatch), S_OK);
    EXPECT_EQ(sink->firstObject, listDispatch.get());
    ASSERT_TRUE(sink->groups);
    LONG count = 0;
    ASSERT_EQ(sink->groups->get_Count(&count), S_OK);
    // The first file's reply names two releases and the second file's only one. The release they
    // share must win, giving one group instead of one per file.
    ASSERT_EQ(count, 1);
    ComPtr<ICDDBMusicIDAlbumGroup> group;
    ASSERT_EQ(sink->groups->get_Item(1, group.put()), S_OK);
    LONG status = 0, files = 0;
    EXPECT_EQ(group->get_Status(&status), S_OK);
    EXPECT_EQ(status, kAlbumGroupByWaveForm);
    EXPECT_EQ(group->get_FileCount(&files), S_OK);
    ASSERT_EQ(files, 2);
    // Pairs of path and track number, in the group's order: the files stand as they were listed, 5
    // before 2, not sorted by track.
    std::vector<std::pair<std::u16string, LONG>> got;
    for (LONG i = 1; i <= files; ++i) {
        Bstr path;
        LONG track = 0;
        ASSERT_EQ(group->GetFile(i, &path, &track), S_OK);
        got.emplace_back(std::u16string(path.view()), track);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::u16string, LONG>>{{ziptest::windows(first), 5},
                                                                 {ziptest::windows(second), 2}}));
    // The album reads in full through the control.
    ComPtr<IIdentifyDisc> album, full;
    // The group's album is passed through GetFullDisc to get the release's own title; the
    // wave-form reply called it "Album 1".
    ASSERT_EQ(group->get_Album(album.put()), S_OK);
    ASSERT_EQ(extended->GetFullDisc(album.get(), 1, 0, full.put()), S_OK);
    EXPECT_EQ(readText([&](BSTR* b) { return full->get_Title(b); }), u"Full Album");
    EXPECT_EQ(readText([&](BSTR* b) { return extended->GetUniqueFileID(full.get(), 5, b); }),
              u"rec-5");
    // No request holds part of a path.
    EXPECT_EQ(everything().find("first"), std::string::npos);
    EXPECT_EQ(everything().find("second"), std::string::npos);
    point->Unadvise(cookie);
}

// Sets the stop flag at the first status event, which comes before any look-up. The query must
// still finish in an orderly way, with its closing event, an error status and a group object that
// is empty rather than missing.
TEST_F(AlbumQuery, AStopAtTheFirstStatusEndsTheRequests) {
    DWORD cookie = 0;
    auto sink = connect(cookie);
    answerPrints(*sink);
    sink->stopAt = kEventMusicIdStatus;
    // The list is a temporary that is released when this statement ends, while the query runs on,
    // so the query has to hold the list itself.
    ASSERT_EQ(
        manager->QueryAlbums(fileList({first, second}).get(), kAlbumQueryWaveForm, 1, nullptr),
        S_OK);
    waitForResult(*sink);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(sink->events.back().numbers, std::vector<LONG>{kMusicIdError});
    // Starts at -1, so the expected 0 must have been written by the call.
    LONG count = -1;
    ASSERT_TRUE(sink->groups);
    EXPECT_EQ(sink->groups->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    point->Unadvise(cookie);
}

// Groups one file through the text search. The file is plain noise made without any tags, so the
// title hint set in the tag handler is what gives the search something to ask.
TEST_F(AlbumQuery, TheSecondPassGroupsByTheFilesOwnTexts) {
    DWORD cookie = 0;
    auto sink = connect(cookie);
    // Replaces the routes from SetUp; a wave-form request would now find no scripted reply.
    server->setRoutes({{"/ws/2/recording", searchReply("rec-7", kRelease, 7)}});
    sink->tag = [](const std::u16string& path, IDispatch** out) {
        ComPtr<IMusicTagObject> tag;
        if (FAILED(CoCreateInstance(CLSID_MusicTagObject, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IMusicTagObject, tag.putVoid())))
            return;
        // Without a path the tag stays blank, and a blank tag sends no request. The single request
        // expected below thus also shows that the path reached the handler. The detach then hands
        // the reference over to the sender.
        if (!path.empty()) tag->put_TitleHint(Bstr(u"Seven"));
        *out = tag.detach();
    };
    ASSERT_EQ(manager->QueryAlbums(fileList({first}).get(), kAlbumQueryText, 1, nullptr), S_OK);
    waitForResult(*sink);
    std::vector<DISPID> order;
    for (const Event& e : sink->events)
        order.push_back(e.id);
    // No fingerprint is asked for by text.
    EXPECT_EQ(order, (std::vector<DISPID>{2, 6, 1, 3, 2, 2, 2, 4}));
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_NE(server->requests()[0].find("/ws/2/recording?query="), std::string::npos);
    ASSERT_TRUE(sink->groups);
    ComPtr<ICDDBMusicIDAlbumGroup> group;
    ASSERT_EQ(sink->groups->get_Item(1, group.put()), S_OK);
    LONG status = 0, files = 0;
    group->get_Status(&status);
    group->get_FileCount(&files);
    EXPECT_EQ(status, kAlbumGroupByText);
    EXPECT_EQ(files, 1);
    Bstr path;
    LONG track = 0;
    ASSERT_EQ(group->GetFile(1, &path, &track), S_OK);
    // The number from the search reply, where the recording is track 7 of the release.
    EXPECT_EQ(track, 7);
    point->Unadvise(cookie);
}

// Ends a query in two ways: from outside, before this thread has pumped a single message, and from
// inside an event handler. In both, no result event may follow and no request may have gone out.
TEST_F(AlbumQuery, ShutdownEndsARunningQueryWithoutWaitingForIt) {
    for (const bool fromInsideAnEvent : {false, true}) {
        DWORD cookie = 0;
        auto sink = connect(cookie);
        answerPrints(*sink);
        // The handler shuts the manager down while the manager is still inside its own call to the
        // sink, so Shutdown must not wait for that call to return.
        if (fromInsideAnEvent)
            sink->onEvent = [this](DISPID id) {
                if (id == kEventFileInfoRequest) manager->Shutdown();
            };
        ASSERT_EQ(
            manager->QueryAlbums(fileList({first, second}).get(), kAlbumQueryWaveForm, 1, nullptr),
            S_OK);
        const auto start = Clock::now();
        if (fromInsideAnEvent) {
            // Pumps until the file request is the last event. It stays the last because the
            // handler has shut the query down by then; if further events followed, the loop would
            // run into its limit.
            while (sink->events.empty() || sink->events.back().id != kEventFileInfoRequest) {
                thread::pumpPendingMessages();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_LT(Clock::now() - start, std::chrono::seconds(30));
            }
        }
        // In the second round this is a repeated Shutdown, which must succeed as well.
        EXPECT_EQ(manager->Shutdown(), S_OK);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        // Pumps for another 20 * 10 = 200 milliseconds, so that an event still waiting in the
        // queue would be delivered and caught by the checks below.
        for (int i = 0; i < 20; ++i) {
            thread::pumpPendingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(server->requests().empty()) << fromInsideAnEvent;
        for (const Event& e : sink->events)
            EXPECT_NE(e.id, kEventAlbumIdResult) << fromInsideAnEvent;
        // Detaching must still work after Shutdown. The member is then cleared for the next
        // round's connect.
        point->Unadvise(cookie);
        point.reset();
        // A manager that was shut down can be initialised again, and the second round depends on
        // it.
        ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    }
}

}  // namespace
}  // namespace talmo::identify
