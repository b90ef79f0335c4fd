/*
 * Builds the About box in its constructor: icon and text on the left, the two buttons stacked on
 * the right. OK just closes the box, while Quit also posts the Exit command to the target window,
 * which must therefore outlive the box.
 */
#include "about_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "shelf_resources.h"

namespace shelf {

namespace {

// Copies the characters with an explicit length, so the view needs no terminator.
QString text(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

CAboutDlg::CAboutDlg(HWND commandTarget, QWidget* parent)
    : QDialog(parent), target_(commandTarget) {
    setWindowTitle(text(kAboutCaption));
    setObjectName(QStringLiteral("AboutBox%1").arg(IDD_ABOUTBOX));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("Icon%1").arg(IDR_MAINFRAME));
    QPixmap image;
    const auto bytes = programIconImage();
    // The PNG is decoded from memory, so no image file is needed at run time.
    image.loadFromData(bytes.data(), static_cast<uint>(bytes.size()), "PNG");
    icon->setPixmap(image);
    auto* name = new QLabel(text(kAboutText), this);

    auto* ok = new QPushButton(text(kAboutOk), this);
    // Enter presses OK, not Quit.
    ok->setDefault(true);
    auto* quit = new QPushButton(text(kAboutQuit), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(quit, &QPushButton::clicked, this, [this] {
        // The Exit command reaches the frame once the box has closed.
        PostMessageW(target_, WM_COMMAND, ID_APP_EXIT, 0);
        reject();
    });

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(name, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(ok);
    buttons->addWidget(quit);
    buttons->addStretch();
    top->addLayout(buttons);
    setLayout(top);
}

}  // namespace shelf
