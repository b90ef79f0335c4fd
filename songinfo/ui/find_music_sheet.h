// The recognition result sheet: the match page (album results, written back after the user
// confirms them) and the no-match page (songs settled one at a time), under a banner. The
// caller fixes the page; the tabs are never shown.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <string>

#include "find_music.h"
#include "progress_dialog.h"
#include "ui/controls.h"

namespace talmo::songinfo {

class CFindMusicSheet;

// The id the song record keeps the service's unique file identifier in.
inline std::u16string& SongUniqueFileId(CSongItem& song) {
    return song.m_strReserved3;
}

class CFindMusic_Match_Dlg : public QWidget {
  public:
    CFindMusic_Match_Dlg(CFindMusic& app, CFindMusicSheet& sheet);

    int m_nTickedCount = 0;
    QPushButton* m_btnResult;
    CCheckListCtrl* m_listMatch;
    QPushButton* m_btnSave;

    bool OnInitDialog();
    int MarkTickedItems();
    std::u16string GetItemTipText(DWORD_PTR key) const;
    void OnSave();

  private:
    // One pass over the ticked records; answers the failures.
    int writePass(CFindMusicProgressDlg& progress, int retry);
    CFindMusic& app_;
    CFindMusicSheet& sheet_;
};

class CFindMusic_NoMatch_Dlg : public QWidget {
  public:
    CFindMusic_NoMatch_Dlg(CFindMusic& app, CFindMusicSheet& sheet);
    ~CFindMusic_NoMatch_Dlg() override;

    int m_nCurFile = -1;
    int m_nCurCandidate = -1;
    FILE_RESULT* m_pFileResult = nullptr;
    QPushButton* m_btnSave;
    CPathLabel* m_lblPath;
    CCheckListCtrl* m_listFiles;
    QTreeWidget* m_listCandidates;
    QComboBox* m_cmbGenre;
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strTrack, m_strYear, m_strComment,
        m_strGenre, m_strAlbumArtist, m_strUniqueFileID;
    com::ComPtr<IUnknown> m_pTagReader;
    com::ComPtr<IIdentifyDisc> m_pDisc;

    bool OnInitDialog();
    void LoadFile(const std::u16string& path);
    void SelectCurrentFile();
    void OnFieldChange();
    void OnClickFileList(int row);
    void OnKeyDownFileList(int key);
    void OnClickCandidateList(int row);
    void OnDblClkCandidateList(int row);
    void OnKeyDownCandidateList(int key);
    void FillCandidateList();
    void ShowCandidate(FILE_RESULT* result, int row);
    void OnTextSearch();
    // 1 when something was found; 0 otherwise, with the reason in the result's fault.
    int LookupByText(FILE_RESULT* result, const std::u16string& first, const std::u16string& artist,
                     const std::u16string& title);
    void CreateTagReader(bool withoutFileTags);
    void SaveFile();
    void OnSaveAndNext();
    void OnDeleteTag();
    // Form strings to the controls (false) or back (true).
    void UpdateData(bool save);
    QLineEdit* edit(int id) const;
    // The search dialog of the last text search (the terms typed stay for the next one).
    std::u16string m_strLastTerms[3];

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    CSongItem* currentSong(std::u16string* path = nullptr) const;
    void enableForm(bool on);
    bool checkFile(CSongItem* song, const std::u16string& path);
    CFindMusic& app_;
    CFindMusicSheet& sheet_;
    // Songs as LoadFile read them: every candidate starts from these.
    std::u16string m_fileTags[7];
    std::u16string m_fileUniqueId;
    bool loading_ = false;
};

class CFindMusicSheet : public QDialog {
  public:
    CFindMusicSheet(CFindMusic& app, std::u16string caption, HWND owner, int startPage);
    ~CFindMusicSheet() override;

    QPushButton* m_btnFindTrack;
    QFrame* m_stcLine;
    QLabel* m_stcNoMatchCount;
    int m_nStartPage;
    QImage m_bmpBanner;
    CFindMusic_NoMatch_Dlg* m_pageNoMatch;
    CFindMusic_Match_Dlg* m_pageMatch;
    QPushButton* m_btnOk;
    QPushButton* m_btnCancel;
    QStackedWidget* m_tabs;

    // Creates the controls, lays them out and activates the start page.
    bool OnInitDialog();
    void ArrangeControls();
    int DoModal();
    void OnFindTrack();
    void OnOK();
    CFindMusic& app() const { return app_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override {}
    void closeEvent(QCloseEvent* event) override;

  private:
    CFindMusic& app_;
    std::u16string caption_;
    bool initialised_ = false;
};

}  // namespace talmo::songinfo
