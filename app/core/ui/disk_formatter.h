// Formats the attached mass-storage player's volume with FAT or FAT32 and labels it, through the
// volume format layer. The format dialog constructs one, loads the layer, formats and frees it.
#pragma once

#include <string>

#include "win/base.h"
#include "win/volume.h"

class CDiskFormatter {
  public:
    // Clears the failure flag that every formatter shares.
    CDiskFormatter();
    ~CDiskFormatter();

    // Binds FormatEx and EnableVolumeCompression (the second is never called).
    BOOL LoadFmifs();
    void FreeFmifs();
    // driveRoot "E:\"; fileSystem 0 is FAT, 1 FAT32. FALSE for any other file system, when the
    // layer is not loaded, when a format (this one or an earlier one since the flag was cleared)
    // failed, or when the label given could not be set; a null label leaves the format's own.
    BOOL Format(const std::u16string& driveRoot, const char16_t* label, int fileSystem, BOOL quick);
    // Progress (0) and the end (11) of a format; always TRUE, so the format goes on.
    static BOOLEAN FormatCallback(DWORD command, DWORD action, PVOID argument);
    // The shared flag: the last format reported failure.
    static bool FormatFailed();

    const void* m_hFmifs = nullptr;  // the bound layer; null when not loaded
    void (*m_pfnFormatEx)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, BOOL, DWORD, PFMIFSCALLBACK) = nullptr;
    BOOLEAN (*m_pfnEnableVolumeCompression)(LPCWSTR, BOOL) = nullptr;
};
