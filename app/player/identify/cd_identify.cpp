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
#include "release_reply.h"
#include "win/comserver.h"
#include "win/http.h"
#include "win/mci.h"
#include "win/registry.h"
#include "win/utf.h"
#include "write_access.h"

namespace talmo::identify {

namespace {

using com::Bstr;
using com::ComPtr;

constexpr const char16_t* kProgramKey = u"Software\\Talmo\\Talmo Hub";
constexpr const char16_t* kAddressValue = u"IdentifyServer";
constexpr const char16_t* kDefaultAddress = u"https://musicbrainz.org";
// The fields every disc reply carries.
constexpr const char* kIncludes = "inc=recordings+artist-credits+labels+release-groups+genres";
// A release of many media runs to a few hundred kilobytes; nothing real comes near this.
constexpr std::size_t kReplyLimit = 8u << 20;
// Matches kept for look-up threads at once (one per CD drive is the most a caller uses).
constexpr std::size_t kMaxMatches = 32;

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

HRESULT putText(BSTR* out, std::u16string_view text) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

// IDispatch of interfaces that callers reach by position only.
template <class Itf>
class NoDispatch : public Itf {
  public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

  protected:
    ~NoDispatch() = default;
};

// The record behind a disc object of this module.
struct IDiscRecord : IUnknown {
    virtual std::shared_ptr<const ReleaseRecord> record() = 0;

  protected:
    ~IDiscRecord() = default;
};
TALMO_DECLARE_IID(IDiscRecord, "{5C1E0A6F-7B2D-4F0C-9E57-2D4A8B3C6E10}")

template <class T, class... A>
HRESULT make(ComPtr<com::Object<T>>& out, A&&... args) {
    return com::createObject<T>(out, std::forward<A>(args)...);
}

template <class Itf, class T, class... A>
HRESULT handOut(Itf** out, A&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<com::Object<T>> object;
    HRESULT hr = make<T>(object, std::forward<A>(args)...);
    if (FAILED(hr)) return hr;
    *out = static_cast<Itf*>(object.detach());
    return S_OK;
}

// ---- tracks, labels and discs ------------------------------------------------------------------

class CTrack : public com::ObjectRoot<CTrack>, public NoDispatch<IIdentifyTrack> {
  public:
    using Interfaces = com::Interfaces<IIdentifyTrack, com::As<IDispatch, IIdentifyTrack>>;
    explicit CTrack(TrackRecord t) : track_(std::move(t)) {}
    HRESULT get_Title(BSTR* v) override { return putText(v, track_.title); }
    HRESULT get_Artist(BSTR* v) override { return putText(v, track_.artist); }
    HRESULT get_Disambiguation(BSTR* v) override { return putText(v, track_.disambiguation); }
    HRESULT get_Credit(BSTR* v) override { return putText(v, track_.credit); }

  private:
    const TrackRecord track_;
};

HRESULT trackOf(const ReleaseRecord& r, LONG number, IIdentifyTrack** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (number < 1 || static_cast<std::size_t>(number) > r.tracks.size())
        return com::setErrorInfo(E_INVALIDARG, u"No such track on the disc.", IID_IIdentifyDisc);
    return handOut<IIdentifyTrack, CTrack>(out, r.tracks[static_cast<std::size_t>(number - 1)]);
}

class CTrackList : public com::ObjectRoot<CTrackList>, public NoDispatch<IIdentifyTrackList> {
  public:
    using Interfaces = com::Interfaces<IIdentifyTrackList, com::As<IDispatch, IIdentifyTrackList>>;
    explicit CTrackList(std::shared_ptr<const ReleaseRecord> r) : release_(std::move(r)) {}
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(release_->tracks.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, IIdentifyTrack** track) override {
        return trackOf(*release_, index, track);
    }

  private:
    std::shared_ptr<const ReleaseRecord> release_;
};

class CLabel : public com::ObjectRoot<CLabel>, public NoDispatch<IIdentifyLabel> {
  public:
    using Interfaces = com::Interfaces<IIdentifyLabel, com::As<IDispatch, IIdentifyLabel>>;
    explicit CLabel(std::shared_ptr<const ReleaseRecord> r) : release_(std::move(r)) {}
    HRESULT get_Name(BSTR* v) override { return putText(v, release_->label); }
    HRESULT get_CatalogNumber(BSTR* v) override { return putText(v, release_->catalogNumber); }

  private:
    std::shared_ptr<const ReleaseRecord> release_;
};

class CDisc : public com::ObjectRoot<CDisc>, public NoDispatch<IIdentifyDisc>, public IDiscRecord {
  public:
    using Interfaces =
        com::Interfaces<IIdentifyDisc, com::As<IDispatch, IIdentifyDisc>, IDiscRecord>;
    explicit CDisc(std::shared_ptr<const ReleaseRecord> r) : release_(std::move(r)) {}
    std::shared_ptr<const ReleaseRecord> record() override { return release_; }

    HRESULT get_Title(BSTR* v) override { return putText(v, release_->title); }
    HRESULT get_Artist(BSTR* v) override { return putText(v, release_->credit); }
    HRESULT get_Label(BSTR* v) override { return putText(v, release_->label); }
    HRESULT get_Year(BSTR* v) override { return putText(v, release_->year); }
    HRESULT get_TrackCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(release_->tracks.size());
        return S_OK;
    }
    HRESULT get_ReleaseId(BSTR* v) override { return putText(v, release_->id); }
    HRESULT get_DiscId(BSTR* v) override { return putText(v, release_->discId); }
    HRESULT get_Disambiguation(BSTR* v) override { return putText(v, release_->disambiguation); }
    HRESULT get_GenreId(BSTR* v) override { return putText(v, release_->genre); }
    HRESULT get_Tracks(IIdentifyTrackList** tracks) override {
        return handOut<IIdentifyTrackList, CTrackList>(tracks, release_);
    }
    HRESULT get_Labels(IIdentifyLabel** label) override {
        return handOut<IIdentifyLabel, CLabel>(label, release_);
    }
    HRESULT get_SecondCategoryId(BSTR* v) override { return putText(v, release_->releaseType); }
    HRESULT GetTrack(LONG number, IIdentifyTrack** track) override {
        return trackOf(*release_, number, track);
    }

  private:
    std::shared_ptr<const ReleaseRecord> release_;
};

class CDiscList : public com::ObjectRoot<CDiscList>, public NoDispatch<IIdentifyDiscList> {
  public:
    using Interfaces = com::Interfaces<IIdentifyDiscList, com::As<IDispatch, IIdentifyDiscList>>;
    explicit CDiscList(std::vector<std::shared_ptr<const ReleaseRecord>> r)
        : releases_(std::move(r)) {}
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(releases_.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, IIdentifyDisc** disc) override {
        if (!disc) return E_POINTER;
        *disc = nullptr;
        if (index < 1 || static_cast<std::size_t>(index) > releases_.size())
            return com::setErrorInfo(E_INVALIDARG, u"No such disc in the list.",
                                     IID_IIdentifyDiscList);
        return handOut<IIdentifyDisc, CDisc>(disc, releases_[static_cast<std::size_t>(index - 1)]);
    }

  private:
    std::vector<std::shared_ptr<const ReleaseRecord>> releases_;
};

// Both lists answer an id with the id: the service names genres and release types in words.
template <class Itf>
class CNameList : public com::ObjectRoot<CNameList<Itf>>, public NoDispatch<Itf> {
  public:
    using Interfaces = com::Interfaces<Itf, com::As<IDispatch, Itf>>;
    HRESULT GetName(BSTR id, BSTR* name) override { return putText(name, com::bstrText(id)); }
};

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
    if (id.empty() || id.size() > 64) return false;
    for (char16_t c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
              c == u'-' || c == u'.' || c == u'_'))
            return false;
    return true;
}

std::u16string readAddress() {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kProgramKey, kAddressValue, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return kDefaultAddress;
    return buffer;
}

class CIdentifyControl : public com::ObjectRoot<CIdentifyControl>,
                         public com::CoClass<CIdentifyControl, CLSID_IdentifyControl>,
                         public NoDispatch<IIdentifyControl>,
                         public NoDispatch<IIdentifyLists>,
                         public com::SupportErrorInfoImpl<IIdentifyControl, IIdentifyLists> {
  public:
    using Interfaces = com::Interfaces<IIdentifyControl, com::As<IDispatch, IIdentifyControl>,
                                       IIdentifyLists, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.Control.1";
    static constexpr std::u16string_view registryScript = kControlScript;

    HRESULT FinalConstruct() {
        address_ = readAddress();
        ComPtr<com::Object<COptions>> options;
        HRESULT hr = make<COptions>(options);
        if (FAILED(hr)) return hr;
        options_ = ComPtr<IIdentifyOptions>(options.get());
        return S_OK;
    }

    HRESULT GetReadyState(LONG, LONG* ready) override {
        if (!ready) return E_POINTER;
        auto lock = lockObject();
        *ready = address_.empty() ? 0 : 1;
        return S_OK;
    }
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
    HRESULT SetOptions(IIdentifyOptions* options) override {
        if (!options) return E_POINTER;
        auto lock = lockObject();
        options_ = options;
        return S_OK;
    }
    HRESULT GetMciToc(LONG deviceId, BSTR* toc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!toc) return E_POINTER;
            *toc = nullptr;
            const char16_t letter = cdrip::mciDeviceLetter(static_cast<MCIDEVICEID>(deviceId));
            if (!letter) return fail(E_INVALIDARG, u"The CD audio device is not open.");
            DWORD error = 0;
            const std::optional<cdrip::Toc> disc = cdrip::readToc(letter, &error);
            if (!disc)
                return fail(HRESULT_FROM_WIN32(error), u"The disc has no table of contents.");
            DiscToc t;
            if (!tocFromDisc(*disc, t)) return fail(E_FAIL, u"The disc holds no audio track.");
            return putText(toc, tocText(t));
        });
    }
    HRESULT LookupToc(BSTR toc, LONG, LONG* result) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!result) return E_POINTER;
            *result = kIdentifyNoMatch;
            forgetMatch();
            DiscToc t;
            if (!parseTocText(com::bstrText(toc), t))
                return fail(E_INVALIDARG, u"The table of contents cannot be read.");
            const std::string id = discId(t);
            std::vector<ReleaseRecord> releases;
            HRESULT hr = query("/ws/2/discid/" + id + "?" + kIncludes + "&cdstubs=no", toUtf16(id),
                               releases);
            if (FAILED(hr)) return hr;
            std::vector<std::shared_ptr<const ReleaseRecord>> found;
            for (ReleaseRecord& r : releases)
                found.push_back(std::make_shared<const ReleaseRecord>(std::move(r)));
            *result = found.empty()       ? kIdentifyNoMatch
                      : found.size() == 1 ? kIdentifyOneMatch
                                          : kIdentifySeveralMatches;
            auto lock = lockObject();
            // Look-up threads end without a word: the matches of long-gone ones are dropped.
            while (matches_.size() >= kMaxMatches)
                matches_.erase(matches_.begin());
            matches_[std::this_thread::get_id()] = std::move(found);
            return S_OK;
        });
    }
    HRESULT GetMatch(IDispatch** match) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!match) return E_POINTER;
            *match = nullptr;
            std::vector<std::shared_ptr<const ReleaseRecord>> found;
            {
                auto lock = lockObject();
                auto it = matches_.find(std::this_thread::get_id());
                if (it != matches_.end()) found = it->second;
            }
            if (found.empty()) return S_FALSE;
            if (found.size() == 1) {
                IIdentifyDisc* disc = nullptr;
                HRESULT hr = handOut<IIdentifyDisc, CDisc>(&disc, found.front());
                *match = disc;
                return hr;
            }
            IIdentifyDiscList* list = nullptr;
            HRESULT hr = handOut<IIdentifyDiscList, CDiscList>(&list, std::move(found));
            *match = list;
            return hr;
        });
    }
    HRESULT SetOwnerWindow(HWND owner, LONG) override {
        auto lock = lockObject();
        owner_ = owner;
        return S_OK;
    }
    HRESULT Close() override {
        auto lock = lockObject();
        matches_.clear();
        return S_OK;
    }
    HRESULT GetFullDisc(IIdentifyDisc* disc, LONG, IIdentifyDisc** full) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!full) return E_POINTER;
            *full = nullptr;
            std::shared_ptr<const ReleaseRecord> given = recordOf(disc);
            if (!given) return fail(E_INVALIDARG, u"No disc of this service was given.");
            if (!safeId(given->id)) return fail(E_INVALIDARG, u"The disc has no usable id.");
            std::vector<ReleaseRecord> releases;
            HRESULT hr = query("/ws/2/release/" + toUtf8(given->id) + "?" + kIncludes + "+discids",
                               given->discId, releases);
            if (FAILED(hr)) return hr;
            if (releases.size() != 1) return fail(E_FAIL, u"The service has no such release.");
            return handOut<IIdentifyDisc, CDisc>(
                full, std::make_shared<const ReleaseRecord>(std::move(releases.front())));
        });
    }
    HRESULT ShowDiscDialog(IIdentifyDisc*, LONG, LONG* flags) override {
        if (!flags) return E_POINTER;
        *flags = 0;
        return S_OK;
    }
    HRESULT GetDiscFromToc(BSTR toc, BSTR, LONG, IIdentifyDisc** disc) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!disc) return E_POINTER;
            *disc = nullptr;
            DiscToc t;
            if (!parseTocText(com::bstrText(toc), t))
                return fail(E_INVALIDARG, u"The table of contents cannot be read.");
            std::vector<ReleaseRecord> releases;
            HRESULT hr =
                query("/ws/2/discid/-?toc=" + tocQuery(t) + "&" + kIncludes + "&cdstubs=no",
                      toUtf16(discId(t)), releases);
            if (FAILED(hr)) return hr;
            if (releases.empty()) return fail(E_FAIL, u"No disc matches the table of contents.");
            return handOut<IIdentifyDisc, CDisc>(
                disc, std::make_shared<const ReleaseRecord>(std::move(releases.front())));
        });
    }
    HRESULT SubmitDisc(IIdentifyDisc*, LONG) override { return S_OK; }
    HRESULT GetGenreList(LONG, IIdentifyGenreList** list) override {
        return handOut<IIdentifyGenreList, CNameList<IIdentifyGenreList>>(list);
    }
    HRESULT GetSecondList(LONG, IIdentifySecondList** list) override {
        return handOut<IIdentifySecondList, CNameList<IIdentifySecondList>>(list);
    }
    HRESULT Command51() override { return S_OK; }
    HRESULT Command52() override { return S_OK; }
    HRESULT GetTrackRecordingId(IIdentifyDisc* disc, LONG number, BSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        std::shared_ptr<const ReleaseRecord> r = recordOf(disc);
        if (!r) return fail(E_INVALIDARG, u"No disc of this service was given.");
        if (number < 1 || static_cast<std::size_t>(number) > r->tracks.size())
            return fail(E_INVALIDARG, u"No such track on the disc.");
        return putText(id, r->tracks[static_cast<std::size_t>(number - 1)].recordingId);
    }

  private:
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_IIdentifyControl, hr);
    }
    static std::shared_ptr<const ReleaseRecord> recordOf(IIdentifyDisc* disc) {
        if (!disc) return nullptr;
        ComPtr<IDiscRecord> own;
        if (FAILED(disc->QueryInterface(IID_IDiscRecord, own.putVoid())) || !own) return nullptr;
        return own->record();
    }
    void forgetMatch() {
        auto lock = lockObject();
        matches_.erase(std::this_thread::get_id());
    }
    // One request; a reply of 404 is no release, any other answer than 200 a failure.
    HRESULT query(const std::string& path, const std::u16string& discId,
                  std::vector<ReleaseRecord>& releases) {
        releases.clear();
        std::string host;
        {
            auto lock = lockObject();
            host = toUtf8(address_);
        }
        if (host.empty()) return fail(E_UNEXPECTED, u"No service address is set.");
        // A client per request: two drives' look-ups never wait on each other's connection.
        http::Client client("TalmoHub/" TALMO_VERSION_TEXT " ( identification )");
        std::string body;
        const http::Status status = client.get(host, path, kReplyLimit, body);
        if (status != http::Status::ok)
            return fail(HRESULT_FROM_WIN32(ERROR_NOT_READY),
                        u"The identification service could not be reached.");
        const long code = client.lastResponseCode();
        if (code == 404) return S_OK;
        if (code != 200) return fail(E_FAIL, u"The identification service refused the request.");
        if (!parseReleases(toUtf16(body), discId, releases))
            return fail(E_FAIL, u"The identification service's reply cannot be read.");
        return S_OK;
    }

    std::u16string address_, clientId_, clientTag_, version_, extra_;
    ComPtr<IIdentifyOptions> options_;
    HWND owner_ = nullptr;
    std::map<std::thread::id, std::vector<std::shared_ptr<const ReleaseRecord>>> matches_;
};

// ---- the tag object ----------------------------------------------------------------------------

std::u16string number(std::int32_t v) {
    if (v <= 0) return {};
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

class CMusicTag : public com::ObjectRoot<CMusicTag>,
                  public com::CoClass<CMusicTag, CLSID_MusicTagObject>,
                  public NoDispatch<IMusicTagObject>,
                  public com::SupportErrorInfoImpl<IMusicTagObject> {
  public:
    using Interfaces =
        com::Interfaces<IMusicTagObject, com::As<IDispatch, IMusicTagObject>, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.MusicTag.1";
    static constexpr std::u16string_view registryScript = kTagScript;

    HRESULT get_Album(BSTR* v) override { return get(album_, v); }
    HRESULT put_Album(BSTR v) override { return put(album_, v); }
    HRESULT get_Title(BSTR* v) override { return get(title_, v); }
    HRESULT put_Title(BSTR v) override { return put(title_, v); }
    HRESULT get_Comment(BSTR* v) override { return get(comment_, v); }
    HRESULT put_Comment(BSTR v) override { return put(comment_, v); }
    HRESULT get_Artist(BSTR* v) override { return get(artist_, v); }
    HRESULT put_Artist(BSTR v) override { return put(artist_, v); }
    HRESULT get_Track(BSTR* v) override { return get(track_, v); }
    HRESULT put_Track(BSTR v) override { return put(track_, v); }
    HRESULT get_Year(BSTR* v) override { return get(year_, v); }
    HRESULT put_Year(BSTR v) override { return put(year_, v); }
    HRESULT get_Genre(BSTR* v) override { return get(genre_, v); }
    HRESULT put_Genre(BSTR v) override { return put(genre_, v); }

    HRESULT Open(BSTR path, LONG) override {
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            auto lock = lockObject();
            opened_ = false;
            std::unique_ptr<tags::ByteSource> source;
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
            if (tags::readId3v2(cached, r) != tags::kTagOk && tagged)
                return fail(E_FAIL, u"The file's ID3v2 tag is damaged.");
            title_ = r.title;
            artist_ = r.artist;
            album_ = r.album;
            genre_ = r.genre;
            year_ = number(r.year);
            track_ = number(r.track);
            comment_ = r.frameComment;
            opened_ = true;
            return S_OK;
        });
    }
    HRESULT Save(BSTR path) override {
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            auto lock = lockObject();
            if (!opened_) return fail(E_UNEXPECTED, u"No file is open.");
            if (file.empty()) return fail(E_INVALIDARG, u"No file was named.");
            if (tags::isReadOnlyFile(file)) return fail(E_ACCESSDENIED, u"The file is read-only.");
            tags::TagRecord r;
            r.title = title_;
            r.artist = artist_;
            r.album = album_;
            r.genre = genre_;
            r.year = tags::detail::wtol(year_);
            r.track = tags::detail::wtol(track_);
            r.comments = comment_;
            if (tags::writeTags(tags::platformFileSystem(), file, r,
                                tags::WriteOptions{.comment = true, .replaceFile = true}) !=
                tags::kTagOk)
                return fail(E_FAIL, u"The tags could not be written.");
            return S_OK;
        });
    }
    HRESULT Prepare40() override { return S_OK; }
    HRESULT Prepare41() override { return S_OK; }

  private:
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_MusicTagObjectError, hr);
    }
    HRESULT get(const std::u16string& field, BSTR* out) {
        auto lock = lockObject();
        return putText(out, field);
    }
    HRESULT put(std::u16string& field, BSTR value) {
        return com::comBoundary([&] {
            auto lock = lockObject();
            field = com::bstrText(value);
            return S_OK;
        });
    }
    bool opened_ = false;
    std::u16string title_, artist_, album_, genre_, year_, track_, comment_;
};

}  // namespace

}  // namespace talmo::identify

TALMO_COM_MODULE(talmo::com::classEntry<talmo::identify::CIdentifyControl>(),
                 talmo::com::classEntry<talmo::identify::CMusicTag>())
