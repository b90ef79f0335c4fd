// The agent's commands, messages and resource numbers.
#pragma once

#include "win/window.h"

namespace agent {

// Commands of the tray menu (menu 200 of the language bundle).
constexpr UINT ID_TRAY_CREDITS = 32771;
constexpr UINT ID_TRAY_OPEN_MAIN = 32772;
constexpr UINT ID_TRAY_EJECT = 32778;
constexpr UINT ID_TRAY_CLOSE = 32779;
constexpr UINT ID_TRAY_CHECK_UPDATE = 32797;

// To the main program's hidden window.
constexpr UINT UWM_MAIN_SHOW = WM_USER + 20000;
// From the main program.
constexpr UINT UWM_MAIN_CLOSE = WM_USER + 20001;
constexpr UINT UWM_MAIN_EXIT = WM_USER + 20002;
constexpr UINT UWM_AGENT_CHECK_PROGRAM_UPDATE = WM_USER + 4000;
constexpr UINT UWM_AGENT_CHECK_FIRMWARE_UPDATE = WM_USER + 4002;
constexpr UINT UWM_AGENT_CHECK_BOOTLOADER_UPDATE = WM_USER + 4004;
constexpr UINT UWM_AGENT_RESTORE_DEVICE_FILES = WM_USER + 4005;
// The tray icon's callback.
constexpr UINT UWM_AGENT_TRAY_NOTIFY = WM_USER + 10004;

// A second agent's hand-off of its command line.
constexpr ULONG_PTR COPYDATA_OPEN_COMMAND_LINE = 0x5220;

constexpr const char16_t* kAgentClass = u"TalmoAgentWnd";
constexpr const char16_t* kMainProgramClass = u"TalmoHubHideWnd";
constexpr const char16_t* kAgentMutex = u"Talmo Hub Agent";

// Resources of the language bundle.
constexpr UINT IDR_MAINFRAME = 128;  // the frame's icon
constexpr UINT IDI_TRAY = 132;       // the tray icon
constexpr UINT IDR_TRAY_MENU = 200;  // the tray menu, and the icon's identifier
constexpr UINT IDS_CAPTION = 104;    // message box caption and tray tooltip
constexpr UINT IDS_VERSION_FORMAT = 148;
constexpr UINT IDS_FRAME_TITLE = 57344;
constexpr UINT IDS_NO_RESOURCES = 587;  // compiled into the agent
constexpr UINT IDR_CREDIT_PAGE = 174;   // the credits page, raw resource "#23/#174"

}  // namespace agent
