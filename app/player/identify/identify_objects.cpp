/*
 * Wraps release records in the COM objects that callers see, and gets records back out of those
 * objects. A disc and the track list and label it hands out share one read-only record, while a
 * track holds a copy of its own entry. candidateRecord builds a sparse record from a song look-up;
 * fullRecord later asks the service for the whole release, using the id and medium kept in the
 * sparse one. recordOf leads from a disc pointer back to its record, so that this second step can
 * start from an object a caller passes in.
 */
#include "identify_objects.h"

#include <algorithm>
#include <utility>

namespace talmo::identify {

// The old value of *out is overwritten without being freed, so it must not own a string. An empty
// text succeeds even if the allocation gives null, because a null BSTR counts as an empty string.
HRESULT putText(BSTR* out, std::u16string_view text) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

namespace {

// ---- tracks, labels and discs ------------------------------------------------------------------

class CTrack : public com::ObjectRoot<CTrack>, public NoDispatch<IIdentifyTrack> {
  public:
    using Interfaces = com::Interfaces<IIdentifyTrack, com::As<IDispatch, IIdentifyTrack>>;
    explicit CTrack(TrackRecord t) : track_(std::move(t)) {}
    HRESULT get_Title(BSTR* v) override { return putText(v, track_.title); }
    HRESULT get_Artist(BSTR* v) override { return putText(v, track_.artist); }
    HRESULT get_Disambiguation(BSTR* v) override { return putText(v, track_.disambiguation); }
    HRESULT get_Year(BSTR* v) override { return putText(v, track_.year); }
    HRESULT get_Credit(BSTR* v) override { return putText(v, track_.credit); }

  private:
    // Const, so the getters can run on several threads without a lock.
    const TrackRecord track_;
};

// Serves both CTrackList::get_Item and CDisc::GetTrack, so the two number tracks alike, from 1.
HRESULT trackOf(const ReleaseRecord& r, LONG number, IIdentifyTrack** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The test for less than 1 has to stay: 0 would pass the size test and then index one before
    // the first track.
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
    // Shared with the disc, so the list stays valid after the caller releases the disc.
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

// Besides the public disc interface it answers IDiscRecord, through which recordOf finds the
// record, and IIdentifyDiscMatch, which tells the matched track.
class CDisc : public com::ObjectRoot<CDisc>,
              public NoDispatch<IIdentifyDisc>,
              public IDiscRecord,
              public IIdentifyDiscMatch {
  public:
    using Interfaces = com::Interfaces<IIdentifyDisc, com::As<IDispatch, IIdentifyDisc>,
                                       IDiscRecord, IIdentifyDiscMatch>;
    HRESULT get_MatchedTrack(LONG* number) override {
        if (!number) return E_POINTER;
        *number = release_->matchedTrack;
        return S_OK;
    }
    explicit CDisc(std::shared_ptr<const ReleaseRecord> r) : release_(std::move(r)) {}
    std::shared_ptr<const ReleaseRecord> record() override { return release_; }

    HRESULT get_Title(BSTR* v) override { return putText(v, release_->title); }
    // The artist shown is the record's credit, the field that candidateRecord fills from the
    // candidate's artist.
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
    // A label object is handed out even when the release names no label; its texts are then empty.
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

// Keeps records rather than disc objects; get_Item wraps the chosen one in a CDisc that shares the
// record.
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

}  // namespace

HRESULT newDisc(Record record, IIdentifyDisc** out) {
    // CDisc reads its record without a null check, so an empty one is refused here.
    if (!record) return E_INVALIDARG;
    return handOut<IIdentifyDisc, CDisc>(out, std::move(record));
}

// The entries are not checked here and must not be null, since the CDisc made for an entry reads
// it unchecked.
HRESULT newDiscList(std::vector<Record> records, IIdentifyDiscList** out) {
    return handOut<IIdentifyDiscList, CDiscList>(out, std::move(records));
}

HRESULT newGenreList(IIdentifyGenreList** out) {
    return handOut<IIdentifyGenreList, CNameList<IIdentifyGenreList>>(out);
}

HRESULT newSecondList(IIdentifySecondList** out) {
    return handOut<IIdentifySecondList, CNameList<IIdentifySecondList>>(out);
}

// Gives null for a null pointer or an object that does not answer IDiscRecord, so callers must
// test the result. The record stays alive through the returned pointer, even after the disc is
// released.
Record recordOf(IUnknown* disc) {
    if (!disc) return nullptr;
    com::ComPtr<IDiscRecord> own;
    if (FAILED(disc->QueryInterface(IID_IDiscRecord, own.putVoid())) || !own) return nullptr;
    return own->record();
}

Record candidateRecord(const SongCandidate& c) {
    auto r = std::make_shared<ReleaseRecord>();
    r->id = c.releaseId;
    r->title = c.album;
    r->credit = c.artist;
    r->medium = c.medium;
    r->matchedTrack = c.track;
    // The larger of the track count and the matched track, and never below zero: a count of 0 with
    // a match on track 5 gives five tracks, of which only the fifth has texts.
    const std::size_t count =
        static_cast<std::size_t>(std::max(c.trackCount, c.track > 0 ? c.track : 0));
    // The cap bounds the allocation whatever count the candidate claims. A match beyond it leaves
    // every track blank, which is why the next test looks at the resized list.
    r->tracks.resize(std::min(count, kMaxMediumTracks));
    if (c.track >= 1 && static_cast<std::size_t>(c.track) <= r->tracks.size()) {
        TrackRecord& t = r->tracks[static_cast<std::size_t>(c.track - 1)];
        t.title = c.title;
        t.artist = c.artist;
        t.credit = c.artist;
        t.recordingId = c.recordingId;
    }
    return r;
}

// Only the id, medium and matched track of partial are used. out is set last, so it keeps its old
// value on failure, and partial may be the very record it holds.
HRESULT fullRecord(SongService& service, const ReleaseRecord& partial, Record& out) {
    ReleaseRecord full;
    HRESULT hr = service.release(partial.id, partial.medium, full);
    if (FAILED(hr)) return hr;
    // Which track matched is known from the look-up, so it is carried over to the new record.
    full.matchedTrack = partial.matchedTrack;
    // The match must fit the release actually received: track 12 on a medium of 10 tracks becomes
    // 0, meaning none. Negative values are caught before the cast would turn them into huge ones.
    if (full.matchedTrack < 0 || static_cast<std::size_t>(full.matchedTrack) > full.tracks.size())
        full.matchedTrack = 0;
    out = std::make_shared<const ReleaseRecord>(std::move(full));
    return S_OK;
}

}  // namespace talmo::identify
