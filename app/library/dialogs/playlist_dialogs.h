// The synchronisation settings with a check list of the library's playlists, and the choice of
// the player playlist that sent songs go into. Both read the playlists of a source through the
// caller's source (the library window passes CMusicDB::GetPlaylists).
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "app_services.h"
#include "music_db.h"
#include "win/base.h"

class QAbstractButton;
class QRadioButton;
class QTreeWidget;

using PlaylistSource = std::function<void(PlaylistList& list, int sourceType)>;

class CSyncPlaylistsDlg : public QDialog {
  public:
    CSyncPlaylistsDlg(PlaylistSource source, QWidget* owner = nullptr);
    INT_PTR DoModal();
    void accept() override;

    // 0 automatic, 1 manual; 0 all songs, 1 selected playlists; -1 until the caller sets them.
    int m_nSyncMode = -1;
    int m_nAutoMode = -1;
    std::u16string m_strSyncList;

    void UpdateControls();
    QTreeWidget* List() const { return m_pList; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void OnInitDialog();
    void UpdateData();
    void CheckAll(bool checked);

    PlaylistSource m_source;
    bool m_bInitialised = false;
    QTreeWidget* m_pList;
    QRadioButton *m_pAuto, *m_pManual, *m_pAllSongs, *m_pSelected;
};

class CDevicePlaylistDlg : public QDialog {
  public:
    CDevicePlaylistDlg(PlaylistSource source, int rowHeight = 16, QWidget* owner = nullptr);
    INT_PTR DoModal();
    void accept() override;

    int m_nIntoPlaylist = 0;  // 1: into the chosen playlist
    std::uint32_t m_nPlaylistID = 0;

    QTreeWidget* List() const { return m_pList; }

  private:
    void UpdateData();

    QTreeWidget* m_pList;
    QRadioButton *m_pNone, *m_pInto;
};
