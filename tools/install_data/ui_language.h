// The user-interface language an installation starts with, chosen from the user's locale.
#pragma once

#include <string>

namespace talmo::install {

// The language code (kor, jpn, chs, cht, ger, fre or eng) for a locale name such as
// "ko_KR.UTF-8"; anything unknown, "C" and "POSIX" give eng.
std::u16string languageForLocale(const std::string& locale);

// The locale that decides the language of messages: LC_ALL, else LC_MESSAGES, else LANG
// (the first that is set and not empty), as the C library decides it.
std::string messagesLocale(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace talmo::install
