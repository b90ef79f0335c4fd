// What the agent reads and writes of the main program's settings, the lookup tables of the update
// flows and the routines they share. No Qt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace agent {

// The values under the main program's key, with their defaults when missing.
DWORD IsAutoDeviceOn();              // `autodevice`, 1
std::u16string GetProgramPath();     // `ProgramPath`, empty
std::u16string GetDeviceLanguage();  // `devicelanguage`, empty
std::u16string GetDeviceMode();      // `devicemode`, empty
// `FirmwareVersion` "major.minor" (each part by its leading digits); the outputs are left as they
// are when the value is missing.
void GetInstalledFirmwareVersion(unsigned& major, unsigned& minor);
// The same for the value named by the model followed by "_Bootloader".
void GetInstalledBootloaderVersion(const std::u16string& model, unsigned& major, unsigned& minor);
int GetLinkIndex();
void SetLinkIndex(int index);
// `firmwarerefused`: the firmware image last refused for want of its size ("section version
// name"), so that automatic checks tell it once.
std::u16string GetRefusedFirmware();
void SetRefusedFirmware(const std::u16string& mark);

// The string number of the firmware image name of a model (compared without regard to case).
UINT ModelImageStringId(std::u16string_view model);
// The model word of every update address.
constexpr std::u16string_view kModelWord = u"q5";
// The player-language folder of a `devicelanguage` code: the code lower-cased when it is one of
// the player's 40 languages ("jap" becomes "jpn"), else "kor".
std::u16string DeviceLanguageFolder(std::u16string_view code);
// A host or folder string of the language bundle as the update addresses use it: lower-cased, one
// trailing "/" removed.
std::u16string AddressPart(UINT stringId);

// The version number of a file's four parts: 1000 × major + 100 × minor + 10 × build, and the
// revision. FALSE when the path is empty or the file carries no version; `parts` (when given)
// receives the four parts.
BOOL GetProgramVersionNumbers(const std::u16string& path, unsigned& number, unsigned& revision,
                              WORD* parts = nullptr);
// String 148 formatted with the four parts of the main program's version ("tHub" beside the agent);
// empty when it carries none.
std::u16string GetMainProgramVersionText();

// A command line as Windows quotes it: each argument in double quotes when it is empty or holds a
// blank, a tab or a quote, with the quote and the backslashes before it escaped.
std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace agent
