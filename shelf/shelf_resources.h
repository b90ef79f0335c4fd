// The program's resources: identifiers, texts, the tray menu and the About box. The texts are the
// program's own, in English, held here as its resource script held them (it loads no language
// bundle).
#pragma once

#include <span>
#include <string_view>

#include "win/base.h"

namespace shelf {

// Resource and command identifiers.
constexpr UINT IDR_MAINFRAME = 128;  // the frame, and the About box's icon
constexpr UINT IDR_TRAYMENU = 130;   // the tray menu, and the icon's identifier in the tray
constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_APP_EXIT = 57665;
constexpr UINT ID_STOP = 32785;

// The tray icon's callback message to the hidden window.
constexpr UINT WM_TRAY_NOTIFY = 0x800A;
// A stop's answer to the main frame (wParam 1 when the player was stopped).
constexpr UINT WM_STOP_DONE = 0x800B;

// Message box styles the program uses.
constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_ICONWARNING = 0x00000030u;
constexpr int IDOK = 1;

// The frame window, created from resource 128 and never shown.
constexpr std::u16string_view kFrameClass = u"QsShelfFrame";
constexpr std::u16string_view kFrameTitle = u"QsShelfApp";
constexpr DWORD kFrameStyle = 0xCF8000;  // overlapped window, document name added to the title

// The tray icon object's hidden window: other copies of the program find it by its title.
constexpr std::u16string_view kTrayClass = u"TrayIconClass";
constexpr std::u16string_view kTrayTitle = u"QuillsoundTrayWnd";

// The system's information icon, which the tray shows.
constexpr UINT IDI_INFORMATION = 32516;

constexpr std::u16string_view kTrayTip = u"Quillsound device is plugged in";

constexpr std::u16string_view kCaption = u"Quillsound";
constexpr std::u16string_view kDisconnectedText = u"The Quillsound device is disconnected";
constexpr std::u16string_view kCannotStopText = u"Cannot stop the Quillsound device";
constexpr std::u16string_view kStoppedText =
    u"The Quillsound device is now stopped, you can disconnect it now";

// Dialog 100.
constexpr std::u16string_view kAboutCaption = u"About Quillsound";
constexpr std::u16string_view kAboutText = u"Quillsound Version 1.0";
constexpr std::u16string_view kAboutOk = u"OK";
constexpr std::u16string_view kAboutQuit = u"Quit";

// One item of a menu's pop-up: command 0 is a separator. `grayed` is the resource's own flag; the
// frame's command handling enables what it handles.
struct MenuItem {
    UINT command;
    std::u16string_view text;
    bool grayed;
};

// Menu 130, its first pop-up.
constexpr MenuItem kTrayMenu[] = {
    {ID_APP_ABOUT, u"About Quillsound...", false},
    {0, {}, false},
    {ID_STOP, u"Stop", true},
    {0, {}, false},
    {ID_APP_EXIT, u"Exit", false},
};

// The pop-up's default item, by position: "Stop", what a double click on the icon is for.
constexpr UINT kDefaultMenuPosition = 2;

// Icon 128's image (PNG).
std::span<const unsigned char> programIconImage();

}  // namespace shelf
