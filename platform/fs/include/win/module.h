// Modules loaded by name (LoadLibraryW / GetProcAddress / FreeLibrary) over dlopen.
//
// Only modules inside the installation are loaded: the installation root is $TALMO_HOME, else the
// folder above the running program's bin/ (the build tree is laid out the same way: bin/ and
// lib/). A bare name ("MirrorBook6.dll", "mirrorbook6") is looked for in <root>/lib; a relative
// path with folders is taken from <root>/lib too; an absolute path (Windows or Linux form) must
// lie inside the root, or inside the folder <root>/lib leads to when it is a link. "X.dll" (also
// .ocx, .drv, .ax) stands for "X.so" and a name without an extension gets ".so"; names are matched
// without regard to case. The library search path is never used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win/base.h"

// Callers cast it to the entry's real type; void (*)() is the one type compilers let them cast
// to any function type without a warning.
using FARPROC = void (*)();

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

extern "C" {
// Null with ERROR_MOD_NOT_FOUND (no such module), ERROR_ACCESS_DENIED (outside the installation)
// or ERROR_BAD_EXE_FORMAT (the loader refused it).
TALMO_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
TALMO_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// By name only; an ordinal (a value below 0x10000) gives ERROR_PROC_NOT_FOUND.
TALMO_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
TALMO_API BOOL FreeLibrary(HMODULE hLibModule);
// Null: the program. A loaded module's handle without adding a reference.
TALMO_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The module's file in the Windows form (null: the program). A short buffer gets the truncated,
// terminated text, the answer nSize and ERROR_INSUFFICIENT_BUFFER.
TALMO_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
}

namespace talmo::fs {

// The installation root (Linux path, no trailing slash): $TALMO_HOME, else the folder above the
// running program's bin/ folder; empty when the program stands in no bin/ folder.
TALMO_API std::string installRoot();

// The module rule above: the Linux path of the module a name stands for, or nothing (last error
// ERROR_MOD_NOT_FOUND or ERROR_ACCESS_DENIED). The COM runtime resolves in-process servers with
// it too.
TALMO_API std::optional<std::string> resolveModulePath(std::u16string_view name);

// The loader's open and close of a module file (dlopen and dlclose), for every part that loads
// modules (LoadLibraryW, FreeLibrary, the COM runtime). A close that unloads code tells the
// window layer, which drops the window classes whose procedures lay in it: the next load of the
// module, likely at another address, registers its own. Null / false: dlerror() says why.
TALMO_API void* openModule(const std::string& path);
TALMO_API bool closeModule(void* handle);

// The module that contains an address (a function or object of that module); the program's
// handle for addresses of the program.
TALMO_API HMODULE moduleOf(const void* address);

}  // namespace talmo::fs
