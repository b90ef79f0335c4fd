// A program's version (GetFileVersionInfoSizeW / GetFileVersionInfoW / VerQueryValueW).
//
// The build writes the version into each program as an ELF note in the section
// ".note.talmo.version": owner "Talmo", type 1, four 32-bit little-endian numbers (major, minor,
// build, revision; each kept to 16 bits). The version block is a VS_FIXEDFILEINFO and nothing
// else: VerQueryValueW answers only the root block "\". A file without the note (or no 64-bit
// little-endian ELF file, or a damaged one) has no version: size 0 and
// ERROR_RESOURCE_TYPE_NOT_FOUND.
#pragma once

#include "win/base.h"

#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

extern "C" {
TALMO_API DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
TALMO_API BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                   LPVOID lpData);
TALMO_API BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
}
