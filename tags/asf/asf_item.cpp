/*
 * Reads and writes the metadata of Windows Media files. readItem pulls typed attributes through a
 * header interface into a music item, and writeItem puts edited values back through the same kind
 * of interface. Sample rate and channel count take another path: FormatQuery starts an
 * asynchronous open on an IWMReader, and its finish waits for the callback's status, reads the
 * output format and closes the reader. The caller therefore runs the query first and hands its
 * results to readItem in the facts. Missing or mistyped attributes end up as zero or empty text
 * rather than as errors.
 */
#include "asf_item.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "win/comserver.h"
#include "win/thread.h"

namespace talmo::tags::asf {

namespace {

// Values are read into a buffer of this size; a longer value reads as absent.
constexpr WORD kValueBuffer = 1024;

// One attribute as the header returned it: its type, its length in bytes and the raw bytes. Only
// the first `length` bytes count, and both readers stay within them.
struct Value {
    WMT_ATTR_DATATYPE type = WMT_TYPE_BINARY;
    WORD length = 0;
    std::array<BYTE, kValueBuffer> bytes;

    std::u16string text() const {
        std::u16string out;
        // Stops at the terminator or at the end of the value, whichever comes first, so an
        // unterminated text is accepted. An odd last byte is dropped: a length of 5 gives two
        // characters at most.
        for (std::size_t i = 0; i + 1 < length; i += 2) {
            char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (c == 0) break;
            out += c;
        }
        return out;
    }
    // The value as a number of `size` bytes (little-endian); nothing when it is shorter.
    std::optional<std::uint64_t> number(std::size_t size) const {
        if (length < size) return std::nullopt;
        std::uint64_t v = 0;
        // The shift limits `size` to 8. The bytes 10 27 00 00 (hex) read with size 4 give 0x2710,
        // which is 10000.
        for (std::size_t i = 0; i < size; ++i)
            v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return v;
    }
};

std::optional<Value> attribute(IWMHeaderInfo* info, const char16_t* name) {
    WORD stream = 0;
    std::optional<Value> v(std::in_place);
    // The length goes both ways: the call takes it as the room in the buffer and hands back the
    // size of the value.
    v->length = kValueBuffer;
    if (FAILED(info->GetAttributeByName(&stream, name, &v->type, v->bytes.data(), &v->length)))
        return std::nullopt;
    // Keeps the length within the buffer whatever was reported, since text() and number() index by
    // it.
    v->length = std::min<WORD>(v->length, kValueBuffer);
    return v;
}

// An absent attribute, one of another type and an empty string all give an empty text, so callers
// cannot tell them apart.
std::u16string text(IWMHeaderInfo* info, const char16_t* name) {
    std::optional<Value> v = attribute(info, name);
    return v && v->type == WMT_TYPE_STRING ? v->text() : std::u16string();
}

ULONG dword(IWMHeaderInfo* info, const char16_t* name) {
    std::optional<Value> v = attribute(info, name);
    if (!v || v->type != WMT_TYPE_DWORD) return 0;
    return static_cast<ULONG>(v->number(4).value_or(0));
}

// _wtol: leading blanks, an optional sign, decimal digits; saturating.
long long wtol(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    // A single sign is consumed. With "+-5" the digit loop then meets '-' at once and the result
    // is 0.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    long long v = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        v = std::min<long long>(v * 10 + (text[i] - u'0'), 0xFFFFFFFFll);
    return negative ? -v : v;
}

// A year or track number: a text as above, a DWORD by its low 16 bits.
ULONG numberOf(const Value& v, bool year) {
    // Text goes to a different parser for each use, because a year looks at four characters only
    // while a track reads digits up to the first other character.
    if (v.type == WMT_TYPE_STRING) return year ? yearFromText(v.text()) : trackFromText(v.text());
    if (v.type == WMT_TYPE_DWORD) return static_cast<ULONG>(v.number(4).value_or(0) & 0xFFFF);
    return 0;
}

std::u16string toU16Decimal(ULONG v) {
    std::string digits = std::to_string(v);
    return std::u16string(digits.begin(), digits.end());
}

HRESULT setText(IWMHeaderInfo* info, const char16_t* name, const std::u16string& text) {
    // The terminator is counted too: 32766 characters plus one make 65534 bytes, the largest even
    // size that fits a WORD.
    if (text.size() + 1 > 0x7FFF) return E_INVALIDARG;  // the length travels in a WORD
    return info->SetAttribute(0, name, WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<WORD>((text.size() + 1) * 2));
}

// A status that stands for "the reader never reported".
constexpr HRESULT kOpenTimedOut = HRESULT_FROM_WIN32(WAIT_TIMEOUT);

// How long a wait for the reader's answer watches for it before it sleeps on the event.
constexpr auto kWatchingWait = std::chrono::microseconds(100);

}  // namespace

// The reader's callback: the open status is stored, then the event is signalled. The callback
// owns the event, so a status that comes after the caller stopped waiting finds it still there.
class ReaderCallback final
    : public talmo::com::SimpleUnknown<ReaderCallback, IWMReaderCallback, IWMStatusCallback> {
  public:
    // A manual-reset event stays signalled once set, so an answer that arrives before the wait, or
    // a second wait after it, returns at once.
    ReaderCallback() : SimpleUnknown(1), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*, void*) override {
        if (status == WMT_OPENED || static_cast<int>(status) == 22) {
            // The status must be stored before the flag. The release store here pairs with the
            // acquire load in wait(), so a caller that sees the flag also sees this status.
            status_ = hr;
            signalled_.store(true, std::memory_order_release);
            if (event_) SetEvent(event_);
        }
        return S_OK;
    }
    HRESULT OnSample(DWORD, QWORD, QWORD, DWORD, INSSBuffer*, void*) override { return S_OK; }

    bool valid() const { return event_ != nullptr; }
    // The stored status once the event is signalled within `waitMs`. The reader's answer
    // usually comes while the header is read here: the caller watches for it a moment without
    // giving up its processor (a yield on a busy machine may not get it back for many
    // milliseconds), then sleeps on the event.
    HRESULT wait(DWORD waitMs) const {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + kWatchingWait;
        while (!signalled_.load(std::memory_order_acquire)) {
            // The watching time comes on top of `waitMs`, so even a wait of 0 ms watches for this
            // short while first.
            if (Clock::now() >= until) {
                return WaitForSingleObject(event_, waitMs) == WAIT_OBJECT_0 ? status_.load()
                                                                            : kOpenTimedOut;
            }
        }
        return status_.load();
    }

  private:
    // The private destructor means the object ends through its reference count; the base needs
    // friendship to reach it.
    friend class talmo::com::SimpleUnknown<ReaderCallback, IWMReaderCallback, IWMStatusCallback>;
    ~ReaderCallback() {
        if (event_) CloseHandle(event_);
    }
    HANDLE event_;
    std::atomic<HRESULT> status_{kOpenTimedOut};
    std::atomic<bool> signalled_{false};
};

FormatQuery::FormatQuery(IWMReader* reader, const std::u16string& path) : reader_(reader) {
    if (!reader_) return;
    callback_ = new ReaderCallback;
    // Without an event there is nothing to wait on, so the open is not begun; `started_` stays
    // false and finish() just reports zeros.
    if (!callback_->valid()) return;
    opened_ = reader_->Open(path.c_str(), callback_, nullptr);
    // Set even when Open failed: finish() then skips the wait but still closes the reader.
    started_ = true;
}

FormatQuery::~FormatQuery() {
    // Close comes before the Release below, so the reader is shut down while this object still
    // holds its callback.
    if (started_ && !finished_) reader_->Close();  // also stops an open that never reported
    if (callback_) callback_->Release();
}

void queryFormat(IWMReader* reader, const std::u16string& path, DWORD waitMs, ULONG& sampleRate,
                 ULONG& channels) {
    // The temporary lives until the end of the statement, so open, wait and close all happen here.
    // A caller with other work to do can hold a FormatQuery and call finish() later.
    FormatQuery(reader, path).finish(waitMs, sampleRate, channels);
}

void FormatQuery::finish(DWORD waitMs, ULONG& sampleRate, ULONG& channels) {
    sampleRate = 0;
    channels = 0;
    if (!started_ || finished_) return;
    // Marked before any work, so a second call returns zeros and the destructor does not close the
    // reader again.
    finished_ = true;
    IWMReader* reader = reader_;
    ReaderCallback* callback = callback_;
    HRESULT hr = opened_;
    if (SUCCEEDED(hr)) hr = callback->wait(waitMs);
    if (hr == kWaitAgainStatus) hr = callback->wait(waitMs);
    if (SUCCEEDED(hr)) {
        com::ComPtr<IWMOutputMediaProps> props;
        // GetMediaType places the format block behind the structure in the same buffer, hence the
        // spare room and the alignment. If the type does not fit, the call fails and both results
        // stay 0.
        alignas(WM_MEDIA_TYPE) BYTE buffer[1024];
        DWORD size = sizeof buffer;
        auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer);
        // The format is read only if it is a wave format and its first 16 bytes lie inside the
        // buffer. Those bytes already hold the rate and the channel count.
        if (SUCCEEDED(reader->GetOutputProps(0, props.put())) && props &&
            SUCCEEDED(props->GetMediaType(type, &size)) && type->pbFormat && type->cbFormat >= 16 &&
            IsEqualGUID(type->formattype, WMFORMAT_WaveFormatEx) && type->pbFormat >= buffer &&
            type->pbFormat + 16 <= buffer + sizeof buffer) {
            WAVEFORMATEX format{};
            // Copies the smallest of the stated size, the structure and what is left of the
            // buffer. A 16-byte format leaves the trailing cbSize at the zero set above.
            std::memcpy(&format, type->pbFormat,
                        std::min<std::size_t>(
                            {type->cbFormat, sizeof format,
                             static_cast<std::size_t>(buffer + sizeof buffer - type->pbFormat)}));
            sampleRate = format.nSamplesPerSec;
            channels = format.nChannels;
        }
    }
    reader->Close();  // also stops an open that never reported
}

ULONG yearFromText(std::u16string_view text) {
    // Cutting to four characters reduces "2004-05-01" to "2004", and "20040501" does not become
    // one huge number. Negative or non-numeric text gives 0.
    long long v = wtol(text.substr(0, 4));
    return v > 0 ? static_cast<ULONG>(v) : 0;
}

ULONG trackFromText(std::u16string_view text) {
    // Parsing stops at the first non-digit, so "5/12" gives 5.
    long long v = wtol(text);
    return v > 0 ? static_cast<ULONG>(v) : 0;
}

void readItem(IWMHeaderInfo* info, const FileFacts& facts, MusicItemBuilder& item) {
    using namespace MusicItem;
    item.setUI4(bitrate, dword(info, g_wszWMBitrate));
    ULONG seconds = 0;
    // The duration is in units of 100 ns: 2,345,678,900 divided by 10,000,000 gives 234 whole
    // seconds, with the fraction dropped.
    if (std::optional<Value> d = attribute(info, g_wszWMDuration); d && d->type == WMT_TYPE_QWORD)
        seconds = static_cast<ULONG>(
            std::min<std::uint64_t>(d->number(8).value_or(0) / 10'000'000u, 0xFFFFFFFFu));
    item.setUI4(samplerate, facts.sampleRate);
    item.setUI4(channels, facts.channels);
    item.setUI4(duration, seconds);
    item.setUI4(fileSize, facts.fileSize);
    item.setText(fileVolume, drivePart(facts.path));
    item.setText(artist, text(info, g_wszWMAuthor));
    item.setText(album, text(info, g_wszWMAlbumTitle));
    item.setText(genre, text(info, g_wszWMGenre));
    item.setText(title, text(info, g_wszWMTitle));
    ULONG yearValue = 0;
    if (std::optional<Value> y = attribute(info, g_wszWMYear)) yearValue = numberOf(*y, true);
    item.setUI4(year, yearValue);
    item.setText(comments, u"");
    item.setText(credits, u"");
    item.setText(notes, u"");
    item.setText(filePath, facts.path);
    item.setUI4(reserved15, 0);
    item.setUI4(variableBitRate, 0);
    item.setUI4(sampleSize, 0);
    ULONG protection = 0;
    if (std::optional<Value> p = attribute(info, g_wszWMProtected);
        p && (p->type == WMT_TYPE_BOOL || p->type == WMT_TYPE_DWORD))
        protection = static_cast<ULONG>(p->number(4).value_or(0));
    item.setText(drm, protection != 0 ? u"TRUE" : u"FALSE");
    ULONG trackValue = 0;
    // The second attribute is consulted only when the first is absent, not when the first yields
    // 0.
    if (std::optional<Value> t = attribute(info, g_wszWMTrackNumber))
        trackValue = numberOf(*t, false);
    else if (std::optional<Value> t0 = attribute(info, g_wszWMTrack))
        trackValue = numberOf(*t0, false);
    item.setUI4(track, trackValue);
    item.setI4(contentSourceFlag, 0);
    item.setUI4(protectedValue, protection);
    item.setI4(du1, 0);
    item.setText(du2, u"");
    item.setText(prid, u"");
    item.setI4(coid, 0);
}

// Stops at the first failure and returns it; attributes set before that point are not undone here.
HRESULT writeItem(IWMHeaderInfo* info, const WriteValues& values) {
    const std::pair<const std::optional<std::u16string>*, const char16_t*> texts[] = {
        {&values.artist, g_wszWMAuthor},        {&values.album, g_wszWMAlbumTitle},
        {&values.genre, g_wszWMGenre},          {&values.title, g_wszWMTitle},
        {&values.comments, g_wszWMDescription},
    };
    for (const auto& [value, name] : texts) {
        if (!*value || (*value)->empty()) continue;  // an empty text leaves the attribute alone
        HRESULT hr = setText(info, name, **value);
        if (FAILED(hr)) return hr;
    }
    // Zero means "no value", so a stored year is left as it is; the track below follows the same
    // rule.
    if (values.year != 0) {
        HRESULT hr = setText(info, g_wszWMYear, toU16Decimal(values.year));
        if (FAILED(hr)) return hr;
    }
    if (values.track != 0) {
        HRESULT hr = setText(info, g_wszWMTrackNumber, toU16Decimal(values.track));
        if (FAILED(hr)) return hr;
        // Track 5 is stored twice, as the text "5" and as the number 4. The test for zero above
        // keeps this subtraction from wrapping.
        DWORD zeroBased = values.track - 1;
        hr = info->SetAttribute(0, g_wszWMTrack, WMT_TYPE_DWORD,
                                reinterpret_cast<const BYTE*>(&zeroBased), sizeof zeroBased);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace talmo::tags::asf
