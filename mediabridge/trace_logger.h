// The trace logger: a small in-process server that the provider writes its trace lines through.
//
// It is off unless HKEY_CURRENT_USER "Software\Talmo\TraceLogger" `Enabled` (DWORD) is non-zero.
// A log file named with setLogFile lands, by its file name alone, in the user's state folder
// ($XDG_STATE_HOME/talmo, 0700, never through a link). Each line reads
// "<date> <time> <level> <source>: <text>"; texts are bytes as the caller gave them (the ANSI
// code page).
#pragma once

#include "win/com.h"

struct ITraceLogger : IUnknown {
    virtual HRESULT isEnabled(long* enabled) = 0;
    // Options of the logger; 0 is the plain line form (the only one).
    virtual HRESULT setOption(long value) = 0;
    // The least level written (lines below it are dropped); 0 at creation.
    virtual HRESULT setLevel(long level) = 0;
    virtual HRESULT setLogFile(const char* path) = 0;
    virtual HRESULT writeText(long level, const char* source, const char* text) = 0;
    // `format` holds at most one conversion of `value` (%d, %u, %x or %X with an optional width,
    // zero flag and "l"); "%%" is a percent sign and anything else is written as it stands.
    virtual HRESULT writeFormatted(long level, const char* source, const char* format,
                                   long value) = 0;

  protected:
    ~ITraceLogger() = default;
};
TALMO_DECLARE_IID(ITraceLogger, "{110A3200-5A79-11D3-8D78-444553540000}")
TALMO_DEFINE_GUID(CLSID_TraceLogger, "{110A3202-5A79-11D3-8D78-444553540000}");
