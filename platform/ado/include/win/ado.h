// The data-access objects (ADO) over the library's SQLite databases.
//
// Connection, Recordset, Command and their collections are COM objects of the runtime
// (libtalmo_ado): a recordset can cross a component boundary as VT_DISPATCH and be asked for
// _Recordset again. Interfaces keep ADO's names and documented vtable order; each also carries
// the throwing wrappers that an imported type library gives (GetEOF, PutFilter, Open, ...), which
// raise talmo::com::ComError with the error information of the failed call. Smart pointers:
// _ConnectionPtr, _RecordsetPtr, FieldsPtr, FieldPtr, _CommandPtr, ...
//
// Behaviour that callers rely on (see PORTING.md, section 7):
// - Connections open the Jet connection strings of the components ("Provider=...;Data source=
//   path", blanks around "=" allowed). Paths are Windows-form (C: is "/") or Linux paths.
//   Databases run in WAL mode with foreign keys on and a busy time-out (30 s; "Busy Timeout=ms"
//   in the connection string changes it).
// - One connection used by several threads is serialised: each call holds the connection's lock,
//   and a transaction holds it from BeginTrans to its outermost CommitTrans/RollbackTrans, so
//   another thread's work waits instead of landing inside it. Transactions nest (savepoints);
//   a transaction belongs to the thread that began it.
// - Statements are written in the Jet dialect; every literal value is bound as a parameter, TOP
//   n, "double-quoted" literals and ALTER TABLE .. ALTER COLUMN (sizes of text fields) are
//   understood. A text may hold one statement only. Recordset.Open runs only statements that
//   read; writes go through Connection.Execute or Command.Execute. Commands take '?' parameters.
// - Integer fields read as VT_I4, texts as VT_BSTR, dates as VT_DATE, nulls as VT_NULL. Text
//   fields compare without regard to case; their declared sizes are enforced.
// - A recordset opened on a table (adCmdTable) reads no row until one is needed: AddNew/Update
//   append through one prepared INSERT, and a Filter set before the first read fetches only the
//   matching rows.
#pragma once

#include <string>
#include <string_view>

#include "win/adodef.h"
#include "win/com.h"

using ADO_LONGPTR = LONG_PTR;

// The interfaces name one another in their signatures, so the names are declared first. A wrapper
// that needs the full definition of a later type is only declared in its class and gets its body
// further down.
struct _Recordset;
struct _Connection;
struct _Command;
struct Fields;
struct Field;
struct Errors;
struct Error;
struct Properties;
struct Property;
struct Parameters;
struct _Parameter;
using _ADORecordset = _Recordset;
using _ADOParameter = _Parameter;

namespace talmo::ado {
// Missing optional arguments (VT_ERROR, DISP_E_PARAMNOTFOUND), as vtMissing.
inline const VARIANT& missing() {
    // Built once, on the first call, and then shared. A VT_ERROR variant owns no memory, so it
    // needs no clearing, and callers may bind it to a const reference as a default argument.
    static const VARIANT m = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ERROR;
        v.scode = DISP_E_PARAMNOTFOUND;
        return v;
    }();
    return m;
}
// The wrappers pass the result of the interface call straight in. COM keeps error information per
// thread, apart from the HRESULT, so another COM call made in between could replace it.
inline HRESULT check(HRESULT hr) {
    return ::talmo::com::check(hr);
}
template <class T>
::talmo::com::ComPtr<T> adopt(T* p) {
    ::talmo::com::ComPtr<T> r;
    // A COM out-parameter arrives with a reference already counted for the receiver. attach takes
    // that one over; adding another would leave the object with one too many and it would not be
    // destroyed.
    r.attach(p);
    return r;
}
// The contents of v, such as a text or an object reference, pass to the result. The wrappers
// therefore do not call VariantClear on v afterwards, which would free the same contents twice.
inline ::talmo::com::Variant adoptVariant(VARIANT& v) {
    return ::talmo::com::Variant::adopt(v);
}
}  // namespace talmo::ado

#define vtMissing (::talmo::ado::missing())

// ---- Collections and properties ----------------------------------------------------------------

struct _ADO : IDispatch {
    // IUnknown and IDispatch take vtable slots 0 to 6, so this is slot 7, and the first method of
    // an interface derived from _ADO is slot 8. A method added here would shift the slots of
    // Field, _Parameter, _Connection, _Recordset and _Command.
    virtual HRESULT get_Properties(Properties** ppvObject) = 0;
    inline ::talmo::com::ComPtr<Properties> GetProperties();

  protected:
    // Not virtual, because a virtual destructor would take up vtable slots and break the layout.
    // Protected, so that delete through an interface pointer does not compile: objects go away
    // through Release.
    ~_ADO() = default;
};

// The part shared by the collections. The item getter is left to the derived types, since each has
// its own item type; it comes after these three methods, at slot 10 in Properties, Errors and
// Fields15.
struct _Collection : IDispatch {
    virtual HRESULT get_Count(LONG* c) = 0;
    virtual HRESULT _NewEnum(IUnknown** ppvObject) = 0;
    // The raw_ prefix marks an interface method whose plain name belongs to a throwing wrapper.
    // Property accessors need no prefix, as get_Count and GetCount already differ.
    virtual HRESULT raw_Refresh() = 0;

    LONG GetCount() {
        LONG c = 0;
        talmo::ado::check(get_Count(&c));
        return c;
    }
    void Refresh() { talmo::ado::check(raw_Refresh()); }

  protected:
    ~_Collection() = default;
};

// For collections that take finished objects. Parameters derives from it; the field collections do
// not, because a field is appended by its definition (name, type, size) and not as an object.
struct _DynaCollection : _Collection {
    virtual HRESULT raw_Append(IDispatch* Object) = 0;
    virtual HRESULT raw_Delete(VARIANT Index) = 0;

    void Append(IDispatch* object) { talmo::ado::check(raw_Append(object)); }
    // raw_Delete receives the VARIANT by value, which copies the structure but not a text or
    // object inside it. By the COM rule for input arguments the caller still owns the contents and
    // clears them.
    void Delete(const VARIANT& index) { talmo::ado::check(raw_Delete(index)); }

  protected:
    ~_DynaCollection() = default;
};

struct Property : IDispatch {
    virtual HRESULT get_Value(VARIANT* pval) = 0;
    virtual HRESULT put_Value(VARIANT val) = 0;
    virtual HRESULT get_Name(BSTR* pbstr) = 0;
    virtual HRESULT get_Type(DataTypeEnum* ptype) = 0;
    virtual HRESULT get_Attributes(LONG* plAttributes) = 0;
    virtual HRESULT put_Attributes(LONG lAttributes) = 0;

    talmo::com::Variant GetValue() {
        // VariantInit makes this VT_EMPTY before the call. If the getter fails, check throws and v
        // is dropped without clearing, which relies on the COM rule that a failed call leaves
        // nothing to free in its out-parameters.
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Value(&v));
        return talmo::ado::adoptVariant(v);
    }
    // The Variant is lent for the length of the call and stays the caller's. The same holds for
    // the other Put wrappers that take one.
    void PutValue(const talmo::com::Variant& v) { talmo::ado::check(put_Value(v)); }
    talmo::com::Bstr GetName() {
        // The getter allocates the string and the receiver has to free it. Bstr::adopt takes over
        // that duty, so callers of the wrapper free nothing.
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }

  protected:
    ~Property() = default;
};
// An interface id stands for one exact vtable. Ids are declared here for the last type of each
// inheritance chain; bases such as _ADO, _Collection or Field20 have none of their own.
TALMO_DECLARE_IID(Property, "{00000503-0000-0010-8000-00AA006D2EA4}")

struct Properties : _Collection {
    virtual HRESULT get_Item(VARIANT Index, Property** ppvObject) = 0;

    talmo::com::ComPtr<Property> GetItem(const talmo::com::Variant& index) {
        Property* p = nullptr;
        talmo::ado::check(get_Item(index, &p));
        return talmo::ado::adopt(p);
    }

  protected:
    ~Properties() = default;
};
TALMO_DECLARE_IID(Properties, "{00000504-0000-0010-8000-00AA006D2EA4}")

inline talmo::com::ComPtr<Properties> _ADO::GetProperties() {
    // Defined here because calling the getter and wrapping its result is left until Properties is
    // complete.
    Properties* p = nullptr;
    talmo::ado::check(get_Properties(&p));
    return talmo::ado::adopt(p);
}

// ---- Errors ------------------------------------------------------------------------------------

struct Error : IDispatch {
    // Number and NativeError are separate codes: in ADO the first is the error value of the ADO
    // layer and the second the one of the database engine. Code that reacts to a certain engine
    // error compares NativeError.
    virtual HRESULT get_Number(LONG* pl) = 0;
    virtual HRESULT get_Source(BSTR* pbstr) = 0;
    virtual HRESULT get_Description(BSTR* pbstr) = 0;
    virtual HRESULT get_HelpFile(BSTR* pbstr) = 0;
    virtual HRESULT get_HelpContext(LONG* pl) = 0;
    virtual HRESULT get_SQLState(BSTR* pbstr) = 0;
    virtual HRESULT get_NativeError(LONG* pl) = 0;

    LONG GetNumber() {
        LONG n = 0;
        talmo::ado::check(get_Number(&n));
        return n;
    }
    talmo::com::Bstr GetDescription() {
        BSTR b = nullptr;
        talmo::ado::check(get_Description(&b));
        return talmo::com::Bstr::adopt(b);
    }
    LONG GetNativeError() {
        LONG n = 0;
        talmo::ado::check(get_NativeError(&n));
        return n;
    }

  protected:
    ~Error() = default;
};
TALMO_DECLARE_IID(Error, "{00000500-0000-0010-8000-00AA006D2EA4}")

struct Errors : _Collection {
    virtual HRESULT get_Item(VARIANT Index, Error** ppvObject) = 0;
    virtual HRESULT raw_Clear() = 0;

    // The index is a Variant, so a plain number converts to it. ADO collections count from 0: the
    // last entry is GetCount() - 1.
    talmo::com::ComPtr<Error> GetItem(const talmo::com::Variant& index) {
        Error* p = nullptr;
        talmo::ado::check(get_Item(index, &p));
        return talmo::ado::adopt(p);
    }
    void Clear() { talmo::ado::check(raw_Clear()); }

  protected:
    ~Errors() = default;
};
TALMO_DECLARE_IID(Errors, "{00000501-0000-0010-8000-00AA006D2EA4}")

// ---- Field and Fields --------------------------------------------------------------------------

struct Field20 : _ADO {
    // Sizes and row counts are pointer-wide, so in a 64-bit process they take 8 bytes where a LONG
    // takes 4. A raw caller must pass a variable of this type, or the method writes past its end.
    virtual HRESULT get_ActualSize(ADO_LONGPTR* pl) = 0;
    virtual HRESULT get_Attributes(LONG* pl) = 0;
    virtual HRESULT get_DefinedSize(ADO_LONGPTR* pl) = 0;
    virtual HRESULT get_Name(BSTR* pbstr) = 0;
    virtual HRESULT get_Type(DataTypeEnum* pDataType) = 0;
    virtual HRESULT get_Value(VARIANT* pvar) = 0;
    virtual HRESULT put_Value(VARIANT Val) = 0;
    virtual HRESULT get_Precision(BYTE* pbPrecision) = 0;
    virtual HRESULT get_NumericScale(BYTE* pbNumericScale) = 0;
    // The chunk, data format and underlying value methods have no throwing wrapper. Whoever calls
    // them tests the HRESULT and clears the returned VARIANT or releases the returned pointer.
    virtual HRESULT raw_AppendChunk(VARIANT Data) = 0;
    virtual HRESULT raw_GetChunk(LONG Length, VARIANT* pvar) = 0;
    virtual HRESULT get_OriginalValue(VARIANT* pvar) = 0;
    virtual HRESULT get_UnderlyingValue(VARIANT* pvar) = 0;
    virtual HRESULT get_DataFormat(IUnknown** ppiDF) = 0;
    virtual HRESULT putref_DataFormat(IUnknown* piDF) = 0;
    // These setters stand apart from their getters because the order is that of the documented
    // vtable. Moving them up to the getters would shift the slots between and break components
    // built against the layout.
    virtual HRESULT put_Precision(BYTE bPrecision) = 0;
    virtual HRESULT put_NumericScale(BYTE bScale) = 0;
    virtual HRESULT put_Type(DataTypeEnum DataType) = 0;
    virtual HRESULT put_DefinedSize(ADO_LONGPTR lSize) = 0;
    virtual HRESULT put_Attributes(LONG lAttributes) = 0;

    ADO_LONGPTR GetActualSize() {
        ADO_LONGPTR n = 0;
        talmo::ado::check(get_ActualSize(&n));
        return n;
    }
    // In ADO this is a set of flag bits, so test one attribute with & and not by equality.
    LONG GetAttributes() {
        LONG n = 0;
        talmo::ado::check(get_Attributes(&n));
        return n;
    }
    ADO_LONGPTR GetDefinedSize() {
        ADO_LONGPTR n = 0;
        talmo::ado::check(get_DefinedSize(&n));
        return n;
    }
    talmo::com::Bstr GetName() {
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }
    DataTypeEnum GetType() {
        DataTypeEnum t = adEmpty;
        talmo::ado::check(get_Type(&t));
        return t;
    }
    // A database null comes back as a Variant of type VT_NULL and not as an error, so look at the
    // type before converting the value to a number or text.
    talmo::com::Variant GetValue() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Value(&v));
        return talmo::ado::adoptVariant(v);
    }
    // As in ADO, this changes the current record's pending edit; the row is stored by the
    // recordset's Update and the change is dropped by CancelUpdate.
    void PutValue(const talmo::com::Variant& v) { talmo::ado::check(put_Value(v)); }
    talmo::com::Variant GetOriginalValue() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_OriginalValue(&v));
        return talmo::ado::adoptVariant(v);
    }

  protected:
    ~Field20() = default;
};

struct Field : Field20 {
    // Derived versions of an interface add their methods after the inherited ones. A Field
    // therefore serves code that knows only the Field20 part, as the earlier slots are unchanged.
    virtual HRESULT get_Status(LONG* pFStatus) = 0;

    LONG GetStatus() {
        LONG s = 0;
        talmo::ado::check(get_Status(&s));
        return s;
    }

  protected:
    ~Field() = default;
};
TALMO_DECLARE_IID(Field, "{00001569-0000-0010-8000-00AA006D2EA4}")

struct Fields15 : _Collection {
    virtual HRESULT get_Item(VARIANT Index, Field** ppvObject) = 0;

    // By position (a number) or by name (a text), as ADO's Item.
    talmo::com::ComPtr<Field> GetItem(const talmo::com::Variant& index) {
        Field* p = nullptr;
        talmo::ado::check(get_Item(index, &p));
        return talmo::ado::adopt(p);
    }

  protected:
    ~Fields15() = default;
};

struct Fields20 : Fields15 {
    // The double underscore is right: the prefix raw_ before ADO's own name _Append. This older
    // form takes no value and keeps its slot; the Append wrapper calls Fields::raw_Append, which
    // does.
    virtual HRESULT raw__Append(BSTR Name, DataTypeEnum Type, ADO_LONGPTR DefinedSize,
                                FieldAttributeEnum Attrib) = 0;
    virtual HRESULT raw_Delete(VARIANT Index) = 0;

    // Removes a field from the collection, in contrast to Recordset15::Delete, which removes
    // records.
    void Delete(const talmo::com::Variant& index) { talmo::ado::check(raw_Delete(index)); }

  protected:
    ~Fields20() = default;
};

struct Fields : Fields20 {
    virtual HRESULT raw_Append(BSTR Name, DataTypeEnum Type, ADO_LONGPTR DefinedSize,
                               FieldAttributeEnum Attrib, VARIANT FieldValue) = 0;
    // Update, Resync and CancelUpdate of the field collection have no wrappers here. They are not
    // the recordset's methods of like name, which have slots of their own.
    virtual HRESULT raw_Update() = 0;
    virtual HRESULT raw_Resync(LONG ResyncValues) = 0;
    virtual HRESULT raw_CancelUpdate() = 0;

    // Defines a field of a recordset that is not open yet (a recordset built in memory).
    void Append(const talmo::com::Bstr& name, DataTypeEnum type, ADO_LONGPTR definedSize = 0,
                FieldAttributeEnum attrib = adFldUnspecified,
                const VARIANT& value = talmo::ado::missing()) {
        // Append(name, adInteger) arrives as raw_Append(name, adInteger, 0, adFldUnspecified,
        // missing()). The VT_ERROR variant tells the method that no value was given; VT_EMPTY or
        // VT_NULL would be a value.
        talmo::ado::check(raw_Append(name, type, definedSize, attrib, value));
    }

  protected:
    ~Fields() = default;
};
TALMO_DECLARE_IID(Fields, "{00001564-0000-0010-8000-00AA006D2EA4}")

// ---- Parameters
// ----------------------------------------------------------------------------------

struct _Parameter : _ADO {
    virtual HRESULT get_Name(BSTR* pbstr) = 0;
    virtual HRESULT put_Name(BSTR bstr) = 0;
    virtual HRESULT get_Value(VARIANT* pvar) = 0;
    virtual HRESULT put_Value(VARIANT val) = 0;
    virtual HRESULT get_Type(DataTypeEnum* psDataType) = 0;
    virtual HRESULT put_Type(DataTypeEnum sDataType) = 0;
    // Here the setter comes before the getter, as it also does for Size, while the other pairs of
    // this interface start with the getter. The order is part of the binary layout, so do not even
    // it out.
    virtual HRESULT put_Direction(ParameterDirectionEnum lParmDirection) = 0;
    virtual HRESULT get_Direction(ParameterDirectionEnum* plParmDirection) = 0;
    virtual HRESULT put_Precision(BYTE bPrecision) = 0;
    virtual HRESULT get_Precision(BYTE* pbPrecision) = 0;
    virtual HRESULT put_NumericScale(BYTE bScale) = 0;
    virtual HRESULT get_NumericScale(BYTE* pbScale) = 0;
    virtual HRESULT put_Size(ADO_LONGPTR l) = 0;
    virtual HRESULT get_Size(ADO_LONGPTR* pl) = 0;
    virtual HRESULT raw_AppendChunk(VARIANT Val) = 0;
    virtual HRESULT get_Attributes(LONG* plParmAttribs) = 0;
    virtual HRESULT put_Attributes(LONG lParmAttribs) = 0;

    talmo::com::Variant GetValue() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Value(&v));
        return talmo::ado::adoptVariant(v);
    }
    // Changes the value that the command will bind. The same parameter object can be given a new
    // value between two runs of the command, with no need to create it again.
    void PutValue(const talmo::com::Variant& v) { talmo::ado::check(put_Value(v)); }

  protected:
    ~_Parameter() = default;
};
TALMO_DECLARE_IID(_Parameter, "{0000050C-0000-0010-8000-00AA006D2EA4}")

struct Parameters : _DynaCollection {
    // Slot 12 and not 10 as in Properties, because _DynaCollection puts Append and Delete in
    // front. _ADOParameter is an alias of _Parameter, which is why the wrapper can pass its
    // address.
    virtual HRESULT get_Item(VARIANT Index, _ADOParameter** ppvObject) = 0;

    talmo::com::ComPtr<_Parameter> GetItem(const talmo::com::Variant& index) {
        _Parameter* p = nullptr;
        talmo::ado::check(get_Item(index, &p));
        return talmo::ado::adopt(p);
    }

  protected:
    ~Parameters() = default;
};
TALMO_DECLARE_IID(Parameters, "{0000050D-0000-0010-8000-00AA006D2EA4}")

// ---- Connection
// ----------------------------------------------------------------------------------

struct Connection15 : _ADO {
    virtual HRESULT get_ConnectionString(BSTR* pbstr) = 0;
    virtual HRESULT put_ConnectionString(BSTR bstr) = 0;
    virtual HRESULT get_CommandTimeout(LONG* plTimeout) = 0;
    virtual HRESULT put_CommandTimeout(LONG lTimeout) = 0;
    virtual HRESULT get_ConnectionTimeout(LONG* plTimeout) = 0;
    virtual HRESULT put_ConnectionTimeout(LONG lTimeout) = 0;
    virtual HRESULT get_Version(BSTR* pbstr) = 0;
    virtual HRESULT raw_Close() = 0;
    virtual HRESULT raw_Execute(BSTR CommandText, VARIANT* RecordsAffected, LONG Options,
                                _ADORecordset** ppiRset) = 0;
    // In ADO the level returned is the depth of nesting: 1 for an outermost transaction, 2 for one
    // begun inside it.
    virtual HRESULT raw_BeginTrans(LONG* TransactionLevel) = 0;
    virtual HRESULT raw_CommitTrans() = 0;
    virtual HRESULT raw_RollbackTrans() = 0;
    virtual HRESULT raw_Open(BSTR ConnectionString, BSTR UserID, BSTR Password, LONG Options) = 0;
    virtual HRESULT get_Errors(Errors** ppvObject) = 0;
    virtual HRESULT get_DefaultDatabase(BSTR* pbstr) = 0;
    virtual HRESULT put_DefaultDatabase(BSTR bstr) = 0;
    virtual HRESULT get_IsolationLevel(IsolationLevelEnum* Level) = 0;
    virtual HRESULT put_IsolationLevel(IsolationLevelEnum Level) = 0;
    virtual HRESULT get_Attributes(LONG* plAttr) = 0;
    virtual HRESULT put_Attributes(LONG lAttr) = 0;
    virtual HRESULT get_CursorLocation(CursorLocationEnum* plCursorLoc) = 0;
    virtual HRESULT put_CursorLocation(CursorLocationEnum lCursorLoc) = 0;
    virtual HRESULT get_Mode(ConnectModeEnum* plMode) = 0;
    virtual HRESULT put_Mode(ConnectModeEnum lMode) = 0;
    virtual HRESULT get_Provider(BSTR* pbstr) = 0;
    virtual HRESULT put_Provider(BSTR Provider) = 0;
    virtual HRESULT get_State(LONG* plObjState) = 0;
    // No wrapper exists for this one. The recordset comes back with its reference counted for the
    // caller, who can hand it to talmo::ado::adopt after testing the HRESULT.
    virtual HRESULT raw_OpenSchema(SchemaEnum Schema, VARIANT Restrictions, VARIANT SchemaID,
                                   _ADORecordset** pprset) = 0;

    inline talmo::com::ComPtr<_Recordset> Execute(const talmo::com::Bstr& commandText,
                                                  VARIANT* recordsAffected, LONG options);
    // Each call needs its own CommitTrans or RollbackTrans on the same thread, also on the path
    // where a wrapper throws. Until the outermost one ends, other threads that use this connection
    // wait. After two calls, the first commit ends the inner level and the lock is held until the
    // second.
    LONG BeginTrans() {
        LONG level = 0;
        talmo::ado::check(raw_BeginTrans(&level));
        return level;
    }
    void CommitTrans() { talmo::ado::check(raw_CommitTrans()); }
    // This can throw as well. Called in a catch block, it may replace the error being handled, and
    // an exception that leaves a destructor during unwinding ends the process. Clean-up code can
    // call raw_RollbackTrans and look at the HRESULT instead.
    void RollbackTrans() { talmo::ado::check(raw_RollbackTrans()); }
    void Open(const talmo::com::Bstr& connectionString, const talmo::com::Bstr& userId = {},
              const talmo::com::Bstr& password = {}, LONG options = adConnectUnspecified) {
        talmo::ado::check(raw_Open(connectionString, userId, password, options));
    }
    // In ADO, closing an object that is not open is an error, so clean-up code looks at GetState
    // first.
    void Close() { talmo::ado::check(raw_Close()); }
    // ADO reports the state as flag bits, where the open bit may be joined by others such as
    // executing or fetching. Test the bit with & and not the whole value.
    LONG GetState() {
        LONG s = 0;
        talmo::ado::check(get_State(&s));
        return s;
    }
    talmo::com::ComPtr<Errors> GetErrors() {
        Errors* e = nullptr;
        talmo::ado::check(get_Errors(&e));
        return talmo::ado::adopt(e);
    }
    CursorLocationEnum GetCursorLocation() {
        // The start value merely gives the variable a definite content; a successful call
        // overwrites it and a failed one throws before the return. The other enum getters follow
        // the same pattern.
        CursorLocationEnum c = adUseServer;
        talmo::ado::check(get_CursorLocation(&c));
        return c;
    }
    // In ADO, recordsets opened on this connection inherit the setting, so it is made before they
    // are opened.
    void PutCursorLocation(CursorLocationEnum c) { talmo::ado::check(put_CursorLocation(c)); }
    talmo::com::Bstr GetConnectionString() {
        BSTR b = nullptr;
        talmo::ado::check(get_ConnectionString(&b));
        return talmo::com::Bstr::adopt(b);
    }

  protected:
    ~Connection15() = default;
};

struct _Connection : Connection15 {
    virtual HRESULT raw_Cancel() = 0;

  protected:
    ~_Connection() = default;
};
TALMO_DECLARE_IID(_Connection, "{00001550-0000-0010-8000-00AA006D2EA4}")

// ---- Recordset
// -----------------------------------------------------------------------------------

struct Recordset15 : _ADO {
    virtual HRESULT get_AbsolutePosition(PositionEnum* pl) = 0;
    virtual HRESULT put_AbsolutePosition(PositionEnum Position) = 0;
    // The putref form takes a connection object, while put_ActiveConnection takes a VARIANT, which
    // in ADO may also hold a connection string. With a string ADO opens a new connection, which
    // does not share the transaction of one already in use.
    virtual HRESULT putref_ActiveConnection(IDispatch* pconn) = 0;
    virtual HRESULT put_ActiveConnection(VARIANT vConn) = 0;
    virtual HRESULT get_ActiveConnection(VARIANT* pvar) = 0;
    virtual HRESULT get_BOF(VARIANT_BOOL* pb) = 0;
    virtual HRESULT get_Bookmark(VARIANT* pvBookmark) = 0;
    virtual HRESULT put_Bookmark(VARIANT vBookmark) = 0;
    virtual HRESULT get_CacheSize(LONG* pl) = 0;
    virtual HRESULT put_CacheSize(LONG CacheSize) = 0;
    virtual HRESULT get_CursorType(CursorTypeEnum* plCursorType) = 0;
    virtual HRESULT put_CursorType(CursorTypeEnum lCursorType) = 0;
    virtual HRESULT get_EOF(VARIANT_BOOL* pb) = 0;
    virtual HRESULT get_Fields(Fields** ppvObject) = 0;
    virtual HRESULT get_LockType(LockTypeEnum* plLockType) = 0;
    virtual HRESULT put_LockType(LockTypeEnum lLockType) = 0;
    virtual HRESULT get_MaxRecords(ADO_LONGPTR* plMaxRecords) = 0;
    virtual HRESULT put_MaxRecords(ADO_LONGPTR lMaxRecords) = 0;
    virtual HRESULT get_RecordCount(ADO_LONGPTR* pl) = 0;
    virtual HRESULT putref_Source(IDispatch* pcmd) = 0;
    virtual HRESULT put_Source(BSTR bstrConn) = 0;
    virtual HRESULT get_Source(VARIANT* pvSource) = 0;
    virtual HRESULT raw_AddNew(VARIANT FieldList, VARIANT Values) = 0;
    virtual HRESULT raw_CancelUpdate() = 0;
    virtual HRESULT raw_Close() = 0;
    virtual HRESULT raw_Delete(AffectEnum AffectRecords) = 0;
    // The parameter named Fields hides the type of that name, but only inside this declaration.
    // The same goes for raw_Update below.
    virtual HRESULT raw_GetRows(LONG Rows, VARIANT Start, VARIANT Fields, VARIANT* pvar) = 0;
    virtual HRESULT raw_Move(ADO_LONGPTR NumRecords, VARIANT Start) = 0;
    virtual HRESULT raw_MoveNext() = 0;
    virtual HRESULT raw_MovePrevious() = 0;
    virtual HRESULT raw_MoveFirst() = 0;
    virtual HRESULT raw_MoveLast() = 0;
    virtual HRESULT raw_Open(VARIANT Source, VARIANT ActiveConnection, CursorTypeEnum CursorType,
                             LockTypeEnum LockType, LONG Options) = 0;
    virtual HRESULT raw_Requery(LONG Options) = 0;
    // The _x names are older forms that keep their slots: _xResync, _xClone and _xSave. The later
    // forms with other arguments are raw_Resync and raw_Clone in Recordset20 and raw_Save in
    // _Recordset; the Clone and Save wrappers call those.
    virtual HRESULT raw__xResync(AffectEnum AffectRecords) = 0;
    virtual HRESULT raw_Update(VARIANT Fields, VARIANT Values) = 0;
    virtual HRESULT get_AbsolutePage(PositionEnum* pl) = 0;
    virtual HRESULT put_AbsolutePage(PositionEnum Page) = 0;
    virtual HRESULT get_EditMode(EditModeEnum* pl) = 0;
    virtual HRESULT get_Filter(VARIANT* Criteria) = 0;
    virtual HRESULT put_Filter(VARIANT Criteria) = 0;
    virtual HRESULT get_PageCount(ADO_LONGPTR* pl) = 0;
    virtual HRESULT get_PageSize(LONG* pl) = 0;
    virtual HRESULT put_PageSize(LONG PageSize) = 0;
    virtual HRESULT get_Sort(BSTR* Criteria) = 0;
    virtual HRESULT put_Sort(BSTR Criteria) = 0;
    virtual HRESULT get_Status(LONG* pl) = 0;
    virtual HRESULT get_State(LONG* plObjState) = 0;
    virtual HRESULT raw__xClone(_Recordset** ppvObject) = 0;
    virtual HRESULT raw_UpdateBatch(AffectEnum AffectRecords) = 0;
    virtual HRESULT raw_CancelBatch(AffectEnum AffectRecords) = 0;
    virtual HRESULT get_CursorLocation(CursorLocationEnum* plCursorLoc) = 0;
    virtual HRESULT put_CursorLocation(CursorLocationEnum lCursorLoc) = 0;
    virtual HRESULT raw_NextRecordset(VARIANT* RecordsAffected, _ADORecordset** ppiRs) = 0;
    virtual HRESULT raw_Supports(CursorOptionEnum CursorOptions, VARIANT_BOOL* pb) = 0;
    virtual HRESULT get_Collect(VARIANT Index, VARIANT* pvar) = 0;
    virtual HRESULT put_Collect(VARIANT Index, VARIANT value) = 0;
    virtual HRESULT get_MarshalOptions(LONG* peMarshal) = 0;
    virtual HRESULT put_MarshalOptions(LONG eMarshal) = 0;
    virtual HRESULT raw_Find(BSTR Criteria, ADO_LONGPTR SkipRecords,
                             SearchDirectionEnum SearchDirection, VARIANT Start) = 0;

    // Wrappers (they throw talmo::com::ComError).
    bool GetBOF() {
        VARIANT_BOOL b = VARIANT_FALSE;
        talmo::ado::check(get_BOF(&b));
        return b != VARIANT_FALSE;
    }
    // VARIANT_TRUE (-1) at the end, as ADO's EOF property.
    VARIANT_BOOL GetadoEOF() {
        VARIANT_BOOL b = VARIANT_FALSE;
        talmo::ado::check(get_EOF(&b));
        return b;
    }
    bool GetEndOfFile() { return GetadoEOF() != VARIANT_FALSE; }
    talmo::com::ComPtr<Fields> GetFields() {
        Fields* f = nullptr;
        talmo::ado::check(get_Fields(&f));
        return talmo::ado::adopt(f);
    }
    // The count can be -1, meaning unknown, as a reader from openForwardReader answers. Loops
    // should therefore run until GetEndOfFile() and not up to this number.
    ADO_LONGPTR GetRecordCount() {
        ADO_LONGPTR n = 0;
        talmo::ado::check(get_RecordCount(&n));
        return n;
    }
    // Without arguments this starts a new record, which PutCollect or the fields' PutValue fill
    // and Update stores. With a list of fields and their values, ADO stores the record at once.
    void AddNew(const VARIANT& fieldList = talmo::ado::missing(),
                const VARIANT& values = talmo::ado::missing()) {
        talmo::ado::check(raw_AddNew(fieldList, values));
    }
    void CancelUpdate() { talmo::ado::check(raw_CancelUpdate()); }
    void Close() { talmo::ado::check(raw_Close()); }
    // By default the current record alone. In ADO a deleted record stays the current one until the
    // position moves, so a deleting loop still calls MoveNext after each Delete and reads no
    // fields in between.
    void Delete(AffectEnum affect = adAffectCurrent) { talmo::ado::check(raw_Delete(affect)); }
    // The distance is signed and counts from the current record unless start holds a bookmark:
    // Move(-1) goes one record back, Move(3) three forward.
    void Move(ADO_LONGPTR n, const VARIANT& start = talmo::ado::missing()) {
        talmo::ado::check(raw_Move(n, start));
    }
    // Moving on when already at the end is an error in ADO, so the usual loop tests GetEndOfFile()
    // first, reads the row and then calls this.
    void MoveNext() { talmo::ado::check(raw_MoveNext()); }
    void MovePrevious() { talmo::ado::check(raw_MovePrevious()); }
    // On a recordset without rows ADO reports an error here, so test for BOF and EOF together
    // before calling it on a result that may be empty.
    void MoveFirst() { talmo::ado::check(raw_MoveFirst()); }
    void MoveLast() { talmo::ado::check(raw_MoveLast()); }
    // Name the kind of source in options where it is known: a table opened with adCmdTable puts
    // off reading its rows, while the default adCmdUnknown says nothing about the kind. In ADO a
    // cursor or lock type left unspecified does not override the one set before with PutCursorType
    // or PutLockType.
    void Open(const talmo::com::Variant& source, const talmo::com::Variant& activeConnection,
              CursorTypeEnum cursorType = adOpenUnspecified,
              LockTypeEnum lockType = adLockUnspecified, LONG options = adCmdUnknown) {
        talmo::ado::check(raw_Open(source, activeConnection, cursorType, lockType, options));
    }
    // Runs the query again. Bookmarks taken before should not be used afterwards, since the rows
    // they marked belong to the earlier result.
    void Requery(LONG options = adOptionUnspecified) { talmo::ado::check(raw_Requery(options)); }
    // With both arguments missing it stores the edits already made to the current record;
    // otherwise it first sets the given fields to the given values.
    void Update(const VARIANT& fields = talmo::ado::missing(),
                const VARIANT& values = talmo::ado::missing()) {
        talmo::ado::check(raw_Update(fields, values));
    }
    // Tells whether an edit or a new record is pending. In ADO, moving away from such a record
    // stores it as if Update had been called, so call CancelUpdate first if the change is
    // unwanted.
    EditModeEnum GetEditMode() {
        EditModeEnum m = adEditNone;
        talmo::ado::check(get_EditMode(&m));
        return m;
    }
    talmo::com::Variant GetFilter() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Filter(&v));
        return talmo::ado::adoptVariant(v);
    }
    // To profit from the reduced fetch on a table, call Open with adCmdTable, then this, and only
    // then read or move. The criteria are a Variant because ADO also accepts a filter constant,
    // such as adFilterNone to show the rows again, or an array of bookmarks.
    void PutFilter(const talmo::com::Variant& criteria) { talmo::ado::check(put_Filter(criteria)); }
    talmo::com::Bstr GetSort() {
        BSTR b = nullptr;
        talmo::ado::check(get_Sort(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutSort(const talmo::com::Bstr& s) { talmo::ado::check(put_Sort(s)); }
    LONG GetState() {
        LONG s = 0;
        talmo::ado::check(get_State(&s));
        return s;
    }
    // For recordsets in batch mode, where Update keeps changes pending and this sends them
    // together. The default covers the pending records and not just the current one; CancelBatch
    // below drops them in the same way.
    void UpdateBatch(AffectEnum affect = adAffectAll) {
        talmo::ado::check(raw_UpdateBatch(affect));
    }
    void CancelBatch(AffectEnum affect = adAffectAll) {
        talmo::ado::check(raw_CancelBatch(affect));
    }
    CursorTypeEnum GetCursorType() {
        CursorTypeEnum c = adOpenForwardOnly;
        talmo::ado::check(get_CursorType(&c));
        return c;
    }
    // In ADO the cursor type, like the lock type, can be changed only while the recordset is
    // closed, so set both before Open.
    void PutCursorType(CursorTypeEnum c) { talmo::ado::check(put_CursorType(c)); }
    LockTypeEnum GetLockType() {
        LockTypeEnum l = adLockReadOnly;
        talmo::ado::check(get_LockType(&l));
        return l;
    }
    void PutLockType(LockTypeEnum l) { talmo::ado::check(put_LockType(l)); }
    CursorLocationEnum GetCursorLocation() {
        CursorLocationEnum c = adUseServer;
        talmo::ado::check(get_CursorLocation(&c));
        return c;
    }
    void PutCursorLocation(CursorLocationEnum c) { talmo::ado::check(put_CursorLocation(c)); }
    // A short cut for one value of the current row: GetCollect(name) gives what
    // GetFields()->GetItem(name)->GetValue() gives, without handing out the collection and field
    // objects. PutCollect is the writing counterpart.
    talmo::com::Variant GetCollect(const talmo::com::Variant& index) {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Collect(index, &v));
        return talmo::ado::adoptVariant(v);
    }
    void PutCollect(const talmo::com::Variant& index, const talmo::com::Variant& value) {
        talmo::ado::check(put_Collect(index, value));
    }
    // With skip 0 the search begins at the current record, so repeating the call after a match
    // finds the same row again. Pass 1 to go on to the next match. In ADO a forward search without
    // a match ends at EOF and a backward one at BOF.
    void Find(const talmo::com::Bstr& criteria, ADO_LONGPTR skip = 0,
              SearchDirectionEnum direction = adSearchForward,
              const VARIANT& start = talmo::ado::missing()) {
        talmo::ado::check(raw_Find(criteria, skip, direction, start));
    }
    // The value is opaque: keep it and pass it back to PutBookmark or as the start of Move and
    // Find. In ADO it is good for the recordset it came from and for clones of that one, not for
    // another recordset, even of the same query.
    talmo::com::Variant GetBookmark() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_Bookmark(&v));
        return talmo::ado::adoptVariant(v);
    }
    void PutBookmark(const talmo::com::Variant& b) { talmo::ado::check(put_Bookmark(b)); }
    // ADO counts positions from 1. Negative values are no positions: -1 stands for unknown, -2 for
    // BOF and -3 for EOF, so test the sign before using the result as a row number.
    PositionEnum GetAbsolutePosition() {
        PositionEnum p = adPosUnknown;
        talmo::ado::check(get_AbsolutePosition(&p));
        return p;
    }
    void PutRefActiveConnection(IDispatch* c) { talmo::ado::check(putref_ActiveConnection(c)); }
    void PutActiveConnection(const talmo::com::Variant& c) {
        talmo::ado::check(put_ActiveConnection(c));
    }

  protected:
    ~Recordset15() = default;
};

struct Recordset20 : Recordset15 {
    virtual HRESULT raw_Cancel() = 0;
    virtual HRESULT get_DataSource(IUnknown** ppunkDataSource) = 0;
    virtual HRESULT putref_DataSource(IUnknown* punkDataSource) = 0;
    virtual HRESULT raw__xSave(BSTR FileName, PersistFormatEnum PersistFormat) = 0;
    virtual HRESULT get_ActiveCommand(IDispatch** ppCmd) = 0;
    virtual HRESULT put_StayInSync(VARIANT_BOOL bStayInSync) = 0;
    virtual HRESULT get_StayInSync(VARIANT_BOOL* pbStayInSync) = 0;
    // No wrapper exists. On success the caller owns the returned BSTR and frees it with
    // SysFreeString or hands it to Bstr::adopt.
    virtual HRESULT raw_GetString(LONG StringFormat, LONG NumRows, BSTR ColumnDelimeter,
                                  BSTR RowDelimeter, BSTR NullExpr, BSTR* pRetString) = 0;
    virtual HRESULT get_DataMember(BSTR* pbstrDataMember) = 0;
    virtual HRESULT put_DataMember(BSTR bstrDataMember) = 0;
    virtual HRESULT raw_CompareBookmarks(VARIANT Bookmark1, VARIANT Bookmark2, LONG* pCompare) = 0;
    virtual HRESULT raw_Clone(LockTypeEnum LockType, _ADORecordset** ppvObject) = 0;
    virtual HRESULT raw_Resync(AffectEnum AffectRecords, LONG ResyncValues) = 0;

    // A second recordset over the same rows (changes through one are seen through the other).
    inline talmo::com::ComPtr<_Recordset> Clone(LockTypeEnum lockType = adLockUnspecified);

  protected:
    ~Recordset20() = default;
};

// Seek and Index work together: in ADO, Index names the table index whose key columns the values
// given to Seek are compared with, so it is set first. Neither has a throwing wrapper here.
struct Recordset21 : Recordset20 {
    virtual HRESULT raw_Seek(VARIANT KeyValues, LONG SeekOption) = 0;
    virtual HRESULT put_Index(BSTR Index) = 0;
    virtual HRESULT get_Index(BSTR* pbstrIndex) = 0;

  protected:
    ~Recordset21() = default;
};

struct _Recordset : Recordset21 {
    virtual HRESULT raw_Save(VARIANT Destination, PersistFormatEnum PersistFormat) = 0;

    // Writes the rows to a new file (adPersistXML: the public rowset XML).
    void Save(const talmo::com::Variant& destination, PersistFormatEnum format = adPersistADTG) {
        // The destination is a Variant, so a file path is passed as a text. Left out, the format
        // is ADTG; ask for adPersistXML explicitly to get XML.
        talmo::ado::check(raw_Save(destination, format));
    }

  protected:
    ~_Recordset() = default;
};
TALMO_DECLARE_IID(_Recordset, "{00001556-0000-0010-8000-00AA006D2EA4}")

inline talmo::com::ComPtr<_Recordset> Connection15::Execute(const talmo::com::Bstr& commandText,
                                                            VARIANT* recordsAffected,
                                                            LONG options) {
    // Defined after _Recordset, whose full definition the returned pointer needs. The raw pointer
    // is adopted only once check has passed, so a failed statement leaves by exception and hands
    // its caller no pointer.
    _Recordset* r = nullptr;
    talmo::ado::check(raw_Execute(commandText, recordsAffected, options, &r));
    return talmo::ado::adopt(r);
}

// A clone is a separate object with a position of its own, so moving it does not move this
// recordset.
inline talmo::com::ComPtr<_Recordset> Recordset20::Clone(LockTypeEnum lockType) {
    _Recordset* r = nullptr;
    talmo::ado::check(raw_Clone(lockType, &r));
    return talmo::ado::adopt(r);
}

// ---- Command
// -------------------------------------------------------------------------------------

struct Command15 : _ADO {
    // A typed _Connection pointer, whereas the recordset's getter of the same name fills a
    // VARIANT. The two interfaces are not interchangeable here, although the names agree.
    virtual HRESULT get_ActiveConnection(_Connection** ppvObject) = 0;
    virtual HRESULT putref_ActiveConnection(_Connection* ppvObject) = 0;
    virtual HRESULT put_ActiveConnection(VARIANT vConn) = 0;
    virtual HRESULT get_CommandText(BSTR* pbstr) = 0;
    virtual HRESULT put_CommandText(BSTR bstr) = 0;
    virtual HRESULT get_CommandTimeout(LONG* pl) = 0;
    virtual HRESULT put_CommandTimeout(LONG Timeout) = 0;
    virtual HRESULT get_Prepared(VARIANT_BOOL* pfPrepared) = 0;
    virtual HRESULT put_Prepared(VARIANT_BOOL fPrepared) = 0;
    // The argument order differs from Connection15::raw_Execute: there is no text, as the command
    // holds it, and the parameter values stand between the affected count and the options.
    virtual HRESULT raw_Execute(VARIANT* RecordsAffected, VARIANT* Parameters, LONG Options,
                                _ADORecordset** ppiRs) = 0;
    virtual HRESULT raw_CreateParameter(BSTR Name, DataTypeEnum Type,
                                        ParameterDirectionEnum Direction, ADO_LONGPTR Size,
                                        VARIANT Value, _ADOParameter** ppiprm) = 0;
    virtual HRESULT get_Parameters(Parameters** ppvObject) = 0;
    virtual HRESULT put_CommandType(CommandTypeEnum lCmdType) = 0;
    virtual HRESULT get_CommandType(CommandTypeEnum* plCmdType) = 0;
    virtual HRESULT get_Name(BSTR* pbstrName) = 0;
    virtual HRESULT put_Name(BSTR bstrName) = 0;

    void PutRefActiveConnection(_Connection* c) { talmo::ado::check(putref_ActiveConnection(c)); }
    void PutActiveConnection(const talmo::com::Variant& c) {
        talmo::ado::check(put_ActiveConnection(c));
    }
    // Set the text and the connection before Execute, which takes neither of them as an argument.
    void PutCommandText(const talmo::com::Bstr& text) { talmo::ado::check(put_CommandText(text)); }
    talmo::com::Bstr GetCommandText() {
        BSTR b = nullptr;
        talmo::ado::check(get_CommandText(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutCommandType(CommandTypeEnum t) { talmo::ado::check(put_CommandType(t)); }
    CommandTypeEnum GetCommandType() {
        CommandTypeEnum t = adCmdUnknown;
        talmo::ado::check(get_CommandType(&t));
        return t;
    }
    // Parameters: a VT_ARRAY|VT_VARIANT of values for the '?' of the text, or null to use the
    // Parameters collection.
    talmo::com::ComPtr<_Recordset> Execute(VARIANT* recordsAffected, VARIANT* parameters,
                                           LONG options) {
        _Recordset* r = nullptr;
        talmo::ado::check(raw_Execute(recordsAffected, parameters, options, &r));
        return talmo::ado::adopt(r);
    }
    talmo::com::ComPtr<_Parameter> CreateParameter(const talmo::com::Bstr& name, DataTypeEnum type,
                                                   ParameterDirectionEnum direction,
                                                   ADO_LONGPTR size,
                                                   const VARIANT& value = talmo::ado::missing()) {
        // The new parameter is not yet part of the command: it must be passed to
        // GetParameters()->Append. Markers are filled by position, so for a text with two '?' the
        // parameter appended first supplies the first one.
        _Parameter* p = nullptr;
        talmo::ado::check(raw_CreateParameter(name, type, direction, size, value, &p));
        return talmo::ado::adopt(p);
    }
    talmo::com::ComPtr<Parameters> GetParameters() {
        Parameters* p = nullptr;
        talmo::ado::check(get_Parameters(&p));
        return talmo::ado::adopt(p);
    }

  protected:
    ~Command15() = default;
};

struct Command25 : Command15 {
    virtual HRESULT get_State(LONG* plObjState) = 0;
    virtual HRESULT raw_Cancel() = 0;

  protected:
    ~Command25() = default;
};

// The last step of the chain. Its stream, dialect and named-parameter members have no throwing
// wrappers, so their HRESULT has to be tested by the caller.
struct _Command : Command25 {
    virtual HRESULT putref_CommandStream(IUnknown* pvStream) = 0;
    virtual HRESULT get_CommandStream(VARIANT* pvStream) = 0;
    virtual HRESULT put_Dialect(BSTR bstrDialect) = 0;
    virtual HRESULT get_Dialect(BSTR* pbstrDialect) = 0;
    virtual HRESULT put_NamedParameters(VARIANT_BOOL fNamedParameters) = 0;
    virtual HRESULT get_NamedParameters(VARIANT_BOOL* pfNamedParameters) = 0;

  protected:
    ~_Command() = default;
};
TALMO_DECLARE_IID(_Command, "{B08400BD-F9D1-4D02-B856-71D5DBA123E9}")

// ---- Classes -----------------------------------------------------------------------------------

TALMO_DEFINE_GUID(CLSID_Connection, "{00000514-0000-0010-8000-00AA006D2EA4}");
// A class id, given to CoCreateInstance to make an object; the interface ids above are what
// QueryInterface is asked for. The two are different GUIDs and must not be swapped.
TALMO_DEFINE_GUID(CLSID_Recordset, "{00000535-0000-0010-8000-00AA006D2EA4}");
TALMO_DEFINE_GUID(CLSID_Command, "{00000507-0000-0010-8000-00AA006D2EA4}");
// There is no create function for this class below; a command's CreateParameter is the direct way
// to a parameter object.
TALMO_DEFINE_GUID(CLSID_Parameter, "{0000050B-0000-0010-8000-00AA006D2EA4}");

using _ConnectionPtr = talmo::com::ComPtr<_Connection>;
using _RecordsetPtr = talmo::com::ComPtr<_Recordset>;
using _CommandPtr = talmo::com::ComPtr<_Command>;
using FieldsPtr = talmo::com::ComPtr<Fields>;
using FieldPtr = talmo::com::ComPtr<Field>;
using ErrorsPtr = talmo::com::ComPtr<Errors>;
using ErrorPtr = talmo::com::ComPtr<Error>;
using PropertiesPtr = talmo::com::ComPtr<Properties>;
using PropertyPtr = talmo::com::ComPtr<Property>;
using ParametersPtr = talmo::com::ComPtr<Parameters>;
using _ParameterPtr = talmo::com::ComPtr<_Parameter>;

namespace talmo::ado {

// New objects of the classes (the same as CoCreateInstance of CLSID_Connection, CLSID_Recordset
// and CLSID_Command, which this library registers with the runtime when it is loaded).
TALMO_API _ConnectionPtr createConnection();
// The object is new and not yet open: call Open, or append fields first to build a recordset in
// memory.
TALMO_API _RecordsetPtr createRecordset();
// The new command has no connection or text yet. Give it both before Execute or before passing it
// to openForwardReader, which takes the query, its parameters and the connection from it.
TALMO_API _CommandPtr createCommand();

// A read-only recordset of a command's query (its text and parameters on its connection) that
// reads its rows as it moves forward and keeps only the current one: one walk over many rows
// without holding them all. It answers no record count (-1) and refuses moving back, bookmarks,
// sorting, filtering, finding, cloning and requerying. Throws ComError.
TALMO_API _RecordsetPtr openForwardReader(_Command* command);

// Registers the classes above (and ADOX's and JRO's) with the COM runtime of this process. Runs
// once by itself when the library loads; calling it again does nothing.
TALMO_API void registerClasses();

}  // namespace talmo::ado
