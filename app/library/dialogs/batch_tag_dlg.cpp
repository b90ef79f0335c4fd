/*
 * Asks which of artist, album and genre to change for the selected songs, and to what. The opener
 * adds the proposed texts first; they wait in three vectors until the first show, when
 * OnInitDialog moves them into the combos. From then on UpdateData copies the widgets' state into
 * the public fields, on each toggle of a check and once more on OK. Data flows only from widgets
 * to fields, so writing to a field does not change what the dialog shows.
 */
#include "batch_tag_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include "common/dialog_texts.h"
#include "song_item.h"
#include "utils.h"

namespace {

constexpr UINT kDialogId = 206;
// What the dialog says it changes: the tags of %d selected songs, or of the one selected song.
constexpr UINT kSongsText = 683, kOneSongText = 791;

QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QComboBox* makeCombo(QWidget* parent, int id) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::number(id));
    combo->setEditable(true);
    combo->setMinimumWidth(220);
    return combo;
}

QCheckBox* makeCheck(QWidget* parent, int id) {
    auto* check = new QCheckBox(parent);
    check->setObjectName(QString::number(id));
    return check;
}

void fill(QComboBox* combo, const std::vector<std::u16string>& texts) {
    for (const std::u16string& text : texts)
        combo->addItem(qs(text));
    // The first text becomes the proposal in the edit field; an empty list leaves the combo blank.
    if (combo->count() > 0) combo->setCurrentIndex(0);
}

}  // namespace

CBatchTagDlg::CBatchTagDlg(int songCount, QWidget* parent) : QDialog(parent), m_nCount(songCount) {
    auto* layout = new QVBoxLayout(this);
    m_pText = new QLabel(this);
    m_pText->setObjectName(QStringLiteral("1001"));
    layout->addWidget(m_pText);
    auto* grid = new QGridLayout;
    m_pArtistCheck = makeCheck(this, 1058);
    m_pArtistCombo = makeCombo(this, 1064);
    m_pAlbumCheck = makeCheck(this, 1060);
    m_pAlbumCombo = makeCombo(this, 1065);
    m_pGenreCheck = makeCheck(this, 1062);
    m_pGenreCombo = makeCombo(this, 1100);
    const std::pair<QCheckBox*, QComboBox*> rows[] = {{m_pArtistCheck, m_pArtistCombo},
                                                      {m_pAlbumCheck, m_pAlbumCombo},
                                                      {m_pGenreCheck, m_pGenreCombo}};
    int row = 0;
    for (const auto& [check, combo] : rows) {
        grid->addWidget(check, row, 0);
        // The increment sits in the second call so that a check and its combo share a row.
        grid->addWidget(combo, row++, 1);
        // A check enables its combo by its new state.
        QComboBox* target = combo;
        // The lambda outlives this loop, so it captures the combo's pointer by value.
        QObject::connect(check, &QCheckBox::toggled, this, [this, target](bool on) {
            UpdateData();
            target->setEnabled(on);
        });
    }
    layout->addLayout(grid);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // QDialog::accept is virtual, so OK reaches the override below, which reads the widgets before
    // the dialog closes.
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    ApplyDialogTexts(*this, kDialogId);
}

void CBatchTagDlg::AddArtist(const std::u16string& text) {
    if (!text.empty()) m_artists.push_back(text);
}
void CBatchTagDlg::AddAlbum(const std::u16string& text) {
    if (!text.empty()) m_albums.push_back(text);
}
void CBatchTagDlg::AddGenre(const std::u16string& text) {
    if (!text.empty()) m_genres.push_back(text);
}

void CBatchTagDlg::AddSongs(const std::vector<const CSongItem*>& songs) {
    // The sets drop duplicates and sort: artists B, A, B and an empty one become empty, A, B, and
    // AddArtist then drops the empty one, so the combo starts at A. A second call of AddSongs
    // would append to the lists without comparing them with what is there.
    std::set<std::u16string> artists, albums, genres;
    for (const CSongItem* song : songs) {
        if (!song) continue;
        artists.insert(song->m_strArtist);
        albums.insert(song->m_strAlbum);
        genres.insert(song->m_strGenre);
    }
    for (const std::u16string& text : artists)
        AddArtist(text);
    for (const std::u16string& text : albums)
        AddAlbum(text);
    for (const std::u16string& text : genres)
        AddGenre(text);
}

// Runs once, before the first show. Texts added later stay in the vectors and do not reach the
// combos.
void CBatchTagDlg::OnInitDialog() {
    m_bInitialised = true;
    // One song has words of its own; a translation without them says it with the count.
    std::u16string format = m_nCount == 1 ? LoadResString(kOneSongText) : std::u16string();
    if (format.empty()) format = LoadResString(kSongsText);
    QString text = qs(format);
    // With three songs every %d in the text becomes 3; a text without the mark is shown as it is.
    text.replace(QStringLiteral("%d"), QString::number(m_nCount));
    m_pText->setText(text);
    fill(m_pArtistCombo, m_artists);
    fill(m_pAlbumCombo, m_albums);
    fill(m_pGenreCombo, m_genres);
    for (QCheckBox* check : {m_pArtistCheck, m_pAlbumCheck, m_pGenreCheck})
        check->setChecked(false);
    // Needed besides the unchecking above: a check that was already off emits no toggled signal,
    // so its combo would stay enabled.
    for (QComboBox* combo : {m_pArtistCombo, m_pAlbumCombo, m_pGenreCombo})
        combo->setEnabled(false);
    UpdateData();
}

void CBatchTagDlg::showEvent(QShowEvent* event) {
    if (!m_bInitialised) OnInitDialog();
    QDialog::showEvent(event);
}

// The texts are read whether or not their check is set, so a text counts only together with its
// flag. The text is also what to go by rather than the index, since typing into an editable combo
// can leave the index on an entry with other words.
void CBatchTagDlg::UpdateData() {
    m_bArtist = m_pArtistCheck->isChecked() ? 1 : 0;
    m_bAlbum = m_pAlbumCheck->isChecked() ? 1 : 0;
    m_bGenre = m_pGenreCheck->isChecked() ? 1 : 0;
    m_strArtist = m_pArtistCombo->currentText().toStdU16String();
    m_strAlbum = m_pAlbumCombo->currentText().toStdU16String();
    m_strGenre = m_pGenreCombo->currentText().toStdU16String();
    m_nArtistIndex = m_pArtistCombo->currentIndex();
    m_nAlbumIndex = m_pAlbumCombo->currentIndex();
    m_nGenreIndex = m_pGenreCombo->currentIndex();
}

void CBatchTagDlg::accept() {
    // Typing in a combo calls nothing here, so without this the fields would hold the texts as
    // they were at the last toggle.
    UpdateData();
    QDialog::accept();
}

INT_PTR CBatchTagDlg::DoModal() {
    // Callers compare with the Windows ids, so Qt's result is translated; closing the dialog in
    // any way but acceptance counts as IDCANCEL.
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}
