#include "common/message_box.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "common/dialog_texts.h"

#ifdef TALMO_WITH_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace talmo {

namespace {
// The platform's style bits and answers.
constexpr UINT kButtonsMask = 0xF, kIconMask = 0xF0;
constexpr UINT kOkCancel = 1, kYesNoCancel = 3, kYesNo = 4;
constexpr UINT kIconStop = 0x10, kIconQuestion = 0x20, kIconWarning = 0x30, kIconInformation = 0x40;
constexpr UINT kSetForeground = 0x10000, kDefaultButton2 = 0x100;
constexpr int kOk = 1, kCancel = 2, kYes = 6, kNo = 7;
// A box being read is not covered by another: a box asked for meanwhile (from a timer, a
// posted message or a device's event, which run inside the first box's own loop) waits until
// the first is answered, then shows whole. Boxes shown over a dialog other than a message box
// (an error of the dialog's own work) are not held.
void waitForTheBoxBeingRead() {
    for (;;) {
        QPointer<QMessageBox> shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!shown || !shown->isVisible()) return;
        QEventLoop wait;
        QObject::connect(shown, &QDialog::finished, &wait, &QEventLoop::quit);
        QObject::connect(shown, &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
    }
}

// A box waits for its answer whatever starts under it: work begun from its own loop (a progress,
// a listing, a synchronisation) may disable the window the box belongs to, and a disabled parent
// disables its child windows too. The box takes itself back at once, so that it can always be
// answered (it is modal: the windows under it take no input meanwhile all the same).
class KeepAnswerable : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            auto* box = qobject_cast<QMessageBox*>(watched);
            if (box && !box->isEnabled()) {
                box->setEnabled(true);
                // The disabling took the focus from its button: Return presses it again.
                if (QPushButton* button = box->defaultButton()) button->setFocus();
            }
        }
        return false;
    }
};

// A box stays above the program's other windows while it waits for its answer. A window shown or
// raised under it (the library window a player's connection brings up, a progress) would land on
// top of it where no window manager keeps a box above the rest, and the user's click would go to
// a window the box holds locked. A modal window opened after the box leads instead: it is the one
// that takes the input.
class KeepOnTop : public QObject {
  public:
    explicit KeepOnTop(QMessageBox& box) : QObject(&box), box_(box) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::ZOrderChange) return false;
        auto* window = qobject_cast<QWidget*>(watched);
        if (!window || !window->isWindow() || window == &box_ || raiseQueued_) return false;
        const Qt::WindowType kind = window->windowType();
        if (kind == Qt::ToolTip || kind == Qt::Popup || window->isModal()) return false;
        if (QApplication::activeModalWidget() != &box_) return false;
        // The window is put on the screen after its show event: the box goes above it then.
        raiseQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                raiseQueued_ = false;
                if (box_.isVisible()) box_.raise();
            },
            Qt::QueuedConnection);
        return false;
    }

  private:
    QMessageBox& box_;
    bool raiseQueued_ = false;
};

#ifdef TALMO_WITH_XCB
// The X atoms of the window manager's close: WM_PROTOCOLS carrying WM_DELETE_WINDOW (none
// without an X display).
struct CloseAtoms {
    xcb_atom_t protocols = 0, deleteWindow = 0;
};

const CloseAtoms& closeAtoms() {
    static const CloseAtoms atoms = [] {
        CloseAtoms a;
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c) return a;
        auto intern = [c](const char* name) -> xcb_atom_t {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t atom = reply ? reply->atom : 0;
            std::free(reply);
            return atom;
        };
        a.protocols = intern("WM_PROTOCOLS");
        a.deleteWindow = intern("WM_DELETE_WINDOW");
        return a;
    }();
    return atoms;
}
#endif

// The system drops its close of a window that a box blocks (the window manager's close button,
// a taskbar's Close): the user's close of the program would be lost behind a question it never
// meant to answer. The close takes the box away instead, with what its Escape answers, and the
// window gets its close at once. A dialog that is modal under the box keeps the system's rule.
class CloseUnderBox : public QAbstractNativeEventFilter {
  public:
    explicit CloseUnderBox(QMessageBox& box) : box_(&box) {
#ifdef TALMO_WITH_XCB
        if (closeAtoms().deleteWindow) qApp->installNativeEventFilter(this);
#endif
    }
    ~CloseUnderBox() override {
        if (QCoreApplication::instance()) qApp->removeNativeEventFilter(this);
    }
    CloseUnderBox(const CloseUnderBox&) = delete;
    CloseUnderBox& operator=(const CloseUnderBox&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#ifdef TALMO_WITH_XCB
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        const auto* close = static_cast<const xcb_client_message_event_t*>(message);
        const CloseAtoms& atoms = closeAtoms();
        if (close->format != 32 || close->type != atoms.protocols ||
            close->data.data32[0] != atoms.deleteWindow)
            return false;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->internalWinId() == close->window) return closeThrough(*window);
#else
        (void)type;
        (void)message;
#endif
        return false;
    }

  private:
    bool closeThrough(QWidget& window) {
        if (!box_ || &window == box_ || !box_->isVisible() ||
            QApplication::activeModalWidget() != box_)
            return false;
        for (QWidget* other : QApplication::topLevelWidgets())
            if (other != box_ && other->isVisible() && other->isModal()) return false;
        QPointer<QWidget> target = &window;
        box_->close();
        if (target) target->close();
        return true;
    }

    QPointer<QMessageBox> box_;
};
}  // namespace

int ShowMessageBox(std::u16string_view text, std::u16string_view caption, UINT style) {
    const UINT buttons = style & kButtonsMask;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return buttons == kYesNo || buttons == kYesNoCancel ? kNo : kOk;
    waitForTheBoxBeingRead();
    // The box belongs to the window the user works in. A progress (a dialog that is not modal)
    // goes when its work ends, and would take a box it owned with it: the box belongs to what
    // the progress belongs to.
    QWidget* owner = QApplication::activeWindow();
    while (auto* dialog = qobject_cast<QDialog*>(owner)) {
        if (dialog->isModal()) break;
        owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    }
    // Held by a guard all the same: a window that goes takes its boxes with it.
    QPointer<QMessageBox> guard = new QMessageBox(owner);
    QMessageBox& box = *guard;
    auto* answerable = new KeepAnswerable(&box);
    box.installEventFilter(answerable);
    auto* onTop = new KeepOnTop(box);
    qApp->installEventFilter(onTop);
    // Made over a window already disabled, it is born disabled.
    box.setEnabled(true);
    box.setWindowTitle(QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
    // A box of a program without a visible window must not hide behind other programs' windows.
    if (style & kSetForeground) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Texts may come from files and services: never read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
    switch (style & kIconMask) {
        case kIconStop:
            box.setIcon(QMessageBox::Critical);
            break;
        case kIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case kIconWarning:
            box.setIcon(QMessageBox::Warning);
            break;
        case kIconInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (buttons) {
        case kYesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case kYesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case kOkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    ApplyStandardButtonTexts(box);
    // The second button is the one Enter presses (No of a Yes/No question); else the first is,
    // named, so that it stays the one whatever takes the focus meanwhile.
    if ((style & kDefaultButton2) && (buttons == kYesNo || buttons == kYesNoCancel))
        box.setDefaultButton(QMessageBox::No);
    else if ((style & kDefaultButton2) && buttons == kOkCancel)
        box.setDefaultButton(QMessageBox::Cancel);
    else
        box.setDefaultButton(buttons == kYesNo || buttons == kYesNoCancel ? QMessageBox::Yes
                                                                          : QMessageBox::Ok);
    CloseUnderBox closeUnder(box);
    const int answer = box.exec();
    // Gone with its window unanswered: what its Escape would have answered.
    if (guard.isNull())
        return buttons == kYesNo                                 ? kNo
               : buttons == kOkCancel || buttons == kYesNoCancel ? kCancel
                                                                 : kOk;
    // Answered, it may go disabled with its window, and under the others.
    delete answerable;
    delete onTop;
    delete guard.data();
    switch (answer) {
        case QMessageBox::Yes:
            return kYes;
        case QMessageBox::No:
            return kNo;
        case QMessageBox::Cancel:
            return kCancel;
        default:
            return kOk;
    }
}

}  // namespace talmo
