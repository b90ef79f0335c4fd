// The search-and-mark dialog: one handed-over song at a time, searched on the lyrics service by
// artist and title, a chosen result previewed, marked into the music file for the chosen player
// model, or the file's stored lyrics deleted. The chosen player family and model are kept in the
// registry between runs.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <string>
#include <vector>

#include "win/base.h"

class QComboBox;
class QPushButton;
class QTableWidget;
class CEditEx;
class CLyricTextView;

class CLyricSearchDlg : public QDialog {
  public:
    explicit CLyricSearchDlg(QWidget* parent);
    ~CLyricSearchDlg() override;

    // Button 2 and a close request end the dialog with the cancel code.
    void reject() override;

    void OnSearch();
    // A click on the result list: `row` is the row hit, -1 for none.
    void OnResultClick(int row);
    void OnMark();
    void OnDelete();
    void OnPrevious();
    void OnNext();
    void OnFamilyChange();
    void OnModelChange();

    // The result list's text "count@#artist@#title@#...": rows (n, artist, title).
    void FillResults(const std::u16string& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnInitDialog();
    // true: the controls into the members; false: the members into the controls.
    void UpdateData(bool save);
    void LoadCurrentSong();
    void RefreshDeleteButton();
    void FillModels();
    void SelectPlayer();
    void ClearResults();

    CEditEx* m_pFileName;      // 1043
    CEditEx* m_pTitle;         // 1066
    CEditEx* m_pArtist;        // 1067
    CEditEx* m_pPlayTime;      // 1052
    QComboBox* m_pFamily;      // 1108
    QComboBox* m_pModel;       // 1109
    QPushButton* m_pSearch;    // 1107
    QTableWidget* m_pResults;  // 1110
    CLyricTextView* m_pLyric;  // 1032
    QPushButton* m_pMark;      // 1114
    QPushButton* m_pDelete;    // 1056
    QPushButton* m_pPrevious;  // 1057
    QPushButton* m_pNext;      // 1058
    QPushButton* m_pClose;     // 2

    std::u16string m_strTitle;
    std::u16string m_strArtist;
    std::u16string m_strPlayTime;
    std::u16string m_strFileName;
    std::u16string m_strLyric;
    int m_nFamily = 0;
    int m_nModel = 0;
    std::vector<std::u16string> m_arrPlayerNames;
    int m_nFamilyInUse = 0;
    int m_nClickedRow = -1;
    bool m_bInitialized = false;
    std::vector<QPixmap> m_imageList;
};
