// Windows Media header attributes written through the ASF layer's metadata editor: one attribute
// per call (SetWmaAttribute), or the ripper's tags in one pass (CWmaTagWriter). Failures are
// returned as HRESULTs and printed on standard output.
#pragma once

#include <string>
#include <vector>

#include "win/wmsdk.h"

namespace talmo::common {

// Creates the editor and opens the file; asks for the header info and header info 3 when the
// pointers are given. The editor is handed back even when a later step failed; the caller
// releases what it got.
HRESULT OpenMetadataEditor(const char16_t* path, IWMMetadataEditor** editor,
                           IWMHeaderInfo** headerInfo, IWMHeaderInfo3** headerInfo3);

// The bytes SetAttribute takes for a value given as text, by type: 0 DWORD, 3 BOOL (decimal
// number), 1 STRING (UTF-16 with its terminator), 4 QWORD, 5 WORD. False (and no bytes) for
// another type.
bool WmaAttributeValue(int type, const char16_t* value, std::vector<BYTE>& out);

// One attribute, its value as text converted by type: 0 DWORD, 1 STRING, 3 BOOL, 4 QWORD, 5 WORD.
HRESULT SetWmaAttribute(const char16_t* path, WORD stream, const char16_t* name, int type,
                        const char16_t* value);

class CWmaTagWriter {
  public:
    // 1 when every attribute it tried was written; 0 for an empty path or the first failure
    // (those before it are kept). All attributes go through one editor and one flush.
    int WriteTags(const std::u16string& path, const std::u16string& title,
                  const std::u16string& artist, const std::u16string& album,
                  const std::u16string& genre, const std::u16string& year, int trackNumber,
                  const std::u16string& comment, const std::u16string& tagFileId);
};

}  // namespace talmo::common
