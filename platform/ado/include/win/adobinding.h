// Record bindings: rows of a recordset read into and written from a caller's fixed-layout buffer.
//
// A binding object derives from CADORecordBinding; its first virtual operation returns its table
// of entries, ended by an entry with ordinal 0. Each entry names a field by its 1-based ordinal,
// gives the buffer type (adInteger: 4 bytes, adDate: an 8-byte OLE DATE, adDouble, adSmallInt,
// adBoolean, adVarWChar: ulSize bytes of zero-terminated UTF-16) and the byte offsets, counted
// from the start of the CADORecordBinding base of the object, of the value, of a 32-bit status
// word and of a 32-bit length word (an offset of 0 binds no status or no length).
//
// Reading a row fills every entry: the value, the status (adFldOK or adFldNull; a null value
// leaves zero bytes) and the length in bytes. Writing (AddNew, Update) writes the entries whose
// fModify is true: a status of adFldNull writes a null, any other status writes the value bytes.
// After a write the buffer holds the row as the database stored it (the new key included).
#pragma once

#include "win/ado.h"

// Status words of bound fields.
enum : ULONG {
    adFldOK = 0,
    adFldBadAccessor = 1,
    adFldCantConvertValue = 2,
    adFldNull = 3,
    adFldTruncated = 4,
    adFldSignMismatch = 5,
    adFldDataOverflow = 6,
    adFldCantCreate = 7,
    adFldUnavailable = 8,
    adFldPermissionDenied = 9,
    adFldIntegrityViolation = 10,
    adFldSchemaViolation = 11,
    adFldBadStatus = 12,
    adFldDefault = 13,
};

struct ADO_BINDING_ENTRY {
    ULONG_PTR ulOrdinal;
    WORD wDataType;
    BYTE bPrecision;
    BYTE bScale;
    ULONG_PTR ulSize;
    ULONG_PTR ulBufferOffset;
    ULONG_PTR ulStatusOffset;
    ULONG_PTR ulLengthOffset;
    ULONG_PTR ulADORecordBindingOffSet;
    BOOL fModify;
};

class CADORecordBinding {
  public:
    virtual ADO_BINDING_ENTRY* GetADOBindingEntries() = 0;

  protected:
    ~CADORecordBinding() = default;
};

struct IADORecordBinding : IUnknown {
    virtual HRESULT BindToRecordset(CADORecordBinding* pAdoRecordBinding) = 0;
    virtual HRESULT AddNew(CADORecordBinding* pAdoRecordBinding) = 0;
    virtual HRESULT Update(CADORecordBinding* pAdoRecordBinding) = 0;

  protected:
    ~IADORecordBinding() = default;
};
TALMO_DECLARE_IID(IADORecordBinding, "{00000544-0000-0010-8000-00AA006D2EA4}")

using IADORecordBindingPtr = talmo::com::ComPtr<IADORecordBinding>;
