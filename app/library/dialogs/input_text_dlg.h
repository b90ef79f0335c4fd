// A one-line text input (playlist names): caption, prompt and initial text from the caller; the
// caller checks the text it gets back.
#pragma once

#include <QDialog>
#include <string>

#include "app_services.h"
#include "win/base.h"

class QLabel;
class QLineEdit;

class CInputTextDlg : public QDialog {
  public:
    CInputTextDlg(const char16_t* caption, const char16_t* prompt, const char16_t* initialText,
                  QWidget* parent = nullptr);
    INT_PTR DoModal();
    void accept() override;

    std::u16string m_strText;
    std::u16string m_strPrompt;

  private:
    QLabel* m_pPrompt;
    QLineEdit* m_pEdit;
};
