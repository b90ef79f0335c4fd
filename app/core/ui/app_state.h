// What every window of the program shares of the running program: the loaded skin and its fonts
// and pictures, the settings, the playback engine and the device link, the status texts, and the
// hidden frame (reached only through its interface, since the frame stands above the windows).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QFont>
#include <QImage>

#include "common/resource_module.h"
#include "option_info.h"
#include "seams.h"
#include "skin_image_list.h"
#include "skin_info.h"
#include "win/base.h"

class QCursor;

extern int g_nOSVersionCode;
extern BOOL g_bResetRequested;

// The frame's timer that clears the status text.
constexpr UINT_PTR TIMER_CLEAR_STATUS = 200;

class CAppState {
  public:
    CAppState();
    virtual ~CAppState();
    CAppState(const CAppState&) = delete;
    CAppState& operator=(const CAppState&) = delete;

    // Services every window of the program uses.
    IPlayerWindow* GetPlayerWnd();
    ILibraryWindow* GetMediaLibraryWnd();
    // The player window's playlist control (null without a player window or before the control
    // exists).
    CPlaylistCtrl* GetPlaylistCtrl();
    // Enables or disables the hidden frame window itself (nothing before it exists).
    void EnableMainWnd(BOOL enable);
    // Kinds 0-9: arrow, size NW-SE, size N-S, size W-E, the bundle's cursors 162, 300 and 302,
    // slashed circle, I-beam, wait. TRUE when the cursor was loaded and set.
    BOOL SetAppCursor(int kind);
    const std::u16string& GetStatusText() const { return m_strStatusText; }
    // Shows a status text in the library window; it clears itself 5 s after the last call.
    void SetStatusText(const std::u16string& text);
    void SetStatusText(UINT stringId);
    const std::u16string& GetInfoText() const { return m_strInfoText; }
    // The text of the library's transfer bar.
    void SetInfoText(const std::u16string& text);
    // The player's space figures as the device link reports them.
    void UpdateDeviceSpace();
    // `list`: zero-terminated texts ended by an empty one. The first text holding `key` that
    // still has something after the key is removed from it (leading blanks dropped) gives the
    // value; empty when none does.
    static std::u16string GetTagValue(const char16_t* list, const std::u16string& key);
    // The equaliser preset class (0-9) of a genre text, by the bundle's keyword lists: a piece of
    // the genre counts when it is a whole keyword or a whole word of one.
    static int GetGenrePresetIndex(const std::u16string& genre);

    // The hidden frame (null before it exists).
    IMainFrame* m_pMainWnd = nullptr;
    SKIN_MAIN_INFO m_skinMain;
    SKIN_ML_INFO m_skinMediaLibrary;
    SKIN_ELEMENT_INFO m_skinElements;
    OPTION_INFO m_option;
    std::unique_ptr<IPlaybackEngine> m_audioEngine;
    std::unique_ptr<IDeviceLink> m_deviceClient;
    std::map<char16_t, int> m_mapDriveSourceType;
    std::u16string m_strStatusText, m_strInfoText;
    std::array<std::unique_ptr<QCursor>, 10> m_hCursors;
    int m_nCursorKind = 0;
    DWORD m_lDeviceFreeSpace = 0, m_lDeviceTotalSpace = 0, m_lDeviceUsedSpace = 0;
    // The skin's fonts by kind (0 menu, 1 equaliser, 2 header, 3 button, 4 list, 5 tree,
    // 6 transfer strip, 7 search, 8 title, 9 artist, 10 type, 11 information) and its shared
    // pictures, replaced on every skin load.
    std::array<QFont, 12> m_fonts;
    QImage m_bmpScrollbar;            // scrollbar.bmp
    QImage m_bmpMediaLibrary;         // medialibrary.bmp
    CSkinImageList m_imgMain;         // main_imagelist.bmp, 16-pixel images
    CSkinImageList m_imgFileType;     // filetype_imagelist.bmp, 15 images by file kind
    CSkinImageList m_imgRating;       // the five rating images
    CSkinImageList m_imgTransferBar;  // the transfer strip's six button images
    CResourceModule m_langModule;
    std::vector<std::u16string> m_arLangModules;
};
