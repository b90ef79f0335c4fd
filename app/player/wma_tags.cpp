/*
 * Moves tag data between the attributes of a WMA file's header and the player's records, using the
 * Windows Media metadata editor. On the way in, the raw bytes of an attribute are decoded by data
 * type and then assigned to a record field by attribute name. On the way out, texts and numbers
 * are first packed into byte arrays, then set on the header one after another, and a single Flush
 * saves them together. The readers and the writers share no state: each opens its own editor and
 * releases the interfaces before it returns.
 */
#include "wma_tags.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/wma_attributes.h"
#include "id3_text.h"
#include "mp3_tag_reader.h"
#include "player_files.h"
#include "tokenizer.h"
#include "win/file.h"

namespace {

// The longest text an attribute gives the record.
constexpr std::size_t kMaxAttributeText = 246;

// Assembles the number byte by byte, lowest first, so `value` needs no alignment. It stops at the
// shorter of `size` and `length`; missing high bytes count as zero. The bytes 0x10 0x27 give
// 0x2710, that is 10000.
std::uint64_t littleEndian(const BYTE* value, WORD length, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size && i < length; ++i)
        v |= std::uint64_t{value[i]} << (8 * i);
    return v;
}

// Lines are split at '\n' alone, so text with "\r\n" line ends would otherwise keep a '\r' at the
// end of the album or genre.
std::u16string withoutReturns(std::u16string s) {
    std::erase(s, u'\r');
    return s;
}

// "Album=..." and "Genre=..." lines of a description; the last line is never examined.
void storeDescription(const std::u16string& text, SONG_FILE_INFO* info) {
    CTokenizer lines(text, '\n', '"');
    for (int i = 1; i < lines.GetCount(); ++i) {
        CTokenizer parts(lines.GetToken(i), '=', '"');
        const std::u16string key = parts.GetToken(1);
        if (key == u"Album")
            info->album = withoutReturns(parts.GetToken(2));
        else if (key == u"Genre")
            info->genre = withoutReturns(parts.GetToken(2));
    }
}

// Attributes arrive in file order and most branches simply assign, so a later attribute replaces
// what an earlier one stored in the same field.
void storeText(std::u16string_view name, const std::u16string& text, SONG_FILE_INFO* info) {
    if (name == g_wszWMTitle) {
        info->title = text;
    } else if (name == g_wszWMAuthor) {
        info->artist = text;
    } else if (name == g_wszWMAlbumArtist) {
        // The album artist is only a fallback. Coming after a non-empty author it is dropped;
        // coming before, it fills the gap until the author attribute overwrites it.
        if (info->artist.empty()) info->artist = text;
    } else if (name == g_wszWMAlbumTitle) {
        info->album = text;
    } else if (name == g_wszWMGenre) {
        info->genre = text;
    } else if (name == g_wszWMYear) {
        info->year = talmo::tags::detail::wtol(text);
    } else if (name == g_wszWMLyrics) {
        info->lyrics = text;
        info->hasLyrics = text.empty() ? 0 : 1;
    } else if (name == g_wszWMDescription) {
        // This can set album and genre too. Between a description line and the direct album or
        // genre attribute, the one that comes later in the file wins.
        storeDescription(text, info);
    }
}

// The value includes the terminating zero, which c_str() guarantees, so copying size() + 1 units
// stays in range. "AB" becomes 6 bytes and an empty text 2.
std::vector<BYTE> stringValue(const std::u16string& text) {
    std::vector<BYTE> bytes((text.size() + 1) * 2);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

std::vector<BYTE> dwordValue(std::uint32_t v) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

}  // namespace

void StoreWmaAttribute(std::u16string_view name, WMT_ATTR_DATATYPE type, const BYTE* value,
                       WORD length, SONG_FILE_INFO* info) {
    // A null value is accepted only with length 0. The text loop then runs zero times, and the
    // numeric cases fail their length test before reading.
    if (!info || (!value && length)) return;
    switch (type) {
        case WMT_TYPE_STRING: {
            std::u16string text;
            // Two bytes make one UTF-16 unit, and an odd last byte is ignored: 5 bytes give at
            // most 2 units. The text also ends at the first zero unit, so a stored terminator does
            // not become part of it.
            for (std::size_t i = 0; i + 1 < length; i += 2) {
                const char16_t c = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
                if (c == 0) break;
                text += c;
            }
            // A value that starts with a byte-order mark is binary data under a text type.
            if (!text.empty() && (text.front() == 0xFEFF || text.front() == 0xFFFE)) return;
            // The limit counts UTF-16 units and is applied before the name is looked at, so lyrics
            // and descriptions are cut as well. Description lines beyond the cut are not seen by
            // storeDescription.
            if (text.size() > kMaxAttributeText) text.resize(kMaxAttributeText);
            storeText(name, text, info);
            break;
        }
        case WMT_TYPE_DWORD:
            // The attribute holds bits per second and the record kilobits, rounded down: 128000 is
            // stored as 128, and 64040 as 64.
            if (name == g_wszWMBitrate && length >= 4)
                info->bitRate = static_cast<int>(littleEndian(value, length, 4) / 1000);
            break;
        case WMT_TYPE_QWORD:
            // The duration counts units of 100 nanoseconds, ten million to the second.
            // 1,850,000,000 becomes 185 seconds; a fraction of a second is dropped.
            if (name == g_wszWMDuration && length >= 8)
                info->length = static_cast<int>(littleEndian(value, length, 8) / 10'000'000);
            break;
        case WMT_TYPE_BOOL:
            // The value is four bytes wide, and a set bit in any of them means true. mediaType and
            // isProtected are set together so that they agree.
            if (name == g_wszWMProtected && length >= 4) {
                const bool on = littleEndian(value, length, 4) != 0;
                info->mediaType = on ? 6 : 5;
                info->isProtected = on ? 1 : 0;
            }
            break;
        default:
            break;
    }
}

// The record is not cleared first, so a field without a matching attribute keeps the value the
// caller left in it. If the count or an attribute cannot be read, the reading ends there, what was
// stored so far stays, and the result still comes from closing the editor.
HRESULT ReadWmaAttributes(const char16_t* path, int stream, SONG_FILE_INFO* info) {
    if (!path || !info) return E_INVALIDARG;
    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* header = nullptr;
    HRESULT hr = talmo::common::OpenMetadataEditor(path, &editor, &header, nullptr);
    if (FAILED(hr)) {
        // Both pointers start as null, so an interface the failed open did not deliver is skipped
        // and one it did deliver is released.
        if (header) header->Release();
        if (editor) editor->Release();
        return hr;
    }
    WORD count = 0;
    WORD streamNumber = static_cast<WORD>(stream);
    if (SUCCEEDED(header->GetAttributeCount(streamNumber, &count))) {
        std::vector<char16_t> name;
        std::vector<BYTE> value;
        for (WORD i = 0; i < count; ++i) {
            WORD nameLength = 0, valueLength = 0;
            WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
            // GetAttributeByIndex takes the stream number by pointer and may write to it, so it is
            // set again for each attribute.
            streamNumber = static_cast<WORD>(stream);
            // The first call passes null buffers and only asks for the sizes; the second, after
            // the buffers have been sized, fetches the data.
            if (FAILED(header->GetAttributeByIndex(i, &streamNumber, nullptr, &nameLength, &type,
                                                   nullptr, &valueLength)))
                break;
            // The extra element keeps the name zero-terminated even if the reported length leaves
            // the terminator out. nameLength counts characters, while valueLength counts bytes.
            name.assign(nameLength + 1u, 0);
            value.assign(valueLength + 1u, 0);
            if (FAILED(header->GetAttributeByIndex(i, &streamNumber, name.data(), &nameLength,
                                                   &type, value.data(), &valueLength)))
                break;
            // The view is built from the pointer and ends at the first zero. Built from
            // nameLength, it could include the terminator and then match none of the known names.
            StoreWmaAttribute(std::u16string_view(name.data()), type, value.data(), valueLength,
                              info);
        }
    }
    hr = editor->Close();
    header->Release();
    editor->Release();
    return hr;
}

// Walks the attributes of stream 0 with the same two calls per attribute as ReadWmaAttributes, but
// keeps names and texts as they are, without the length limit. Two attributes T = "A" and G = "B"
// give "T : A", a zero, "G : B" and two zeros.
std::u16string ReadWmaTagText(const char16_t* path) {
    if (!path) return {};
    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* header = nullptr;
    if (FAILED(talmo::common::OpenMetadataEditor(path, &editor, &header, nullptr))) {
        if (header) header->Release();
        if (editor) editor->Release();
        return {};
    }
    std::u16string text;
    WORD count = 0;
    if (SUCCEEDED(header->GetAttributeCount(0, &count))) {
        std::vector<char16_t> name;
        std::vector<BYTE> value;
        for (WORD i = 0; i < count; ++i) {
            WORD stream = 0, nameLength = 0, valueLength = 0;
            WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
            if (FAILED(header->GetAttributeByIndex(i, &stream, nullptr, &nameLength, &type, nullptr,
                                                   &valueLength)))
                break;
            name.assign(nameLength + 1u, 0);
            value.assign(valueLength + 2u, 0);
            if (FAILED(header->GetAttributeByIndex(i, &stream, name.data(), &nameLength, &type,
                                                   value.data(), &valueLength)))
                break;
            // Attributes of other types are passed over without ending the walk.
            if (type != WMT_TYPE_STRING) continue;
            std::u16string v(valueLength / 2, u'\0');
            std::memcpy(v.data(), value.data(), v.size() * 2);
            // Cuts the text at its first zero, which also drops the stored terminator. A zero left
            // inside would look like the end of an entry, and two in a row like the end of the
            // list.
            v.resize(std::u16string_view(v.c_str()).size());
            text += std::u16string(name.data()) + u" : " + v;
            text += u'\0';
        }
    }
    editor->Close();
    header->Release();
    editor->Release();
    // This second zero is the empty text that closes the list. With no entries the result stays
    // completely empty, so a caller can test it with empty().
    if (!text.empty()) text += u'\0';
    return text;
}

CWmaTagEditor::CWmaTagEditor() = default;
CWmaTagEditor::~CWmaTagEditor() = default;

// Builds the full attribute list before the editor is opened, then sets the entries in order and
// stops at the first failure. Empty texts are passed on as a lone terminating zero; unlike
// WriteChangedTags, this method does not delete attributes.
int CWmaTagEditor::WriteTags(const std::u16string& path, const std::u16string& title,
                             const std::u16string& artist, const std::u16string& album,
                             const std::u16string& genre, const std::u16string& year,
                             const std::u16string& comment, int trackNumber,
                             const std::u16string& uniqueFileId) {
    if (path.empty() || !fileExists(path)) return 1;
    m_strTitle = title;
    m_strArtist = artist;
    m_strAlbum = album;
    m_strGenre = genre;
    m_strYear = year;
    m_strComment = comment;
    // This test comes after the members are assigned, so they hold the new texts even when a
    // read-only file makes the call return 1.
    if (CMp3TagReader::IsFileReadOnly(path)) return 1;

    struct Attribute {
        const char16_t* name;
        WMT_ATTR_DATATYPE type;
        std::vector<BYTE> value;
    };
    std::vector<Attribute> attributes = {
        {g_wszWMTitle, WMT_TYPE_STRING, stringValue(title)},
        {g_wszWMAuthor, WMT_TYPE_STRING, stringValue(artist)},
        {g_wszWMAlbumTitle, WMT_TYPE_STRING, stringValue(album)},
        {g_wszWMGenre, WMT_TYPE_STRING, stringValue(genre)},
        {g_wszWMYear, WMT_TYPE_STRING, stringValue(year)},
    };
    // The number is written twice: zero-based as a DWORD and one-based as text with at least two
    // digits. Track 7 gives 6 and "07", track 12 gives 11 and "12".
    if (trackNumber > 0) {
        // The zeroed buffer supplies the terminator; the longest positive int has 10 digits, so 16
        // units are enough.
        char16_t text[16] = {};
        std::string digits = trackNumber < 10 ? "0" : "";
        digits += std::to_string(trackNumber);
        std::copy(digits.begin(), digits.end(), text);
        attributes.push_back({g_wszWMTrack, WMT_TYPE_DWORD,
                              dwordValue(static_cast<std::uint32_t>(trackNumber - 1))});
        attributes.push_back({g_wszWMTrackNumber, WMT_TYPE_STRING, stringValue(text)});
    }
    attributes.push_back({g_wszWMDescription, WMT_TYPE_STRING, stringValue(comment)});
    if (!uniqueFileId.empty())
        attributes.push_back(
            {u"GN/UniqueFileIdentifier", WMT_TYPE_STRING, stringValue(uniqueFileId)});

    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* header = nullptr;
    HRESULT hr = talmo::common::OpenMetadataEditor(path.c_str(), &editor, &header, nullptr);
    for (const Attribute& a : attributes) {
        // Also catches a failed open: the loop ends before `header` is used, and control still
        // reaches the releases below.
        if (FAILED(hr)) break;
        // SetAttribute takes the size as a WORD, so a larger value would be cut by the cast. The
        // longest text that fits has 32,766 units, which with its terminator makes 65,534 bytes.
        if (a.value.size() > 0xFFFF) {
            hr = E_INVALIDARG;
            break;
        }
        hr = header->SetAttribute(0, a.name, a.type, a.value.data(),
                                  static_cast<WORD>(a.value.size()));
    }
    // Nothing is saved unless every attribute was set: the file stays as it was.
    if (SUCCEEDED(hr))
        hr = editor->Flush();
    else if (editor && header)
        editor->Close();
    if (header) header->Release();
    if (editor) editor->Release();
    return SUCCEEDED(hr) ? 0 : 1;
}

// Each optional has three states: absent leaves the attribute alone, a text sets it, and an empty
// text deletes it. With all three absent the answer is 0 before the path is even checked.
int CWmaTagEditor::WriteChangedTags(const std::u16string& path, const SONG_TAG_CHANGES& changes) {
    if (!changes.artist && !changes.album && !changes.genre) return 0;
    if (path.empty() || !fileExists(path) || CMp3TagReader::IsFileReadOnly(path)) return 1;
    const std::pair<const char16_t*, const std::optional<std::u16string>*> fields[] = {
        {g_wszWMAuthor, &changes.artist},
        {g_wszWMAlbumTitle, &changes.album},
        {g_wszWMGenre, &changes.genre}};
    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* header = nullptr;
    IWMHeaderInfo3* header3 = nullptr;
    HRESULT hr = talmo::common::OpenMetadataEditor(path.c_str(), &editor, &header, &header3);
    for (const auto& [name, value] : fields) {
        if (FAILED(hr)) break;
        if (!value->has_value()) continue;
        if (!(*value)->empty()) {
            const std::vector<BYTE> bytes = stringValue(**value);
            hr = bytes.size() > 0xFFFF
                     ? E_INVALIDARG
                     : header->SetAttribute(0, name, WMT_TYPE_STRING, bytes.data(),
                                            static_cast<WORD>(bytes.size()));
            // A failure in `hr` is not lost here: the test at the top of the loop ends the work
            // before the next field.
            continue;
        }
        // An emptied text leaves no attribute behind (every value of the name, from the last).
        WORD count = 0;
        // Called without a buffer, this only counts the values stored under the name; the second
        // call fills in their indexes. A count of zero means there is nothing to delete and is no
        // failure.
        hr = header3->GetAttributeIndices(0, name, nullptr, nullptr, &count);
        if (FAILED(hr) || count == 0) continue;
        std::vector<WORD> indexes(count);
        hr = header3->GetAttributeIndices(0, name, nullptr, indexes.data(), &count);
        // Runs from count - 1 down to 0 and stops at the first failure. Going backwards keeps the
        // remaining indexes valid: with values at 2 and 5, deleting 2 first could move the other
        // to 4.
        for (std::size_t i = count; SUCCEEDED(hr) && i-- > 0;)
            hr = header3->DeleteAttribute(0, indexes[i]);
    }
    // Nothing is saved unless every change was made: the file stays as it was.
    if (SUCCEEDED(hr))
        hr = editor->Flush();
    else if (editor && header)
        editor->Close();
    if (header3) header3->Release();
    if (header) header->Release();
    if (editor) editor->Release();
    return SUCCEEDED(hr) ? 0 : 1;
}
