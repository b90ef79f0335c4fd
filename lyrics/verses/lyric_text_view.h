// The lyric view of the search dialog: a read-only multi-line edit with its own text and
// background colours, whose text can be kept from leaving it (copy, cut, drag).
#pragma once

#include <QPlainTextEdit>

#include "win/base.h"

class CLyricTextView : public QPlainTextEdit {
  public:
    explicit CLyricTextView(QWidget* parent = nullptr);

    // 0x00BBGGRR; each answers the previous colour and repaints.
    COLORREF SetBkColor(COLORREF color);
    COLORREF SetTextColor(COLORREF color);
    void SetCopyAllowed(BOOL allowed) { m_bCopyAllowed = allowed; }
    BOOL IsCopyAllowed() const { return m_bCopyAllowed; }

  protected:
    // Every way out of the view (the clipboard, a drag) takes its data from here.
    QMimeData* createMimeDataFromSelection() const override;

  private:
    void ApplyColors();

    COLORREF m_crBkColor = 0xFFFFFF;
    COLORREF m_crTextColor = 0;
    BOOL m_bCopyAllowed = 1;
};
