// CDIdentify: the identification service. Disc look-ups go to the public music metadata web
// service (its address is the program's setting "IdentifyServer"); the tag object reads and
// writes ID3 tags through the MP3 tag code.
#include "cd_identify.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_source.h"
#include "cdrip/disc.h"
#include "disc_toc.h"
#include "id3.h"
#include "id3_text.h"
#include "identify_objects.h"
#include "release_reply.h"
#include "win/comserver.h"
#include "win/http.h"
#include "win/mci.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"
#include "write_access.h"

namespace talmo::identify {

namespace {

using com::Bstr;
using com::ComPtr;

constexpr const char16_t* kProgramKey = u"Software\\Talmo\\Talmo Hub";
constexpr const char16_t* kAddressValue = u"IdentifyServer";
// Used when the registry value cannot be read, so a fresh installation works without any setting.
constexpr const char16_t* kDefaultAddress = u"https://musicbrainz.org";
// The fields every disc reply carries.
constexpr const char* kIncludes = "inc=recordings+artist-credits+labels+release-groups+genres";
// A release of many media runs to a few hundred kilobytes; nothing real comes near this.
constexpr std::size_t kReplyLimit = 8u << 20;
// Matches kept for look-up threads at once (one per CD drive is the most a caller uses).
constexpr std::size_t kMaxMatches = 32;
// Sent with the disc requests made here and also handed to the song service that the control
// creates for itself. The literals join at compile time, so the version text must be a narrow
// string literal.
constexpr const char* kUserAgent = "TalmoHub/" TALMO_VERSION_TEXT " ( identification )";

// Both program ids lead to the same class id, and CurVer points the version-independent one at the
// numbered one. The shared CLSID key is marked NoRemove because other programs' classes live under
// it. The threading model "Free" puts the object in the multithreaded apartment, where several
// threads can be inside it at once; that is why the methods below lock around shared state.
constexpr std::u16string_view kControlScript =
    uR"(HKCR
{
    CDIdentify.Control.1 = s 'Identification Control'
    {
        CLSID = s '{F4BAFF02-F907-11D2-8F8F-00C04F4C3B9F}'
    }
    CDIdentify.Control = s 'Identification Control'
    {
        CLSID = s '{F4BAFF02-F907-11D2-8F8F-00C04F4C3B9F}'
        CurVer = s 'CDIdentify.Control.1'
    }
    NoRemove CLSID
    {
        ForceRemove {F4BAFF02-F907-11D2-8F8F-00C04F4C3B9F} = s 'Identification Control'
        {
            ProgID = s 'CDIdentify.Control.1'
            VersionIndependentProgID = s 'CDIdentify.Control'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

constexpr std::u16string_view kTagScript =
    uR"(HKCR
{
    CDIdentify.MusicTag.1 = s 'Music Tag Object'
    {
        CLSID = s '{D734EAE8-0810-4513-99B6-DDAC4BC30E29}'
    }
    CDIdentify.MusicTag = s 'Music Tag Object'
    {
        CLSID = s '{D734EAE8-0810-4513-99B6-DDAC4BC30E29}'
        CurVer = s 'CDIdentify.MusicTag.1'
    }
    NoRemove CLSID
    {
        ForceRemove {D734EAE8-0810-4513-99B6-DDAC4BC30E29} = s 'Music Tag Object'
        {
            ProgID = s 'CDIdentify.MusicTag.1'
            VersionIndependentProgID = s 'CDIdentify.MusicTag'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// A plain store of two texts and two numbers. The control makes one for itself at construction and
// afterwards only hands it out or swaps it for another.
class COptions : public com::ObjectRoot<COptions>, public NoDispatch<IIdentifyOptions> {
  public:
    using Interfaces = com::Interfaces<IIdentifyOptions, com::As<IDispatch, IIdentifyOptions>>;
    HRESULT get_LanguageId(BSTR* v) override { return getText(language_, v); }
    HRESULT put_LanguageId(BSTR v) override { return setText(language_, v); }
    HRESULT get_Folder(BSTR* v) override { return getText(folder_, v); }
    HRESULT put_Folder(BSTR v) override { return setText(folder_, v); }
    HRESULT get_ValueA(LONG* v) override { return getValue(valueA_, v); }
    HRESULT put_ValueA(LONG v) override { return setValue(valueA_, v); }
    HRESULT get_ValueB(LONG* v) override { return getValue(valueB_, v); }
    HRESULT put_ValueB(LONG v) override { return setValue(valueB_, v); }

  private:
    // The field arrives by reference, so its text is not read until the lock is held and a
    // concurrent setText cannot change it halfway through the copy.
    HRESULT getText(const std::u16string& field, BSTR* out) {
        auto lock = lockObject();
        return putText(out, field);
    }
    HRESULT setText(std::u16string& field, BSTR value) {
        auto lock = lockObject();
        field = com::bstrText(value);
        return S_OK;
    }
    HRESULT getValue(LONG field, LONG* out) {
        if (!out) return E_POINTER;
        auto lock = lockObject();
        *out = field;
        return S_OK;
    }
    HRESULT setValue(LONG& field, LONG value) {
        auto lock = lockObject();
        field = value;
        return S_OK;
    }
    std::u16string language_, folder_;
    LONG valueA_ = 0, valueB_ = 0;
};

// ---- the control -------------------------------------------------------------------------------

// Ids travel in request paths: only the characters the service's ids are made of pass.
bool safeId(std::u16string_view id) {
    // An empty id would leave the request path without a release, and a character such as '/', '?'
    // or '&' would change which resource is asked for. A usual 36-character id of hex digits and
    // hyphens passes.
    if (id.empty() || id.size() > 64) return false;
    for (char16_t c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
              c == u'-' || c == u'.' || c == u'_'))
            return false;
    return true;
}

// Gives the service address from the current user's registry. Any failure ends in the default
// address: a missing key or value, a type other than REG_SZ, or a text that does not fit.
std::u16string readAddress() {
    char16_t buffer[512] = {};
    // RegGetValueW counts bytes, not characters: 512 units are 1024 bytes, which hold at most 511
    // characters and the terminator.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kProgramKey, kAddressValue, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return kDefaultAddress;
    // A value that exists but is empty is a successful read and is returned as it is, not replaced
    // by the default; GetReadyState then reports 0 and query() refuses to send.
    return buffer;
}

class CIdentifyControl
    : public com::ObjectRoot<CIdentifyControl>,
      public com::CoClass<CIdentifyControl, CLSID_IdentifyControl>,
      public NoDispatch<IIdentifyControl>,
      public NoDispatch<IIdentifyLists>,
      public ICDDBControl,
      public ISongControl,
      public com::SupportErrorInfoImpl<IIdentifyControl, IIdentifyLists, ICDDBControl> {
  public:
    using Interfaces =
        com::Interfaces<IIdentifyControl, com::As<IDispatch, IIdentifyControl>, IIdentifyLists,
                        ICDDBControl, ISongControl, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.Control.1";
    static constexpr std::u16string_view registryScript = kControlScript;

    // The address is read here as well as in Initialize, so a look-up works on an object that was
    // never initialised. A failure to make the options object fails the construction.
    HRESULT FinalConstruct() {
        address_ = readAddress();
        ComPtr<com::Object<COptions>> options;
        HRESULT hr = make<COptions>(options);
        if (FAILED(hr)) return hr;
        options_ = ComPtr<IIdentifyOptions>(options.get());
        return S_OK;
    }

    // Ready means only that an address is set; the service is not contacted to find out.
    HRESULT GetReadyState(LONG, LONG* ready) override {
        if (!ready) return E_POINTER;
        auto lock = lockObject();
        *ready = address_.empty() ? 0 : 1;
        return S_OK;
    }
    // The address is read again here, so a setting changed while the control exists takes effect
    // at the next Initialize.
    HRESULT Initialize(BSTR clientId, BSTR clientTag, BSTR version, BSTR extra) override {
        return com::comBoundary([&] {
            auto lock = lockObject();
            clientId_ = com::bstrText(clientId);
            clientTag_ = com::bstrText(clientTag);
            version_ = com::bstrText(version);
            extra_ = com::bstrText(extra);
            address_ = readAddress();
            return S_OK;
        });
    }
    HRESULT GetOptions(IIdentifyOptions** options) override {
        if (!options) return E_POINTER;
        auto lock = lockObject();
        return options_.copyTo(options);
    }
    // Null is refused, so once construction has succeeded GetOptions always has an object to hand
    // out. It is the shared object itself, not a copy: a change made through it is seen by
    // everyone who holds it.
    HRESULT SetOptions(IIdentifyOptions* options) override {
        if (!options) return E_POINTER;
        auto lock = lockObject();
        options_ = options;
        return S_OK;
    }
    // Goes from the MCI device to its drive letter, from there to the disc's table of contents and
    // then to its text form. That text is what LookupToc and GetDiscFromToc take as input.
    HRESULT GetMciToc(LONG deviceId, BSTR* toc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!toc) return E_POINTER;
            *toc = nullptr;
            const char16_t letter = cdrip::mciDeviceLetter(static_cast<MCIDEVICEID>(deviceId));
            // A zero letter means that the device id leads to no drive, so there is nothing to
            // read.
            if (!letter) return fail(E_INVALIDARG, u"The CD audio device is not open.");
            DWORD error = 0;
            const std::optional<cdrip::Toc> disc = cdrip::readToc(letter, &error);
            if (!disc)
                return fail(HRESULT_FROM_WIN32(error), u"The disc has no table of contents.");
            DiscToc t;
            // The disc was read but left nothing to identify; this is kept apart from a failed
            // read, which passes on the drive's own error code.
            if (!tocFromDisc(*disc, t)) return fail(E_FAIL, u"The disc holds no audio track.");
            return putText(toc, tocText(t));
        });
    }
    // Looks the disc up by its exact disc id and keeps the releases for the calling thread. The
    // caller gets only the kind of result here and must fetch the objects with GetMatch on the
    // same thread. Finding nothing is a success with kIdentifyNoMatch, not an error.
    HRESULT LookupToc(BSTR toc, LONG, LONG* result) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!result) return E_POINTER;
            *result = kIdentifyNoMatch;
            // Done before anything can fail, so that after a bad table of contents or a failed
            // request GetMatch does not hand out the previous disc's match.
            forgetMatch();
            DiscToc t;
            if (!parseTocText(com::bstrText(toc), t))
                return fail(E_INVALIDARG, u"The table of contents cannot be read.");
            const std::string id = discId(t);
            std::vector<ReleaseRecord> releases;
            // The disc id goes into the path and is also passed on for the parsing of the reply.
            // The parameter cdstubs=no keeps out the service's CD stubs, which are not full
            // releases.
            HRESULT hr = query("/ws/2/discid/" + id + "?" + kIncludes + "&cdstubs=no", toUtf16(id),
                               releases);
            if (FAILED(hr)) return hr;
            // The records become shared and constant here, so that the match table and the disc
            // objects can use the same record without copying it and without a lock.
            std::vector<std::shared_ptr<const ReleaseRecord>> found;
            for (ReleaseRecord& r : releases)
                found.push_back(std::make_shared<const ReleaseRecord>(std::move(r)));
            *result = found.empty()       ? kIdentifyNoMatch
                      : found.size() == 1 ? kIdentifyOneMatch
                                          : kIdentifySeveralMatches;
            // The lock is taken only now, after the request, so a slow reply does not hold up
            // other threads that use the control.
            auto lock = lockObject();
            // Look-up threads end without a word: the matches of long-gone ones are dropped.
            while (matches_.size() >= kMaxMatches)
                matches_.erase(matches_.begin());
            // An empty result is stored too; GetMatch treats it like a missing entry.
            matches_[std::this_thread::get_id()] = std::move(found);
            return S_OK;
        });
    }
    // The kind of object depends on the number of matches: a disc for one, a disc list for
    // several, and S_FALSE with a null pointer for none. The caller tells them apart by the result
    // of LookupToc or by asking the object for its interface.
    HRESULT GetMatch(IDispatch** match) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!match) return E_POINTER;
            *match = nullptr;
            std::vector<std::shared_ptr<const ReleaseRecord>> found;
            {
                // Only the vector of shared pointers is copied under the lock; the objects are
                // built after it is released. The entry stays in the table, so a second call
                // answers the same matches again.
                auto lock = lockObject();
                auto it = matches_.find(std::this_thread::get_id());
                if (it != matches_.end()) found = it->second;
            }
            if (found.empty()) return S_FALSE;
            if (found.size() == 1) {
                IIdentifyDisc* disc = nullptr;
                HRESULT hr = newDisc(found.front(), &disc);
                *match = disc;
                return hr;
            }
            IIdentifyDiscList* list = nullptr;
            HRESULT hr = newDiscList(std::move(found), &list);
            *match = list;
            return hr;
        });
    }
    HRESULT SetOwnerWindow(HWND owner, LONG) override {
        auto lock = lockObject();
        owner_ = owner;
        return S_OK;
    }
    // Drops the disc matches of every thread, not just the caller's. The song matches and the song
    // service stay.
    HRESULT Close() override {
        auto lock = lockObject();
        matches_.clear();
        return S_OK;
    }
    // Asks the service again by release id, with the disc ids included, and gives the answer as a
    // new disc object; the one passed in is left unchanged.
    HRESULT GetFullDisc(IIdentifyDisc* disc, LONG, IIdentifyDisc** full) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!full) return E_POINTER;
            *full = nullptr;
            std::shared_ptr<const ReleaseRecord> given = recordOf(disc);
            if (!given) return fail(E_INVALIDARG, u"No disc of this service was given.");
            // The id becomes part of the request path below, so it has to pass this test before
            // the path is built.
            if (!safeId(given->id)) return fail(E_INVALIDARG, u"The disc has no usable id.");
            std::vector<ReleaseRecord> releases;
            HRESULT hr = query("/ws/2/release/" + toUtf8(given->id) + "?" + kIncludes + "+discids",
                               given->discId, releases);
            if (FAILED(hr)) return hr;
            // query() reports a 404 as success with no releases, so this is where an unknown
            // release turns into a failure.
            if (releases.size() != 1) return fail(E_FAIL, u"The service has no such release.");
            return newDisc(std::make_shared<const ReleaseRecord>(std::move(releases.front())),
                           full);
        });
    }
    HRESULT ShowDiscDialog(IIdentifyDisc*, LONG, LONG* flags) override {
        if (!flags) return E_POINTER;
        *flags = 0;
        return S_OK;
    }
    // Searches by the table of contents instead of the disc id, which can also find pressings
    // whose id the service does not know. It takes the first release offered and, unlike
    // LookupToc, treats an empty answer as a failure. Nothing is stored, so a later GetMatch still
    // answers the last LookupToc of the thread.
    HRESULT GetDiscFromToc(BSTR toc, BSTR, LONG, IIdentifyDisc** disc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!disc) return E_POINTER;
            *disc = nullptr;
            DiscToc t;
            if (!parseTocText(com::bstrText(toc), t))
                return fail(E_INVALIDARG, u"The table of contents cannot be read.");
            std::vector<ReleaseRecord> releases;
            // The "-" stands where the disc id would be and tells the service to match on the toc
            // parameter alone.
            HRESULT hr =
                query("/ws/2/discid/-?toc=" + tocQuery(t) + "&" + kIncludes + "&cdstubs=no",
                      toUtf16(discId(t)), releases);
            if (FAILED(hr)) return hr;
            if (releases.empty()) return fail(E_FAIL, u"No disc matches the table of contents.");
            return newDisc(std::make_shared<const ReleaseRecord>(std::move(releases.front())),
                           disc);
        });
    }
    // Nothing is sent to the service; the caller just gets success.
    HRESULT SubmitDisc(IIdentifyDisc*, LONG) override { return S_OK; }
    HRESULT GetGenreList(LONG, IIdentifyGenreList** list) override { return newGenreList(list); }
    HRESULT GetSecondList(LONG, IIdentifySecondList** list) override { return newSecondList(list); }
    HRESULT Command51() override { return S_OK; }
    HRESULT Command52() override { return S_OK; }
    HRESULT GetTrackRecordingId(IIdentifyDisc* disc, LONG number, BSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        std::shared_ptr<const ReleaseRecord> r = recordOf(disc);
        if (!r) return fail(E_INVALIDARG, u"No disc of this service was given.");
        // Track numbers start at 1. The test for less than 1 comes first so that a negative number
        // never reaches the unsigned cast. On a disc of 12 tracks, 12 reads index 11, while 0 and
        // 13 are refused.
        if (number < 1 || static_cast<std::size_t>(number) > r->tracks.size())
            return fail(E_INVALIDARG, u"No such track on the disc.");
        return putText(id, r->tracks[static_cast<std::size_t>(number - 1)].recordingId);
    }

    // ---- song look-ups (ICDDBControl) ----
    HRESULT GetMatch(IIdentifyDisc** disc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!disc) return E_POINTER;
            *disc = nullptr;
            // These are the candidates that setSongMatches stored for this same thread; on another
            // thread the answer is S_FALSE.
            const std::vector<SongCandidate> found = songMatches();
            if (found.empty()) return S_FALSE;
            Record full;
            // Only the first candidate is used, and its record is completed through the song
            // service before the disc is built.
            HRESULT hr = fullRecord(*songService(), *candidateRecord(found.front()), full);
            if (FAILED(hr)) return songFail(hr, u"The album of the match cannot be read.");
            return newDisc(std::move(full), disc);
        });
    }
    // The list items are made from the candidates alone, without completing each album.
    // GetMatchDisc or GetFullDisc does that later for the item the caller picks.
    HRESULT GetMatchList(IIdentifyDiscList** list) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!list) return E_POINTER;
            *list = nullptr;
            const std::vector<SongCandidate> found = songMatches();
            if (found.empty()) return S_FALSE;
            std::vector<Record> records;
            for (const SongCandidate& c : found)
                records.push_back(candidateRecord(c));
            return newDiscList(std::move(records), list);
        });
    }
    HRESULT GetMatchDisc(IIdentifyDisc* item, LONG, IIdentifyDisc** disc) override {
        // Four arguments select the song overload below, not the three-argument GetFullDisc of the
        // disc look-ups. The two numbers have no effect there.
        return GetFullDisc(item, 1, 0, disc);
    }
    // Unlike the disc look-ups' overload, this goes through the song service and not through
    // query(), and its errors are reported for ICDDBControl.
    HRESULT GetFullDisc(IIdentifyDisc* album, LONG, LONG, IIdentifyDisc** disc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!disc) return E_POINTER;
            *disc = nullptr;
            const Record given = recordOf(album);
            if (!given) return songFail(E_INVALIDARG, u"No disc of this service was given.");
            Record full;
            HRESULT hr = fullRecord(*songService(), *given, full);
            if (FAILED(hr)) return songFail(hr, u"The album cannot be read.");
            return newDisc(std::move(full), disc);
        });
    }
    HRESULT GetUniqueFileID(IIdentifyDisc* disc, LONG number, BSTR* id) override {
        return GetTrackRecordingId(disc, number, id);
    }

    // ---- ISongControl ----
    void setSongService(std::shared_ptr<SongService> service) override {
        // Passing null unbinds the service; the next song look-up then makes the control's own.
        auto lock = lockObject();
        songs_ = std::move(service);
    }
    void setSongMatches(std::vector<SongCandidate> found) override {
        auto lock = lockObject();
        while (songMatches_.size() >= kMaxMatches)
            songMatches_.erase(songMatches_.begin());
        // Replaces whatever this thread had before. The results belong to the calling thread, so
        // the song look-up and the reading of its matches must run on the same one.
        songMatches_[std::this_thread::get_id()] = std::move(found);
    }

  private:
    // Song methods report errors under ICDDBControl and disc methods, through fail(), under
    // IIdentifyControl, so that a caller finds the error text tied to the interface it called.
    static HRESULT songFail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_ICDDBControl, hr);
    }
    // Returns a copy, so callers can go through the candidates and make requests without holding
    // the lock.
    std::vector<SongCandidate> songMatches() {
        auto lock = lockObject();
        auto it = songMatches_.find(std::this_thread::get_id());
        return it != songMatches_.end() ? it->second : std::vector<SongCandidate>{};
    }
    // The manager's service while one is bound, else one of the control's own.
    std::shared_ptr<SongService> songService() {
        // The lock covers both the test and the creation, so two threads cannot each make a
        // service. The returned shared pointer keeps the service alive through a running request
        // even if setSongService replaces it meanwhile.
        auto lock = lockObject();
        if (!songs_) songs_ = std::make_shared<SongService>(SongSettings::fromRegistry(kUserAgent));
        return songs_;
    }
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_IIdentifyControl, hr);
    }
    // Erases only the calling thread's entry; look-ups on other threads keep theirs.
    void forgetMatch() {
        auto lock = lockObject();
        matches_.erase(std::this_thread::get_id());
    }
    // One request; a reply of 404 is no release, any other answer than 200 a failure.
    HRESULT query(const std::string& path, const std::u16string& discId,
                  std::vector<ReleaseRecord>& releases) {
        // Cleared first because a 404 returns success at once, and callers read an empty vector as
        // "no release".
        releases.clear();
        std::string host;
        {
            auto lock = lockObject();
            // The address is copied out so that the request runs without the lock and a concurrent
            // Initialize cannot change it halfway.
            host = toUtf8(address_);
        }
        if (host.empty()) return fail(E_UNEXPECTED, u"No service address is set.");
        // A client per request: two drives' look-ups never wait on each other's connection.
        http::Client client(kUserAgent);
        std::string body;
        const http::Status status = client.get(host, path, kReplyLimit, body);
        // This covers the transport only. It has an error code of its own, so a caller can tell an
        // unreachable service from one that answered with a refusal.
        if (status != http::Status::ok)
            return fail(HRESULT_FROM_WIN32(ERROR_NOT_READY),
                        u"The identification service could not be reached.");
        const long code = client.lastResponseCode();
        // Must come before the test for 200, or every unknown disc would be reported as a failure.
        if (code == 404) return S_OK;
        // Any other code ends the look-up without a second try, including the 503 that the service
        // sends when requests come too fast.
        if (code != 200) return fail(E_FAIL, u"The identification service refused the request.");
        if (!parseReleases(toUtf16(body), discId, releases))
            return fail(E_FAIL, u"The identification service's reply cannot be read.");
        return S_OK;
    }

    std::u16string address_, clientId_, clientTag_, version_, extra_;
    ComPtr<IIdentifyOptions> options_;
    HWND owner_ = nullptr;
    // The disc matches by look-up thread, so that drives looked up in parallel do not overwrite
    // each other's results. Guarded by the object's lock, like the other fields here.
    std::map<std::thread::id, std::vector<std::shared_ptr<const ReleaseRecord>>> matches_;
    std::shared_ptr<SongService> songs_;
    std::map<std::thread::id, std::vector<SongCandidate>> songMatches_;
};

// ---- the tag object ----------------------------------------------------------------------------

class CMusicTag : public com::ObjectRoot<CMusicTag>,
                  public com::CoClass<CMusicTag, CLSID_MusicTagObject>,
                  public TagTexts,
                  public com::SupportErrorInfoImpl<IMusicTagObject> {
  public:
    using Interfaces = com::Interfaces<IMusicTagObject, com::As<IDispatch, IMusicTagObject>,
                                       ITagHints, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.MusicTag.1";
    static constexpr std::u16string_view registryScript = kTagScript;

    // Fills the texts from the file's ID3v2 tag and starts a fresh record of which fields the
    // caller changes. The file is open only during this call; Save is given a path of its own.
    HRESULT Open(BSTR path, LONG) override {
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            auto lock = textLock();
            // Stays false if anything below fails, so that after a failed Open a Save is refused
            // unless every field has been put.
            opened_ = false;
            std::unique_ptr<tags::ByteSource> source;
            // An empty path leaves the source null and ends in the same error as a file that
            // cannot be opened.
            if (!file.empty()) source = tags::platformFileSystem().openRead(file);
            if (!source)
                return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                            u"The file cannot be opened.");
            tags::CachedSource cached(*source);
            tags::TagRecord r;
            // A file without a tag has empty texts; a damaged tag is a failure.
            std::uint8_t marker[3] = {};
            const bool tagged = cached.read(0, marker, 3) == 3 && marker[0] == 'I' &&
                                marker[1] == 'D' && marker[2] == '3';
            // A failed read counts as damage only if the file starts with "ID3". Without that
            // marker, or with fewer than three bytes, the file is taken as untagged and Open
            // succeeds.
            if (tags::readId3v2(cached, r, kUniqueFileIdOwner) != tags::kTagOk && tagged)
                return fail(E_FAIL, u"The file's ID3v2 tag is damaged.");
            title_ = r.title;
            artist_ = r.artist;
            album_ = r.album;
            genre_ = r.genreText;
            year_ = r.yearText;
            track_ = r.trackText;
            comment_ = r.frameComment;
            uniqueId_ = r.uniqueFileId;
            // Texts that came from the file do not count as put, so a Save straight after Open
            // replaces no frame on their account.
            putFields_ = 0;
            opened_ = true;
            return S_OK;
        });
    }
    // Writes the current texts to the named file, which need not be the one that was opened. The
    // marks of the put fields are not cleared afterwards, so a second Save replaces the same
    // frames again.
    HRESULT Save(BSTR path) override {
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            auto lock = textLock();
            // A tag not read from a file (the tag maker's) has every text put.
            if (!opened_ && putFields_ != kAllFields)
                return fail(E_UNEXPECTED, u"No file is open.");
            if (file.empty()) return fail(E_INVALIDARG, u"No file was named.");
            // Tested before any work, so that a read-only file gets its own error and not the
            // general one for a failed write.
            if (tags::isReadOnlyFile(file)) return fail(E_ACCESSDENIED, u"The file is read-only.");
            // Every text goes into the record (the ID3v1 block takes them all); only the frames
            // of the fields put since Open are replaced.
            tags::TagRecord r;
            r.title = title_;
            r.artist = artist_;
            r.album = album_;
            r.genre = genre_;
            r.yearText = year_;
            r.trackText = track_;
            // The record holds year and track both as text and as number; the numbers are derived
            // here so that the two forms agree.
            r.year = tags::detail::wtol(year_);
            r.track = tags::detail::wtol(track_);
            r.comments = comment_;
            r.uniqueFileId = uniqueId_;
            // Has to run after the record is filled, because it looks for empty texts, and before
            // writeTags, because that replaces the old ID3v1 block.
            const unsigned kept = keepId3v1Texts(file, r);
            tags::WriteOptions options;
            options.replaceFile = true;
            options.frameTexts = true;
            options.comment = (putFields_ & kComment) != 0;
            options.replace = 0;
            const std::pair<unsigned, unsigned> frames[] = {
                {kTitle, tags::kFrameTitle},    {kArtist, tags::kFrameArtist},
                {kAlbum, tags::kFrameAlbum},    {kGenre, tags::kFrameGenre},
                {kYear, tags::kFrameYear},      {kTrack, tags::kFrameTrack},
                {kComment, tags::kFrameComment}};
            // Translates this object's field bits into the tag writer's frame bits. If only the
            // title was put and the artist was taken over from ID3v1, replace becomes kFrameTitle
            // | kFrameArtist, and the album frame in the file is left alone.
            for (const auto& [mine, frame] : frames)
                if ((putFields_ | kept) & mine) options.replace |= frame;
            // The unique id is not in the table above, since its frame is chosen by owner. Naming
            // the owner only when the id was put leaves an existing id untouched otherwise.
            if (putFields_ & kUniqueId) options.uniqueIdOwner = kUniqueFileIdOwner;
            if (tags::writeTags(tags::platformFileSystem(), file, r, options) != tags::kTagOk)
                return fail(E_FAIL, u"The tags could not be written.");
            return S_OK;
        });
    }

  private:
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_MusicTagObjectError, hr);
    }
    // The ID3v1 block is written whole from the record, and a reader that finds an ID3v2 tag
    // reads that alone: a text the ID3v2 tag lacks and nobody put is the old block's, kept in
    // the block and given its frame, so that a file tagged in ID3v1 alone shows what it showed.
    // Answers the fields so taken. Under textLock().
    unsigned keepId3v1Texts(const std::u16string& file, tags::TagRecord& r) const {
        // The source is closed when this method returns, so the file is no longer held open here
        // when Save goes on to write it.
        std::unique_ptr<tags::ByteSource> source = tags::platformFileSystem().openRead(file);
        tags::TagRecord v1;
        // Without a readable ID3v1 block there is nothing to preserve, and 0 adds no frames.
        if (!source || tags::readId3v1(*source, v1) != tags::kTagOk) return 0;
        unsigned kept = 0;
        const auto keep = [&](unsigned field, std::u16string& text, const std::u16string& old) {
            // A field the caller put wins even when it was put as empty, otherwise a text could
            // never be cleared. A text from the ID3v2 tag wins over the old block too.
            if ((putFields_ & field) || !text.empty() || old.empty()) return;
            text = old;
            kept |= field;
        };
        keep(kTitle, r.title, v1.title);
        keep(kArtist, r.artist, v1.artist);
        keep(kAlbum, r.album, v1.album);
        keep(kGenre, r.genre, v1.genre);
        // The old comment is carried into the record for the ID3v1 block, but kComment is not
        // added to the result, so no comment frame is replaced because of it.
        if (!(putFields_ & kComment) && r.comments.empty()) r.comments = v1.comments;
        // In the old block a number of 0 means no value. A year of 1998 is kept as the text "1998"
        // for the frame and as the number for the block, so both have to be set.
        if (!(putFields_ & kYear) && r.yearText.empty() && v1.year > 0) {
            r.yearText = toUtf16(std::to_string(v1.year));
            r.year = v1.year;
            kept |= kYear;
        }
        // Works like the year; the text is the bare number, so track 7 becomes "7" without a
        // leading zero.
        if (!(putFields_ & kTrack) && r.trackText.empty() && v1.track > 0) {
            r.trackText = toUtf16(std::to_string(v1.track));
            r.track = v1.track;
            kept |= kTrack;
        }
        return kept;
    }
    // True only after a successful Open; read and written under textLock().
    bool opened_ = false;
};

// There is no program id here, so the class can be created only by its class id.
constexpr std::u16string_view kTagMakerScript =
    uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {5C1E0A8E-7B2D-4F0C-9E57-2D4A8B3C6E10} = s 'Music Tag Maker'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// Builds a tag object from one track of a disc that this service handed out. It keeps no state
// between calls and therefore takes no lock.
class CMusicTagMaker : public com::ObjectRoot<CMusicTagMaker>,
                       public com::CoClass<CMusicTagMaker, CLSID_MusicTagMaker>,
                       public NoDispatch<IMusicTagMaker>,
                       public com::SupportErrorInfoImpl<IMusicTagMaker> {
  public:
    using Interfaces =
        com::Interfaces<IMusicTagMaker, com::As<IDispatch, IMusicTagMaker>, ISupportErrorInfo>;
    static constexpr std::u16string_view registryScript = kTagMakerScript;

    HRESULT MakeTag(IIdentifyDisc* disc, LONG track, IMusicTagObject** tag) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!tag) return E_POINTER;
            *tag = nullptr;
            ComPtr<IDiscRecord> record;
            // Only disc objects that offer IDiscRecord carry a release record; any other
            // implementation of IIdentifyDisc is refused here.
            if (!disc || FAILED(disc->QueryInterface(IID_PPV_ARGS(record.put()))) || !record)
                return error(u"The disc is not one of this service.", IID_IMusicTagMaker,
                             E_INVALIDARG);
            const std::shared_ptr<const ReleaseRecord> r = record->record();
            // The same 1-based range as in GetTrackRecordingId; the test comes before the index is
            // formed.
            if (!r || track < 1 || static_cast<std::size_t>(track) > r->tracks.size())
                return error(u"No such track on the disc.", IID_IMusicTagMaker, E_INVALIDARG);
            const TrackRecord& t = r->tracks[static_cast<std::size_t>(track - 1)];
            // Holds the new object until every text is set. If a setter fails, the early return
            // releases it and the caller's pointer stays null.
            ComPtr<IMusicTagObject> made;
            HRESULT hr = handOut<IMusicTagObject, CMusicTag>(made.put());
            if (FAILED(hr)) return hr;
            // Wraps one setter call: the temporary BSTR lives until the setter returns and is then
            // freed.
            auto put = [&](HRESULT (IMusicTagObject::*setter)(BSTR), const std::u16string& v) {
                com::Bstr text(v);
                return (made.get()->*setter)(text.get());
            };
            char16_t number[16] = {};
            // Pads to two digits, so 7 gives "07" and 12 gives "12"; a larger number such as 123
            // keeps all its digits.
            text::formatInto(number, 16, u"%02d", static_cast<int>(track));
            // Every field is put, even the empty comment, because Save accepts a tag that was
            // never opened only when putFields_ equals kAllFields. A field added to that mask
            // needs a call here too. A track without an artist or year of its own takes the
            // release's.
            if (FAILED(hr = put(&IMusicTagObject::put_Title, t.title)) ||
                FAILED(hr = put(&IMusicTagObject::put_Artist,
                                t.artist.empty() ? r->credit : t.artist)) ||
                FAILED(hr = put(&IMusicTagObject::put_Album, r->title)) ||
                FAILED(hr = put(&IMusicTagObject::put_Genre, r->genre)) ||
                FAILED(hr = put(&IMusicTagObject::put_Year, t.year.empty() ? r->year : t.year)) ||
                FAILED(hr = put(&IMusicTagObject::put_Comment, u"")) ||
                FAILED(hr = put(&IMusicTagObject::put_Track, number)) ||
                FAILED(hr = put(&IMusicTagObject::put_UniqueFileId, t.recordingId)))
                return hr;
            *tag = made.detach();
            return S_OK;
        });
    }
};

}  // namespace

}  // namespace talmo::identify

// Lists the classes that the module offers to COM, some of them defined in other sources. COptions
// has no entry because the control creates it directly.
TALMO_COM_MODULE(talmo::com::classEntry<talmo::identify::CMusicTagMaker>(),
                 talmo::com::classEntry<talmo::identify::CIdentifyControl>(),
                 talmo::com::classEntry<talmo::identify::CMusicTag>(),
                 talmo::identify::musicIdManagerEntry(), talmo::identify::musicIdFileListEntry(),
                 talmo::identify::musicIdFileEntry(), talmo::identify::wmaTagEntry())
