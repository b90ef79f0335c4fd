/*
 * Reads and writes the tags of a WMA file by two separate routes: Read asks a COM tag object for
 * its properties, Write sets header attributes through the Windows Media metadata editor. Write
 * collects its changes in the editor and puts them in the file with one Flush, so an error before
 * that changes nothing on disk. The members hold the texts last read or passed in for writing. The
 * results run opposite ways: Read returns 1 on success, Write returns 0.
 */
#include "songinfo/wma_tag.h"

#include <vector>

#include "common/wma_attributes.h"
#include "identify.h"
#include "win/comutil.h"
#include "win/file.h"
#include "win/text.h"
#include "win/wmsdk.h"

namespace talmo::songinfo {

namespace {

using com::Bstr;
using com::ComPtr;

bool fileExists(const std::u16string& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder of that name does not count as a file.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HRESULT setText(IWMHeaderInfo& header, const char16_t* name, int type, const std::u16string& v) {
    std::vector<BYTE> bytes;
    // SetAttribute takes the length as a 16-bit WORD; a longer value would be cut by the cast
    // below, so it is refused.
    if (!common::WmaAttributeValue(type, v.c_str(), bytes) || bytes.size() > 0xFFFF)
        return E_INVALIDARG;
    return header.SetAttribute(0, name, static_cast<WMT_ATTR_DATATYPE>(type), bytes.data(),
                               static_cast<WORD>(bytes.size()));
}

// Every value of the name on stream 0, the last first so that the indexes stay valid.
HRESULT deleteAll(IWMHeaderInfo3& header, const char16_t* name) {
    WORD count = 0;
    // The first call, without a buffer, asks for the count; the second fills the vector sized by
    // it. With no value of that name there is nothing to delete, and the success code is passed
    // on.
    HRESULT hr = header.GetAttributeIndices(0, name, nullptr, nullptr, &count);
    if (FAILED(hr) || count == 0) return hr;
    std::vector<WORD> indexes(count);
    hr = header.GetAttributeIndices(0, name, nullptr, indexes.data(), &count);
    for (std::size_t i = count; SUCCEEDED(hr) && i-- > 0;)
        hr = header.DeleteAttribute(0, indexes[i]);
    return hr;
}

}  // namespace

int CWmaTag::Read(const std::u16string& path) {
    // A missing file returns before the fields are cleared, so the earlier values remain.
    if (!fileExists(path)) return 0;
    for (std::u16string* t :
         {&track_, &uniqueFileId_, &comment_, &year_, &genre_, &album_, &artist_, &title_})
        t->clear();
    value_ = 0;
    ComPtr<IMusicTagObject> tag;
    // COM must already be initialised on the calling thread.
    if (FAILED(CoCreateInstance(CLSID_WmaTagObject, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(tag.put()))) ||
        !tag)
        return 0;
    Bstr file(path);
    if (FAILED(tag->Load(file.get(), 1))) return 0;
    // Pairs each getter with the member it fills, so one loop handles conversion and failure
    // alike.
    const std::pair<HRESULT (IMusicTagObject::*)(BSTR*), std::u16string*> gets[] = {
        {&IMusicTagObject::get_Title, &title_},
        {&IMusicTagObject::get_Artist, &artist_},
        {&IMusicTagObject::get_Album, &album_},
        {&IMusicTagObject::get_Genre, &genre_},
        {&IMusicTagObject::get_Year, &year_},
        {&IMusicTagObject::get_Comment, &comment_},
        {&IMusicTagObject::get_Track, &track_},
        {&IMusicTagObject::get_UniqueFileId, &uniqueFileId_}};
    for (const auto& [getter, field] : gets) {
        Bstr text;
        // The first failing getter ends the reading; members filled before it keep their new text
        // and the later ones stay empty.
        if (FAILED((tag.get()->*getter)(text.put()))) return 0;
        *field = text.str();
    }
    return 1;
}

int CWmaTag::Write(const std::u16string& path, const std::u16string& title,
                   const std::u16string& artist, const std::u16string& album,
                   const std::u16string& genre, const std::u16string& year,
                   const std::u16string& comment, std::int32_t track,
                   const std::u16string& uniqueFileId, bool keepTrack) {
    // Taken over before the file is touched, so they hold the new values even if the writing
    // fails.
    title_ = title;
    artist_ = artist;
    album_ = album;
    genre_ = genre;
    year_ = year;
    comment_ = comment;
    uniqueFileId_ = uniqueFileId;
    if (path.empty()) return 1;

    ComPtr<IWMMetadataEditor> editor;
    ComPtr<IWMHeaderInfo> header;
    ComPtr<IWMHeaderInfo3> header3;
    HRESULT hr =
        common::OpenMetadataEditor(path.c_str(), editor.put(), header.put(), header3.put());
    if (FAILED(hr) || !header || !header3) {
        // The editor can exist although a header interface is missing, so it is closed here.
        if (editor) editor->Close();
        return 1;
    }
    struct Item {
        const char16_t* name;
        int type;
        std::u16string value;
    };
    // A track of 0 or less removes both track attributes (an empty value below), as an empty
    // field clears its attribute.
    const std::u16string index = track > 0 ? text::format(u"%02d", track - 1) : std::u16string();
    // The two attributes count from 0 and from 1: track 7 gives "06" here above and "07" as the
    // number.
    const std::u16string number = track > 0 ? text::format(u"%02d", track) : std::u16string();
    // The DWORD type marks exactly the two track items, and the loop relies on that for keepTrack
    // and for deletion.
    const Item items[] = {
        {g_wszWMTitle, WMT_TYPE_STRING, title},
        {g_wszWMAuthor, WMT_TYPE_STRING, artist},
        {g_wszWMAlbumTitle, WMT_TYPE_STRING, album},
        {g_wszWMGenre, WMT_TYPE_STRING, genre},
        {g_wszWMYear, WMT_TYPE_STRING, year},
        {g_wszWMTrack, WMT_TYPE_DWORD, index},
        {g_wszWMTrackNumber, WMT_TYPE_DWORD, number},
        {g_wszWMDescription, WMT_TYPE_STRING, comment},
        {kUniqueIdAttribute, WMT_TYPE_STRING, uniqueFileId},
    };
    for (const Item& item : items) {
        if (keepTrack && item.type == WMT_TYPE_DWORD) continue;  // the track stays untouched
        // An empty text cannot become a number, so the attribute is deleted; empty strings go
        // through setText like other texts.
        if (item.type == WMT_TYPE_DWORD && item.value.empty())
            hr = deleteAll(*header3, item.name);
        else
            hr = setText(*header, item.name, item.type, item.value);
        if (FAILED(hr)) {
            // Nothing has reached the file yet: the changes are dropped.
            editor->Close();
            return 1;
        }
    }
    return FAILED(editor->Flush()) ? 1 : 0;
}

}  // namespace talmo::songinfo
