/*
 * Implements two modal dialogs that list playlists with their IDs and turn the user's choice into
 * plain fields for the caller. The playlists come from a callback; each row shows the name and
 * keeps the ID in its user data, which is what the results are built from. The synchronisation
 * dialog waits until it is first shown to load the caller's fields, while the device dialog fills
 * itself in its constructor. In both, the radio buttons decide which controls are enabled, and
 * controls are found by their number, stored as the object name.
 */
#include "playlist_dialogs.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "common/dialog_texts.h"
#include "tokenizer.h"
#include "utils.h"

namespace {

// The length is passed along, so the text need not end in a zero and may contain one.
QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Creates a child whose object name is its control number, such as "1006"; enable() finds it again
// by that name. The parent owns the widget.
template <typename T>
T* make(QWidget* parent, int id) {
    auto* w = new T(parent);
    w->setObjectName(QString::number(id));
    return w;
}

// List 1006: one column headed by string 155 as wide as the list, full-row select.
QTreeWidget* makeList(QWidget* parent) {
    auto* list = make<QTreeWidget>(parent, 1006);
    list->setColumnCount(1);
    list->setHeaderLabels({qs(LoadResString(155))});
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setStretchLastSection(true);
    return list;
}

void addOkCancel(QDialog* dialog, QVBoxLayout* layout) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// Looks each number up among all descendants of the dialog; a number without a widget is skipped
// silently.
void enable(QWidget* dialog, std::initializer_list<int> ids, bool on) {
    for (int id : ids)
        if (QWidget* w = dialog->findChild<QWidget*>(QString::number(id))) w->setEnabled(on);
}

}  // namespace

// ---- CSyncPlaylistsDlg

CSyncPlaylistsDlg::CSyncPlaylistsDlg(PlaylistSource source, QWidget* owner)
    : QDialog(owner), m_source(std::move(source)) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    m_pAuto = make<QRadioButton>(this, 1007);
    m_pManual = make<QRadioButton>(this, 1008);
    m_pAllSongs = make<QRadioButton>(this, 1011);
    m_pSelected = make<QRadioButton>(this, 1012);
    // All four radios share one parent, and Qt would treat them as a single exclusive set. The two
    // groups let one mode and one automatic kind be checked at the same time.
    auto* modes = new QButtonGroup(this);
    modes->addButton(m_pAuto, 0);
    modes->addButton(m_pManual, 1);
    auto* autoModes = new QButtonGroup(this);
    autoModes->addButton(m_pAllSongs, 0);
    autoModes->addButton(m_pSelected, 1);
    // Each mode's choices and texts stand under its own radio, indented: the automatic mode's
    // two kinds with the playlist list, then the manual mode with its text.
    constexpr int kIndent = 20;
    grid->setColumnMinimumWidth(0, kIndent);
    grid->addWidget(m_pAuto, 0, 0, 1, 3);
    grid->addWidget(m_pAllSongs, 1, 1);
    grid->addWidget(make<QLabel>(this, 1015), 1, 2);
    // The removal's text says which commands remove: it wraps rather than widen the dialog.
    auto* removal = make<QLabel>(this, 1017);
    removal->setWordWrap(true);
    grid->addWidget(removal, 2, 2);
    grid->addWidget(m_pSelected, 3, 1);
    grid->addWidget(make<QLabel>(this, 1016), 3, 2);
    grid->addWidget(make<QLabel>(this, 1018), 4, 2);
    layout->addLayout(grid);
    m_pList = makeList(this);
    auto* listRow = new QHBoxLayout;
    listRow->addSpacing(kIndent);
    listRow->addWidget(m_pList);
    layout->addLayout(listRow);
    auto* row = new QHBoxLayout;
    auto* all = make<QPushButton>(this, 1013);
    auto* none = make<QPushButton>(this, 1014);
    row->addSpacing(kIndent);
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch();
    layout->addLayout(row);
    layout->addWidget(m_pManual);
    auto* manualRow = new QHBoxLayout;
    manualRow->addSpacing(kIndent);
    manualRow->addWidget(make<QLabel>(this, 1010));
    layout->addLayout(manualRow);
    addOkCancel(this, layout);
    // clicked comes only from the user, not from setChecked(), so loading the caller's values does
    // not trigger this and OnInitDialog() has to call UpdateControls() itself.
    for (QRadioButton* radio : {m_pAuto, m_pManual, m_pAllSongs, m_pSelected})
        QObject::connect(radio, &QRadioButton::clicked, this, [this] { UpdateControls(); });
    QObject::connect(all, &QPushButton::clicked, this, [this] { CheckAll(true); });
    QObject::connect(none, &QPushButton::clicked, this, [this] { CheckAll(false); });
    ApplyDialogTexts(*this, 138);
}

// Loading waits for the first show because the caller sets the public fields after construction.
// The flag keeps a later show from adding the playlists again and discarding the user's ticks.
void CSyncPlaylistsDlg::showEvent(QShowEvent* event) {
    if (!m_bInitialised) OnInitDialog();
    QDialog::showEvent(event);
}

void CSyncPlaylistsDlg::OnInitDialog() {
    m_bInitialised = true;
    // The caller's values reach the radios (data to the controls).
    m_pAuto->setChecked(m_nSyncMode == 0);
    m_pManual->setChecked(m_nSyncMode == 1);
    m_pAllSongs->setChecked(m_nAutoMode == 0);
    m_pSelected->setChecked(m_nAutoMode == 1);
    std::set<std::u16string> chosen;
    // Tokens count from 1. The list "3,17" gives the set {"3", "17"}, and a playlist with ID 17 is
    // ticked because its ID written as text is in the set. IDs that match no playlist get no row,
    // so the next accept() drops them.
    CTokenizer tokens(m_strSyncList, ',', '"');
    for (int i = 1; i <= tokens.GetCount(); ++i)
        chosen.insert(tokens.GetToken(i, true));
    PlaylistList playlists;
    if (m_source) m_source(playlists, 1);
    for (const auto& playlist : playlists) {
        auto* item = new QTreeWidgetItem(m_pList, {qs(playlist->m_strPlaylistName)});
        item->setData(0, Qt::UserRole, QVariant::fromValue<quint32>(playlist->m_nPlaylistID));
        const bool on = chosen.count(QString::number(playlist->m_nPlaylistID).toStdU16String());
        item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
    UpdateControls();
}

void CSyncPlaylistsDlg::UpdateData() {
    // If neither radio of a pair is checked the field becomes -1, the same value it has before the
    // caller sets it.
    m_nSyncMode = m_pManual->isChecked() ? 1 : m_pAuto->isChecked() ? 0 : -1;
    m_nAutoMode = m_pSelected->isChecked() ? 1 : m_pAllSongs->isChecked() ? 0 : -1;
}

void CSyncPlaylistsDlg::UpdateControls() {
    UpdateData();
    // A mode of -1 is handled like manual here: everything that belongs to the automatic mode is
    // disabled.
    if (m_nSyncMode != 0) {
        enable(this, {1011, 1012, 1013, 1014, 1015, 1016, 1006, 1017, 1018}, false);
        enable(this, {1010}, true);
        return;
    }
    enable(this, {1010}, false);
    enable(this, {1011, 1012}, true);
    // Anything but "all songs" enables the list and its buttons, including -1, where neither kind
    // has been picked yet.
    const bool all = m_nAutoMode == 0;
    enable(this, {1015, 1017}, all);
    enable(this, {1016, 1018, 1006, 1013, 1014}, !all);
}

void CSyncPlaylistsDlg::CheckAll(bool checked) {
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i)
        m_pList->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

// Rebuilds the list text from the ticks whatever the modes are, so a selection survives a switch
// to manual or to all songs. Ticked rows with IDs 3 and 17 give "3,17" in row order; no ticks give
// an empty text. After a cancel m_strSyncList is unchanged, but the mode fields already follow the
// last click, so the caller has to look at the result of DoModal().
void CSyncPlaylistsDlg::accept() {
    UpdateData();
    m_strSyncList.clear();
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        if (item->checkState(0) == Qt::Unchecked) continue;
        if (!m_strSyncList.empty()) m_strSyncList += u',';
        m_strSyncList +=
            QString::number(item->data(0, Qt::UserRole).value<quint32>()).toStdU16String();
    }
    QDialog::accept();
}

INT_PTR CSyncPlaylistsDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// ---- CDevicePlaylistDlg

CDevicePlaylistDlg::CDevicePlaylistDlg(PlaylistSource source, int rowHeight, QWidget* owner)
    : QDialog(owner) {
    auto* layout = new QVBoxLayout(this);
    m_pNone = make<QRadioButton>(this, 1011);
    m_pInto = make<QRadioButton>(this, 1012);
    auto* group = new QButtonGroup(this);
    group->addButton(m_pNone, 0);
    group->addButton(m_pInto, 1);
    layout->addWidget(m_pNone);
    layout->addWidget(m_pInto);
    layout->addWidget(make<QLabel>(this, 1018));
    m_pList = makeList(this);
    // The rows are as tall as the skin's list rows.
    m_pList->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(rowHeight));
    layout->addWidget(m_pList);
    addOkCancel(this, layout);
    ApplyDialogTexts(*this, 169);
    PlaylistList playlists;
    // The source is used only here and not kept. An empty one leaves the list without rows.
    if (source) source(playlists, 4);
    for (const auto& playlist : playlists) {
        auto* item = new QTreeWidgetItem(m_pList, {qs(playlist->m_strPlaylistName)});
        item->setData(0, Qt::UserRole, QVariant::fromValue<quint32>(playlist->m_nPlaylistID));
    }
    // The lambda captures only this, so the copies held by the connections stay valid after the
    // constructor returns.
    auto rule = [this] {
        UpdateData();
        enable(this, {1006, 1018}, m_nIntoPlaylist == 1);
    };
    // The radio rule holds from the start: "no playlist" with the list disabled.
    m_pNone->setChecked(m_nIntoPlaylist == 0);
    m_pInto->setChecked(m_nIntoPlaylist == 1);
    // Must come after the two setChecked() calls, because UpdateData() takes the field from the
    // radios.
    rule();
    for (QRadioButton* radio : {m_pNone, m_pInto})
        QObject::connect(radio, &QRadioButton::clicked, this, rule);
    // A double click picks the row and closes through done(), bypassing accept(). m_nIntoPlaylist
    // is already 1 then, since the list is enabled only while that radio is checked.
    QObject::connect(m_pList, &QTreeWidget::itemDoubleClicked, this,
                     [this](QTreeWidgetItem* item, int) {
                         if (!item) return;
                         m_nPlaylistID = item->data(0, Qt::UserRole).value<quint32>();
                         done(QDialog::Accepted);
                     });
}

void CDevicePlaylistDlg::UpdateData() {
    m_nIntoPlaylist = m_pInto->isChecked() ? 1 : 0;
}

void CDevicePlaylistDlg::accept() {
    UpdateData();
    // Qt keeps the current item apart from the selection, so both are tested. Without a selected
    // row m_nPlaylistID keeps its earlier value, which is 0 unless it was set before.
    if (m_nIntoPlaylist != 0)
        if (QTreeWidgetItem* item = m_pList->currentItem(); item && item->isSelected())
            m_nPlaylistID = item->data(0, Qt::UserRole).value<quint32>();
    QDialog::accept();
}

INT_PTR CDevicePlaylistDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}
