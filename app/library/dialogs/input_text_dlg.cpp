/*
 * Runs a modal one-line text input and hands the result back through m_strText. The constructor
 * builds the controls and puts the initial text in both the edit field and m_strText. Only
 * accept() replaces that copy, so after a cancel the caller still finds the initial text there.
 */
#include "input_text_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/dialog_texts.h"

namespace {
// A null pointer gives an empty string; any other text is read up to its terminating zero.
QString qs(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}
}  // namespace

CInputTextDlg::CInputTextDlg(const char16_t* caption, const char16_t* prompt,
                             const char16_t* initialText, QWidget* parent)
    : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    m_pPrompt = new QLabel(this);
    m_pPrompt->setObjectName(QStringLiteral("1001"));
    m_pEdit = new QLineEdit(this);
    m_pEdit->setObjectName(QStringLiteral("1027"));
    layout->addWidget(m_pPrompt);
    layout->addWidget(m_pEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // accept() is virtual, so this connection reaches the override below, which fills m_strText
    // before the dialog closes.
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    ApplyDialogTexts(*this, 183);
    // The caller's texts win over the template's.
    setWindowTitle(qs(caption));
    m_strPrompt = prompt ? prompt : u"";
    m_strText = initialText ? initialText : u"";
    m_pPrompt->setText(QString::fromStdU16String(m_strPrompt));
    m_pEdit->setText(QString::fromStdU16String(m_strText));
    m_pEdit->setFocus();
}

void CInputTextDlg::accept() {
    m_strText = m_pEdit->text().toStdU16String();
    QDialog::accept();
}

INT_PTR CInputTextDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}
