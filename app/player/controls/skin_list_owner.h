// What the song list needs of the library window that holds it.
#pragma once

#include <QStringList>
#include <cstdint>

class CSongManager;
struct CSongItem;

class ISkinListOwner {
  public:
    virtual ~ISkinListOwner() = default;
    // The view shown: 1 to 9 library, rating, device and playlist views, 10 transfers, 11 a
    // further song view, 12 an audio CD.
    virtual int GetViewNumber() = 0;
    // The engine's drive index of the audio CD shown in view 12 (-1 otherwise).
    virtual int GetViewDrive() = 0;
    // The song model the rows' keys refer to (null: no row has a song).
    virtual CSongManager* GetSongModel() = 0;

    virtual void OnListBeginDrag(int row) = 0;
    virtual void OnListDragMove(int x, int y) = 0;
    virtual void OnListDragEnd(int x, int y) = 0;
    virtual void PlayListItem(int row) = 0;
    virtual void ToggleCDTrackCheck(int row, int flag) = 0;
    // 1 when every track took the new state.
    virtual int CheckAllCDTracks(int check) = 0;
    // Adds the row of a song at `position` (-1 appends), its item data `key`.
    virtual void InsertSongRow(CSongItem* song, int position, std::int32_t key) = 0;
    virtual void RebuildSongRowMap() = 0;
    // The column menu, at a screen point.
    virtual void ShowColumnMenu(int column, int x, int y) = 0;
    // The library window's own commands that the list passes on.
    virtual void OnListCommand(int id) = 0;
    // Files dropped on the list (native paths).
    virtual void OnListDropFiles(const QStringList& paths) = 0;
};
