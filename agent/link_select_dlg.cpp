/*
 * Fills a combo box with the mirrors' names in list order, so a row number is also an index into
 * m_arLinks. The constructor preselects the stored index, and accept copies the chosen address out
 * and stores the new index for the next time.
 */
#include "link_select_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "agent_settings.h"
#include "app_services.h"
#include "common/dialog_texts.h"
#include "utils.h"

namespace agent {

CLinkSelectDlg::CLinkSelectDlg(const std::vector<LINK_INFO>& links, QWidget* parent)
    : QDialog(parent), m_arLinks(links) {
    setObjectName(QStringLiteral("133"));
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(QString::fromStdU16String(LoadResString(104)));
    auto* layout = new QVBoxLayout(this);
    m_cbLinks = new QComboBox(this);
    m_cbLinks->setObjectName(QStringLiteral("1000"));
    layout->addWidget(m_cbLinks);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ApplyStandardButtonTexts(*buttons);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    for (const LINK_INFO& link : m_arLinks)
        m_cbLinks->addItem(QString::fromStdU16String(link.strLocation));
    // Qt selects the first item added to an empty combo box by itself; this undoes it, so an
    // unusable stored index really leaves no selection.
    m_cbLinks->setCurrentIndex(-1);
    if (m_cbLinks->count() > 0) {
        const int index = GetLinkIndex();
        // An index beyond the list leaves nothing selected.
        if (index >= 0 && index < m_cbLinks->count()) m_cbLinks->setCurrentIndex(index);
    }
}

int CLinkSelectDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// OK without a selection still closes the dialog as accepted: m_nSel is then -1 and m_strChosenUrl
// stays unset, which callers of DoModal have to expect.
void CLinkSelectDlg::accept() {
    m_nSel = m_cbLinks->currentIndex();
    if (m_nSel >= 0 && m_nSel < static_cast<int>(m_arLinks.size())) {
        m_strChosenUrl = m_arLinks[m_nSel].strUrl;
        SetLinkIndex(m_nSel);
        ShellTrace(u"Mirror chosen: " + m_arLinks[m_nSel].strLocation);
    }
    QDialog::accept();
}

}  // namespace agent
