// The content manager's string table (ids 512 to 535), in English and Korean; the other
// languages read the English texts.
#pragma once

#include <string>

#include "win/base.h"

namespace talmo::catalog {

// The text of an id, at most 1024 characters; "Unknown Error" for an id the table lacks.
std::u16string contentManagerString(UINT id, bool korean);

}  // namespace talmo::catalog
