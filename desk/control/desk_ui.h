// What the application control needs of a user interface: the wait cursor, font metrics and the
// background bitmaps. A process without a Qt application on the calling thread gets the quiet
// answers (no cursor, a heading of 20, no bitmap); tests install their own. The background
// bitmaps are not drawn yet: loadBitmap answers null, so bkgPicture reads VT_EMPTY.
#pragma once

#include <memory>
#include <optional>

#include "win/base.h"

namespace talmo::desk {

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
};

// The interface in use (the quiet one unless one was installed).
DeskUi& deskUi();
// Installs `ui` for the process (null puts the quiet one back); answers the one it replaces.
std::shared_ptr<DeskUi> installDeskUi(std::shared_ptr<DeskUi> ui);

}  // namespace talmo::desk
