// The shared text edit: its own text and background colours, an optional context menu from the
// language bundle, an optional placeholder text that stands in for an empty edit while it has no
// focus, an optional character filter, and the Ctrl shortcuts handled before the edit's own.
#pragma once

#include <QLineEdit>
#include <memory>
#include <string>

#include "win/base.h"

class QMenu;

// Answers, for each typed character, whether the edit takes it.
class CEditExFilter {
  public:
    virtual ~CEditExFilter() = default;
    virtual bool Accept(char16_t ch) const = 0;
};

// The menu resource type of the language bundles ("#4/#<id>").
inline constexpr UINT kMenuResourceType = 4;
// The edits' context menu in the bundles: undo, cut, copy, paste, delete and select all.
inline constexpr UINT IDR_EDIT_CONTEXT_MENU = 170;

class CEditEx : public QLineEdit {
  public:
    explicit CEditEx(QWidget* parent = nullptr);
    ~CEditEx() override;

    // The text put in while the edit is empty and unfocused (empty: none).
    void SetPlaceholder(const std::u16string& text) { m_strPlaceholder = text; }
    const std::u16string& GetPlaceholder() const { return m_strPlaceholder; }

    // Null removes the filter.
    void SetFilter(std::unique_ptr<CEditExFilter> filter);
    // 0: the default context menu.
    void SetContextMenuId(UINT id) { m_nMenuId = id; }
    UINT GetContextMenuId() const { return m_nMenuId; }
    void SetCopyAllowed(BOOL allowed) { m_bCopyAllowed = allowed; }
    BOOL IsCopyAllowed() const { return m_bCopyAllowed; }

    // 0x00BBGGRR; each answers the previous colour and repaints.
    COLORREF SetBkColor(COLORREF color);
    COLORREF SetTextColor(COLORREF color);
    COLORREF GetBkColor() const { return m_crBkColor; }
    COLORREF GetTextColor() const { return m_crTextColor; }

    // The menu a right click shows: the bundle's menu by id (its first sub-menu), or the default
    // one when there is no id or the bundle lacks it. The caller owns it.
    std::unique_ptr<QMenu> BuildContextMenu();

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Text an input method commits meets the filter too.
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // A refused character; tests count the calls.
    virtual void Beep();

  private:
    bool HandleCtrlKey(QKeyEvent* event);
    void ApplyColors();
    std::unique_ptr<QMenu> BuildDefaultMenu();

    std::u16string m_strPlaceholder;
    COLORREF m_crBkColor;
    COLORREF m_crTextColor;
    std::unique_ptr<CEditExFilter> m_pFilter;
    UINT m_nMenuId = 0;
    BOOL m_bCopyAllowed = 1;
};

// A menu resource of the bundles, as text: "POPUP<TAB>title" opens a sub-menu, "-" is a separator,
// "command<TAB>text" an item, '#' starts a comment. Commands of the edit menu: undo, cut, copy,
// paste, delete, selectall. Answers false when the text holds no sub-menu.
struct EditMenuItem {
    std::string command;  // empty for a separator
    QString text;
};
bool ParseFirstSubMenu(const std::string& resource, std::vector<EditMenuItem>& items);
