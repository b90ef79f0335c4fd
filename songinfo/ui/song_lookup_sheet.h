// The music-information sheet: the general page (what is known of the song, its pictures) and
// the edit page (tags edited, saved, deleted or looked up), with buttons that step through the
// rows of the host's list without closing.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <string>
#include <vector>

#include "find_music.h"
#include "progress_dialog.h"
#include "ui/controls.h"

namespace talmo::songinfo {

class CSongLookupSheet;

class CMI_General_Dialog : public QWidget {
  public:
    explicit CMI_General_Dialog(CSongLookupSheet& sheet);
    ~CMI_General_Dialog() override;

    std::u16string m_strPath;
    CPictureCtrl* m_picture;
    QPushButton* m_btnNextPicture;
    QPushButton* m_btnPrevPicture;
    CPathLabel* m_lblPath;
    std::u16string m_strAlbum, m_strArtist, m_strGenre, m_strTitle, m_strYear, m_strTrack,
        m_strComment, m_strBitRate, m_strChannels, m_strDuration, m_strSampleRate, m_strSize,
        m_strKind;
    std::vector<std::uint32_t> m_arrPictureRecords;
    std::vector<std::u16string> m_arrPictureFiles;
    int m_nCurPicture = 0;
    bool m_bTooltip = false;

    bool OnInitDialog();
    void Refresh();
    void OnPrevPicture();
    void OnNextPicture();
    QWidget* control(int id) const;
    // The text a control shows.
    std::u16string text(int id) const;

  private:
    void showDefaultPicture();
    void showPicture(int index);
    CSongLookupSheet& sheet_;
};

class CMI_Modify_Dialog : public QWidget {
  public:
    explicit CMI_Modify_Dialog(CSongLookupSheet& sheet);
    ~CMI_Modify_Dialog() override;

    std::u16string m_strAlbumArtist, m_strUniqueFileID;
    QPushButton* m_btnSave;
    QPushButton* m_btnDeleteTag;
    QPushButton* m_btnAutoSearch;
    QPushButton* m_btnSearchText;
    QComboBox* m_cmbGenre;
    CPathLabel* m_lblPath;
    std::u16string m_strTitle, m_strAlbum, m_strArtist, m_strComment, m_strYear, m_strGenre,
        m_strTrack;
    com::ComPtr<IUnknown> m_pTagReader;
    com::ComPtr<IIdentifyDisc> m_pDisc;
    // The terms of the last search by text (shown again when the chooser asks for a new one).
    std::u16string m_strTerms[3];
    // The track and genre as the file holds them: a save writes back untouched fields as they
    // were ("1/5" stays "1/5").
    std::u16string m_strLoadedTrack, m_strLoadedGenre;

    bool OnInitDialog();
    void LoadTagInfo();
    void OnSave();
    void OnFieldChange();
    void OnDeleteTag();
    void ReleaseTagReader() { m_pTagReader = nullptr; }
    void OnSearchText(bool keepTerms = false);
    void OnAutoSearch();
    int LookupText(const std::u16string& path, const std::u16string& t1, const std::u16string& t2,
                   const std::u16string& t3, int fromDialog);
    int LookupWaveForm(const std::u16string& path);
    int LookupWaveFormAndText(const std::u16string& path);
    int CreateTagReader(int fromDialog);
    int ShowMatchList(IIdentifyDiscList* list);
    int ShowSingleMatch(IIdentifyDisc* disc);
    void FillFromDisc();
    void UpdateData(bool save);
    QLineEdit* edit(int id) const;
    // How the chooser is run (by default modally); tests answer it.
    std::function<int(class CMatchList_Dlg&)> runChooser;
    // The same for the search dialog.
    std::function<int(class CSearchInput_Dlg&)> runSearch;
    bool m_bGenresFilled = false;
    // The worst fault of the look-ups since the last search began (kLookupFault...).
    int m_nFault = 0;

  private:
    bool checkSongFile(CSongItem* song);
    int waveFormLookup(const std::u16string& path, bool withText);
    int afterLookup(LONG status, bool textLookup);
    void enableAll(bool on);
    CSongLookupSheet& sheet_;
    bool loading_ = false;
};

class CSongLookupSheet : public QDialog {
  public:
    CSongLookupSheet(CFindMusic& app, std::u16string caption, HWND owner, int row,
                     CSongItem* song = nullptr);
    ~CSongLookupSheet() override;

    com::ComPtr<ICDDBControl> m_pControl;
    CMI_General_Dialog* m_pageGeneral;
    CMI_Modify_Dialog* m_pageModify;
    QFrame* m_stcLine;
    std::u16string m_strCaption;
    QPushButton* m_btnPrev;
    QPushButton* m_btnNext;
    QPushButton* m_btnOk;
    QPushButton* m_btnCancel;
    QTabWidget* m_tabs;
    CSongItem* m_pCurItem = nullptr;
    QImage m_bmpBanner;

    void SetSongItem(CSongItem* song);
    void RefreshGeneralPage();
    // UWM_SONGINFO_SHOW_ITEM.
    void OnShowItem(CSongItem* song);
    bool OnInitDialog();
    int DoModal();
    void OnPrev();
    void OnNext();
    // The window that receives the host's answers (wParam of NEXT and PREV).
    HWND messageWindow() const { return m_hWnd; }
    CFindMusic& app() const { return app_; }
    // The sheet's private folder for trailer pictures (made on first use, removed with it).
    const std::u16string& pictureFolder();
    const std::u16string& existingPictureFolder() const { return m_strPictureFolder; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override {}
    void closeEvent(QCloseEvent* event) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    void reconcile(CSongItem* song);
    CFindMusic& app_;
    HWND m_hWnd = nullptr;
    std::u16string m_strPictureFolder;
    bool initialised_ = false;
};

// The cache folder of the user (the shell's "cache" folder).
std::u16string InternetCacheFolder();

}  // namespace talmo::songinfo
