// Shared between the text layer's sources.
#pragma once

#include <string>
#include <string_view>

#include "win/text.h"

namespace talmo::text {

enum class Result { Ok, BadPage, Invalid };

// Bytes of a code page to UTF-16. Undecodable bytes become U+FFFD, or fail when strict.
Result decode(std::string_view in, UINT page, bool strict, std::u16string& out);
// UTF-16 to a code page. Unrepresentable characters become defaultChar, or fail when strict.
Result encode(std::u16string_view in, UINT page, std::string_view defaultChar, bool strict,
              std::string& out, bool& usedDefault);

void refreshLocaleSettings();

}  // namespace talmo::text
