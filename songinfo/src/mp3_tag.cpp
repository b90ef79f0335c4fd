/*
 * Reads a music file's tags into the object's fields, fetches its cover picture and writes new
 * tags. Reading asks the COM tag object first and fills fields left empty from the ID3v1 tag.
 * Writing loads the file, removes its old tags, puts in the new values and saves. The results run
 * opposite ways: Read gives 1 for success, while Write gives 0.
 */
#include "songinfo/mp3_tag.h"

#include <memory>

#include "byte_source.h"
#include "cd_identify.h"
#include "id3.h"
#include "songinfo/mp3_tag_reader.h"
#include "win/comutil.h"
#include "win/file.h"
#include "win/text.h"

namespace talmo::songinfo {

namespace {

using com::Bstr;
using com::ComPtr;

// A regular file stands at the path. Asked directly rather than through a file search, whose
// wildcards a music file's name could hold.
bool fileExists(const std::u16string& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The leading decimal number of a text (as _wtol), 0 without one.
long leadingNumber(const std::u16string& text) {
    // "5/12" gives 5, since reading stops at the first character that isn't a digit.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    long value = 0;
    // Further digits are skipped once the value has reached 100000000, so it never exceeds
    // 999999999 and fits an int: "12345678901" gives 123456789.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        if (value < 100000000) value = value * 10 + (text[i] - u'0');
    return negative ? -value : value;
}

// Carries one result through a chain of getters: after the first failure the later calls are
// skipped and give empty texts, so the caller checks just once at the end.
std::u16string get(IMusicTagObject& tag, HRESULT (IMusicTagObject::*getter)(BSTR*), HRESULT& hr) {
    if (FAILED(hr)) return {};
    Bstr text;
    hr = (tag.*getter)(text.put());
    return FAILED(hr) ? std::u16string() : text.str();
}

}  // namespace

// Turns a genre text with a number in brackets into a name. "(17)" is looked up as genre 17,
// "(17)Rock" gives "Rock", and a text without a leading bracket comes back unchanged.
std::u16string genreOfFrameText(const std::u16string& text) {
    if (text.empty() || text[0] != u'(') return text;
    const std::size_t close = text.find(u')');
    // Allows three characters at most between the brackets: "(255)" closes at index 4 and passes,
    // "(1234)" stays as it is.
    if (close == std::u16string::npos || close > 4) return text;
    const std::u16string number = text.substr(1, close - 1);
    const std::u16string rest = text.substr(close + 1);
    // "(RX)" and "(CR)" name no genre number: such a text is left as it is.
    for (char16_t c : number)
        if (c < u'0' || c > u'9') return text;
    // Text after the bracket wins over the number. "()" has neither and gives an empty genre.
    if (!rest.empty() || number.empty()) return rest;
    return CMp3TagReader::GenreName(static_cast<int>(leadingNumber(number)));
}

// Gives 0 when no file stands at the path or the tag object fails to load it or to return a field.
// If the tag object can't be created, the ID3v1 texts still serve and the result is 1.
int CMp3Tag::Read(const std::u16string& path) {
    if (!fileExists(path)) return 0;
    CMp3TagReader reader;
    const Id3v1Texts fallback = reader.ReadId3v1(path);
    hasId3v1Tag_ = reader.HasId3v1Tag();

    ComPtr<IMusicTagObject> tag;
    if (SUCCEEDED(CoCreateInstance(CLSID_MusicTagObject, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(tag.put()))) &&
        tag) {
        Bstr file(path);
        HRESULT hr = tag->Load(file.get(), 1);
        title_ = get(*tag, &IMusicTagObject::get_Title, hr);
        artist_ = get(*tag, &IMusicTagObject::get_Artist, hr);
        album_ = get(*tag, &IMusicTagObject::get_Album, hr);
        genre_ = get(*tag, &IMusicTagObject::get_Genre, hr);
        uniqueFileId_ = get(*tag, &IMusicTagObject::get_UniqueFileId, hr);
        // "5/12" is kept as "5". A track of 0 or without a number becomes empty, which lets the
        // ID3v1 track fill it below.
        const long track = leadingNumber(get(*tag, &IMusicTagObject::get_Track, hr));
        track_ = track == 0 ? std::u16string() : text::format(u"%d", static_cast<int>(track));
        genre_ = genreOfFrameText(genre_);
        year_ = get(*tag, &IMusicTagObject::get_Year, hr);
        comment_ = get(*tag, &IMusicTagObject::get_Comment, hr);
        if (FAILED(hr)) return 0;
    }
    const std::pair<std::u16string*, const std::u16string*> fields[] = {
        {&title_, &fallback.title},    {&artist_, &fallback.artist}, {&album_, &fallback.album},
        {&genre_, &fallback.genre},    {&track_, &fallback.track},   {&year_, &fallback.year},
        {&comment_, &fallback.comment}};
    // Only empty fields are filled, so a value from the tag object is never replaced. The unique
    // file id has no ID3v1 counterpart here.
    for (const auto& [mine, v1] : fields)
        if (mine->empty()) *mine = *v1;
    return 1;
}

// Gives the picture's bytes, or an empty string when the file is missing or can't be opened.
std::string CMp3Tag::ReadCover(const std::u16string& path) {
    std::string data;
    if (!fileExists(path)) return data;
    std::unique_ptr<tags::ByteSource> file = tags::platformFileSystem().openRead(path);
    if (file) tags::readId3v2Picture(*file, data);
    return data;
}

// Gives 0 on success, a failed HRESULT when an object can't be created, and 1 for other failures.
// The object's fields take the new values first, whatever the outcome.
int CMp3Tag::Write(const std::u16string& path, const std::u16string& title,
                   const std::u16string& artist, const std::u16string& album,
                   const std::u16string& genre, const std::u16string& year,
                   const std::u16string& comment, IIdentifyDisc* disc, std::int32_t track,
                   const std::u16string& uniqueFileId, bool keepTrack) {
    title_ = title;
    artist_ = artist;
    album_ = album;
    genre_ = genre;
    year_ = year;
    comment_ = comment;
    uniqueFileId_ = uniqueFileId;
    // Track 5 is written as "05", and 0 or less as an empty text. With keepTrack, keepFileTrack
    // replaces this by the file's own text.
    track_ = track > 0 ? text::format(u"%02d", static_cast<int>(track)) : std::u16string();
    // The track text as the file holds it ("1/5"), read before the old tags are let go.
    const auto keepFileTrack = [&](IMusicTagObject& loaded) {
        if (!keepTrack) return true;
        Bstr text;
        if (FAILED(loaded.get_Track(text.put()))) return false;
        track_ = text.str();
        return true;
    };

    // The file changes only at Save, in one replacing write: a failure on the way leaves it as
    // it was.
    ComPtr<IMusicTagObject> tag;
    HRESULT hr = S_OK;
    // With a disc and a track number the tag starts out as one made from the disc; otherwise the
    // file's own tag object is emptied and reused.
    if (disc && track > 0) {
        ComPtr<IUnknown> object;
        hr = CoCreateInstance(CLSID_MusicTagMaker, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(object.put()));
        if (FAILED(hr)) return static_cast<int>(hr);
        ComPtr<IMusicTagMaker> maker;
        hr = object->QueryInterface(IID_PPV_ARGS(maker.put()));
        if (FAILED(hr)) return static_cast<int>(hr);
        if (FAILED(maker->MakeTag(disc, track, tag.put())) || !tag) return 1;
        // The file's own reader must load it and let its tags go before the made tag replaces
        // them; the file itself changes only at Save below.
        ComPtr<IMusicTagObject> reader;
        hr = CoCreateInstance(CLSID_MusicTagObject, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(reader.put()));
        if (FAILED(hr)) return static_cast<int>(hr);
        Bstr file(path);
        // The order matters: the track text has to be fetched after Load and before the removals.
        // The first failure skips the remaining steps.
        if (FAILED(reader->Load(file.get(), 1)) || !keepFileTrack(*reader) ||
            FAILED(reader->RemoveTags()) || FAILED(reader->RemoveAllTags()))
            return 1;
    } else {
        hr = CoCreateInstance(CLSID_MusicTagObject, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(tag.put()));
        if (FAILED(hr)) return static_cast<int>(hr);
        Bstr file(path);
        if (FAILED(tag->Load(file.get(), 1)) || !keepFileTrack(*tag) || FAILED(tag->RemoveTags()) ||
            FAILED(tag->RemoveAllTags()))
            return 1;
    }
    // Holds pointers to the fields, so the track written is the one keepFileTrack may have set.
    // These values also go over what a tag made from the disc already holds.
    const std::pair<HRESULT (IMusicTagObject::*)(BSTR), const std::u16string*> puts[] = {
        {&IMusicTagObject::put_Title, &title_},
        {&IMusicTagObject::put_Artist, &artist_},
        {&IMusicTagObject::put_Album, &album_},
        {&IMusicTagObject::put_Genre, &genre_},
        {&IMusicTagObject::put_UniqueFileId, &uniqueFileId_},
        {&IMusicTagObject::put_Year, &year_},
        {&IMusicTagObject::put_Comment, &comment_},
        {&IMusicTagObject::put_Track, &track_}};
    for (const auto& [setter, value] : puts) {
        Bstr text(*value);
        // A refused value returns before Save is reached.
        if (FAILED((tag.get()->*setter)(text.get()))) return 1;
    }
    Bstr file(path);
    return FAILED(tag->Save(file.get())) ? 1 : 0;
}

}  // namespace talmo::songinfo
