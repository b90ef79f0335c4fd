// The match dialog: lists the discs a look-up found (artist, title, year, category) and lets the
// user take one, ask the service instead, or take none.
#pragma once

#include <QDialog>

#include "cd_identify.h"
#include "win/comutil.h"

class QPushButton;
class QTreeWidget;

class CCddbMatchDlg : public QDialog {
  public:
    // `lists` names the discs' categories; null shows string 445 for each.
    CCddbMatchDlg(talmo::com::ComPtr<IIdentifyDiscList> discs,
                  talmo::com::ComPtr<IIdentifyLists> lists, QWidget* parent = nullptr);
    ~CCddbMatchDlg() override;

    // Runs modally: the chosen row + 1 (button 1014 or a double click), -1 (button 1045), 0 when
    // the window was closed.
    int DoModal();
    // Fills the list (once; DoModal calls it).
    void OnInitDialog();

    QTreeWidget* List() const { return m_pList; }
    void OnChoose();
    void OnAskService();

    talmo::com::ComPtr<IIdentifyDiscList> m_pDiscs;
    talmo::com::ComPtr<IIdentifyLists> m_pLists;

  private:
    QTreeWidget* m_pList = nullptr;
    QPushButton* m_pChoose = nullptr;
    QPushButton* m_pAsk = nullptr;
    bool m_bInitialised = false;
};
