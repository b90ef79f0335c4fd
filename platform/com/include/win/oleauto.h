// OLE Automation: BSTR, VARIANT, SAFEARRAY, DATE, CY, DECIMAL, IDispatch, error info, and their
// functions (libtalmo_com). See "win/objbase.h" for the conventions of this layer.
//
// - BSTR: length-prefixed UTF-16 (the byte length in the 4 bytes before the text, a terminating
//   zero after it). A null BSTR reads as empty text. A server reads a BSTR argument only up to
//   its terminating zero (talmo::com::inText): callers may pass a plain zero-terminated char16_t
//   text where a BSTR is expected, so its length prefix is never trusted on input.
// - VARIANT keeps the Windows member names (vt, lVal, bstrVal, pdispVal, parray, pbVal, pcVal,
//   byref, ...) and the VT_* numbers. VariantClear frees what the VARIANT owns: nothing for
//   VT_BYREF. An array is destroyed by its own feature flags (FADF_BSTR, FADF_VARIANT, ...), not
//   by the vt of the VARIANT holding it.
// - SAFEARRAY: n dimensions, bounds stored last dimension first as on Windows (rgsabound[0] is
//   the last dimension), elements in column order (the first index varies fastest), lock count,
//   feature flags; zero-element arrays are valid and have a data block.
// - DATE: days since 1899-12-30 00:00 with the time of day as the fraction (for negative dates
//   the fraction still counts forward). The system stores local times in DATEs.
// - Text forms (VariantChangeType to and from VT_BSTR) are locale-neutral: "." decimal point,
//   dates "yyyy-mm-dd hh:mm:ss" (the date part alone at midnight, the time alone for day 0),
//   booleans "-1"/"0" or "True"/"False" with VARIANT_ALPHABOOL.
#pragma once

#include "win/objbase.h"

#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400u
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#endif
#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL 0x0000u
#endif

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;
using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using DATE = double;
using DISPID = LONG;
using MEMBERID = DISPID;

#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// Currency: a 64-bit integer scaled by 10 000.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

// A 96-bit integer with a decimal scale (0 to 28) and a sign (0x80 negative).
struct DECIMAL {
    USHORT wReserved;
    union {
        struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    union {
        struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
};
#define DECIMAL_NEG (static_cast<BYTE>(0x80))

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xffff,
    VT_ILLEGALMASKED = 0x0fff,
    VT_TYPEMASK = 0x0fff,
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];  // cDims entries, the last dimension first
};
using LPSAFEARRAY = SAFEARRAY*;

enum : USHORT {
    FADF_AUTO = 0x0001,       // on the stack: SafeArrayDestroy frees neither data nor descriptor
    FADF_STATIC = 0x0002,     // data not owned: destroyed elements, data block kept
    FADF_EMBEDDED = 0x0004,   // descriptor inside a structure: descriptor not freed
    FADF_FIXEDSIZE = 0x0010,  // SafeArrayRedim refuses
    FADF_RECORD = 0x0020,
    FADF_HAVEIID = 0x0040,
    FADF_HAVEVARTYPE = 0x0080,
    FADF_BSTR = 0x0100,
    FADF_UNKNOWN = 0x0200,
    FADF_DISPATCH = 0x0400,
    FADF_VARIANT = 0x0800,
    FADF_RESERVED = 0xF008,
};

struct IDispatch;
struct ITypeInfo;  // type information is not provided (GetTypeInfo answers E_NOTIMPL)
struct IRecordInfo;

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;
static_assert(sizeof(VARIANT) == 24, "VARIANT keeps its 64-bit Windows size");

// ---- IDispatch ---------------------------------------------------------------------------------

enum : DISPID {
    DISPID_UNKNOWN = -1,
    DISPID_VALUE = 0,
    DISPID_PROPERTYPUT = -3,
    DISPID_NEWENUM = -4,
    DISPID_EVALUATE = -5,
    DISPID_CONSTRUCTOR = -6,
    DISPID_DESTRUCTOR = -7,
    DISPID_COLLECT = -8,
    DISPID_THIS = -613,
};

enum : WORD {
    DISPATCH_METHOD = 0x1,
    DISPATCH_PROPERTYGET = 0x2,
    DISPATCH_PROPERTYPUT = 0x4,
    DISPATCH_PROPERTYPUTREF = 0x8,
};

// Positional arguments are in reverse order (the last argument first); named arguments come
// first in rgvarg, their DISPIDs in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
using LPEXCEPINFO = EXCEPINFO*;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};
TALMO_DECLARE_IID(IDispatch, "{00020400-0000-0000-C000-000000000046}")
using LPDISPATCH = IDispatch*;

struct IEnumVARIANT : IUnknown {
    virtual HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** ppEnum) = 0;

  protected:
    ~IEnumVARIANT() = default;
};
TALMO_DECLARE_IID(IEnumVARIANT, "{00020404-0000-0000-C000-000000000046}")

// ---- Error info --------------------------------------------------------------------------------

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

  protected:
    ~IErrorInfo() = default;
};
TALMO_DECLARE_IID(IErrorInfo, "{1CF2B120-547D-101B-8E65-08002B2BD119}")

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;

  protected:
    ~ICreateErrorInfo() = default;
};
TALMO_DECLARE_IID(ICreateErrorInfo, "{22F03340-547D-101B-8E65-08002B2BD119}")

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};
TALMO_DECLARE_IID(ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BD119}")

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

extern "C" {
// BSTR. SysAllocString(nullptr) answers nullptr; SysAllocStringLen(nullptr, n) allocates n
// uninitialised characters (zeroed here) and the terminator.
TALMO_API BSTR SysAllocString(const OLECHAR* psz);
TALMO_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
TALMO_API BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
TALMO_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
TALMO_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
TALMO_API void SysFreeString(BSTR bstrString);
TALMO_API UINT SysStringLen(BSTR pbstr);     // 0 for null
TALMO_API UINT SysStringByteLen(BSTR bstr);  // 0 for null

// VARIANT.
TALMO_API void VariantInit(VARIANTARG* pvarg);
TALMO_API HRESULT VariantClear(VARIANTARG* pvarg);
TALMO_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
TALMO_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Numbers, booleans, CY, DECIMAL, DATE and text convert among each other (overflow:
// DISP_E_OVERFLOW, unparsable text: DISP_E_TYPEMISMATCH; fractions round half to even);
// VT_EMPTY converts to 0 / "" / FALSE; VT_NULL converts only to VT_NULL and VT_EMPTY; VT_DISPATCH
// converts to a value through its DISPID_VALUE property (unless VARIANT_NOVALUEPROP);
// VT_UNKNOWN <-> VT_DISPATCH by QueryInterface; a BYREF source is read through its pointer;
// arrays convert only to their own type. Source and destination may be the same VARIANT.
TALMO_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                    VARTYPE vt);
TALMO_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                      USHORT wFlags, VARTYPE vt);

// DATE <-> SYSTEMTIME (milliseconds are rounded to whole seconds, as on Windows). Answer FALSE
// for values out of the range 100-01-01 .. 9999-12-31.
TALMO_API INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
TALMO_API INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// SAFEARRAY. Elements of VT_BSTR, VT_UNKNOWN, VT_DISPATCH and VT_VARIANT arrays are owned by
// the array (FADF_BSTR/UNKNOWN/DISPATCH/VARIANT); Get/PutElement copy them.
TALMO_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
TALMO_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
TALMO_API HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
TALMO_API HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
TALMO_API HRESULT SafeArrayAllocData(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);  // DISP_E_ARRAYISLOCKED while locked
TALMO_API HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayLock(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
TALMO_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
TALMO_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
TALMO_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
TALMO_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
TALMO_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
TALMO_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
TALMO_API UINT SafeArrayGetDim(SAFEARRAY* psa);
TALMO_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
TALMO_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
TALMO_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
TALMO_API HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);
// Changes the bound of the last dimension (rgsabound[0]); elements cut off are freed.
TALMO_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// Error info, one object per thread. GetErrorInfo hands the object over and clears it (S_FALSE
// and null when there is none).
TALMO_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
TALMO_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
TALMO_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
}

namespace talmo::com {

// A BSTR argument's text up to its terminating zero (never its length prefix); null is empty.
inline std::u16string_view inText(const OLECHAR* s) {
    if (!s) return {};
    std::size_t n = 0;
    while (s[n])
        ++n;
    return {s, n};
}

// A BSTR's full text by its length prefix (for BSTRs this process allocated; may hold zeros).
inline std::u16string_view bstrText(BSTR s) {
    return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

// Local-time DATE of the current moment and conversions between DATE (local time) and Unix
// seconds (UTC).
TALMO_API DATE nowDate();
TALMO_API DATE dateFromUnixTime(double seconds);
TALMO_API double unixTimeFromDate(DATE date);
// Text forms used by VariantChangeType: parse answers false for text that is not a date.
TALMO_API std::u16string dateToText(DATE date);
TALMO_API bool dateFromText(std::u16string_view text, DATE* out);

}  // namespace talmo::com
