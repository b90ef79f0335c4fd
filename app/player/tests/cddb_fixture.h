// What the CD database client's and the CD information sheet's tests share: the identification
// service module against a scripted server on 127.0.0.1, its replies, a disc image as drive E,
// the English bundle as the resource source, and a control that passes every call to the
// service's own while recording some and failing others on request.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../../platform/cdrip/tests/disc_peer.h"
#include "../../../platform/http/tests/loopback_server.h"
#include "cd_identify.h"
#include "common/resource_module.h"
#include "disc_toc.h"
#include "talmo/testkit/command.h"
#include "win/comutil.h"
#include "win/drives.h"
#include "win/mci.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace cddbtest {

using talmo::com::Bstr;
using talmo::com::ComPtr;

// Builds the application on the first call and returns the same one afterwards. QApplication keeps
// references to argc and argv, so those are static and outlive this call. The object is never
// deleted here, so no Qt teardown runs among the static destructors at exit.
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "cddb_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// ---- replies -----------------------------------------------------------------------------------

struct TrackSpec {
    std::string title;
    std::string artist;  // empty: the recording credits nobody
    std::string note;    // the recording's disambiguation
};

// Every id is derived from the 1-based position: i = 2 gives track t2, recording rec-2 and artist
// a2. Text is pasted in unescaped, so titles, artists and notes must already be valid XML text. An
// empty artist or note drops its whole element instead of leaving an empty one.
inline std::string trackXml(int i, const TrackSpec& t) {
    const std::string n = std::to_string(i);
    std::string credit;
    if (!t.artist.empty())
        credit = "<artist-credit><name-credit><artist id=\"a" + n + "\"><name>" + t.artist +
                 "</name></artist></name-credit></artist-credit>";
    return "<track id=\"t" + n + "\"><position>" + n + "</position><number>" + n +
           "</number><recording id=\"rec-" + n + "\"><title>" + t.title + "</title>" +
           (t.note.empty() ? "" : "<disambiguation>" + t.note + "</disambiguation>") + credit +
           "</recording></track>";
}

// The defaults describe a complete release, so a test sets only the fields it looks at.
struct ReleaseSpec {
    std::string id = "rel-1";
    std::string title = "First Light";
    std::string artist = "Alpha";
    // Just the year: releaseXml appends "-05-01", so 1999 is sent as 1999-05-01.
    std::string year = "1999";
    std::string genre = "rock";  // empty: none
    std::string type = "Album";
    std::string label = "Label One";
    std::string note = "first press";
    std::vector<TrackSpec> tracks;
};

// release("rel-2", "X", 2) yields "Song 1" with note "take 1" and "Song 2" with note "take 2",
// both credited to Alpha; the other fields keep their defaults. A count of zero leaves the track
// list empty.
inline ReleaseSpec release(const std::string& id, const std::string& title, int tracks) {
    ReleaseSpec r;
    r.id = id;
    r.title = title;
    for (int i = 1; i <= tracks; ++i)
        r.tracks.push_back({"Song " + std::to_string(i), "Alpha", "take " + std::to_string(i)});
    return r;
}

// Writes one medium whose disc list names discId, which ties the release to the disc being looked
// up. The release group repeats the release's title, and an empty genre leaves out the genre list
// entirely.
inline std::string releaseXml(const ReleaseSpec& r, const std::string& discId) {
    std::string list;
    for (std::size_t i = 0; i < r.tracks.size(); ++i)
        list += trackXml(static_cast<int>(i + 1), r.tracks[i]);
    return "<release id=\"" + r.id + "\"><title>" + r.title +
           "</title><status>Official</status><artist-credit><name-credit><artist id=\"a0\"><name>" +
           r.artist + "</name></artist></name-credit></artist-credit><date>" + r.year +
           "-05-01</date><label-info-list count=\"1\"><label-info><label id=\"l1\"><name>" +
           r.label +
           "</name></label></label-info></label-info-list><release-group id=\"g1\" type=\"" +
           r.type + "\"><title>" + r.title + "</title><primary-type>" + r.type +
           "</primary-type></release-group><disambiguation>" + r.note + "</disambiguation>" +
           (r.genre.empty() ? ""
                            : "<genre-list><genre id=\"g\" count=\"3\"><name>" + r.genre +
                                  "</name></genre></genre-list>") +
           "<medium-list count=\"1\"><medium><position>1</position><disc-list count=\"1\"><disc "
           "id=\"" +
           discId + "\"/></disc-list><track-list count=\"" + std::to_string(r.tracks.size()) +
           "\">" + list + "</track-list></medium></medium-list></release>";
}

// An empty vector still gives a well-formed reply, with a release list of count 0: the disc is
// known but nothing matches it.
inline std::string discReply(const std::string& discId, const std::vector<ReleaseSpec>& releases) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata "
        "xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\"><disc id=\"" +
        discId + "\"><release-list count=\"" + std::to_string(releases.size()) + "\">";
    for (const ReleaseSpec& r : releases)
        body += releaseXml(r, discId);
    return body + "</release-list></disc></metadata>";
}

// The full release as the service answers a release request.
inline std::string fullReply(const ReleaseSpec& r, const std::string& discId) {
    // Here the release sits directly under the root, without the disc and release-list levels that
    // discReply puts around it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>" + releaseXml(r, discId) +
           "</metadata>";
}

// ---- a control that records and fails ---------------------------------------------------------

// A minimal object of the test's own for one interface.
template <class I>
class TestObject : public I {
  public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == talmo::com::uuidof<I>()) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is copied first because refs_ is gone after the delete. The atomic decrement
        // lets exactly one thread see zero.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

  protected:
    // Virtual, so that the delete in Release runs the derived destructor, which for ProxyControl
    // also lets go of the wrapped control.
    virtual ~TestObject() = default;

  private:
    // Starts at one: whoever creates the object already owns a reference and must hand it on or
    // release it, without an extra AddRef.
    std::atomic<ULONG> refs_{1};
};

// A genre list whose names cannot be read.
class FailingGenreList : public TestObject<IIdentifyGenreList> {
  public:
    HRESULT GetName(BSTR, BSTR* name) override {
        // The name is nulled before failing, so a caller that frees it regardless frees nothing.
        if (name) *name = nullptr;
        return E_FAIL;
    }
};

// Calls that are logged are logged before the failure check, so a call made to fail still shows up
// in calls(). A failed call never reaches the real control and leaves its out parameters
// untouched.
class ProxyControl : public TestObject<IIdentifyControl> {
  public:
    explicit ProxyControl(ComPtr<IIdentifyControl> real) : real_(std::move(real)) {}

    // Operations (by place) that fail with E_FAIL.
    std::set<int> failing;
    // Makes GetGenreList succeed with a list whose names fail, and takes precedence over place 30
    // in the failing set. Neither this flag nor that set is guarded by the mutex, so set them
    // while no other thread is calling the control.
    bool failGenreNames = false;

    // Holds LookupToc until release().
    void hold() {
        std::lock_guard lock(m_);
        // A held LookupToc has already logged "lookup", so a test can wait for that entry, act
        // while the look-up is pending, and then call release().
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        // Notified after the lock is dropped, so a woken look-up can take the mutex at once.
        cv_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_);
        // Returns a copy, so the caller can walk it while other threads go on logging.
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(m_);
        calls_.clear();
    }
    // Calls made through this pointer bypass the proxy: they are neither recorded nor failed.
    ComPtr<IIdentifyControl> real() const { return real_; }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        // The lists interface comes straight from the real control, so calls through it are not
        // seen by this proxy.
        if (iid == talmo::com::uuidof<IIdentifyLists>()) return real_->QueryInterface(iid, out);
        return TestObject<IIdentifyControl>::QueryInterface(iid, out);
    }
    HRESULT GetReadyState(LONG retry, LONG* ready) override {
        log("ready " + std::to_string(retry));
        return fails(8) ? E_FAIL : real_->GetReadyState(retry, ready);
    }
    HRESULT Initialize(BSTR a, BSTR b, BSTR c, BSTR d) override {
        // The fourth argument is bracketed so that an empty one still shows, as "[]".
        log("initialize " + Bstr(a).utf8() + " " + Bstr(b).utf8() + " " + Bstr(c).utf8() + " [" +
            Bstr(d).utf8() + "]");
        return fails(9) ? E_FAIL : real_->Initialize(a, b, c, d);
    }
    HRESULT GetOptions(IIdentifyOptions** o) override {
        return fails(12) ? E_FAIL : real_->GetOptions(o);
    }
    HRESULT SetOptions(IIdentifyOptions* o) override {
        log("options");
        return fails(13) ? E_FAIL : real_->SetOptions(o);
    }
    HRESULT GetMciToc(LONG id, BSTR* toc) override {
        return fails(14) ? E_FAIL : real_->GetMciToc(id, toc);
    }
    HRESULT LookupToc(BSTR toc, LONG flags, LONG* result) override {
        log("lookup");
        {
            // The wait has its own scope so the real look-up runs without the mutex; otherwise
            // calls() and log() would block on other threads until it ended. The predicate lets an
            // unheld call pass at once and ignores spurious wake-ups. A hold without a matching
            // release() blocks the calling thread for good.
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return !held_; });
        }
        return fails(15) ? E_FAIL : real_->LookupToc(toc, flags, result);
    }
    HRESULT GetMatch(IDispatch** match) override {
        return fails(16) ? E_FAIL : real_->GetMatch(match);
    }
    HRESULT SetOwnerWindow(HWND owner, LONG flags) override {
        // The handle is logged as a decimal number, so a null window reads "owner 0".
        log("owner " + std::to_string(reinterpret_cast<std::uintptr_t>(owner)));
        return fails(19) ? E_FAIL : real_->SetOwnerWindow(owner, flags);
    }
    HRESULT Close() override {
        log("close");
        return fails(20) ? E_FAIL : real_->Close();
    }
    HRESULT GetFullDisc(IIdentifyDisc* d, LONG f, IIdentifyDisc** full) override {
        log("full");
        return fails(23) ? E_FAIL : real_->GetFullDisc(d, f, full);
    }
    HRESULT ShowDiscDialog(IIdentifyDisc* d, LONG mode, LONG* flags) override {
        log("dialog " + std::to_string(mode));
        return fails(26) ? E_FAIL : real_->ShowDiscDialog(d, mode, flags);
    }
    HRESULT GetDiscFromToc(BSTR toc, BSTR text, LONG f, IIdentifyDisc** d) override {
        log("from toc");
        return fails(27) ? E_FAIL : real_->GetDiscFromToc(toc, text, f, d);
    }
    HRESULT SubmitDisc(IIdentifyDisc* d, LONG f) override {
        log("submit");
        return real_->SubmitDisc(d, f);
    }
    HRESULT GetGenreList(LONG f, IIdentifyGenreList** list) override {
        // The new list's initial reference passes to the caller, hence no AddRef.
        if (failGenreNames) {
            *list = new FailingGenreList;
            return S_OK;
        }
        return fails(30) ? E_FAIL : real_->GetGenreList(f, list);
    }
    HRESULT GetSecondList(LONG f, IIdentifySecondList** list) override {
        return fails(38) ? E_FAIL : real_->GetSecondList(f, list);
    }
    HRESULT Command51() override { return real_->Command51(); }
    HRESULT Command52() override { return real_->Command52(); }
    HRESULT GetTrackRecordingId(IIdentifyDisc* d, LONG n, BSTR* id) override {
        return real_->GetTrackRecordingId(d, n, id);
    }

  private:
    // The number each method passes is the one to put in the failing set. SubmitDisc, Command51,
    // Command52 and GetTrackRecordingId do not ask, so they cannot be made to fail this way.
    bool fails(int place) const { return failing.count(place) != 0; }
    void log(const std::string& line) {
        std::lock_guard lock(m_);
        calls_.push_back(line);
    }
    ComPtr<IIdentifyControl> real_;
    // Guards held_ and calls_; mutable so that the const calls() can lock it. It is not recursive,
    // so log() must not be called with it held.
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<std::string> calls_;
};

// ---- the service, the disc and the bundle ----------------------------------------------------

// The module registered in a registry of the test's own, the server as the service's address,
// a disc image of `tracks` audio tracks as drive E, a missing image as G, and the English
// bundle as the resource source.
class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // TALMO_BUILD_DIR must be set. The folder uses the test's name without its suite, so tests
        // of the same name in two suites share it and must not run at once. It is wiped here and
        // not in TearDown, which leaves the trace and registry readable after a run.
        folder = std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/cddb-" + name;
        talmo::testkit::run("rm -rf " + talmo::testkit::shellQuote(folder) + " && mkdir -p " +
                            talmo::testkit::shellQuote(folder));
        server = std::make_unique<talmo::httptest::LoopbackServer>(folder + "/server");
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_TRACE", (folder + "/trace.txt").c_str(), 1);
        // Message boxes are answered without showing them; their texts go to the trace.
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        // Must follow the TALMO_REGISTRY change and precede registration and setSetting, so that
        // both write to this test's registry.
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // Registration is what lets CoCreateInstance in makeReal find the control's class.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        setSetting(u"IdentifyServer", talmo::toUtf16("http://" + server->host()));
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so this can be reached
        // before the bundle was loaded.
        strings.Free();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        unsetenv("TALMO_DRIVES");
        // Comes after TALMO_DRIVES is unset, so the next test does not start with this one's
        // drives.
        talmo::fs::refreshDrives();
    }

    void setSetting(const char16_t* name, const std::u16string& value) {
        // The size is in bytes and includes the terminator: a two-character value gives (2 + 1) *
        // 2 = 6.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_SZ,
                                  value.c_str(), static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }

    // Drive E: an image of `tracks` audio tracks; G: an image that does not exist.
    void makeDrives(int tracks) {
        std::string lengths;
        for (int i = 0; i < tracks; ++i) {
            lengths += ' ';
            // Three tracks give " 150 160 170". The leading space separates each length from what
            // precedes it on the command line.
            lengths += std::to_string(150 + 10 * i);
        }
        const std::string cue = folder + "/disc.cue";
        ASSERT_TRUE(cdtest::makeDisc(talmo::testkit::shellQuote(cue) + lengths));
        setenv("TALMO_DRIVES", ("E=" + cue + ":cdrom;G=" + folder + "/missing.cue:cdrom").c_str(),
               1);
        // Needed before readToc, which opens drive E through the new setting.
        talmo::fs::refreshDrives();
        // The disc id the service is asked for, read as the control reads it.
        tocText = readToc();
        talmo::identify::DiscToc toc;
        ASSERT_TRUE(talmo::identify::parseTocText(tocText, toc));
        discId = talmo::identify::discId(toc);
    }
    // Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value.
    std::u16string readToc() {
        ComPtr<IIdentifyControl> control = makeReal();
        // With MCI_OPEN_TYPE_ID the device type travels as a number in the pointer field, not as a
        // string; the element names the drive.
        MCI_OPEN_PARMSW open{
            0, 0, reinterpret_cast<LPCWSTR>(static_cast<DWORD_PTR>(MCI_DEVTYPE_CD_AUDIO)), u"E",
            nullptr};
        EXPECT_EQ(mciSendCommandW(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT,
                                  reinterpret_cast<DWORD_PTR>(&open)),
                  0u);
        Bstr toc;
        EXPECT_EQ(control->GetMciToc(static_cast<LONG>(open.wDeviceID), toc.put()), S_OK);
        // Closed before returning, because the device was opened without sharing and would
        // otherwise stay taken when the code under test opens the drive.
        mciSendCommandW(open.wDeviceID, MCI_CLOSE, MCI_WAIT, 0);
        return toc.str();
    }

    // Every look-up of the disc is answered with these releases; full fetches by their ids.
    void answer(const std::vector<ReleaseSpec>& releases, int status = 200) {
        // Call makeDrives first, since the route is built from discId. The status applies only to
        // the disc look-up; release fetches keep the route's defaults.
        std::vector<talmo::httptest::Route> routes;
        routes.push_back({"/ws/2/discid/" + discId, discReply(discId, releases), "normal", status});
        for (const ReleaseSpec& r : releases)
            routes.push_back({"/ws/2/release/" + r.id, fullReply(r, discId)});
        server->setRoutes(routes);
    }

    // Gives an empty string when no trace has been written yet.
    std::string trace() const {
        return talmo::testkit::run("cat " + talmo::testkit::shellQuote(folder + "/trace.txt") +
                                   " 2>/dev/null");
    }

    // A control of the service wrapped by a proxy (the proxy's reference goes to the caller).
    ComPtr<IIdentifyControl> makeReal() {
        // What is returned is the service's own control, unwrapped; a test that wants recording
        // puts it into a ProxyControl itself.
        ComPtr<IIdentifyControl> c;
        EXPECT_EQ(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IIdentifyControl, c.putVoid()),
                  S_OK);
        return c;
    }

    std::string folder;
    std::unique_ptr<talmo::httptest::LoopbackServer> server;
    HMODULE module = nullptr;
    CResourceModule strings;
    // This and discId stay empty until makeDrives fills them.
    std::u16string tocText;
    std::string discId;
};

}  // namespace cddbtest
