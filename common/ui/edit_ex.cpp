/*
 * A line edit with its own colours, an optional character filter, a placeholder and a context menu
 * that can come from a resource. Ctrl shortcuts are taken in event(), ahead of keyPressEvent(),
 * while typed keys and input method commits are put to the filter before the base class sees them.
 * The m_bCopyAllowed flag is consulted by the shortcuts and by both ways of building the menu. The
 * menu is built anew for each request, so its enabled states match the selection, clipboard and
 * undo state of that moment.
 */
#include "common/edit_ex.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <sstream>

#include "common/resources.h"

namespace {

// Red is in the lowest byte of a COLORREF: 0x0000FF becomes pure red, 0xFF0000 pure blue.
QColor toQColor(COLORREF c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// Inverse of toQColor; the alpha of the colour is dropped.
COLORREF fromQColor(const QColor& c) {
    return static_cast<COLORREF>(c.red()) | (static_cast<COLORREF>(c.green()) << 8) |
           (static_cast<COLORREF>(c.blue()) << 16);
}

std::u16string text16(const QString& s) {
    return s.toStdU16String();
}

}  // namespace

// Reads lines of the form command, tab, text, and collects those between the first POPUP line and
// the next one. Returns whether a POPUP was found, so a sub-menu without items still counts as
// success. Items from an earlier call are cleared first.
bool ParseFirstSubMenu(const std::string& resource, std::vector<EditMenuItem>& items) {
    items.clear();
    std::istringstream in(resource);
    std::string line;
    bool inPopup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and lines starting with # carry no item.
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        const std::string key = line.substr(0, tab);
        const std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        if (key == "POPUP") {
            if (inPopup) break;  // only the first sub-menu is shown
            inPopup = true;
            continue;
        }
        // Items ahead of the first POPUP belong to no sub-menu and are skipped.
        if (!inPopup) continue;
        // A separator is stored as an item with an empty command, which BuildContextMenu tests
        // for. That is why an ordinary item needs a non-empty key.
        if (key == "-")
            items.push_back({});
        else if (tab != std::string::npos && !key.empty())
            items.push_back(
                {key, QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()))});
    }
    return inPopup;
}

CEditEx::CEditEx(QWidget* parent) : QLineEdit(parent) {
    const QPalette system = QApplication::palette();
    // Both colours must be set before ApplyColors, which reads the two together.
    m_crBkColor = fromQColor(system.color(QPalette::Base));
    m_crTextColor = fromQColor(system.color(QPalette::Text));
    ApplyColors();
}

CEditEx::~CEditEx() = default;

// Takes ownership and destroys the previous filter; null turns filtering off. Text already in the
// edit is not checked again.
void CEditEx::SetFilter(std::unique_ptr<CEditExFilter> filter) {
    m_pFilter = std::move(filter);
}

// Returns the previous colour, so that a caller can put it back later.
COLORREF CEditEx::SetBkColor(COLORREF color) {
    const COLORREF old = m_crBkColor;
    m_crBkColor = color;
    ApplyColors();
    return old;
}

COLORREF CEditEx::SetTextColor(COLORREF color) {
    const COLORREF old = m_crTextColor;
    m_crTextColor = color;
    ApplyColors();
    return old;
}

void CEditEx::ApplyColors() {
    QPalette p = palette();
    // The Disabled group is left alone, so a disabled edit doesn't take on these colours.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Base, toQColor(m_crBkColor));
        p.setColor(group, QPalette::Window, toQColor(m_crBkColor));
        p.setColor(group, QPalette::Text, toQColor(m_crTextColor));
    }
    setPalette(p);
    update();
}

bool CEditEx::event(QEvent* e) {
    // The shortcuts come before the edit's own handling and before the window's shortcuts.
    if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        // An exact comparison: Ctrl+Shift+Z, for example, goes on to the base class.
        if (key->modifiers() == Qt::ControlModifier) {
            switch (key->key()) {
                case Qt::Key_A:
                case Qt::Key_C:
                case Qt::Key_V:
                case Qt::Key_X:
                case Qt::Key_Z:
                    // The same key arrives twice: first as ShortcutOverride, where accepting it
                    // keeps a window shortcut from taking it, then as KeyPress, where the work is
                    // done.
                    if (e->type() == QEvent::ShortcutOverride) {
                        e->accept();  // the key press comes to the edit
                        return true;
                    }
                    return HandleCtrlKey(key);
                default:
                    break;
            }
        }
    }
    return QLineEdit::event(e);
}

// Returns true for the five handled keys even when the action was withheld. Otherwise event()
// would report the key as unhandled; passing it to QLineEdit instead would let the base class copy
// when m_bCopyAllowed is false.
bool CEditEx::HandleCtrlKey(QKeyEvent* key) {
    switch (key->key()) {
        case Qt::Key_A:
            selectAll();
            break;
        case Qt::Key_C:
            if (m_bCopyAllowed) copy();
            break;
        case Qt::Key_V:
            paste();
            break;
        case Qt::Key_X:
            // Cutting puts the text on the clipboard: it is copying too.
            if (m_bCopyAllowed) cut();
            break;
        case Qt::Key_Z:
            if (isUndoAvailable()) undo();
            break;
        default:
            return false;
    }
    key->accept();
    return true;
}

void CEditEx::keyPressEvent(QKeyEvent* event) {
    if (m_pFilter && !isReadOnly()) {
        const QString text = event->text();
        // Keys such as Backspace and Return give no text or a control character; they skip the
        // filter and keep their editing function.
        if (!text.isEmpty() && text.at(0).isPrint()) {
            for (QChar ch : text) {
                // One refused character drops the whole key press, so nothing is inserted in part.
                if (!m_pFilter->Accept(ch.unicode())) {
                    Beep();
                    event->accept();
                    return;
                }
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

void CEditEx::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    // An empty commit string is a composition still in progress; it passes unfiltered, and the
    // check comes when text is committed.
    if (m_pFilter && !isReadOnly() && !commit.isEmpty()) {
        for (QChar ch : commit) {
            if (!m_pFilter->Accept(ch.unicode())) {
                // The composition ends with nothing put in, as a refused key would.
                Beep();
                // An empty event clears the composition text still displayed; merely returning
                // would leave it in the edit.
                QInputMethodEvent refused(QString(), {});
                QLineEdit::inputMethodEvent(&refused);
                event->accept();
                return;
            }
        }
    }
    QLineEdit::inputMethodEvent(event);
}

void CEditEx::Beep() {
    QApplication::beep();
}

// The placeholder is real text in the edit, not a painted hint. It is removed here on focus and
// put back by focusOutEvent when the edit is empty, so text() can return it while the edit has no
// focus. An empty m_strPlaceholder turns this off.
void CEditEx::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (!m_strPlaceholder.empty() && text16(text()) == m_strPlaceholder) clear();
}

void CEditEx::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (!m_strPlaceholder.empty() && text().isEmpty())
        setText(QString::fromStdU16String(m_strPlaceholder));
}

std::unique_ptr<QMenu> CEditEx::BuildDefaultMenu() {
    // createStandardContextMenu hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    // The standard actions carry no names: they are known by the shortcut shown after the tab.
    const std::pair<QKeySequence::StandardKey, const char*> known[] = {
        {QKeySequence::Undo, "edit-undo"},   {QKeySequence::Redo, "edit-redo"},
        {QKeySequence::Cut, "edit-cut"},     {QKeySequence::Copy, "edit-copy"},
        {QKeySequence::Paste, "edit-paste"}, {QKeySequence::SelectAll, "select-all"}};
    for (QAction* action : menu->actions()) {
        // Takes what follows the first tab of the action's text, such as Ctrl+C; actions showing
        // no shortcut stay unnamed.
        const QString shown = action->text().section(QLatin1Char('\t'), 1);
        if (shown.isEmpty()) continue;
        for (const auto& [key, name] : known)
            if (QKeySequence(key).toString(QKeySequence::NativeText) == shown)
                action->setObjectName(QLatin1String(name));
    }
    // Relies on the object names given in the loop above, so it must follow it.
    if (!m_bCopyAllowed) {
        for (QAction* action : menu->actions())
            if (action->objectName() == QLatin1String("edit-copy") ||
                action->objectName() == QLatin1String("edit-cut"))
                action->setEnabled(false);
    }
    return menu;
}

std::unique_ptr<QMenu> CEditEx::BuildContextMenu() {
    std::string resource;
    std::vector<EditMenuItem> items;
    // The order matters: findRaw fills the resource that ParseFirstSubMenu reads. No menu id, no
    // such resource or no POPUP in it leads to the standard menu.
    if (m_nMenuId == 0 ||
        !talmo::resources::findRaw(u"#" + QString::number(m_nMenuId).toStdU16String(),
                                   u"#" + QString::number(kMenuResourceType).toStdU16String(),
                                   resource) ||
        !ParseFirstSubMenu(resource, items))
        return BuildDefaultMenu();

    auto menu = std::make_unique<QMenu>(this);
    const bool hasSelection = hasSelectedText();
    const bool writable = !isReadOnly();
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    // The clipboard may offer no data object, so clip is tested before it is used.
    const bool canPaste = writable && clip && clip->hasText() && !clip->text().isEmpty();
    for (const EditMenuItem& item : items) {
        if (item.command.empty()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.text);
        // Names the action after its command, as BuildDefaultMenu does with names of its own.
        action->setObjectName(QString::fromStdString(item.command));
        if (item.command == "undo") {
            action->setEnabled(writable && isUndoAvailable());
            connect(action, &QAction::triggered, this, &QLineEdit::undo);
        } else if (item.command == "cut") {
            action->setEnabled(writable && hasSelection && m_bCopyAllowed);
            connect(action, &QAction::triggered, this, &QLineEdit::cut);
        } else if (item.command == "copy") {
            action->setEnabled(hasSelection && m_bCopyAllowed);
            connect(action, &QAction::triggered, this, &QLineEdit::copy);
        } else if (item.command == "paste") {
            action->setEnabled(canPaste);
            connect(action, &QAction::triggered, this, &QLineEdit::paste);
        } else if (item.command == "delete") {
            action->setEnabled(writable && hasSelection);
            connect(action, &QAction::triggered, this, [this] { del(); });
        } else if (item.command == "selectall") {
            action->setEnabled(!text().isEmpty());
            connect(action, &QAction::triggered, this, &QLineEdit::selectAll);
        } else {
            action->setEnabled(false);  // a command this edit does not know
        }
    }
    return menu;
}

void CEditEx::contextMenuEvent(QContextMenuEvent* event) {
    std::unique_ptr<QMenu> menu = BuildContextMenu();
    // exec() returns once the menu has closed, so the menu outlives the action chosen from it and
    // is freed at the end of this method.
    menu->exec(event->globalPos());
    event->accept();
}
