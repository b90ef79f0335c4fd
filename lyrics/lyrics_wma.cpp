/*
 * Reads, writes and empties the WM/Lyrics attribute of a WMA file and reads its duration through
 * the Windows Media metadata editor. Each function opens its own Editor, works through the header
 * interface obtained from it and leaves the closing to the destructor. A change reaches the file
 * only with Flush, which also closes it, so a successful writer drops the editor pointer before
 * the destructor runs.
 */
#include "lyrics_wma.h"

#include "lyrics_file.h"
#include "win/com.h"
#include "win/wmsdk.h"

namespace talmo::lyrics {

namespace {

constexpr const char16_t* kLyrics = u"WM/Lyrics";

struct Editor {
    com::ComPtr<IWMMetadataEditor> editor;
    com::ComPtr<IWMHeaderInfo> info;
    bool open(const std::u16string& path) {
        if (FAILED(WMCreateEditor(editor.put())) || FAILED(editor->Open(path.c_str()))) {
            editor.reset();
            return false;
        }
        if (FAILED(editor.queryInterface(info))) {
            editor->Close();
            editor.reset();
            return false;
        }
        return true;
    }
    // The header interface is released first, because it belongs to the editor that is about to be
    // closed.
    ~Editor() {
        info.reset();
        if (editor) editor->Close();  // after a Flush this answers E_UNEXPECTED: harmless
    }
};

}  // namespace

int findWmaRecord(const std::u16string& path, const PlayerTable& players,
                  std::vector<std::uint8_t>& record) {
    record.clear();
    Editor e;
    if (!e.open(path)) return kFoundNoLyrics;
    WORD stream = 0, length = 0;
    WMT_ATTR_DATATYPE type{};
    // With a null buffer the call only reports the length, which sizes the record for the second
    // call.
    if (FAILED(e.info->GetAttributeByName(&stream, kLyrics, &type, nullptr, &length)) ||
        length == 0)
        return kFoundNoLyrics;
    record.resize(length);
    if (FAILED(e.info->GetAttributeByName(&stream, kLyrics, &type, record.data(), &length))) {
        record.clear();
        return kFoundNoLyrics;
    }
    record.resize(length);
    // The mark test skips the first byte and compares the next 15, so it needs 16.
    if (record.size() < 16) return kFoundUnknownMark;
    const std::string_view afterBracket(reinterpret_cast<const char*>(record.data()) + 1, 15);
    return players.matchMarkType(afterBracket) ? kFoundKnownMark : kFoundUnknownMark;
}

int writeWmaRecord(const std::u16string& path, const std::vector<std::uint8_t>& record) {
    Editor e;
    if (!e.open(path)) return kWriteUnreadable;
    // The length parameter is a WORD: without this test 65,536 bytes would be passed as 0.
    if (record.size() > 0xFFFF ||
        FAILED(e.info->SetAttribute(0, kLyrics, WMT_TYPE_BINARY, record.data(),
                                    static_cast<WORD>(record.size()))) ||
        FAILED(e.editor->Flush()))
        return kWriteFailed;
    e.editor.reset();
    return kWriteOk;
}

bool deleteWmaRecord(const std::u16string& path) {
    Editor e;
    if (!e.open(path)) return false;
    static const BYTE none = 0;
    if (FAILED(e.info->SetAttribute(0, kLyrics, WMT_TYPE_BINARY, &none, 0)) ||
        FAILED(e.editor->Flush()))
        return false;
    e.editor.reset();
    return true;
}

std::int64_t wmaDurationCs(const std::u16string& path) {
    Editor e;
    if (!e.open(path)) return 0;
    WORD stream = 0, length = 8;
    WMT_ATTR_DATATYPE type{};
    QWORD duration = 0;
    if (FAILED(e.info->GetAttributeByName(&stream, g_wszWMDuration, &type,
                                          reinterpret_cast<BYTE*>(&duration), &length)))
        return 0;
    // Duration counts units of 100 ns, and 100,000 of them make 10 ms: 2,000,000,000 gives 20,000
    // centiseconds, or 200 s.
    return static_cast<std::int64_t>(duration / 100000);
}

}  // namespace talmo::lyrics
