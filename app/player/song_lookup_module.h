// The music information library (SongLookup), as the playlist and the library call it: loaded
// for one command and freed when it ends, its exports bound by name (null when absent).
#pragma once

#include <string>

#include "song_item.h"
#include "win/module.h"
#include "win/objbase.h"

class SongLookupModule {
  public:
    explicit SongLookupModule(const std::u16string& path) : m_h(LoadLibraryW(path.c_str())) {}
    ~SongLookupModule() {
        if (m_h) FreeLibrary(m_h);
    }
    SongLookupModule(const SongLookupModule&) = delete;
    SongLookupModule& operator=(const SongLookupModule&) = delete;
    bool Loaded() const { return m_h != nullptr; }
    template <class F>
    F Bind(const char* name) const {
        return m_h ? reinterpret_cast<F>(GetProcAddress(m_h, name)) : nullptr;
    }

  private:
    HMODULE m_h;
};

using MusicSheetOpenFn = int (*)(HWND, IUnknown*, const char16_t*, const char16_t*, int, CSongItem*,
                                 int);
using FindClearFn = void (*)();
using FindAddItemFn = int (*)(HWND, CSongItem*);
using FindOpenFn = int (*)(HWND, IUnknown*, const char16_t*, const char16_t*);
