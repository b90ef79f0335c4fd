// Dialog 133: the download mirrors of links.inf, one to choose; the last choice is preselected.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "update_info.h"

class QComboBox;

namespace agent {

class CLinkSelectDlg : public QDialog {
  public:
    explicit CLinkSelectDlg(const std::vector<LINK_INFO>& links, QWidget* parent = nullptr);
    int DoModal();
    void accept() override;

    QComboBox* Links() const { return m_cbLinks; }
    int m_nSel = -1;
    std::vector<LINK_INFO> m_arLinks;
    std::u16string m_strChosenUrl;

  private:
    QComboBox* m_cbLinks;
};

}  // namespace agent
