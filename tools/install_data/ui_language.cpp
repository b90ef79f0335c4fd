#include "ui_language.h"

namespace talmo::install {

std::u16string languageForLocale(const std::string& locale) {
    // "ll_CC.charset@modifier": the language, then the country.
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    const std::string language = name.substr(0, name.find('_'));
    const std::string country =
        name.find('_') == std::string::npos ? "" : name.substr(name.find('_') + 1);
    if (language == "ko") return u"kor";
    if (language == "ja") return u"jpn";
    if (language == "zh") return country == "TW" || country == "HK" ? u"cht" : u"chs";
    if (language == "de") return u"ger";
    if (language == "fr") return u"fre";
    return u"eng";
}

std::string messagesLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* v : {lcAll, lcMessages, lang})
        if (v && *v) return v;
    return {};
}

}  // namespace talmo::install
