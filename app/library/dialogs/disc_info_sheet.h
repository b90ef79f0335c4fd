// The CD information sheet: what the CD database found for an audio CD, a track page for one
// track at a time and an album page with the disc's texts and its track titles. It shows and
// writes nothing back; two buttons run the service's own disc dialog and send the disc.
#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>
#include <string>
#include <vector>

#include "cd_identify.h"
#include "win/comutil.h"
#include "win/window.h"

class CDiscInfoSheet;
class CEditEx;
class QFrame;
class QPushButton;
class QTabWidget;
class QTreeWidget;

// The track page (dialog 130): the current track's texts.
class CDiscInfo_Track_Page : public QWidget {
  public:
    explicit CDiscInfo_Track_Page(CDiscInfoSheet& sheet);
    // Fills the fields from the disc for the sheet's current track.
    void FillFromDisc();
    // The edit of a control (1020 to 1026), null for another number.
    CEditEx* Field(int id) const;

  private:
    CDiscInfoSheet& m_sheet;
    std::vector<std::pair<int, CEditEx*>> m_fields;
};

// The album page (dialog 131): the disc's texts and the list of track titles.
class CDiscInfo_Album_Page : public QWidget {
  public:
    explicit CDiscInfo_Album_Page(CDiscInfoSheet& sheet);
    CEditEx* Field(int id) const;
    QTreeWidget* List() const { return m_pList; }
    // The page became the active one: the current track's row is selected and shown.
    void OnSetActive();
    void SelectCurrentTrack();

  protected:
    // The list's one column follows the list's width.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    CDiscInfoSheet& m_sheet;
    std::vector<std::pair<int, CEditEx*>> m_fields;
    QTreeWidget* m_pList = nullptr;
    bool m_bSelecting = false;
};

class CDiscInfoSheet : public QDialog {
  public:
    // `owner` stands for the opener's window (the program's owner window); `startPage` 0 is the
    // track page.
    CDiscInfoSheet(const std::u16string& caption, HWND owner, int startPage = 0,
                   QWidget* parent = nullptr);
    ~CDiscInfoSheet() override;

    // Builds the pages and the extra buttons once (DoModal and the first show call it).
    void OnInitDialog();
    int DoModal();

    // ---- Set by the opener before the sheet runs.
    std::u16string m_strAlbum, m_strArtist, m_strDiscText1, m_strDiscText2, m_strGenre,
        m_strDiscText3;
    std::vector<std::u16string> m_arTrackTitles;
    int m_nCurrentTrack = 1;
    bool m_bNoApplyButton = false;
    talmo::com::ComPtr<IIdentifyDisc> m_pDisc;
    talmo::com::ComPtr<IIdentifyControl> m_pControl;
    // The disc's two sub-objects: its tracks and its label.
    talmo::com::ComPtr<IIdentifyTrackList> m_pTracks;
    talmo::com::ComPtr<IIdentifyLabel> m_pLabels;

    LONG m_nServiceFlags = 0;
    LONG m_nSendFlags = 0;

    int TrackCount() const { return static_cast<int>(m_arTrackTitles.size()); }
    // The hidden window that stands for the sheet with the service.
    HWND GetSafeHwnd() const { return m_hWnd; }

    // ---- Pages and buttons.
    CDiscInfo_Track_Page* TrackPage() const { return m_pTrackPage; }
    CDiscInfo_Album_Page* AlbumPage() const { return m_pAlbumPage; }
    QTabWidget* Tabs() const { return m_pTabs; }
    QPushButton* Button(int id) const;
    QFrame* EtchedLine() const { return m_pLine; }
    const QImage& Banner() const { return m_banner; }

    void SetActivePage(int page);
    void UpdateTrackButtons();
    void OnPrevTrack();
    void OnNextTrack();
    // The track page is refilled and the album page's row follows (a row chosen there, or a
    // track button).
    void OnTrackChanged();
    void OnServiceDialog();
    void OnSend();
    // The service's genre name of the disc, string 445 for none.
    std::u16string DiscGenre();

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Layout();

    int m_nStartPage = 0;
    bool m_bInitialised = false;
    HWND m_hWnd = nullptr;
    QImage m_banner;
    QTabWidget* m_pTabs = nullptr;
    CDiscInfo_Track_Page* m_pTrackPage = nullptr;
    CDiscInfo_Album_Page* m_pAlbumPage = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    QPushButton* m_pApply = nullptr;
    QFrame* m_pLine = nullptr;
    std::vector<std::pair<int, QPushButton*>> m_buttons;
};
