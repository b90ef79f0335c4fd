// The main program's settings record (later theApp.m_option) with its initial values.
#pragma once

#include <string>
#include <vector>

#include "win/base.h"

// The settings the program runs on, held as plain data that COptionManager fills and stores
// through a reference. The initial values double as defaults, since LoadOption passes a field's
// current value as the fallback of its registry read. On/off settings are ints, so they go through
// the same ReadInt calls as the numbers.
struct OPTION_INFO {
    POINT m_ptMainPos{0, 0};
    RECT m_rcMain{0, 0, 0, 0};
    RECT m_rcMainEx{0, 0, 0, 0};
    RECT m_rcMini{0, 0, 0, 0};
    std::u16string m_strDirectory;
    std::u16string m_strSkinName = u"default";
    int m_bMiniShow = 0;
    int m_bPlaylistShow = 1;
    // COptionManager neither loads nor saves this one, so a new record starts with 0 here.
    int m_bPanelShow = 0;
    int m_nVisualizationShow = 1;
    RECT m_rcMediaLibrary{0, 0, 0, 0};
    int m_bMediaLibraryShow = 0;
    int m_nMediaLibrarySplitter = -1;
    int m_bAutoExecute = 0;
    int m_bAutoDevice = 1;
    int m_bStayTop = 0;
    int m_bAutoPreset = 1;
    int m_bAutoUpdate = 1;
    int m_bAutoFWUpdate = 1;
    std::vector<std::u16string> m_arLibraryFolders;
    int m_bAutoCDPlay = 1;
    std::u16string m_strEncodingPath;
    int m_bEnableCDDB = 1;
    int m_bAutoEject = 1;
    int m_bAddLibrary = 1;
    int m_nEncodeBitrate = 3;
    int m_nEncodeFormat = 0;
    // 0x3F sets all six bits; 0x05 would choose only mp3 (bit 0) and wav (bit 2).
    int m_nExtension = 0x3F;  // bit 0 mp3, 1 wma, 2 wav, 3 cda, 4 m3u, 5 pls
    int m_nRepeat = 0;
    int m_bRandom = 0;
    int m_bRemain = 0;
    int m_nSongIndex = 0;
    int m_nPresetIndex = 0;
    std::u16string m_strPreset = u"Custom";
    int m_nEQ[10] = {12, 12, 12, 12, 12, 12, 12, 12, 12, 12};
    int m_nCustomEQ[10] = {12, 12, 12, 12, 12, 12, 12, 12, 12, 12};
    int m_bMute = 0;
    int m_nSearchType = 0;
    int m_nSyncMode = 0;
    int m_nAutoMode = 0;
    std::u16string m_strSyncList;  // the chosen playlists, comma-separated
    // Run-time fields, never stored.
    int m_bWindowsEnabled = 1;
    int m_bClosing = 0;
    int m_bEQShow = 0;  // the player's equaliser window is shown
    int m_bAgentNotified = 0;
    int m_nDeviceModelKind = 3;
    // Loaded and saved as "tunerlocation", unlike its neighbours here.
    int m_nTunerLocation = 0;
    int m_bDeviceModelFlag = 1;
    std::u16string m_strProductID;
    int m_nMaxDBRecords = 4000;
    int m_nTitleColumnWidth = 39;
    int m_nArtistColumnWidth = 39;
    int m_nAlbumColumnWidth = 39;
    int m_nGenreColumnWidth = 19;
};
