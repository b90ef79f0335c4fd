// The search-text dialog and the multiple-match chooser of SongLookup's look-ups.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTreeWidget>
#include <string>

#include "find_music.h"
#include "ui/controls.h"

namespace talmo::songinfo {

// Up to three words for a text look-up; OK only while one of them holds text.
class CSearchInput_Dlg : public QDialog {
  public:
    explicit CSearchInput_Dlg(QWidget* parent = nullptr);
    std::u16string m_strFirst;   // 1003
    std::u16string m_strSecond;  // 1021
    std::u16string m_strThird;   // 1020
    // Puts the strings into the fields and runs the dialog: IDOK (1) or IDCANCEL (2).
    int DoModal();
    void OnOK();
    void CheckOk();
    CEditEx* field(int id) const;
    QPushButton* okButton() const { return m_ok; }

  private:
    CEditEx* m_edit1003;
    CEditEx* m_edit1021;
    CEditEx* m_edit1020;
    QPushButton* m_ok;
};

// Candidate discs, one row each: answers the chosen row + 1, -1 for the search button, 0 for
// cancel or when there is nothing to show.
class CMatchList_Dlg : public QDialog {
  public:
    explicit CMatchList_Dlg(CFindMusic& app, QWidget* parent = nullptr);
    ~CMatchList_Dlg() override;

    com::ComPtr<ICDDBControl> m_pControl;
    com::ComPtr<IIdentifyDiscList> m_pDiscs;
    com::ComPtr<IIdentifyDisc> m_pDisc;
    int m_nCurRow = -1;
    int m_bSingleDisc = 0;
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strGenre, m_strYear, m_strTrack;

    // Fills the list; false when the dialog ends at once with 0.
    bool OnInitDialog();
    int DoModal();
    void OnChoose();
    void ShowDetails();
    QTreeWidget& list() const { return *m_list; }
    CEditEx* field(int id) const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool addRow(IIdentifyDisc* disc);
    CFindMusic& app_;
    QTreeWidget* m_list;
    CEditEx* m_fields[6];
};

// What the dialogs read of a service disc.
struct DiscTexts {
    LONG matched = 0;  // the matched track number, 0 when none
    bool hasTrack = false;
    std::u16string discTitle, discArtist, discYear, discComment, genreId, typeId;
    std::u16string trackTitle, trackArtist, trackYear, trackComment;
};
// false when the service failed on a call that has to succeed.
bool ReadDisc(IIdentifyDisc* disc, DiscTexts& out);
LONG MatchedTrack(IIdentifyDisc* disc);

}  // namespace talmo::songinfo
