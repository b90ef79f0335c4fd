/*
 * Implements the preferences sheet: three tab pages under a painted banner, with OK and Cancel
 * shared by all. The caller puts settings into the pages' m_values before the sheet opens; the
 * sheet takes a snapshot and builds each page's controls only when that page is first activated.
 * OK lets the pages that were opened read their controls back, and Cancel restores the snapshot.
 * The file types page works differently: it starts from the option mask and the desktop's state,
 * and reports row numbers, which the caller fetches after OK.
 */
#include "preference_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app_services.h"
#include "cddb_client.h"
#include "common/edit_ex.h"
#include "common/resources.h"
#include "folder_dialog.h"
#include "option_info.h"
#include "registry_access.h"
#include "utils.h"
#include "win/path.h"

using talmo::com::check;
using talmo::com::ComError;

namespace {

// Indexed by tab position, not by ascending text number: the CD page is tab 1 and uses 513 and
// 515. The titles also serve as tab labels.
constexpr UINT kBannerTitles[3] = {511, 513, 512};
constexpr UINT kBannerTexts[3] = {514, 515, 516};
constexpr UINT kFolderTitle = 523;
// The zero ends the list. Positions matter, because the combo index is what gets stored as
// encodeformat.
constexpr UINT kFormatNames[] = {546, 547, 0};
const char* const kBitrates[] = {"48 Kbps",  "64 Kbps",  "96 Kbps", "128 Kbps",
                                 "160 Kbps", "192 Kbps", "320 Kbps"};
// The sheet's buttons share the texts of the other sheets.
constexpr UINT kStrOk = 13090, kStrCancel = 13091;

// The row order is a contract: it fixes both the mask bits and the row numbers handed to the
// caller, so a new type belongs just before the null entry that ends the table.
struct FileTypeEntry {
    const char16_t* extension;
    UINT description;
};
// Row k is bit k of the options' extension mask.
constexpr FileTypeEntry kFileTypes[] = {{u"mp3", 524}, {u"wma", 525}, {u"wav", 526}, {u"cda", 528},
                                        {u"m3u", 527}, {u"pls", 529}, {nullptr, 0}};

QString res(UINT id) {
    return QString::fromStdU16String(LoadResString(id));
}

// A page's own texts: the dialog's number x 100 + the control's number less 1000.
QString pageText(int dialog, int control) {
    // Page 185 with control 1043 gives 18500 + 43 = text 18543.
    return res(static_cast<UINT>(dialog * 100 + control - 1000));
}

// Creates the box and records it under its number, so that the page's Check() can find it later.
QCheckBox* addCheck(QWidget* page, QVBoxLayout* layout, int dialog, int id,
                    std::vector<std::pair<int, QCheckBox*>>& checks) {
    auto* box = new QCheckBox(pageText(dialog, id), page);
    box->setObjectName(QString::number(id));
    layout->addWidget(box);
    checks.emplace_back(id, box);
    return box;
}

// Returns null for an unknown number, and also for every number while the page has no controls
// yet. setChecked() and checked() accept that null.
template <class T>
T* findId(const std::vector<std::pair<int, T*>>& list, int id) {
    for (const auto& [number, widget] : list)
        if (number == id) return widget;
    return nullptr;
}

void setChecked(QCheckBox* box, int value) {
    if (box) box->setChecked(value != 0);
}
// Without a box the old value is returned, so a setting whose control does not exist passes
// through unchanged.
int checked(QCheckBox* box, int old) {
    return box ? (box->isChecked() ? 1 : 0) : old;
}

}  // namespace

// ---- Pages --------------------------------------------------------------------------------------

void CPrefPage::EnsureCreated() {
    // The flag is set before OnInitDialog() runs, so a nested call returns at once and the
    // controls are made only once.
    if (m_bCreated) return;
    m_bCreated = true;
    OnInitDialog();
}

CPref_General::CPref_General() {
    setObjectName("158");
    // Applies unless the caller assigns its own values before the page is built.
    m_values.autodevice = 1;
}

QCheckBox* CPref_General::Check(int id) const {
    return findId(m_checks, id);
}

void CPref_General::OnInitDialog() {
    auto* layout = new QVBoxLayout(this);
    // The order here is the order on the page from top to bottom; the numbers tie each box to its
    // setting below and in OnOK().
    for (int id : {1032, 1000, 1033, 1035, 1036, 1034})
        addCheck(this, layout, 158, id, m_checks);
    layout->addStretch(1);
    setChecked(Check(1032), m_values.autoexecute);
    setChecked(Check(1000), m_values.autodevice);
    setChecked(Check(1033), m_values.staytop);
    setChecked(Check(1035), m_values.autoupdate);
    setChecked(Check(1036), m_values.autofirmware);
    setChecked(Check(1034), m_values.autopreset);
}

// The settings change only here, not as the boxes are clicked. Each pair of number and setting has
// to match the one in OnInitDialog().
void CPref_General::OnOK() {
    m_values.autoexecute = checked(Check(1032), m_values.autoexecute);
    m_values.autodevice = checked(Check(1000), m_values.autodevice);
    m_values.staytop = checked(Check(1033), m_values.staytop);
    m_values.autoupdate = checked(Check(1035), m_values.autoupdate);
    m_values.autofirmware = checked(Check(1036), m_values.autofirmware);
    m_values.autopreset = checked(Check(1034), m_values.autopreset);
}

CPref_CDOption::CPref_CDOption(OPTION_INFO& options, std::function<CCddbClient*()> cddb)
    : m_options(options), m_cddb(std::move(cddb)) {
    setObjectName("185");
}

QCheckBox* CPref_CDOption::Check(int id) const {
    return findId(m_checks, id);
}

QPushButton* CPref_CDOption::Button(int id) const {
    return findId(m_buttons, id);
}

void CPref_CDOption::OnInitDialog() {
    auto* layout = new QVBoxLayout(this);
    auto* folderRow = new QHBoxLayout;
    m_editEncodingPath = new CEditEx(this);
    m_editEncodingPath->setObjectName("1034");
    // The layouts are created without the page as parent, but the buttons get it directly, so the
    // page owns them. Each one is recorded for Button().
    auto button = [this](int id) {
        auto* b = new QPushButton(pageText(185, id), this);
        b->setObjectName(QString::number(id));
        // In a dialog a focused auto-default button answers the Enter key; switching that off
        // leaves Enter to the sheet's OK.
        b->setAutoDefault(false);
        m_buttons.emplace_back(id, b);
        return b;
    };
    folderRow->addWidget(m_editEncodingPath, 1);
    folderRow->addWidget(button(1043));
    auto* form = new QFormLayout;
    form->addRow(pageText(185, 1034), folderRow);
    m_cbEncodeFormat = new QComboBox(this);
    m_cbEncodeFormat->setObjectName("1036");
    m_cbEncodeBitrate = new QComboBox(this);
    m_cbEncodeBitrate->setObjectName("1037");
    form->addRow(pageText(185, 1036), m_cbEncodeFormat);
    form->addRow(pageText(185, 1037), m_cbEncodeBitrate);
    layout->addLayout(form);
    for (int id : {1041, 1040, 1039, 1038})
        addCheck(this, layout, 185, id, m_checks);
    auto* service = new QHBoxLayout;
    service->addWidget(button(1052));
    service->addWidget(button(1053));
    service->addStretch(1);
    layout->addLayout(service);
    layout->addStretch(1);

    for (const UINT* id = kFormatNames; *id; ++id)
        m_cbEncodeFormat->addItem(res(*id));
    // An index outside the list leaves the combo without a selection.
    m_cbEncodeFormat->setCurrentIndex(
        m_values.encodeformat < m_cbEncodeFormat->count() ? m_values.encodeformat : -1);
    // The combo index is the stored bitrate setting: 3 selects "128 Kbps". Reordering the table
    // would change the meaning of saved values.
    for (const char* rate : kBitrates)
        m_cbEncodeBitrate->addItem(QString::fromLatin1(rate));
    m_cbEncodeBitrate->setCurrentIndex(
        m_values.encodebitrate < m_cbEncodeBitrate->count() ? m_values.encodebitrate : -1);
    // Runs after the boxes and the edit exist, since it fills them from m_values.
    toControls();

    connect(Button(1043), &QPushButton::clicked, this, [this] { OnBrowseEncodingPath(); });
    connect(Button(1052), &QPushButton::clicked, this, [this] { OnServiceOptions(); });
    connect(Button(1053), &QPushButton::clicked, this, [this] { OnServiceAccount(); });
}

// Returns early while the page has no controls. The two combos are not refreshed here; they are
// set once in OnInitDialog() and read in OnOK().
void CPref_CDOption::toControls() {
    if (!m_editEncodingPath) return;
    // The folder as the user knows it; the internal form stays in the settings.
    m_editEncodingPath->setText(
        QString::fromStdU16String(talmo::fs::displayPath(m_values.encodingpath)));
    setChecked(Check(1041), m_values.autocdplay);
    setChecked(Check(1040), m_values.addlibrary);
    setChecked(Check(1039), m_values.autoeject);
    setChecked(Check(1038), m_values.enablecddb);
}

// Copies the edit and the boxes into m_values, but not the combos. It also runs before the folder
// browser opens, so m_values can change before OK; the sheet's reject() undoes that.
void CPref_CDOption::fromControls() {
    if (!m_editEncodingPath) return;
    m_values.autocdplay = checked(Check(1041), m_values.autocdplay);
    const std::u16string typed = m_editEncodingPath->text().trimmed().toStdU16String();
    // A name the internal form cannot carry leaves the folder as it was.
    if (typed.empty())
        m_values.encodingpath.clear();
    else if (std::u16string path = talmo::fs::internalPath(typed); !path.empty())
        m_values.encodingpath = std::move(path);
    m_values.addlibrary = checked(Check(1040), m_values.addlibrary);
    m_values.autoeject = checked(Check(1039), m_values.autoeject);
    m_values.enablecddb = checked(Check(1038), m_values.enablecddb);
}

void CPref_CDOption::OnOK() {
    fromControls();
    // A combo without a selection keeps the value it was given: the ripping host indexes its
    // tables with these.
    if (m_cbEncodeFormat->currentIndex() >= 0)
        m_values.encodeformat = m_cbEncodeFormat->currentIndex();
    if (m_cbEncodeBitrate->currentIndex() >= 0)
        m_values.encodebitrate = m_cbEncodeBitrate->currentIndex();
}

void CPref_CDOption::OnBrowseEncodingPath() {
    // Saves pending edits first, because toControls() below rewrites the edit and all boxes from
    // m_values and would otherwise lose them. It also makes the browser start in the folder just
    // typed.
    fromControls();
    CFolderBrowser browser;
    browser.ModifyFlags(0x40, 0);
    const std::u16string title = LoadResString(kFolderTitle);
    browser.SetTitle(title.c_str());
    browser.SetInitialFolder(m_values.encodingpath);
    char16_t buffer[260] = {};
    // Any result but 2 leaves the settings and the remembered folder alone, apart from the edits
    // saved above.
    if (browser.Browse(this, buffer) != 2) return;
    std::u16string path(buffer);
    // Drops one trailing separator, so "C:\Music\" is kept as "C:\Music".
    if (!path.empty() && path.back() == u'\\') path.pop_back();
    // Remembered at once: the sheet's outcome does not undo it.
    m_options.m_strDirectory = path;
    // An empty result is remembered in the options but does not replace the encoding folder.
    if (!path.empty()) {
        m_values.encodingpath = path;
        toControls();
    }
}

void CPref_CDOption::OnServiceOptions() {
    // The client is asked for at each click, not when the page is built. Without a client or its
    // control the button does nothing.
    CCddbClient* client = m_cddb ? m_cddb() : nullptr;
    if (!client || !client->m_pControl) return;
    try {
        // The calls sit inside the try block because a failure reported as ComError must not
        // escape into Qt's event handling.
        check(client->m_pControl->SetOwnerWindow(nullptr, 0));
        client->GetControl();  // the reference goes at once
        LONG ready = 0;
        check(client->m_pControl->GetReadyState(0, &ready));
        // The options command is sent only if the control reports a ready state other than zero.
        if (ready != 0) client->ControlCommand52();
    } catch (const ComError&) {
        // The service's failure ends the request without a message.
    }
}

// Takes the same path as OnServiceOptions() but sends its command without asking for the ready
// state.
void CPref_CDOption::OnServiceAccount() {
    CCddbClient* client = m_cddb ? m_cddb() : nullptr;
    if (!client || !client->m_pControl) return;
    try {
        check(client->m_pControl->SetOwnerWindow(nullptr, 0));
        client->ControlCommand51();
    } catch (const ComError&) {
    }
}

CPref_FileType::CPref_FileType(const OPTION_INFO& options) : m_options(options) {
    setObjectName("186");
}

// Null until the page has been built, as well as for other numbers.
QPushButton* CPref_FileType::Button(int id) const {
    return id == 1035 ? m_pCheckAll : id == 1036 ? m_pUncheckAll : nullptr;
}

void CPref_FileType::OnInitDialog() {
    auto* layout = new QVBoxLayout(this);
    m_listFileTypes = new QTreeWidget(this);
    m_listFileTypes->setObjectName("1039");
    m_listFileTypes->setRootIsDecorated(false);
    m_listFileTypes->setColumnCount(2);
    m_listFileTypes->setHeaderLabels({res(521), res(522)});
    m_listFileTypes->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_listFileTypes->setColumnWidth(0, 120);
    m_listFileTypes->setColumnWidth(1, 260);
    m_listFileTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(m_listFileTypes);
    auto* buttons = new QHBoxLayout;
    m_pCheckAll = new QPushButton(pageText(186, 1035), this);
    m_pCheckAll->setObjectName("1035");
    m_pUncheckAll = new QPushButton(pageText(186, 1036), this);
    m_pUncheckAll->setObjectName("1036");
    for (QPushButton* b : {m_pCheckAll, m_pUncheckAll}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // m_shown keeps the state each row started with, in row order; OnOK() compares against it to
    // find what the user really changed.
    m_shown.clear();
    for (const FileTypeEntry* e = kFileTypes; e->extension; ++e) {
        const std::u16string ext = u"." + std::u16string(e->extension);
        auto* item = new QTreeWidgetItem(m_listFileTypes);
        item->setText(0, QString::fromStdU16String(ext));
        item->setText(1, res(e->description));
        item->setData(0, Qt::UserRole, 1);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The desktop's defaults decide which program opens a file, whatever the class value
        // says; a type the desktop has no MIME type for shows the choice kept. An extension
        // only some of whose types are ours shows partly ticked; the user's click ticks it
        // (the box is not user-tristate: "partly" is never a choice, only what was found).
        const int bit = 1 << static_cast<int>(e - kFileTypes);
        Qt::CheckState state = (m_options.m_nExtension & bit) != 0 ? Qt::Checked : Qt::Unchecked;
        // Where the desktop knows the type, its answer replaces the state taken from the mask.
        if (HasDesktopFileType(ext)) {
            const DesktopShare share = GetDesktopFileTypeShare(ext);
            state = share == DesktopShare::All    ? Qt::Checked
                    : share == DesktopShare::Part ? Qt::PartiallyChecked
                                                  : Qt::Unchecked;
        }
        item->setCheckState(0, state);
        // Must record the same value the row was given; a mismatch would report an untouched row
        // as changed.
        m_shown.push_back(state);
    }
    connect(m_pCheckAll, &QPushButton::clicked, this, [this] { OnCheckAll(); });
    connect(m_pUncheckAll, &QPushButton::clicked, this, [this] { OnUncheckAll(); });
}

// Sorts the rows into ticked and not ticked, and separately lists those whose state differs from
// the one first shown. The lists are cleared first, so a second run does not add to the first.
void CPref_FileType::OnOK() {
    m_arChecked.clear();
    m_arUnchecked.clear();
    m_arChanged.clear();
    for (int i = 0; i < m_listFileTypes->topLevelItemCount(); ++i) {
        // A partly ticked row counts as unchecked here. Left untouched it is missing from
        // m_arChanged, which is how the caller can tell it from a row the user cleared.
        const Qt::CheckState state = m_listFileTypes->topLevelItem(i)->checkState(0);
        (state == Qt::Checked ? m_arChecked : m_arUnchecked).push_back(i);
        if (static_cast<std::size_t>(i) >= m_shown.size() || state != m_shown[i])
            m_arChanged.push_back(i);
    }
}

// Partly ticked rows become fully ticked too. Changes are judged only in OnOK(), so a row set back
// to its first state afterwards does not count as changed.
void CPref_FileType::OnCheckAll() {
    for (int i = 0; i < m_listFileTypes->topLevelItemCount(); ++i)
        m_listFileTypes->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

// A partly ticked row becomes a plain unticked one, which OnOK() then reports as changed.
void CPref_FileType::OnUncheckAll() {
    for (int i = 0; i < m_listFileTypes->topLevelItemCount(); ++i)
        m_listFileTypes->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

// ---- Sheet --------------------------------------------------------------------------------------

CPreferenceSheet::CPreferenceSheet(const std::u16string& caption, HWND owner, UINT startPage,
                                   OPTION_INFO& options, std::function<CCddbClient*()> cddb,
                                   QWidget* parent)
    : QDialog(parent),
      m_nStartPage(static_cast<int>(startPage)),
      m_owner(owner),
      m_cdOption(options, std::move(cddb)),
      m_fileType(options) {
    setWindowTitle(QString::fromStdU16String(caption));
}

CPreferenceSheet::~CPreferenceSheet() {
    // The pages are members: they leave the tab control before it goes.
    if (m_pTabs)
        while (m_pTabs->count() > 0)
            m_pTabs->removeTab(0);
    // Qt deletes the children of a widget, but the pages are members and were not allocated on
    // their own. Clearing the parent makes sure none of them is left as a child of another widget.
    for (QWidget* page : {static_cast<QWidget*>(&m_general), static_cast<QWidget*>(&m_cdOption),
                          static_cast<QWidget*>(&m_fileType)})
        page->setParent(nullptr);
}

// Both pointers are set in OnInitDialog(), so the buttons are available only after the sheet was
// initialised.
QPushButton* CPreferenceSheet::Button(int id) const {
    return id == IDOK ? m_pOk : id == IDCANCEL ? m_pCancel : nullptr;
}

// Covers a sheet opened with show() and not DoModal(). After DoModal() the call returns at once.
void CPreferenceSheet::showEvent(QShowEvent* event) {
    OnInitDialog();
    QDialog::showEvent(event);
}

INT_PTR CPreferenceSheet::DoModal() {
    // Building before exec() gives the sheet its controls and fixed size before it appears.
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CPreferenceSheet::OnInitDialog() {
    if (m_bInitialised) return;
    m_bInitialised = true;
    // The snapshot for reject() has to be taken before any page is built or edited. Values the
    // caller assigns after this point would be lost on Cancel.
    m_givenGeneral = m_general.m_values;
    m_givenCDOption = m_cdOption.m_values;
    m_pTabs = new QTabWidget(this);
    m_pTabs->addTab(&m_general, res(kBannerTitles[0]));
    m_pTabs->addTab(&m_cdOption, res(kBannerTitles[1]));
    m_pTabs->addTab(&m_fileType, res(kBannerTitles[2]));
    m_pTabs->resize(440, 300);
    m_pOk = new QPushButton(res(kStrOk), this);
    m_pOk->setObjectName("1");
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(res(kStrCancel), this);
    m_pCancel->setObjectName("2");
    connect(m_pOk, &QPushButton::clicked, this, [this] { accept(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });
    m_wndHeaderLine = new QFrame(this);
    m_wndHeaderLine->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    LayoutHeader();
    // Connected after the tabs are added, because adding the first tab already signals a change of
    // page. An earlier connection would build page 0 even when the sheet starts on another one.
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int i) { OnPageActivated(i); });
    // A start page outside 0 to 2 falls back to the first page.
    SetActivePage(m_nStartPage >= 0 && m_nStartPage < 3 ? m_nStartPage : 0);
    // Needed when the start page is 0: that tab is already current, so setCurrentIndex() signals
    // nothing and the page would stay empty. For other pages the repeated call finds the page
    // already built.
    OnPageActivated(m_pTabs->currentIndex());
    // Made while the sheet is being shown: the children show themselves.
    for (QWidget* child :
         {static_cast<QWidget*>(m_pTabs), static_cast<QWidget*>(m_pOk),
          static_cast<QWidget*>(m_pCancel), static_cast<QWidget*>(m_wndHeaderLine)})
        child->show();
}

// Places everything by hand from the banner's height and the larger of the banner's and the tabs'
// width. With no bitmap and tabs of 440 x 300, w is 450 and the button row starts at y = 312;
// Cancel is at x = 370, OK at x = 289, and the sheet measures 450 x 342.
void CPreferenceSheet::LayoutHeader() {
    std::string bytes;
    if (talmo::resources::findRaw(u"#148", u"#2", bytes))
        m_bitmap = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    // A missing or unreadable bitmap counts as height 0: the controls move up and paintEvent()
    // draws nothing.
    const int h = m_bitmap.isNull() ? 0 : m_bitmap.height();
    const int tabsRight = 5 + m_pTabs->width() + 5;
    // A bitmap wider than the tabs widens the sheet, and the buttons follow its right edge.
    const int w = std::max(tabsRight, m_bitmap.isNull() ? 0 : m_bitmap.width());
    m_pTabs->move(5, h + 5);
    const int rowY = h + 5 + m_pTabs->height() + 7;
    m_pCancel->setGeometry(w - 5 - 75, rowY, 75, 23);
    m_pOk->setGeometry(w - 5 - 75 - 6 - 75, rowY, 75, 23);
    m_wndHeaderLine->setGeometry(0, h + 1, w, 2);
    setFixedSize(w, rowY + 23 + 7);
}

// Gives -1 before the tabs exist; paintEvent() relies on that to skip the texts.
int CPreferenceSheet::GetActiveIndex() const {
    return m_pTabs ? m_pTabs->currentIndex() : -1;
}

void CPreferenceSheet::SetActivePage(int index) {
    if (m_pTabs) m_pTabs->setCurrentIndex(index);
}

void CPreferenceSheet::OnPageActivated(int index) {
    // The tab control reports -1 when it has no current page.
    if (index < 0) return;
    // First activation is what builds a page. The settings of a page never opened are not read
    // back on OK.
    if (auto* page = dynamic_cast<CPrefPage*>(m_pTabs->widget(index))) page->EnsureCreated();
    // The banner repaints with the page's texts.
    if (!m_bitmap.isNull()) update(QRect(0, 0, width(), m_bitmap.height()));
}

void CPreferenceSheet::paintEvent(QPaintEvent*) {
    if (m_bitmap.isNull()) return;
    QPainter painter(this);
    painter.drawImage(0, 0, m_bitmap);
    const int i = GetActiveIndex();
    // Guards the two banner tables, which have three entries each.
    if (i < 0 || i > 2) return;
    // Counts only paints that go on to draw the texts.
    ++m_nBannerPaints;
    QFont bold(QString::fromStdU16String(GetDefaultFontName()));
    bold.setPixelSize(std::max(1, GetDefaultFontSize()));
    bold.setBold(true);
    QFont plain = bold;
    plain.setBold(false);
    painter.setPen(Qt::white);
    const int right = rect().right();
    // Draws one line from x = 100 to the sheet's right edge and shortens it with an ellipsis if it
    // does not fit. Both corner points of a QRect belong to it, hence bottom - 1: 10 and 25 give
    // rows 10 to 24, a height of 15.
    auto draw = [&](const QFont& font, int top, int bottom, UINT id) {
        painter.setFont(font);
        const QRect box(QPoint(100, top), QPoint(right, bottom - 1));
        const QString text = QFontMetrics(font).elidedText(res(id), Qt::ElideRight, box.width());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    };
    draw(bold, 10, 25, kBannerTitles[i]);
    draw(plain, 30, 45, kBannerTexts[i]);
}

void CPreferenceSheet::accept() {
    // Only pages that were shown take OK; the others keep the values they were given.
    for (CPrefPage* page :
         {static_cast<CPrefPage*>(&m_general), static_cast<CPrefPage*>(&m_cdOption),
          static_cast<CPrefPage*>(&m_fileType)})
        if (page->HasWindow()) page->OnOK();
    QDialog::accept();
}

// The restore matters because browsing for a folder writes into the CD page's values before OK.
// The folder remembered in the options is not part of the snapshot and stays.
void CPreferenceSheet::reject() {
    m_general.m_values = m_givenGeneral;
    m_cdOption.m_values = m_givenCDOption;
    QDialog::reject();
}

// The numbers are rows of kFileTypes, so 0 stands for mp3. The lists are filled by the page's
// OnOK(); if the page was not opened or the sheet was cancelled, both come back empty.
void CPreferenceSheet::GetFileTypes(std::vector<int>& chosen, std::vector<int>& notChosen) {
    chosen = m_fileType.m_arChecked;
    notChosen = m_fileType.m_arUnchecked;
}

// Lists the rows whose state at OK differs from the one first shown, in ascending order. Each of
// them is also in one of the two lists of GetFileTypes(), which tells the new state.
void CPreferenceSheet::GetChangedFileTypes(std::vector<int>& changed) {
    changed = m_fileType.m_arChanged;
}
