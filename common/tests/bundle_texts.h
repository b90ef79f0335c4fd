// What the tests of translated windows share: the texts a window shows, the texts of a built
// language bundle, and the judge that finds English left in a window shown in another language.
#pragma once

#include <QString>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace bundletexts {

// The texts a window shows: its caption and those of its buttons, labels, group boxes, tabs and
// list headers, its own and its children's.
std::vector<QString> ShownTexts(const QWidget& window);

// Every text of the built bundle bin/`file` (for example "tHubEng.lang"): its strings and the
// texts of its dialog templates. Empty when the bundle cannot be read.
std::set<QString> BundleTexts(const std::string& file);

// What a message box of the program's kind shows, for each button style (OK, OK and Cancel, Yes
// and No, Yes, No and Cancel): it is shown, read and closed.
std::vector<QString> MessageBoxTexts();

// The shown texts that stayed English: with a piece (a caption's pieces lie between " - " and
// parentheses) written in Latin letters alone that holds, as whole words, a text of the English
// bundle that the other language's bundle does not carry as well, or the toolkit's English text of
// a standard button.
std::vector<QString> EnglishLeftovers(const std::vector<QString>& shown,
                                      const std::set<QString>& english,
                                      const std::set<QString>& other);

}  // namespace bundletexts
