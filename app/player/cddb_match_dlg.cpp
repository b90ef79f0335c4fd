/*
 * Shows the discs a look-up found as rows and turns the user's answer into a number. The
 * constructor builds the widgets and connections; DoModal then has OnInitDialog fill in the
 * headers and rows before it runs the event loop. A row's place stands for the disc's 1-based
 * place in the service's list, so rows must stay in the order they were read. OnChoose and
 * OnAskService end the dialog through done, whose argument becomes the result of exec and so of
 * DoModal.
 */
#include "cddb_match_dlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "shell_host.h"
#include "utils.h"

using talmo::com::Bstr;
using talmo::com::ComPtr;

namespace {

// The dialog's own texts in the bundles: 12900 + the control's number less 1000.
constexpr UINT kStringCaption = 12900;
constexpr UINT kStringChoose = 12914;
constexpr UINT kStringAsk = 12945;
constexpr UINT kStringNone = 445;
constexpr UINT kHeaderStrings[] = {116, 117, 142, 143};
constexpr int kColumnWidths[] = {110, 200, 45, 75};

QString qs(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// Reads one text property through a pointer to its getter; a failing getter gives an empty text,
// so the cell stays blank.
std::u16string discText(IIdentifyDisc* disc, HRESULT (IIdentifyDisc::*get)(BSTR*)) {
    Bstr value;
    if (FAILED((disc->*get)(value.put()))) return {};
    return value.str();
}

}  // namespace

CCddbMatchDlg::CCddbMatchDlg(ComPtr<IIdentifyDiscList> discs, ComPtr<IIdentifyLists> lists,
                             QWidget* parent)
    : QDialog(parent), m_pDiscs(std::move(discs)), m_pLists(std::move(lists)) {
    setObjectName("129");
    setWindowTitle(qs(LoadResString(kStringCaption)));
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName("1013");
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pChoose = new QPushButton(qs(LoadResString(kStringChoose)), this);
    m_pChoose->setObjectName("1014");
    m_pChoose->setDefault(true);
    m_pAsk = new QPushButton(qs(LoadResString(kStringAsk)), this);
    m_pAsk->setObjectName("1045");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_pChoose);
    buttons->addWidget(m_pAsk);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pList);
    layout->addLayout(buttons);
    resize(460, 260);
    connect(m_pChoose, &QPushButton::clicked, this, [this] { OnChoose(); });
    connect(m_pAsk, &QPushButton::clicked, this, [this] { OnAskService(); });
    // A double click acts as the choose button, after the click has been handled.
    connect(m_pList, &QTreeWidget::itemDoubleClicked, this, [this] {
        QMetaObject::invokeMethod(m_pChoose, &QPushButton::click, Qt::QueuedConnection);
    });
}

CCddbMatchDlg::~CCddbMatchDlg() = default;

void CCddbMatchDlg::OnInitDialog() {
    // A second call would append every row again.
    if (m_bInitialised) return;
    m_bInitialised = true;
    QStringList headers;
    for (UINT id : kHeaderStrings)
        headers << qs(LoadResString(id));
    m_pList->setColumnCount(4);
    m_pList->setHeaderLabels(headers);
    for (int i = 0; i < 4; ++i)
        m_pList->setColumnWidth(i, kColumnWidths[i]);
    if (!m_pDiscs) return;
    shellhost::WaitCursor wait;
    ComPtr<IIdentifySecondList> seconds;
    if (m_pLists) m_pLists->GetSecondList(0, seconds.put());
    LONG count = 0;
    if (FAILED(m_pDiscs->get_Count(&count))) return;
    for (LONG n = 1; n <= count; ++n) {
        ComPtr<IIdentifyDisc> disc;
        // Stops instead of skipping: if disc 2 of 3 failed and were skipped, disc 3 would sit in
        // the second row and be returned as 2.
        if (FAILED(m_pDiscs->get_Item(n, disc.put())) || !disc) break;
        // Stays in place when the disc has no category id, the category list is missing or the
        // name look-up fails.
        std::u16string category = LoadResString(kStringNone);
        const std::u16string id = discText(disc, &IIdentifyDisc::get_SecondCategoryId);
        Bstr name;
        if (!id.empty() && seconds && SUCCEEDED(seconds->GetName(Bstr(id), name.put())))
            category = name.str();
        // Item texts are plain text: nothing the service sends is interpreted.
        auto* item = new QTreeWidgetItem(m_pList);
        item->setText(0, qs(discText(disc, &IIdentifyDisc::get_Artist)));
        item->setText(1, qs(discText(disc, &IIdentifyDisc::get_Title)));
        item->setText(2, qs(discText(disc, &IIdentifyDisc::get_Year)));
        item->setText(3, qs(category));
    }
}

int CCddbMatchDlg::DoModal() {
    OnInitDialog();
    // Closing the window rejects the dialog, which makes exec return 0.
    return exec();
}

void CCddbMatchDlg::OnChoose() {
    const QList<QTreeWidgetItem*> selected = m_pList->selectedItems();
    // Without a selected row the dialog stays open.
    if (selected.isEmpty()) return;
    // Adding 1 keeps the first row apart from the 0 of a closed window.
    done(m_pList->indexOfTopLevelItem(selected.front()) + 1);
}

void CCddbMatchDlg::OnAskService() {
    done(-1);
}
