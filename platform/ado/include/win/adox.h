// Data definition (ADOX): catalogs that create databases, tables, columns, indexes and keys, and
// the compaction engine (JRO JetEngine).
//
// A table built with Table/Column/Index/Key objects becomes SQLite DDL when it is appended to a
// catalog's Tables:
// - columns keep their types and declared text sizes ("TEXT(255)", reported as DefinedSize and
//   enforced); text columns and their indexes compare without regard to case; the provider
//   property "Nullable" false (or a column of the primary key) makes NOT NULL; "AutoIncrement"
//   true on an integer key makes the table number its rows from "Seed" (1 unless set);
// - indexes keep their names per table (two tables may each have an index "FilePath"): the SQLite
//   index is named "<table>.<index>"; a primary index on one integer column is the table's key;
// - keys of type adKeyForeign become FOREIGN KEY constraints with their related table and
//   columns (update and delete rules: none, cascade, set null, set default);
// - the table is created with its indexes in one transaction.
// CompactDatabase of the JetEngine copies a database into a new file without free space (VACUUM
// INTO and an atomic rename); it refuses a source that another connection has open.
#pragma once

#include "win/ado.h"

struct _Catalog;
struct Tables;
struct _Table;
struct Columns;
struct _Column;
struct Indexes;
struct _Index;
struct Keys;
struct _Key;

namespace ADOX {
// ADOX's collections have their own _Collection with the same members as ADO's.
using Properties = ::Properties;
using Property = ::Property;
}  // namespace ADOX

struct Columns : _Collection {
    virtual HRESULT get_Item(VARIANT Item, _Column** ppvObject) = 0;
    virtual HRESULT raw_Append(VARIANT Item, DataTypeEnum Type, LONG DefinedSize) = 0;
    virtual HRESULT raw_Delete(VARIANT Item) = 0;

    inline talmo::com::ComPtr<_Column> GetItem(const talmo::com::Variant& item);
    // A column by name (a new column of that type and size) or a Column object.
    void Append(const talmo::com::Variant& item, DataTypeEnum type = adVarWChar,
                LONG definedSize = 0) {
        talmo::ado::check(raw_Append(item, type, definedSize));
    }
    void Delete(const talmo::com::Variant& item) { talmo::ado::check(raw_Delete(item)); }

  protected:
    ~Columns() = default;
};
TALMO_DECLARE_IID(Columns, "{0000061D-0000-0010-8000-00AA006D2EA4}")

struct _Column : IDispatch {
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT put_Name(BSTR pVal) = 0;
    virtual HRESULT get_Attributes(ColumnAttributesEnum* pVal) = 0;
    virtual HRESULT put_Attributes(ColumnAttributesEnum pVal) = 0;
    virtual HRESULT get_DefinedSize(LONG* pVal) = 0;
    virtual HRESULT put_DefinedSize(LONG pVal) = 0;
    virtual HRESULT get_NumericScale(BYTE* pVal) = 0;
    virtual HRESULT put_NumericScale(BYTE pVal) = 0;
    virtual HRESULT get_Precision(LONG* pVal) = 0;
    virtual HRESULT put_Precision(LONG pVal) = 0;
    virtual HRESULT get_RelatedColumn(BSTR* pVal) = 0;
    virtual HRESULT put_RelatedColumn(BSTR pVal) = 0;
    virtual HRESULT get_SortOrder(SortOrderEnum* pVal) = 0;
    virtual HRESULT put_SortOrder(SortOrderEnum pVal) = 0;
    virtual HRESULT get_Type(DataTypeEnum* pVal) = 0;
    virtual HRESULT put_Type(DataTypeEnum pVal) = 0;
    virtual HRESULT get_Properties(Properties** ppvObject) = 0;
    virtual HRESULT get_ParentCatalog(_Catalog** ppvObject) = 0;
    virtual HRESULT put_ParentCatalog(_Catalog* ppvObject) = 0;
    virtual HRESULT putref_ParentCatalog(_Catalog* ppvObject) = 0;

    talmo::com::Bstr GetName() {
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutName(const talmo::com::Bstr& n) { talmo::ado::check(put_Name(n)); }
    LONG GetDefinedSize() {
        LONG n = 0;
        talmo::ado::check(get_DefinedSize(&n));
        return n;
    }
    void PutDefinedSize(LONG n) { talmo::ado::check(put_DefinedSize(n)); }
    DataTypeEnum GetType() {
        DataTypeEnum t = adEmpty;
        talmo::ado::check(get_Type(&t));
        return t;
    }
    void PutType(DataTypeEnum t) { talmo::ado::check(put_Type(t)); }
    ColumnAttributesEnum GetAttributes() {
        ColumnAttributesEnum a = adColFixed;
        talmo::ado::check(get_Attributes(&a));
        return a;
    }
    void PutAttributes(ColumnAttributesEnum a) { talmo::ado::check(put_Attributes(a)); }
    void PutRelatedColumn(const talmo::com::Bstr& n) { talmo::ado::check(put_RelatedColumn(n)); }
    talmo::com::Bstr GetRelatedColumn() {
        BSTR b = nullptr;
        talmo::ado::check(get_RelatedColumn(&b));
        return talmo::com::Bstr::adopt(b);
    }
    talmo::com::ComPtr<Properties> GetProperties() {
        Properties* p = nullptr;
        talmo::ado::check(get_Properties(&p));
        return talmo::ado::adopt(p);
    }
    void PutParentCatalog(_Catalog* c) { talmo::ado::check(put_ParentCatalog(c)); }
    void PutRefParentCatalog(_Catalog* c) { talmo::ado::check(putref_ParentCatalog(c)); }

  protected:
    ~_Column() = default;
};
TALMO_DECLARE_IID(_Column, "{0000061C-0000-0010-8000-00AA006D2EA4}")

inline talmo::com::ComPtr<_Column> Columns::GetItem(const talmo::com::Variant& item) {
    _Column* c = nullptr;
    talmo::ado::check(get_Item(item, &c));
    return talmo::ado::adopt(c);
}

struct _Index : IDispatch {
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT put_Name(BSTR pVal) = 0;
    virtual HRESULT get_Clustered(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_Clustered(VARIANT_BOOL pVal) = 0;
    virtual HRESULT get_IndexNulls(AllowNullsEnum* pVal) = 0;
    virtual HRESULT put_IndexNulls(AllowNullsEnum pVal) = 0;
    virtual HRESULT get_PrimaryKey(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_PrimaryKey(VARIANT_BOOL pVal) = 0;
    virtual HRESULT get_Unique(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_Unique(VARIANT_BOOL pVal) = 0;
    virtual HRESULT get_Columns(Columns** ppvObject) = 0;
    virtual HRESULT get_Properties(Properties** ppvObject) = 0;

    talmo::com::Bstr GetName() {
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutName(const talmo::com::Bstr& n) { talmo::ado::check(put_Name(n)); }
    bool GetPrimaryKey() {
        VARIANT_BOOL b = VARIANT_FALSE;
        talmo::ado::check(get_PrimaryKey(&b));
        return b != VARIANT_FALSE;
    }
    void PutPrimaryKey(bool b) {
        talmo::ado::check(put_PrimaryKey(b ? VARIANT_TRUE : VARIANT_FALSE));
    }
    bool GetUnique() {
        VARIANT_BOOL b = VARIANT_FALSE;
        talmo::ado::check(get_Unique(&b));
        return b != VARIANT_FALSE;
    }
    void PutUnique(bool b) { talmo::ado::check(put_Unique(b ? VARIANT_TRUE : VARIANT_FALSE)); }
    talmo::com::ComPtr<Columns> GetColumns() {
        Columns* c = nullptr;
        talmo::ado::check(get_Columns(&c));
        return talmo::ado::adopt(c);
    }

  protected:
    ~_Index() = default;
};
TALMO_DECLARE_IID(_Index, "{0000061F-0000-0010-8000-00AA006D2EA4}")

struct Indexes : _Collection {
    virtual HRESULT get_Item(VARIANT Item, _Index** ppvObject) = 0;
    virtual HRESULT raw_Append(VARIANT Item, VARIANT columns) = 0;
    virtual HRESULT raw_Delete(VARIANT Item) = 0;

    talmo::com::ComPtr<_Index> GetItem(const talmo::com::Variant& item) {
        _Index* i = nullptr;
        talmo::ado::check(get_Item(item, &i));
        return talmo::ado::adopt(i);
    }
    // An Index object, or a name with a column name (or an array of column names).
    void Append(const talmo::com::Variant& item, const VARIANT& columns = talmo::ado::missing()) {
        talmo::ado::check(raw_Append(item, columns));
    }
    void Delete(const talmo::com::Variant& item) { talmo::ado::check(raw_Delete(item)); }

  protected:
    ~Indexes() = default;
};
TALMO_DECLARE_IID(Indexes, "{00000620-0000-0010-8000-00AA006D2EA4}")

struct _Key : IDispatch {
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT put_Name(BSTR pVal) = 0;
    virtual HRESULT get_DeleteRule(RuleEnum* pVal) = 0;
    virtual HRESULT put_DeleteRule(RuleEnum pVal) = 0;
    virtual HRESULT get_Type(KeyTypeEnum* pVal) = 0;
    virtual HRESULT put_Type(KeyTypeEnum pVal) = 0;
    virtual HRESULT get_RelatedTable(BSTR* pVal) = 0;
    virtual HRESULT put_RelatedTable(BSTR pVal) = 0;
    virtual HRESULT get_UpdateRule(RuleEnum* pVal) = 0;
    virtual HRESULT put_UpdateRule(RuleEnum pVal) = 0;
    virtual HRESULT get_Columns(Columns** ppvObject) = 0;

    void PutName(const talmo::com::Bstr& n) { talmo::ado::check(put_Name(n)); }
    talmo::com::Bstr GetName() {
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutType(KeyTypeEnum t) { talmo::ado::check(put_Type(t)); }
    void PutRelatedTable(const talmo::com::Bstr& n) { talmo::ado::check(put_RelatedTable(n)); }
    void PutUpdateRule(RuleEnum r) { talmo::ado::check(put_UpdateRule(r)); }
    void PutDeleteRule(RuleEnum r) { talmo::ado::check(put_DeleteRule(r)); }
    talmo::com::ComPtr<Columns> GetColumns() {
        Columns* c = nullptr;
        talmo::ado::check(get_Columns(&c));
        return talmo::ado::adopt(c);
    }

  protected:
    ~_Key() = default;
};
TALMO_DECLARE_IID(_Key, "{00000622-0000-0010-8000-00AA006D2EA4}")

struct Keys : _Collection {
    virtual HRESULT get_Item(VARIANT Item, _Key** ppvObject) = 0;
    virtual HRESULT raw_Append(VARIANT Item, KeyTypeEnum Type, VARIANT Column, BSTR RelatedTable,
                               BSTR RelatedColumn) = 0;
    virtual HRESULT raw_Delete(VARIANT Item) = 0;

    talmo::com::ComPtr<_Key> GetItem(const talmo::com::Variant& item) {
        _Key* k = nullptr;
        talmo::ado::check(get_Item(item, &k));
        return talmo::ado::adopt(k);
    }
    void Append(const talmo::com::Variant& item, KeyTypeEnum type = adKeyPrimary,
                const VARIANT& column = talmo::ado::missing(),
                const talmo::com::Bstr& relatedTable = {},
                const talmo::com::Bstr& relatedColumn = {}) {
        talmo::ado::check(raw_Append(item, type, column, relatedTable, relatedColumn));
    }

  protected:
    ~Keys() = default;
};
TALMO_DECLARE_IID(Keys, "{00000623-0000-0010-8000-00AA006D2EA4}")

struct _Table : IDispatch {
    virtual HRESULT get_Columns(Columns** ppvObject) = 0;
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT put_Name(BSTR pVal) = 0;
    virtual HRESULT get_Type(BSTR* pVal) = 0;
    virtual HRESULT get_Indexes(Indexes** ppvObject) = 0;
    virtual HRESULT get_Keys(Keys** ppvObject) = 0;
    virtual HRESULT get_Properties(Properties** ppvObject) = 0;
    virtual HRESULT get_DateCreated(VARIANT* pVal) = 0;
    virtual HRESULT get_DateModified(VARIANT* pVal) = 0;
    virtual HRESULT get_ParentCatalog(_Catalog** ppvObject) = 0;
    virtual HRESULT put_ParentCatalog(_Catalog* ppvObject) = 0;
    virtual HRESULT putref_ParentCatalog(_Catalog* ppvObject) = 0;

    talmo::com::ComPtr<Columns> GetColumns() {
        Columns* c = nullptr;
        talmo::ado::check(get_Columns(&c));
        return talmo::ado::adopt(c);
    }
    talmo::com::Bstr GetName() {
        BSTR b = nullptr;
        talmo::ado::check(get_Name(&b));
        return talmo::com::Bstr::adopt(b);
    }
    void PutName(const talmo::com::Bstr& n) { talmo::ado::check(put_Name(n)); }
    talmo::com::ComPtr<Indexes> GetIndexes() {
        Indexes* i = nullptr;
        talmo::ado::check(get_Indexes(&i));
        return talmo::ado::adopt(i);
    }
    talmo::com::ComPtr<Keys> GetKeys() {
        Keys* k = nullptr;
        talmo::ado::check(get_Keys(&k));
        return talmo::ado::adopt(k);
    }
    void PutParentCatalog(_Catalog* c) { talmo::ado::check(put_ParentCatalog(c)); }
    void PutRefParentCatalog(_Catalog* c) { talmo::ado::check(putref_ParentCatalog(c)); }

  protected:
    ~_Table() = default;
};
TALMO_DECLARE_IID(_Table, "{00000610-0000-0010-8000-00AA006D2EA4}")

struct Tables : _Collection {
    virtual HRESULT get_Item(VARIANT Item, _Table** ppvObject) = 0;
    virtual HRESULT raw_Append(VARIANT Item) = 0;
    virtual HRESULT raw_Delete(VARIANT Item) = 0;

    talmo::com::ComPtr<_Table> GetItem(const talmo::com::Variant& item) {
        _Table* t = nullptr;
        talmo::ado::check(get_Item(item, &t));
        return talmo::ado::adopt(t);
    }
    // A Table object (or a name: an empty table cannot exist, so a name alone is refused).
    void Append(const talmo::com::Variant& item) { talmo::ado::check(raw_Append(item)); }
    void Delete(const talmo::com::Variant& item) { talmo::ado::check(raw_Delete(item)); }

  protected:
    ~Tables() = default;
};
TALMO_DECLARE_IID(Tables, "{00000611-0000-0010-8000-00AA006D2EA4}")

struct _Catalog : IDispatch {
    virtual HRESULT get_Tables(Tables** ppvObject) = 0;
    virtual HRESULT get_ActiveConnection(VARIANT* pVal) = 0;
    virtual HRESULT put_ActiveConnection(VARIANT pVal) = 0;
    virtual HRESULT putref_ActiveConnection(IDispatch* pVal) = 0;
    virtual HRESULT get_Procedures(IDispatch** ppvObject) = 0;
    virtual HRESULT get_Views(IDispatch** ppvObject) = 0;
    virtual HRESULT get_Groups(IDispatch** ppvObject) = 0;
    virtual HRESULT get_Users(IDispatch** ppvObject) = 0;
    virtual HRESULT raw_Create(BSTR ConnectString, VARIANT* Connection) = 0;
    virtual HRESULT raw_GetObjectOwner(BSTR ObjectName, ObjectTypeEnum ObjectType,
                                       VARIANT ObjectTypeId, BSTR* OwnerName) = 0;
    virtual HRESULT raw_SetObjectOwner(BSTR ObjectName, ObjectTypeEnum ObjectType, BSTR UserName,
                                       VARIANT ObjectTypeId) = 0;

    talmo::com::ComPtr<Tables> GetTables() {
        Tables* t = nullptr;
        talmo::ado::check(get_Tables(&t));
        return talmo::ado::adopt(t);
    }
    // Creates the database file (which must not exist) and answers the open connection
    // (VT_DISPATCH of its _Connection).
    talmo::com::Variant Create(const talmo::com::Bstr& connectString) {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(raw_Create(connectString, &v));
        return talmo::ado::adoptVariant(v);
    }
    void PutActiveConnection(const talmo::com::Variant& c) {
        talmo::ado::check(put_ActiveConnection(c));
    }
    void PutRefActiveConnection(IDispatch* c) { talmo::ado::check(putref_ActiveConnection(c)); }
    talmo::com::Variant GetActiveConnection() {
        VARIANT v;
        VariantInit(&v);
        talmo::ado::check(get_ActiveConnection(&v));
        return talmo::ado::adoptVariant(v);
    }

  protected:
    ~_Catalog() = default;
};
TALMO_DECLARE_IID(_Catalog, "{00000603-0000-0010-8000-00AA006D2EA4}")

TALMO_DEFINE_GUID(CLSID_Catalog, "{00000602-0000-0010-8000-00AA006D2EA4}");
TALMO_DEFINE_GUID(CLSID_Table, "{00000609-0000-0010-8000-00AA006D2EA4}");
TALMO_DEFINE_GUID(CLSID_Column, "{0000061B-0000-0010-8000-00AA006D2EA4}");
TALMO_DEFINE_GUID(CLSID_Index, "{0000061E-0000-0010-8000-00AA006D2EA4}");
TALMO_DEFINE_GUID(CLSID_Key, "{00000621-0000-0010-8000-00AA006D2EA4}");

using _CatalogPtr = talmo::com::ComPtr<_Catalog>;
using TablesPtr = talmo::com::ComPtr<Tables>;
using _TablePtr = talmo::com::ComPtr<_Table>;
using ColumnsPtr = talmo::com::ComPtr<Columns>;
using _ColumnPtr = talmo::com::ComPtr<_Column>;
using IndexesPtr = talmo::com::ComPtr<Indexes>;
using _IndexPtr = talmo::com::ComPtr<_Index>;
using KeysPtr = talmo::com::ComPtr<Keys>;
using _KeyPtr = talmo::com::ComPtr<_Key>;

// ---- JRO
// -----------------------------------------------------------------------------------------

struct IJetEngine : IDispatch {
    virtual HRESULT raw_CompactDatabase(BSTR SourceConnection, BSTR Destconnection) = 0;
    virtual HRESULT raw_RefreshCache(_Connection* Connection) = 0;

    void CompactDatabase(const talmo::com::Bstr& source, const talmo::com::Bstr& dest) {
        talmo::ado::check(raw_CompactDatabase(source, dest));
    }

  protected:
    ~IJetEngine() = default;
};
TALMO_DECLARE_IID(IJetEngine, "{9F63D980-FF25-11D1-BB6F-00C04FAE22DA}")
TALMO_DEFINE_GUID(CLSID_JetEngine, "{DE88C160-FF2C-11D1-BB6F-00C04FAE22DA}");
using IJetEnginePtr = talmo::com::ComPtr<IJetEngine>;

namespace talmo::ado {
TALMO_API _CatalogPtr createCatalog();
TALMO_API _TablePtr createTable();
TALMO_API _ColumnPtr createColumn();
TALMO_API _IndexPtr createIndex();
TALMO_API _KeyPtr createKey();
TALMO_API IJetEnginePtr createJetEngine();
// Puts a compacted copy (made by the JetEngine's CompactDatabase; both arguments connection
// texts) in the place of the database it was made from: the copy must pass the
// integrity check, no connection of any process may hold the database, the old file's WAL and
// shared memory are folded away and one rename swaps the files. E_FAIL (with error info) leaves
// both files as they were.
TALMO_API HRESULT replaceDatabase(const std::u16string& compacted, const std::u16string& database);
// The pages on the free list of a database (a connection text) that no connection of any
// process holds, as CompactDatabase requires: 0 means a compaction has nothing to give back.
// E_FAIL (with error info) when the file is held, missing or not a database.
TALMO_API HRESULT freePageCount(const std::u16string& database, LONGLONG* pages);
}  // namespace talmo::ado
