// What the application control needs of a user interface: the wait cursor, font metrics, the
// background bitmaps, an open-file picker, a folder picker, a message box and the splash-screen
// dialog. A process without a Qt application on the calling thread gets the quiet answers (no
// cursor, a heading of 20, no bitmap, cancelled pickers, no dialog); tests install their own. The
// background bitmaps are not drawn yet: loadBitmap answers null, so bkgPicture reads VT_EMPTY.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "win/base.h"

namespace talmo::desk {

// What an open-file picker shows.
struct FilePick {
    std::u16string filterName;  // "Firmware Image File (*.mi4)"
    std::u16string pattern;     // "*.mi4"
    std::u16string defaultExtension;
    std::u16string title;
};

class DeskUi {
  public:
    virtual ~DeskUi() = default;
    virtual void showWaitCursor() {}
    virtual void restoreCursor() {}
    // The height plus external leading of a font given by its handle; none when unknown.
    virtual std::optional<LONG> headingHeight(void* /*font*/) { return std::nullopt; }
    // Bitmap resource 202 or 203 as a picture handle with its size; null when there is none.
    virtual void* loadBitmap(UINT /*id*/, LONG* /*width*/, LONG* /*height*/) { return nullptr; }
    virtual void freeBitmap(void* /*bitmap*/) {}
    // The chosen file in the Windows form; none when cancelled.
    virtual std::optional<std::u16string> pickOpenFile(const FilePick& /*pick*/) {
        return std::nullopt;
    }
    // A folder chosen from the desktop down, in the Windows form; none when cancelled.
    virtual std::optional<std::u16string> pickFolder() { return std::nullopt; }
    virtual void messageBox(const std::u16string& /*caption*/, const std::u16string& /*text*/) {}
    // Runs the splash-screen dialog (2001); the id of the button that ended it, 0 when none ran.
    virtual int runSplashDialog() { return 0; }
};

// The interface in use (the quiet one unless one was installed).
DeskUi& deskUi();
// Installs `ui` for the process (null puts the quiet one back); answers the one it replaces.
std::shared_ptr<DeskUi> installDeskUi(std::shared_ptr<DeskUi> ui);

}  // namespace talmo::desk
