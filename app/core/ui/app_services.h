// The main program's message boxes, message pumping, trace and mouse hook.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"
#include "win/window.h"

#ifndef MB_OK
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_ICONSTOP 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
#endif
#ifndef MB_SETFOREGROUND
#define MB_SETFOREGROUND 0x00010000u
#endif

// One line to the file that TALMO_TRACE names (nothing when it is not set): the wall-clock
// milliseconds, a blank and the text. Lines of the program's steps, messages and requests, for
// tests and for users reporting a problem.
void ShellTrace(std::string_view line);
void ShellTrace(std::u16string_view line);

// A message box with the text (or the bundle's string of that id), captioned with string 104,
// " - " and the version. The text is traced first. TALMO_MESSAGE_ANSWER answers without
// showing anything: "yes", "no", "ok", "cancel" or a number; a comma-separated list is
// answered in turn (its last answer repeats). Without a Qt application nothing is shown: IDOK
// (IDNO for a Yes/No question).
int AppMessageBox(const std::u16string& text, UINT style, HWND owner = nullptr);
// The box itself, shown at once with that caption (nothing traced or scripted); without a Qt
// application IDOK (IDNO for a Yes/No question).
int ShowMessageBox(const std::u16string& text, const std::u16string& caption, UINT style);
// The next answer of TALMO_MESSAGE_ANSWER (as above), 0 when it is not set.
int ScriptedMessageAnswer();
int AppMessageBox(UINT id, UINT style, HWND owner = nullptr);

// PM_QS_PAINT (the thread layer's) asks for paint messages only.
// Handles what waits for the thread (Qt events and the thread layer's messages); FALSE when the
// quit message came.
BOOL PumpWaitingMessages(UINT flags);
// milliseconds / 10 rounds of a 10 ms sleep and one paint-only pump.
void WaitWithMessages(DWORD milliseconds);

// The registered mouse-move message ("UWM_MOUSEMOVE_MSG-44E531B1_14D3_11d5_A025_006067718D04").
UINT MouseMoveMessage();
// install TRUE: every mouse move over the program's own windows posts MouseMoveMessage() to
// `frame`; FALSE: no more are posted. TRUE when the hook is in the asked state.
BOOL InstallHook(BOOL install, HWND frame);
