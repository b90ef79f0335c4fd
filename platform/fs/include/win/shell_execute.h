// Starting another program by its file (ShellExecuteExW's "open" of an executable).
//
// The file is run directly with an argument vector (the file itself, then lpParameters split at
// blanks, double quotes grouping); no shell ever reads the text. Only regular, executable files
// start: documents, folders and addresses give ERROR_NO_ASSOCIATION. The child runs on its own;
// the layer collects its exit so that no zombie stays behind.
#pragma once

#include "win/base.h"

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

#define SEE_MASK_DEFAULT 0x00000000u
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u

#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

extern "C" {
// Verb null, "" or "open". FALSE with ERROR_FILE_NOT_FOUND (no such file), ERROR_NO_ASSOCIATION
// (not an executable file), ERROR_INVALID_PARAMETER (another verb, a bad size) or the start's own
// error. SEE_MASK_NOCLOSEPROCESS is not supported: hProcess is always null.
TALMO_API BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
}
