/*
 * Shows a modal Qt box and holds the caller until the user closes it.
 */
#include "message_sink.h"

#include <QMessageBox>
#include <QString>

#include "shelf_resources.h"

namespace shelf {

int QtMessageSink::MessageBox(std::u16string_view text, std::u16string_view caption, UINT style) {
    QMessageBox box;
    box.setWindowTitle(QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
    box.setText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
    // 0xF0 keeps only the icon bits: MB_ICONWARNING leaves 0x30, MB_OK leaves 0 and no icon.
    box.setIcon((style & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
}

}  // namespace shelf
