// The batch tag dialog: the artist, album and/or genre to give every selected song at once. The
// opener fills the three lists before it runs the dialog and reads the checks and texts after OK.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "app_services.h"
#include "win/base.h"

class QCheckBox;
class QComboBox;
class QLabel;
struct CSongItem;

class CBatchTagDlg : public QDialog {
  public:
    explicit CBatchTagDlg(int songCount, QWidget* parent = nullptr);

    // Each appends a text that is not empty.
    void AddArtist(const std::u16string& text);
    void AddAlbum(const std::u16string& text);
    void AddGenre(const std::u16string& text);
    // The distinct artists, albums and genres of the songs, each list in ascending text order.
    void AddSongs(const std::vector<const CSongItem*>& songs);

    INT_PTR DoModal();

    // Set by OK (the dialog data).
    int m_bArtist = 0, m_bAlbum = 0, m_bGenre = 0;
    std::u16string m_strArtist, m_strAlbum, m_strGenre;
    int m_nArtistIndex = -1, m_nAlbumIndex = -1, m_nGenreIndex = -1;

    void accept() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void OnInitDialog();
    void UpdateData();

    int m_nCount;
    bool m_bInitialised = false;
    std::vector<std::u16string> m_artists, m_albums, m_genres;
    QLabel* m_pText;
    QCheckBox *m_pArtistCheck, *m_pAlbumCheck, *m_pGenreCheck;
    QComboBox *m_pArtistCombo, *m_pAlbumCombo, *m_pGenreCombo;
};
