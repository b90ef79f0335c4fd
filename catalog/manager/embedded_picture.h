// The picture inside an MP3 file's ID3v2 tag (versions 2.3 and 2.4): the data of the last usable
// attached-picture frame and the extension its MIME type gives.
#pragma once

#include <string>

namespace talmo::catalog {

struct EmbeddedPicture {
    bool found = false;
    std::string extension;  // three ASCII letters or digits
    std::string data;
};

enum class PictureRead {
    failed,  // not ".mp3", unreadable, a short header or extended header
    noTag,   // no "ID3" marker
    read,    // the tag was walked (found or not)
};

// The whole tag is read into memory, bounded by its size and the file's; every frame size is
// checked against what remains of it.
PictureRead readEmbeddedPicture(const std::u16string& windowsPath, EmbeddedPicture& out);

}  // namespace talmo::catalog
