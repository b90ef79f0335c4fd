// The service's answer objects (discs, tracks, lists) and what the control, the manager and the
// tag objects of lib/CDIdentify.so say to each other behind their public interfaces.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "identify.h"
#include "release_reply.h"
#include "song_service.h"
#include "win/comserver.h"

namespace talmo::identify {

HRESULT putText(BSTR* out, std::u16string_view text);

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

template <class T, class... A>
HRESULT make(com::ComPtr<com::Object<T>>& out, A&&... args) {
    return com::createObject<T>(out, std::forward<A>(args)...);
}

template <class Itf, class T, class... A>
HRESULT handOut(Itf** out, A&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    com::ComPtr<com::Object<T>> object;
    HRESULT hr = make<T>(object, std::forward<A>(args)...);
    if (FAILED(hr)) return hr;
    *out = static_cast<Itf*>(object.detach());
    return S_OK;
}

using Record = std::shared_ptr<const ReleaseRecord>;

HRESULT newDisc(Record record, IIdentifyDisc** out);
HRESULT newDiscList(std::vector<Record> records, IIdentifyDiscList** out);
HRESULT newGenreList(IIdentifyGenreList** out);
HRESULT newSecondList(IIdentifySecondList** out);
// The record behind a disc of this module; null for any other object.
Record recordOf(IUnknown* disc);

// A candidate as a disc: the release medium holding the matched track, with that track's
// texts (the other tracks are empty until the full disc is read).
Record candidateRecord(const SongCandidate& c);
// The full release medium behind a candidate's or an album's disc, the matched track kept.
HRESULT fullRecord(SongService& service, const ReleaseRecord& partial, Record& out);

// The control's side of the song look-ups.
struct ISongControl : IUnknown {
    // The manager's service (its release cache), or null when the manager lets go.
    virtual void setSongService(std::shared_ptr<SongService> service) = 0;
    // The candidates of the calling thread's last look-up, best first.
    virtual void setSongMatches(std::vector<SongCandidate> found) = 0;

  protected:
    ~ISongControl() = default;
};
TALMO_DECLARE_IID(ISongControl, "{5C1E0A8C-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// The record behind a disc object of this module.
struct IDiscRecord : IUnknown {
    virtual std::shared_ptr<const ReleaseRecord> record() = 0;

  protected:
    ~IDiscRecord() = default;
};
TALMO_DECLARE_IID(IDiscRecord, "{5C1E0A6F-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// The texts a tag object lends a look-up: its hints where set, else the file's own.
struct ITagHints : IUnknown {
    virtual SongHints hints() = 0;

  protected:
    ~ITagHints() = default;
};
TALMO_DECLARE_IID(ITagHints, "{5C1E0A8D-7B2D-4F0C-9E57-2D4A8B3C6E10}")

// The texts of a tag object of either kind: getters and setters in memory, the look-up hints,
// and Load as Open. The kind reads the file in Open (and then calls opened()), and writes the
// fields put since then in Save.
class TagTexts : public NoDispatch<IMusicTagObject>, public ITagHints {
  public:
    // The fields, as bits of the put mask.
    enum Field : unsigned {
        kTitle = 1,
        kArtist = 2,
        kAlbum = 4,
        kGenre = 8,
        kYear = 16,
        kTrack = 32,
        kComment = 64,
        kUniqueId = 128,
        kAllFields = 255
    };

    HRESULT get_Album(BSTR* v) override { return get(album_, v); }
    HRESULT put_Album(BSTR v) override { return put(album_, kAlbum, v); }
    HRESULT put_FirstTermHint(BSTR v) override { return put(firstTermHint_, 0, v); }
    HRESULT put_ArtistHint(BSTR v) override { return put(artistHint_, 0, v); }
    HRESULT get_Title(BSTR* v) override { return get(title_, v); }
    HRESULT put_Title(BSTR v) override { return put(title_, kTitle, v); }
    HRESULT put_TitleHint(BSTR v) override { return put(titleHint_, 0, v); }
    HRESULT get_Comment(BSTR* v) override { return get(comment_, v); }
    HRESULT put_Comment(BSTR v) override { return put(comment_, kComment, v); }
    HRESULT get_Artist(BSTR* v) override { return get(artist_, v); }
    HRESULT put_Artist(BSTR v) override { return put(artist_, kArtist, v); }
    HRESULT get_Track(BSTR* v) override { return get(track_, v); }
    HRESULT put_Track(BSTR v) override { return put(track_, kTrack, v); }
    HRESULT get_Year(BSTR* v) override { return get(year_, v); }
    HRESULT put_Year(BSTR v) override { return put(year_, kYear, v); }
    HRESULT get_Genre(BSTR* v) override { return get(genre_, v); }
    HRESULT put_Genre(BSTR v) override { return put(genre_, kGenre, v); }
    HRESULT get_UniqueFileId(BSTR* v) override { return get(uniqueId_, v); }
    HRESULT put_UniqueFileId(BSTR v) override { return put(uniqueId_, kUniqueId, v); }
    HRESULT RemoveTags() override { return removeTexts(); }
    HRESULT RemoveAllTags() override { return removeTexts(); }
    HRESULT Load(BSTR path, LONG mode) override { return Open(path, mode); }
    HRESULT Prepare40() override { return S_OK; }
    HRESULT Prepare41() override { return S_OK; }

    SongHints hints() override {
        std::lock_guard lock(textMutex_);
        SongHints h;
        h.firstTerm = firstTermHint_.empty() ? album_ : firstTermHint_;
        h.artist = artistHint_.empty() ? artist_ : artistHint_;
        h.title = titleHint_.empty() ? title_ : titleHint_;
        return h;
    }

  protected:
    ~TagTexts() = default;
    std::unique_lock<std::mutex> textLock() { return std::unique_lock(textMutex_); }
    // Under textLock().
    std::u16string title_, artist_, album_, genre_, year_, track_, comment_, uniqueId_;
    unsigned putFields_ = 0;  // the fields put since the last Open

  private:
    HRESULT get(const std::u16string& field, BSTR* out) {
        std::lock_guard lock(textMutex_);
        return putText(out, field);
    }
    HRESULT put(std::u16string& field, unsigned bit, BSTR value) {
        std::lock_guard lock(textMutex_);
        field = com::bstrText(value);
        putFields_ |= bit;
        return S_OK;
    }
    HRESULT removeTexts() {
        std::lock_guard lock(textMutex_);
        for (std::u16string* t :
             {&title_, &artist_, &album_, &genre_, &year_, &track_, &comment_, &uniqueId_})
            t->clear();
        putFields_ = kAllFields;
        return S_OK;
    }
    std::mutex textMutex_;
    std::u16string firstTermHint_, artistHint_, titleHint_;
};

// The classes of music_id.cpp, for the module's object map.
com::ClassEntry musicIdManagerEntry();
com::ClassEntry musicIdFileListEntry();
com::ClassEntry musicIdFileEntry();
com::ClassEntry wmaTagEntry();

}  // namespace talmo::identify
