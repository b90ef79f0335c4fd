/*
 * Writes metadata attributes into Windows Media files through the metadata editor of the Windows
 * Media Format SDK. Text values are first turned into the raw bytes that their attribute type
 * calls for, then handed to the header interface obtained by OpenMetadataEditor. Nothing reaches
 * the file until Flush, and Close gives the changes up. SetWmaAttribute handles one attribute of a
 * chosen stream, while WriteTags writes a set of common tags in one pass. Both start with null
 * interface pointers and release what they received even when opening failed halfway.
 */
#include "common/wma_attributes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/text.h"

namespace talmo::common {

namespace {

std::string utf8(const char16_t* text) {
    return text ? text::toNarrow(text, CP_UTF8) : "";
}

unsigned hex(HRESULT hr) {
    return static_cast<unsigned>(hr);
}

}  // namespace

// Numbers are read as decimal text, and text that does not start with a number becomes 0, so a
// BOOL must be given as "1" and not as "true". For a string type the value must not be null, since
// a std::u16string is built from it. An unknown type empties out and returns false.
bool WmaAttributeValue(int type, const char16_t* value, std::vector<BYTE>& out) {
    const std::string digits = utf8(value);
    // The type of v decides how many bytes are produced, so the casts at the calls matter: 4 for
    // DWORD and BOOL, 8 for QWORD, 2 for WORD.
    auto put = [&](auto v) {
        out.resize(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
    };
    switch (type) {
        case WMT_TYPE_DWORD:
        case WMT_TYPE_BOOL:
            put(static_cast<std::uint32_t>(std::strtol(digits.c_str(), nullptr, 10)));
            return true;
        case WMT_TYPE_STRING: {
            const std::u16string s = value;
            // The size covers the terminator and counts bytes: "ab" takes (2 + 1) * 2 = 6.
            out.resize((s.size() + 1) * 2);
            std::memcpy(out.data(), s.c_str(), out.size());
            return true;
        }
        case WMT_TYPE_QWORD:
            put(static_cast<std::uint64_t>(std::strtoll(digits.c_str(), nullptr, 10)));
            return true;
        case WMT_TYPE_WORD:
            // Only the low 16 bits are kept: "65537" becomes 1.
            put(static_cast<std::uint16_t>(std::strtol(digits.c_str(), nullptr, 10) & 0xFFFF));
            return true;
        default:
            out.clear();
            return false;
    }
}

namespace {

bool valueBytes(int type, const char16_t* value, std::vector<BYTE>& out) {
    if (WmaAttributeValue(type, value, out)) return true;
    std::printf("Unsupported data type for SetAttribute\n");
    return false;
}

}  // namespace

// The editor is required, while either header pointer may be null when the caller does not need
// it. On failure the interfaces already obtained stay in the caller's pointers, so the caller must
// initialise them to null and release them in every case.
HRESULT OpenMetadataEditor(const char16_t* path, IWMMetadataEditor** editor,
                           IWMHeaderInfo** headerInfo, IWMHeaderInfo3** headerInfo3) {
    if (!path || !editor) return E_INVALIDARG;
    HRESULT hr = WMCreateEditor(editor);
    if (FAILED(hr)) {
        std::printf("Could not create Metadata Editor ( hr=0x%08x ).\n", hex(hr));
        return hr;
    }
    hr = (*editor)->Open(path);
    if (FAILED(hr)) {
        std::printf("Could not open the file %s ( hr=0x%08x ).\n", utf8(path).c_str(), hex(hr));
        return hr;
    }
    if (headerInfo) {
        hr = (*editor)->QueryInterface(IID_PPV_ARGS(headerInfo));
        if (FAILED(hr)) {
            std::printf("Could not QI for IWMHeaderInfo ( hr=0x%08x ).\n", hex(hr));
            return hr;
        }
    }
    if (headerInfo3) {
        hr = (*editor)->QueryInterface(IID_PPV_ARGS(headerInfo3));
        // No early return is needed, as this is the last step and hr carries the failure out.
        if (FAILED(hr)) std::printf("Could not QI for IWMHeaderInfo3 ( hr=0x%08x ).\n", hex(hr));
    }
    return hr;
}

HRESULT SetWmaAttribute(const char16_t* path, WORD stream, const char16_t* name, int type,
                        const char16_t* value) {
    if (!path || !name || !value) return E_INVALIDARG;
    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* info = nullptr;
    HRESULT hr = OpenMetadataEditor(path, &editor, &info, nullptr);
    if (SUCCEEDED(hr)) {
        std::vector<BYTE> bytes;
        valueBytes(type, value, bytes);
        hr = info->SetAttribute(stream, name, static_cast<WMT_ATTR_DATATYPE>(type),
                                bytes.empty() ? nullptr : bytes.data(),
                                static_cast<WORD>(bytes.size()));
        if (FAILED(hr)) {
            std::printf("SetAttribute failed for Attribute name %s ( hr=0x%08x ).\n",
                        utf8(name).c_str(), hex(hr));
        } else {
            // Flush saves the change and closes the file, so Close is left for the failure paths.
            hr = editor->Flush();
            if (FAILED(hr))
                std::printf("Could not flush the file %s ( hr=0x%08x ).\n", utf8(path).c_str(),
                            hex(hr));
        }
        if (FAILED(hr)) editor->Close();
    }
    // After a failed Open the editor exists but info is still null, so each pointer is tested on
    // its own.
    if (info) info->Release();
    if (editor) editor->Release();
    return hr;
}

// Returns 1 when all non-empty tags were set and flushed, otherwise 0. The first failing attribute
// ends the loop.
int CWmaTagWriter::WriteTags(const std::u16string& path, const std::u16string& title,
                             const std::u16string& artist, const std::u16string& album,
                             const std::u16string& genre, const std::u16string& year,
                             int trackNumber, const std::u16string& comment,
                             const std::u16string& tagFileId) {
    if (path.empty()) return 0;
    char16_t track[16] = {}, index[16] = {};
    // Track 0 means no number: both buffers stay empty and their items are skipped below.
    if (trackNumber != 0) {
        text::formatInto(track, 16, u"%02d", trackNumber);
        // WM/Track counts from zero and WM/TrackNumber from one: track 5 gives "04", stored as the
        // number 4, and the text "05".
        text::formatInto(index, 16, u"%02d", trackNumber - 1);
    }
    struct Item {
        const char16_t* name;
        int type;
        std::u16string value;
    };
    const Item items[] = {
        {u"Title", WMT_TYPE_STRING, title},
        {u"Author", WMT_TYPE_STRING, artist},
        {u"WM/AlbumTitle", WMT_TYPE_STRING, album},
        {u"WM/Genre", WMT_TYPE_STRING, genre},
        {u"WM/Year", WMT_TYPE_STRING, year},
        {u"WM/Track", WMT_TYPE_DWORD, index},
        {u"WM/TrackNumber", WMT_TYPE_STRING, track},
        {u"Description", WMT_TYPE_STRING, comment},
        {u"GN/UniqueFileIdentifier", WMT_TYPE_STRING, tagFileId},
    };
    IWMMetadataEditor* editor = nullptr;
    IWMHeaderInfo* info = nullptr;
    HRESULT hr = OpenMetadataEditor(path.c_str(), &editor, &info, nullptr);
    int result = SUCCEEDED(hr) ? 1 : 0;
    bool changed = false;
    for (const Item& item : items) {
        // Tested before info is used, because a failed open may have left it null.
        if (!result) break;
        // An empty value does not erase anything: the attribute already in the file stays as it
        // is.
        if (item.value.empty()) continue;
        std::vector<BYTE> bytes;
        valueBytes(item.type, item.value.c_str(), bytes);
        // Stream 0 addresses the file as a whole rather than one of its streams.
        hr = info->SetAttribute(0, item.name, static_cast<WMT_ATTR_DATATYPE>(item.type),
                                bytes.data(), static_cast<WORD>(bytes.size()));
        if (FAILED(hr)) {
            std::printf("SetAttribute failed for Attribute name %s ( hr=0x%08x ).\n",
                        utf8(item.name).c_str(), hex(hr));
            result = 0;
        } else {
            changed = true;
        }
    }
    // The attributes set before a failure are kept: they are flushed too.
    if (editor && info && changed) {
        hr = editor->Flush();
        if (FAILED(hr)) {
            std::printf("Could not flush the file %s ( hr=0x%08x ).\n",
                        text::toNarrow(path, CP_UTF8).c_str(), hex(hr));
            result = 0;
        }
    } else if (editor && info) {
        // Nothing was set, so the file is closed without being rewritten.
        editor->Close();
    }
    if (info) info->Release();
    if (editor) editor->Release();
    return result;
}

}  // namespace talmo::common
