// The look-up progress dialog: a bar and one line of text while SongLookup works on several
// files. Mode 1 (tag writing) is driven from outside; mode 2 runs the album query and mode 3
// the per-file recognition itself. Cancel never closes it: it asks, then raises a stop flag the
// work checks, and the work ends the dialog.
#pragma once

#include <QDialog>
#include <QFontMetrics>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

#include "common/skin_progress_ctrl.h"
#include "find_music.h"

namespace talmo::songinfo {

// A one-line text label: the owner writes its text and centred flag and repaints it.
class CPathLabel : public QWidget {
  public:
    explicit CPathLabel(QWidget* parent = nullptr);
    std::u16string m_strText;
    int m_bCentred = 0;
    // The lines the label draws at a width: word-wrapped, a line that still does not fit
    // shortened in the middle (its end, the file name, kept).
    static QStringList WrapLines(const QString& text, const QFontMetrics& metrics, int width);

  protected:
    void paintEvent(QPaintEvent*) override;
};

class CFindMusicProgressDlg : public QDialog, public IFindMusicProgress {
  public:
    explicit CFindMusicProgressDlg(CFindMusic& app, QWidget* parent = nullptr);
    ~CFindMusicProgressDlg() override;

    int m_bStop = 0;
    int m_nTotal = 0;
    int m_nMode = 0;
    // The pause before an ending in modes 2 and 3 (lets the user see the final state).
    int okWaitMs = 3000;

    void SetStatusText(const std::u16string& text);
    void Restart(int total);
    void SetAlbumResult(LONG status, IUnknown* first, IUnknown* groups);
    int StartSecondAlbumPass();
    // Runs the dialog modally: its start, then the event loop until OK or Cancel ends it.
    int DoModal();
    HWND messageWindow() const { return m_hWnd; }
    CSkinProgressCtrl& progress() { return *m_progress; }
    CPathLabel& label() { return *m_label; }
    QPushButton& cancelButton() { return *m_cancel; }

    // IFindMusicProgress.
    bool hasWindow() const override { return m_hWnd != nullptr; }
    void setTotal(int total) override { m_nTotal = total; }
    void setMode(int mode) override { m_nMode = mode; }
    void showCentred(HWND owner) override;
    void setPosition(int position) override;
    int position() const override { return m_progress->GetPos(); }
    int maximum() const override;
    void setStatusText(const std::u16string& text) override { SetStatusText(text); }
    void pumpMessages() override;
    void postOk() override;
    void endCancel() override;

    void OnOK();
    void OnCancel();

  protected:
    void reject() override { OnCancel(); }
    void accept() override { OnOK(); }
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT OnStartLookup();
    void OnAlbumResult();
    bool OnInitDialog();
    int startAlbumQuery(const std::vector<std::u16string>& paths, LONG options);

    CFindMusic& app_;
    HWND m_hWnd = nullptr;
    HANDLE m_hThread = nullptr;
    CSkinProgressCtrl* m_progress = nullptr;
    CPathLabel* m_label = nullptr;
    QPushButton* m_cancel = nullptr;
    std::unique_ptr<QSocketNotifier> pump_;
    LONG albumStatus_ = 1;
    com::ComPtr<IUnknown> albumFirst_;
    com::ComPtr<ICDDBMusicIDAlbumGroups> albumGroups_;
    bool ending_ = false;
};

// The manager's event sink while an album query runs.
com::ComPtr<IDispatch> CreateMusicIDSink(CFindMusic& app, CFindMusicProgressDlg* dialog,
                                         IFingerprintBuilder* builder);
// Empties the sink's dialog and builder (events that still arrive find no dialog).
void DetachMusicIDSink(IDispatch* sink);

}  // namespace talmo::songinfo
