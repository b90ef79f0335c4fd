// A progress bar that draws itself: its own bar and background colours and an optional label
// inside the bar (its text, or the percentage) drawn in two colours so that it stays readable over
// both parts. The progress-bar operations are methods with the platform's results, and the same
// operations are reachable by message number through Message (PBM_*, WM_SETTEXT, WM_GETTEXT and
// the control's own SPM_SETTEXTCOLOR and SPM_SHOWTEXT), for code that speaks to it by number.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "win/base.h"
#include "win/window.h"

// The progress-bar messages and the control's own.
inline constexpr UINT PBM_SETRANGE = 0x0400 + 1;
inline constexpr UINT PBM_SETPOS = 0x0400 + 2;
inline constexpr UINT PBM_DELTAPOS = 0x0400 + 3;
inline constexpr UINT PBM_SETSTEP = 0x0400 + 4;
inline constexpr UINT PBM_STEPIT = 0x0400 + 5;
inline constexpr UINT PBM_SETRANGE32 = 0x0400 + 6;
inline constexpr UINT PBM_GETRANGE = 0x0400 + 7;
inline constexpr UINT PBM_GETPOS = 0x0400 + 8;
inline constexpr UINT PBM_SETBARCOLOR = 0x0400 + 9;
inline constexpr UINT PBM_SETBKCOLOR = 0x2000 + 1;
inline constexpr UINT SPM_SETTEXTCOLOR = 0x0400 + 100;
inline constexpr UINT SPM_SHOWTEXT = 0x0400 + 101;

// The range record PBM_GETRANGE fills.
struct PBRANGE {
    int iLow;
    int iHigh;
};

// 0x00BBGGRR; kDefaultColor selects the system colour (or, for the text, the opposite half's).
inline constexpr std::uint32_t kDefaultColor = 0xFF000000u;

class CSkinProgressCtrl : public QWidget {
  public:
    // `vertical`: the bar fills upwards and shows no label.
    explicit CSkinProgressCtrl(QWidget* parent = nullptr, bool vertical = false);

    // The operations, with the results of their messages.
    int SetRange(std::uint16_t lower, std::uint16_t upper);  // the new upper bound
    int SetRange32(int lower, int upper);                    // the new upper bound
    int GetRange(BOOL low, PBRANGE* range) const;            // the bound asked for
    int SetPos(int position);                                // the previous position
    int GetPos() const { return m_nPos; }
    int DeltaPos(int delta);
    int SetStep(int step);  // the previous step
    int StepIt();
    std::uint32_t SetBarColor(std::uint32_t color);   // the previous colour
    std::uint32_t SetBkColor(std::uint32_t color);    // the previous colour
    std::uint32_t SetTextColor(std::uint32_t color);  // the previous colour
    void ShowText(BOOL show);
    void SetWindowText(const char16_t* text);
    // Copies at most `count` characters of the label (no terminator added when it is longer).
    int GetWindowText(char16_t* buffer, int count) const;

    // Any of the above by message number; 0 for a message the control does not know.
    LRESULT Message(UINT msg, WPARAM wParam, LPARAM lParam);

    // Paints so far (each repaint of the bar counts one).
    int PaintCount() const { return m_nPaints; }
    // The fill width of the current position for the client width.
    int FillWidth() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    double fraction() const;
    QColor resolve(std::uint32_t color, int role) const;

    std::uint32_t m_crText = kDefaultColor;
    int m_nPos = 0, m_nStep = 1, m_nUpper = 100, m_nLower = 0;
    std::u16string m_strText;
    BOOL m_bShowText = TRUE;
    int m_nLastWidth = -1;
    std::uint32_t m_crBar = kDefaultColor, m_crBk = kDefaultColor;
    bool m_bVertical = false;
    int m_nPaints = 0;
};
