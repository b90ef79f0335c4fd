/*
 * Moves tag texts between a music file and the record's members through a COM tag object made by a
 * shared class factory. Reading takes the ID3v1 block first, then the tag object's texts, and
 * fills the gaps from the block. Both writers open the file, set texts and save last, giving up at
 * the first failing call.
 */
#include "mp3_tag_record.h"

#include <mutex>

#include "id3_text.h"
#include "identify/cd_identify.h"
#include "mp3_tag_reader.h"
#include "player_files.h"
#include "win/comutil.h"
#include "win/file.h"
#include "wma_tags.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;

// Digits and the minus sign are ASCII, so widening them one char at a time is exact.
std::u16string decimal(long long v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// The tag object's class factory, found in the registry once: that look-up costs more than
// reading a file's tags. It is kept for the process's life (and keeps the service loaded).
IClassFactory* tagObjectFactory() {
    // The mutex covers the look-up as well, so threads arriving together make one factory. A
    // failed look-up leaves the pointer null and the next call tries again. Callers borrow the
    // pointer and must not release it.
    static std::mutex mutex;
    static IClassFactory* factory = nullptr;
    std::lock_guard lock(mutex);
    if (!factory) {
        IClassFactory* found = nullptr;
        if (SUCCEEDED(
                CoGetClassObject(CLSID_MusicTagObject,
                                 CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                 nullptr, IID_IClassFactory, reinterpret_cast<void**>(&found))))
            factory = found;
    }
    return factory;
}

ComPtr<IMusicTagObject> createTagObject() {
    ComPtr<IMusicTagObject> tag;
    IClassFactory* factory = tagObjectFactory();
    // A failure ends in a null pointer, so callers need to test only that.
    if (!factory || FAILED(factory->CreateInstance(nullptr, IID_IMusicTagObject, tag.putVoid())))
        tag.reset();
    return tag;
}

}  // namespace

CMp3TagRecord::CMp3TagRecord() = default;
CMp3TagRecord::~CMp3TagRecord() = default;

std::u16string GenreFromTagText(std::u16string_view genre) {
    if (genre.empty() || genre.front() != u'(') return std::u16string(genre);
    const std::size_t close = genre.find(u')');
    // At most three digits fit between the brackets: "(123)" closes at index 4 and is decoded,
    // while "(1234)" closes at 5 and stays plain text.
    if (close == std::u16string_view::npos || close > 4) return std::u16string(genre);
    const std::u16string_view digits = genre.substr(1, close - 1);
    const std::u16string_view rest = genre.substr(close + 1);
    // Text after the bracket wins over the number; "()" alone gives an empty genre.
    if (!rest.empty()) return std::u16string(rest);
    if (digits.empty()) return {};
    return CMp3TagReader::GetGenreName(static_cast<int>(talmo::tags::detail::wtol(digits)));
}

int CMp3TagRecord::WriteTags(const std::u16string& path, const std::u16string& title,
                             const std::u16string& artist, const std::u16string& album,
                             const std::u16string& genre, const std::u16string& year,
                             const std::u16string& comment, IMusicTagObject*, int track) {
    // The members are set before any check, so the record shows the new texts even when the answer
    // is 1.
    m_strTitle = title;
    m_strArtist = artist;
    m_strAlbum = album;
    m_strGenre = genre;
    m_strYear = year;
    m_strComment = comment;
    const std::u16string trackText = track > 0 ? decimal(track) : std::u16string();
    if (CMp3TagReader::IsFileReadOnly(path)) return 1;
    ComPtr<IMusicTagObject> tag = createTagObject();
    if (!tag) return 1;
    const Bstr file(path);
    if (FAILED(tag->Open(file, 1)) || FAILED(tag->Prepare41()) || FAILED(tag->Prepare40()))
        return 1;
    // Save runs only after every text was accepted, so a refused one ends the call with nothing
    // saved.
    if (FAILED(tag->put_Title(Bstr(title))) || FAILED(tag->put_Artist(Bstr(artist))) ||
        FAILED(tag->put_Album(Bstr(album))) || FAILED(tag->put_Genre(Bstr(genre))) ||
        FAILED(tag->put_Year(Bstr(year))) || FAILED(tag->put_Comment(Bstr(comment))) ||
        FAILED(tag->put_Track(Bstr(trackText))))
        return 1;
    return SUCCEEDED(tag->Save(file)) ? 0 : 1;
}

int CMp3TagRecord::WriteChangedTags(const std::u16string& path, const SONG_TAG_CHANGES& changes) {
    // A text that is present but empty still counts as a change and is written; only an absent one
    // is skipped.
    if (!changes.artist && !changes.album && !changes.genre) return 0;
    if (CMp3TagReader::IsFileReadOnly(path)) return 1;
    ComPtr<IMusicTagObject> tag = createTagObject();
    if (!tag) return 1;
    const Bstr file(path);
    if (FAILED(tag->Open(file, 1))) return 1;
    if ((changes.artist && FAILED(tag->put_Artist(Bstr(*changes.artist)))) ||
        (changes.album && FAILED(tag->put_Album(Bstr(*changes.album)))) ||
        (changes.genre && FAILED(tag->put_Genre(Bstr(*changes.genre)))))
        return 1;
    return SUCCEEDED(tag->Save(file)) ? 0 : 1;
}

int CMp3TagRecord::ReadFileTags(const std::u16string& path) {
    if (path.empty() || !fileExists(path)) return 0;
    CMp3TagReader reader;
    const ID3V1_TAG v1 = reader.ReadID3v1Tag(path);
    // This flag speaks of the ID3v1 block alone and is set even if the tag object fails below.
    m_bTagFound = reader.IsTagFound();
    if (ComPtr<IMusicTagObject> tag = createTagObject()) {
        const Bstr file(path);
        Bstr title, artist, album, genre, track, year, comment;
        // All texts are fetched into locals before a member is assigned, so a failure here leaves
        // the record's earlier texts as they were.
        if (FAILED(tag->Open(file, 1)) || FAILED(tag->get_Title(&title)) ||
            FAILED(tag->get_Artist(&artist)) || FAILED(tag->get_Album(&album)) ||
            FAILED(tag->get_Genre(&genre)) || FAILED(tag->get_Track(&track)) ||
            FAILED(tag->get_Year(&year)) || FAILED(tag->get_Comment(&comment)))
            return 0;
        m_strTitle = title.str();
        m_strArtist = artist.str();
        m_strAlbum = album.str();
        m_strGenre = GenreFromTagText(genre.str());
        const long long number = talmo::tags::detail::wtol(track.str());
        m_strTrack = number != 0 ? decimal(number) : std::u16string();
        m_strYear = year.str();
        m_strComment = comment.str();
    }
    // ID3v1 completes what the tag object left empty, except the track.
    auto complete = [](std::u16string& field, const std::u16string& fallback) {
        if (field.empty()) field = fallback;
    };
    complete(m_strTitle, v1.title);
    complete(m_strArtist, v1.artist);
    complete(m_strAlbum, v1.album);
    // The fallback sees the decoded genre: a stored "()" became empty above and so takes the ID3v1
    // name.
    complete(m_strGenre, v1.genre);
    complete(m_strYear, v1.year);
    complete(m_strComment, v1.comment);
    return 1;
}

int ReadWmaFileInfo(const std::u16string& path, SONG_FILE_INFO* info) {
    // Any success code counts as 1, S_FALSE included.
    return SUCCEEDED(ReadWmaAttributes(path.c_str(), 0, info)) ? 1 : 0;
}
