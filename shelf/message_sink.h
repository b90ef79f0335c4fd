// Where the program's message boxes go: QtMessageSink shows them with QMessageBox; tests put a
// sink of their own in its place to read them.
#pragma once

#include <string_view>

#include "win/base.h"

namespace shelf {

class IMessageSink {
  public:
    virtual ~IMessageSink() = default;
    // `style`: MB_OK with an icon flag (MB_ICONWARNING). Answers the button pressed (IDOK).
    virtual int MessageBox(std::u16string_view text, std::u16string_view caption, UINT style) = 0;
};

class QtMessageSink final : public IMessageSink {
  public:
    int MessageBox(std::u16string_view text, std::u16string_view caption, UINT style) override;
};

}  // namespace shelf
