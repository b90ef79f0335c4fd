/*
 * Builds a small Qt dialog whose captions come from the string table, with built-in English as
 * fallback. Clicks are wired in the constructor: one button opens a file picker and leaves the
 * dialog open, the other two end it with their own id as the result.
 */
#include "splash_dialog.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desk_strings.h"
#include "desk_ui.h"

namespace talmo::desk {

namespace {
// The fallback serves only when the lookup yields nothing; a string found empty stays empty.
QString text(UINT id, const char16_t* fallback) {
    const auto s = deskString(id);
    const std::u16string t = s ? *s : std::u16string(fallback);
    return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size()));
}
}  // namespace

SplashScreenDialog::SplashScreenDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(text(2104, u"Update Portable Splash Screen"));
    auto* group = new QGroupBox(QStringLiteral("Bitmap"), this);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(new QLabel(QString(), group));
    browse_ = new QPushButton(text(2089, u"Browse"), this);
    update_ = new QPushButton(text(2088, u"Update"), this);
    close_ = new QPushButton(text(2091, u"Close"), this);
    // Created without a parent; addLayout below hands it to the dialog's layout, which then owns
    // it.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(browse_);
    buttons->addStretch();
    buttons->addWidget(update_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    connect(browse_, &QPushButton::clicked, this, [this] { browse(); });
    // The result is 202 here and 203 for Close, so neither equals QDialog's Accepted (1) or
    // Rejected (0).
    connect(update_, &QPushButton::clicked, this, [this] { done(IDC_UPDATE); });
    connect(close_, &QPushButton::clicked, this, [this] { done(IDC_CLOSE); });
}

// The dialog keeps ownership of the returned button; an unknown id gives null, which callers must
// check.
QPushButton* SplashScreenDialog::button(int id) const {
    switch (id) {
        case IDC_BROWSE:
            return browse_;
        case IDC_UPDATE:
            return update_;
        case IDC_CLOSE:
            return close_;
        default:
            return nullptr;
    }
}

void SplashScreenDialog::browse() {
    const auto chosen = deskUi().pickOpenFile({u"Device Image (*.bmp)", u"*.bmp", u".bmp", u""});
    if (chosen) deskUi().messageBox(u"Test", *chosen);
}

}  // namespace talmo::desk
