// Basic Windows-compatible types, status codes and the per-thread last-error value.
//
// Components exchange these types with each other, so they keep their Windows names, sizes and
// numeric values. Wide text is UTF-16 in char16_t (wchar_t is 32-bit on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Keeps a symbol exported from its shared library even when the library is built with hidden
// visibility as the default.
#define TALMO_API __attribute__((visibility("default")))

// Calling-convention markers of Windows declarations; one convention on x86-64 Linux.
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef APIENTRY
#define APIENTRY
#endif

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = int;
using UINT = unsigned int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = ULONG_PTR;
using PDWORD_PTR = DWORD_PTR*;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using BOOL = int;
using BOOLEAN = BYTE;
using FLOAT = float;
using DOUBLE = double;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using TCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPTSTR = char16_t*;
using LPCTSTR = const char16_t*;
using LPOLESTR = char16_t*;
using LPCOLESTR = const char16_t*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using LANGID = WORD;
using ATOM = WORD;
using COLORREF = DWORD;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

// Handles are opaque pointers; distinct struct types keep them from mixing by accident.
using HANDLE = void*;
using PHANDLE = HANDLE*;
// Declared here without a body, so code that sees only this header can pass and compare an HWND
// but not look inside it. As HANDLE is void*, each of these handle types still converts to HANDLE
// silently; the way back needs a cast.
struct HWND__;
using HWND = HWND__*;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HGLOBAL = HANDLE;
struct HMENU__;
using HMENU = HMENU__*;
// HCURSOR below is the same type as HICON, so overloads cannot tell a cursor from an icon. HMODULE
// and HINSTANCE share a type in the same way.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
using HLOCAL = HANDLE;

#ifndef TRUE
// BOOL is a plain int and any nonzero value counts as true, so test a result for nonzero:
// comparing it with TRUE would miss a 2.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, which is not null: a test for a null handle does not catch it, and the two have to
// be checked separately.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
// By Windows convention this counts the terminating null, leaving 259 characters of text. As a
// WCHAR array it is 520 bytes, so take care whether a size is asked for in characters or in bytes.
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// LOWORD(0x12345678) is 0x5678 and HIWORD gives 0x1234; bits above the low 32 are ignored. Both
// results are unsigned, so a packed coordinate of -1 comes out as 65535 until it is cast to SHORT.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))
// The low byte comes first: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) \
    (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
// The low half comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The high half is widened to an
// unsigned DWORD before the shift, so 0x8000 and above reach the top bit without overflowing an
// int; the result is then a negative LONG.
#define MAKELONG(a, b) \
    (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))

// ---- 64-bit integers and times ----------------------------------------------------------------

union LARGE_INTEGER {
    // The low half stands first to match the little-endian order of QuadPart: a QuadPart of
    // 0x100000002 reads as HighPart 1 and LowPart 2. HighPart is signed because it carries the
    // sign of the whole number.
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Same layout as LARGE_INTEGER with an unsigned high half, so values with the top bit set stay
// positive.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    // Two 32-bit halves need only 4-byte alignment, so join them as high << 32 | low instead of
    // casting the pointer to a 64-bit one. The start of 1970 is 116444736000000000, stored as high
    // 0x019DB1DE and low 0xD53E8000.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// By Windows convention months count from 1 and days of the week from 0 for Sunday, unlike struct
// tm, whose months start at 0 and whose years count from 1900.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct POINT {
    LONG x;
    LONG y;
};
struct SIZE {
    LONG cx;
    LONG cy;
};
// By Windows convention right and bottom lie just outside the area: {10, 10, 30, 20} is 20 wide
// and 10 high, with no 1 to add.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

// ---- GUIDs --------------------------------------------------------------------------------------

struct GUID {
    // The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding, which the bytewise comparisons
    // below rely on. The first three are numbers in the machine's byte order, so on x86-64 their
    // bytes in memory run opposite to the digits of the printed form.
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
    return !IsEqualGUID(a, b);
}
// A consistent order for sorted containers, but not a numeric one: memcmp meets the lowest byte of
// Data1 first on a little-endian machine. With the other fields equal, a Data1 of 0x100 sorts
// before 1, since its bytes begin 00 01 against 01 00.
inline bool operator<(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---- HRESULT ------------------------------------------------------------------------------------

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Only the sign bit decides, so S_FALSE, which is 1, counts as success just as S_OK does.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define IS_ERROR(hr) (static_cast<std::uint32_t>(hr) >> 31 == 1)
// The low 16 bits: 0x80070005 gives 5, the Win32 code inside E_ACCESSDENIED.
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
// Shifting a negative HRESULT copies its sign bit downwards; the mask removes those copies. For
// 0x80070005 the shift gives 0xFFFF8007 and the mask leaves 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) ((static_cast<HRESULT>(hr) >> 16) & 0x1fff)
#define HRESULT_SEVERITY(hr) ((static_cast<HRESULT>(hr) >> 31) & 0x1)
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8
#define FACILITY_CONTROL 10

// The parts are not masked, so a code above 0xFFFF would spill into the facility bits.
// MAKE_HRESULT(1, FACILITY_ITF, 0x200) is 0x80040200. Being constexpr, it can be used in case
// labels.
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
    return static_cast<HRESULT>((static_cast<std::uint32_t>(sev) << 31) |
                                (static_cast<std::uint32_t>(fac) << 16) |
                                static_cast<std::uint32_t>(code));
}
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)

// Zero stays S_OK, and a value with the top bit set is taken for a finished HRESULT and passes
// unchanged, so converting twice does no harm. Otherwise the low 16 bits are wrapped: 2 becomes
// 0x80070002.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t x) {
    return static_cast<HRESULT>(x) <= 0
               ? static_cast<HRESULT>(x)
               : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK (static_cast<HRESULT>(0x00000000u))
// A success code that differs from S_OK: a test for equality with S_OK rejects it, while SUCCEEDED
// accepts it.
#define S_FALSE (static_cast<HRESULT>(0x00000001u))
#define NOERROR S_OK
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFu))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_ABORT (static_cast<HRESULT>(0x80004004u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
// This and the next three are wrapped Win32 codes, equal to what HRESULT_FROM_WIN32 gives for 5,
// 6, 14 and 87.
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005u))
#define E_HANDLE (static_cast<HRESULT>(0x80070006u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#define E_PENDING (static_cast<HRESULT>(0x8000000Au))
#define E_BOUNDS (static_cast<HRESULT>(0x8000000Bu))
#define E_ILLEGAL_METHOD_CALL (static_cast<HRESULT>(0x8000000Eu))

#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110u))
#define CLASS_E_CLASSNOTAVAILABLE (static_cast<HRESULT>(0x80040111u))
#define CLASS_E_NOTLICENSED (static_cast<HRESULT>(0x80040112u))
#define REGDB_E_READREGDB (static_cast<HRESULT>(0x80040150u))
#define REGDB_E_WRITEREGDB (static_cast<HRESULT>(0x80040151u))
#define REGDB_E_KEYMISSING (static_cast<HRESULT>(0x80040152u))
#define REGDB_E_INVALIDVALUE (static_cast<HRESULT>(0x80040153u))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154u))
#define REGDB_E_IIDNOTREG (static_cast<HRESULT>(0x80040155u))
#define SELFREG_E_TYPELIB (static_cast<HRESULT>(0x80040200u))
#define SELFREG_E_CLASS (static_cast<HRESULT>(0x80040201u))
// Same number as SELFREG_E_TYPELIB, and the next one equals SELFREG_E_CLASS. Codes of FACILITY_ITF
// get their meaning from the interface that returned them, so a switch cannot list both names and
// a log needs to say which call failed.
#define CONNECT_E_NOCONNECTION (static_cast<HRESULT>(0x80040200u))
#define CONNECT_E_ADVISELIMIT (static_cast<HRESULT>(0x80040201u))
#define CONNECT_E_CANNOTCONNECT (static_cast<HRESULT>(0x80040202u))
#define CONNECT_E_OVERRIDDEN (static_cast<HRESULT>(0x80040203u))
#define CO_E_NOTINITIALIZED (static_cast<HRESULT>(0x800401F0u))
#define CO_E_ALREADYINITIALIZED (static_cast<HRESULT>(0x800401F1u))
#define CO_E_CANTDETERMINECLASS (static_cast<HRESULT>(0x800401F2u))
#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3u))
#define CO_E_IIDSTRING (static_cast<HRESULT>(0x800401F4u))
#define CO_E_APPNOTFOUND (static_cast<HRESULT>(0x800401F5u))
#define CO_E_DLLNOTFOUND (static_cast<HRESULT>(0x800401F8u))
#define CO_E_ERRORINDLL (static_cast<HRESULT>(0x800401F9u))
#define CO_E_OBJNOTCONNECTED (static_cast<HRESULT>(0x800401FDu))
#define CO_E_SERVER_EXEC_FAILURE (static_cast<HRESULT>(0x80080005u))
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106u))
#define RPC_E_WRONG_THREAD (static_cast<HRESULT>(0x8001010Eu))

#define DISP_E_UNKNOWNINTERFACE (static_cast<HRESULT>(0x80020001u))
#define DISP_E_MEMBERNOTFOUND (static_cast<HRESULT>(0x80020003u))
#define DISP_E_PARAMNOTFOUND (static_cast<HRESULT>(0x80020004u))
#define DISP_E_TYPEMISMATCH (static_cast<HRESULT>(0x80020005u))
#define DISP_E_UNKNOWNNAME (static_cast<HRESULT>(0x80020006u))
#define DISP_E_NONAMEDARGS (static_cast<HRESULT>(0x80020007u))
#define DISP_E_BADVARTYPE (static_cast<HRESULT>(0x80020008u))
#define DISP_E_EXCEPTION (static_cast<HRESULT>(0x80020009u))
#define DISP_E_OVERFLOW (static_cast<HRESULT>(0x8002000Au))
#define DISP_E_BADINDEX (static_cast<HRESULT>(0x8002000Bu))
#define DISP_E_UNKNOWNLCID (static_cast<HRESULT>(0x8002000Cu))
#define DISP_E_ARRAYISLOCKED (static_cast<HRESULT>(0x8002000Du))
#define DISP_E_BADPARAMCOUNT (static_cast<HRESULT>(0x8002000Eu))
#define DISP_E_PARAMNOTOPTIONAL (static_cast<HRESULT>(0x8002000Fu))
#define DISP_E_BADCALLEE (static_cast<HRESULT>(0x80020010u))
#define DISP_E_NOTACOLLECTION (static_cast<HRESULT>(0x80020011u))
#define DISP_E_DIVBYZERO (static_cast<HRESULT>(0x80020012u))
// The TYPE_E codes share facility 2 with the DISP_E ones above; their code parts, 0x802B and
// 0x801D, keep them apart.
#define TYPE_E_ELEMENTNOTFOUND (static_cast<HRESULT>(0x8002802Bu))
#define TYPE_E_LIBNOTREGISTERED (static_cast<HRESULT>(0x8002801Du))

// Many of the low parts match Win32 numbers, such as 2, 3, 5 and 0x57 (87), but the facility is 3
// instead of 7. So STG_E_FILENOTFOUND, 0x80030002, is not equal to
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002, and code that accepts either must test
// both.
#define STG_E_INVALIDFUNCTION (static_cast<HRESULT>(0x80030001u))
#define STG_E_FILENOTFOUND (static_cast<HRESULT>(0x80030002u))
#define STG_E_PATHNOTFOUND (static_cast<HRESULT>(0x80030003u))
#define STG_E_ACCESSDENIED (static_cast<HRESULT>(0x80030005u))
#define STG_E_INVALIDHANDLE (static_cast<HRESULT>(0x80030006u))
#define STG_E_INSUFFICIENTMEMORY (static_cast<HRESULT>(0x80030008u))
#define STG_E_INVALIDPOINTER (static_cast<HRESULT>(0x80030009u))
#define STG_E_WRITEFAULT (static_cast<HRESULT>(0x8003001Du))
#define STG_E_READFAULT (static_cast<HRESULT>(0x8003001Eu))
#define STG_E_MEDIUMFULL (static_cast<HRESULT>(0x80030070u))
#define STG_E_INVALIDPARAMETER (static_cast<HRESULT>(0x80030057u))
#define STG_E_FILEALREADYEXISTS (static_cast<HRESULT>(0x80030050u))

// ---- Win32 error codes
// ----------------------------------------------------------------------------

#define ERROR_SUCCESS 0L
// The L suffix makes these codes a signed 64-bit long on x86-64 Linux, while GetLastError returns
// a 32-bit unsigned DWORD. Comparisons keep the value, but auto, overloads and printf formats see
// a long.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
// Not the same as ERROR_NOT_ENOUGH_MEMORY, 8: of the two, only 14 converts to E_OUTOFMEMORY.
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_BAD_UNIT 20L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_SEEK 25L
#define ERROR_NOT_DOS_DISK 26L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
// Both the result of a timed-out wait and an error code. ERROR_SEM_TIMEOUT and ERROR_TIMEOUT are
// other numbers, so a test for one does not cover the others.
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_ABANDONED_WAIT_0 735L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#define ERROR_FILE_INVALID 1006L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_RECOVERED 1014L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_KEY_HAS_CHILDREN 1020L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CANCELLED 1223L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_TIMEOUT 1460L
#define ERROR_DATATYPE_MISMATCH 1629L
#define ERROR_NOT_A_REPARSE_POINT 4390L
// Windows, messages and threads.
#define ERROR_INVALID_FLAGS 1004L
// This last group starts its numbering over, so search both lists for a number before adding a
// code.
#define ERROR_MESSAGE_SYNC_ONLY 1159L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

// ---- Interlocked operations (sequentially consistent, as on Windows) ----------------------------

inline LONG InterlockedIncrement(LONG volatile* p) {
    // Returns the value after the addition, so the caller needs no second read that another thread
    // could get ahead of.
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
    // Returns the new value. When several threads each drop one reference from a count, exactly
    // one of them sees 0 and can do the final release.
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
    // Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 5 stores 8
    // and returns 5.
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the value it found into comparand; on a match comparand
    // already equals the old value. Returning it thus gives the old value either way. With
    // comparand 7 and exchange 9, a stored 7 becomes 9 and 7 is returned; a stored 8 stays and 8
    // is returned. The false asks for the strong form: a weak one may fail on a match, and the
    // caller would take the returned 7 for a completed exchange.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// The exchange took place exactly when the result equals the comparand passed in, so callers
// compare the two instead of testing for nonzero.
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange,
                                             LONGLONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Only the addresses are compared. A match does not show that the pointer was unchanged in
// between, since it may have been replaced and put back.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// The calling thread's last error, shared by every module of the process.
extern "C" TALMO_API DWORD GetLastError();
// The value starts at 0 in each thread and stays until it is set again. Success need not clear it
// (randomBytes does not), so read it only after a call has reported failure, and before another
// call can overwrite it.
extern "C" TALMO_API void SetLastError(DWORD err);

// The debug output channel: one line of text to the process's standard error, whole, with its
// newline added when missing.
extern "C" TALMO_API void OutputDebugStringW(LPCWSTR text);

namespace talmo {
// Fills `bytes` with values from the system's random source, unpredictable to any other program:
// for marks no file of anyone else's can hold by chance. False (last error set) when the source
// cannot be read.
TALMO_API bool randomBytes(void* bytes, std::size_t count);
}  // namespace talmo
