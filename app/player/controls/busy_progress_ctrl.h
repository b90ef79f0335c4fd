// A row of blocks that shows an endless busy animation (one lit block running back and forth or
// around, or a bar of lit blocks growing in sub-block steps) or an ordinary progress value. The
// animation steps on a GUI-thread timer; every setting is also reachable by its message number
// (WM_USER+1 to +20) through Message.
#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "win/base.h"

class CBusyProgressCtrl : public QWidget {
  public:
    CBusyProgressCtrl(int blocks, int position, QWidget* parent = nullptr);
    ~CBusyProgressCtrl() override;

    void RecalcBlockSize();
    // Only in busy mode: a running animation is stopped first, so one stepper runs at most.
    void Start();
    void Stop();
    bool IsRunning() const { return m_bRunning; }
    // One animation step (what the timer does each step time).
    void Step();
    // The messages WM_USER+1 to WM_USER+20; always 0.
    LRESULT Message(UINT msg, WPARAM wParam, LPARAM lParam);

    // How each block is drawn now: 0 normal, 1 lit, or 2 part-lit over PartWidth pixels.
    std::vector<int> BlockStates() const;
    int PartWidth() const;
    int Position() const { return m_nPos; }
    int Increment() const { return m_nInc; }
    int Steps() const { return m_nSteps; }

    // The state, named after what it holds (colours are 0x00BBGGRR).
    int m_nBlocks = 10;
    int m_nInc = 1;
    int m_nPos = 0;
    QRect m_rect;
    int m_nGap = 1;
    double m_dBlockHeight = 0, m_dBlockWidth = 0;
    bool m_bRunning = false;
    int m_nStepTime = 100;
    int m_nMode = 1;  // 1 busy, 2 progress
    int m_nLower = 0, m_nUpper = 100;
    bool m_bUseSysBk = true;
    int m_nMotion = 1;  // 1 bounce, 2 forward with wrap, 4 backward with wrap
    int m_nStyle = 1;   // 1 single block, 2 growing bar
    int m_nSubSteps = 5, m_nTotalSubSteps = 50;
    std::uint32_t m_crBk = 0, m_crBlock, m_crBlockBorder, m_crLit, m_crLitBorder;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The lit part in blocks for the growing bar and progress mode (f of the algorithm).
    double litBlocks() const;
    void applyStyle(int style);
    void reset();
    std::uint32_t buttonFace() const;

    QTimer m_timer;
    int m_nSteps = 0;
};
