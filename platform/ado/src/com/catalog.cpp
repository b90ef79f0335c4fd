// ADOX: catalogs, tables, columns, indexes and keys, and the compaction engine.
#include "com/dispatch_tables.h"
#include "com/internal.h"
#include "engine/persist.h"
#include "engine/sqltext.h"
#include "win/utf.h"

namespace talmo::ado::detail {

using talmo::com::As;
using talmo::com::DispatchImpl;
using talmo::com::Object;
using talmo::com::ObjectRoot;

namespace {

// Given to boundary and reportError as the error source by the catalog, table and collection
// methods. The Jet engine functions further down pass u"JRO.JetEngine" instead.
const char16_t kSource[] = u"ADOX.Catalog";

// The catalog's connection, shared with its collections and tables.
struct CatalogState {
    // Recursive because TablesObject::run holds it while its body calls db(), which locks it
    // again; a plain mutex would deadlock there. Where both locks are held, as in names() and
    // loadTable, this one is taken before the database's own lock, and new code must keep that
    // order.
    std::recursive_mutex mu;
    // Tables and collections hold this state rather than the catalog object, so a loaded table can
    // reach the connection without forming a reference circle with the catalog that caches it.
    ComPtr<_Connection> connection;

    // Asks the connection for its database on each call instead of keeping a copy, so a connection
    // that was closed or replaced is noticed at the next use. It fails rather than returning null,
    // which is why callers dereference the result untested. The returned shared_ptr keeps the
    // database object alive after the mutex is released.
    std::shared_ptr<engine::Database> db() {
        std::lock_guard g(mu);
        IAdoConnectionImpl* impl = connectionImpl(connection);
        std::shared_ptr<engine::Database> d = impl ? impl->database() : nullptr;
        if (!d) {
            engine::failAdo(adErrInvalidConnection,
                            u"Operation is not allowed on an object referencing a closed or "
                            u"invalid connection.");
        }
        return d;
    }
};

// Creates a T and moves its single reference into a ComPtr of interface I: detach gives the
// reference up and attach takes it over without adding one. The optional impl receives a borrowed
// pointer to the concrete object, valid only while some ComPtr still holds that object.
template <class I, class T>
ComPtr<I> make(T** impl = nullptr) {
    ComPtr<Object<T>> o;
    talmo::com::check(talmo::com::createObject<T>(o));
    if (impl) *impl = o.get();
    ComPtr<I> r;
    r.attach(static_cast<I*>(o.detach()));
    return r;
}

// Reads a property as a yes or no. A property that is absent, empty, null or not convertible to a
// boolean gives the fallback, so a client that stores odd values gets the default and no error.
bool propTrue(PropertyBag& bag, std::u16string_view name, bool fallback) {
    PropertyEntry* e = bag.find(name);
    if (!e || e->value.vt == VT_EMPTY || e->value.vt == VT_NULL) return fallback;
    Variant b;
    if (FAILED(VariantChangeType(&b, &e->value, 0, VT_BOOL))) return fallback;
    return b.boolVal != VARIANT_FALSE;
}

// The same rules as propTrue for a whole number: a Seed stored as the text "100" converts to 100,
// while an empty one gives the fallback.
long propLong(PropertyBag& bag, std::u16string_view name, long fallback) {
    PropertyEntry* e = bag.find(name);
    if (!e || e->value.vt == VT_EMPTY || e->value.vt == VT_NULL) return fallback;
    Variant b;
    if (FAILED(VariantChangeType(&b, &e->value, 0, VT_I4))) return fallback;
    return b.lVal;
}

// ---- Column
// --------------------------------------------------------------------------------------

class ColumnObject : public ObjectRoot<ColumnObject>, public DispatchImpl<_Column> {
  public:
    using Interfaces = talmo::com::Interfaces<_Column, As<IDispatch, _Column>>;

    // A column object is only a description, and setting its fields runs no SQL. The values are
    // read when TableObject::ddl() or the append hook of an existing table builds a statement:
    // relatedColumn matters for columns of a foreign key, sortOrder for columns of an index.
    std::u16string name;
    DataTypeEnum type = adVarWChar;
    LONG definedSize = 0;
    ColumnAttributesEnum attributes = static_cast<ColumnAttributesEnum>(0);
    std::u16string relatedColumn;
    SortOrderEnum sortOrder = adSortAscending;
    LONG precision = 0;
    BYTE scale = 0;
    // Held by shared_ptr because get_Properties hands the bag to a separate Properties object,
    // which clients may keep while this column goes on reading the same bag.
    std::shared_ptr<PropertyBag> props = std::make_shared<PropertyBag>();
    ComPtr<_Catalog> parent;

    // These names are looked up literally elsewhere. loadTable dereferences the entries for
    // Nullable and Autoincrement without testing for null, so those two must be added here under
    // exactly these names.
    ColumnObject() {
        // The provider properties of a column, as the Jet provider offers them.
        props->add(u"Autoincrement", Variant(false), adBoolean);
        // An empty variant means that the column has no default: defaultLiteral returns no text
        // for it and ddl() then leaves out the DEFAULT clause.
        props->add(u"Default", Variant(), adVariant);
        props->add(u"Description", Variant(u""), adBSTR);
        props->add(u"Nullable", Variant(true), adBoolean);
        props->add(u"Fixed Length", Variant(false), adBoolean);
        // The first number of an automatically numbered column. ddl() writes an extra statement
        // only when it differs from 1.
        props->add(u"Seed", Variant(LONG(1)), adInteger);
        props->add(u"Increment", Variant(LONG(1)), adInteger);
        props->add(u"Jet OLEDB:Column Validation Text", Variant(u""), adBSTR);
        props->add(u"Jet OLEDB:Column Validation Rule", Variant(u""), adBSTR);
        props->add(u"Jet OLEDB:IISAM Not Last Column", Variant(false), adBoolean);
        props->add(u"Jet OLEDB:AutoGenerate", Variant(false), adBoolean);
        props->add(u"Jet OLEDB:One BLOB per Page", Variant(false), adBoolean);
        props->add(u"Jet OLEDB:Compressed UNICODE Strings", Variant(false), adBoolean);
        props->add(u"Jet OLEDB:Allow Zero Length", Variant(true), adBoolean);
        props->add(u"Jet OLEDB:Hyperlink", Variant(false), adBoolean);
    }

    // Either source is enough to allow nulls. A new column has attributes 0 and Nullable True, so
    // it accepts them; NOT NULL needs the adColNullable flag clear and the property set to False.
    bool nullable() {
        if ((attributes & adColNullable) != 0) return true;
        return propTrue(*props, u"Nullable", true);
    }
    bool autoIncrement() { return propTrue(*props, u"Autoincrement", false); }

    HRESULT get_Name(BSTR* p) override { return text(name, p); }
    HRESULT put_Name(BSTR b) override { return set(name, b); }
    HRESULT get_Attributes(ColumnAttributesEnum* p) override {
        if (!p) return E_POINTER;
        *p = attributes;
        return S_OK;
    }
    // Setting adColNullable also turns the Nullable property on, so the two cannot contradict each
    // other after this call. Without the flag the property is left alone: assigning adColFixed by
    // itself does not make the column NOT NULL.
    HRESULT put_Attributes(ColumnAttributesEnum a) override {
        attributes = a;
        if (a & adColNullable) {
            if (PropertyEntry* e = props->find(u"Nullable")) e->value = Variant(true);
        }
        return S_OK;
    }
    HRESULT get_DefinedSize(LONG* p) override {
        if (!p) return E_POINTER;
        *p = definedSize;
        return S_OK;
    }
    HRESULT put_DefinedSize(LONG n) override {
        definedSize = n;
        return S_OK;
    }
    HRESULT get_NumericScale(BYTE* p) override {
        if (!p) return E_POINTER;
        *p = scale;
        return S_OK;
    }
    HRESULT put_NumericScale(BYTE b) override {
        scale = b;
        return S_OK;
    }
    HRESULT get_Precision(LONG* p) override {
        if (!p) return E_POINTER;
        *p = precision;
        return S_OK;
    }
    HRESULT put_Precision(LONG n) override {
        precision = n;
        return S_OK;
    }
    HRESULT get_RelatedColumn(BSTR* p) override { return text(relatedColumn, p); }
    HRESULT put_RelatedColumn(BSTR b) override { return set(relatedColumn, b); }
    HRESULT get_SortOrder(SortOrderEnum* p) override {
        if (!p) return E_POINTER;
        *p = sortOrder;
        return S_OK;
    }
    HRESULT put_SortOrder(SortOrderEnum s) override {
        sortOrder = s;
        return S_OK;
    }
    HRESULT get_Type(DataTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = type;
        return S_OK;
    }
    HRESULT put_Type(DataTypeEnum t) override {
        type = t;
        return S_OK;
    }
    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(props).detach();
            return S_OK;
        });
    }
    // Copying the ComPtr adds a reference and detach passes that reference to the caller, who must
    // release it; the member keeps its own. The other getters that return an object use the same
    // pattern.
    HRESULT get_ParentCatalog(_Catalog** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<_Catalog>(parent).detach();
        return S_OK;
    }
    HRESULT put_ParentCatalog(_Catalog* c) override {
        parent = c;
        return S_OK;
    }
    HRESULT putref_ParentCatalog(_Catalog* c) override { return put_ParentCatalog(c); }

  private:
    // Allocates by length and not up to a terminator, so the whole string is copied even if it
    // contains a null character.
    static HRESULT text(const std::u16string& s, BSTR* p) {
        if (!p) return E_POINTER;
        *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    static HRESULT set(std::u16string& s, BSTR b) {
        s = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
};

// Gets from the interface to the concrete object. The result is null when the pointer is null or
// the _Column is implemented by another class, so code that takes columns from a client must test
// it before use.
ColumnObject* columnImpl(_Column* c) {
    return dynamic_cast<ColumnObject*>(c);
}

// ---- Columns
// -------------------------------------------------------------------------------------

// What the collections held in memory (Columns, Indexes, Keys) share: their items, the count,
// and finding an item by its name (without regard to case) or by its position.
template <class Collection, class Item, class Impl>
class ItemCollection : public DispatchImpl<Collection> {
  public:
    // Holds only objects of class Impl: the append methods reject foreign implementations and
    // loadTable adds objects it made itself. find() and the loops over items rely on this when
    // they dereference the result of the cast untested.
    std::vector<ComPtr<Item>> items;

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        *c = static_cast<LONG>(items.size());
        return S_OK;
    }
    // Enumeration is not offered, so clients walk the collection with Count and Item. The out
    // pointer is still cleared, so that a caller ignoring the result does not release garbage.
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    // Succeeds without doing anything, because the items live in memory and there is nothing to
    // read again. To see a table's present state, refresh the Tables collection and fetch the
    // table anew.
    HRESULT raw_Refresh() override { return S_OK; }
    HRESULT get_Item(VARIANT item, Item** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return boundary(nullptr, talmo::com::uuidof<Collection>(), kSource, [&] {
            *pp = ComPtr<Item>(items[find(item)]).detach();
            return S_OK;
        });
    }

  protected:
    static Impl* impl(Item* i) { return dynamic_cast<Impl*>(i); }
    // Returns a valid index into items or fails with adErrItemNotFound, so callers can use the
    // result without a range check. Text is matched by name; other types are read as a zero-based
    // position, so with three items 0 to 2 are valid and 3 fails.
    std::size_t find(const VARIANT& item) {
        const VARIANT* v = &item;
        // Script clients often pass a variant that refers to another variant. The loop follows
        // such references to the real value; without it a name passed that way would not be
        // recognised as text.
        while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
            v = v->pvarVal;
        if (v->vt == VT_BSTR) {
            std::u16string n(talmo::com::inText(v->bstrVal));
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (equalNoCase(impl(items[i])->name, n)) return i;
            }
            engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        }
        // A value that cannot be read as a number becomes -1 and so ends in the same
        // item-not-found error as a position out of range.
        long i = variantLong(*v, -1);
        if (i < 0 || static_cast<std::size_t>(i) >= items.size()) {
            engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        }
        return static_cast<std::size_t>(i);
    }
};

// One class serves three owners: the columns of a table, of an index and of a key. For the last
// two an entry mainly carries a name, plus a sort order or a related column, and ddl() and
// indexDdl() check that name against the table's own columns.
class ColumnsObject : public ObjectRoot<ColumnsObject>,
                      public ItemCollection<Columns, _Column, ColumnObject> {
  public:
    using Interfaces = talmo::com::Interfaces<Columns, As<IDispatch, Columns>>;

    // Runs when a column is appended to the collection of a table that exists already.
    std::function<void(ColumnObject&)> onAppend;

    // Takes either a finished column object or a name with type and size. For an object the type
    // and size arguments are ignored, since the object carries its own. The checks run first, then
    // the hook, and the list changes last, so a failure at any step leaves the collection as it
    // was.
    HRESULT raw_Append(VARIANT item, DataTypeEnum type, LONG size) override {
        return boundary(nullptr, IID_Columns, kSource, [&] {
            ComPtr<_Column> c;
            const VARIANT* v = &item;
            while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                v = v->pvarVal;
            if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
                c = ComPtr<_Column>::from(v->vt == VT_DISPATCH ? v->pdispVal : v->punkVal);
                // from() may yield nothing when the object is no _Column, and columnImpl yields
                // null for a foreign implementation. Both are refused here because later code
                // needs the concrete class.
                if (!c || !columnImpl(c)) {
                    engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
                }
            } else {
                ColumnObject* impl = nullptr;
                c = make<_Column, ColumnObject>(&impl);
                impl->name = variantText(*v);
                impl->type = type;
                impl->definedSize = size;
            }
            ColumnObject* impl = columnImpl(c);
            if (impl->name.empty())
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            // Names are compared without regard to case, as SQLite does with column names: "Title"
            // and "TITLE" cannot both be added.
            for (auto& existing : items) {
                if (equalNoCase(columnImpl(existing)->name, impl->name)) {
                    engine::failAdo(
                        adErrObjectInCollection,
                        u"The column '" + impl->name + u"' is already in the collection.");
                }
            }
            // For a table in the database this runs ALTER TABLE. It must come before push_back: if
            // the statement fails, the exception skips the push and the collection does not show a
            // column that the table lacks.
            if (onAppend) onAppend(*impl);
            items.push_back(c);
            return S_OK;
        });
    }
    HRESULT raw_Delete(VARIANT item) override {
        return boundary(nullptr, IID_Columns, kSource, [&] {
            items.erase(items.begin() + find(item));
            return S_OK;
        });
    }

    // Returns null when no column has the name; ddl() uses that as its test for unknown key
    // columns. The pointer is borrowed from items and must not outlive the entry.
    ColumnObject* byName(std::u16string_view n) {
        for (auto& c : items) {
            if (equalNoCase(columnImpl(c)->name, n)) return columnImpl(c);
        }
        return nullptr;
    }
};

// ---- Index
// ---------------------------------------------------------------------------------------

class IndexObject : public ObjectRoot<IndexObject>, public DispatchImpl<_Index> {
  public:
    using Interfaces = talmo::com::Interfaces<_Index, As<IDispatch, _Index>>;

    std::u16string name;
    bool primary = false, unique = false, clustered = false;
    AllowNullsEnum nulls = adIndexNullsAllow;
    // A borrowed pointer to the concrete object that columnsHolder keeps alive. It saves a cast at
    // each use and is valid from FinalConstruct until the index is destroyed.
    ColumnsObject* columns = nullptr;
    ComPtr<Columns> columnsHolder;
    std::shared_ptr<PropertyBag> props = std::make_shared<PropertyBag>();

    // The column collection is made here and not in the constructor, because creation can fail and
    // this method can report that as an HRESULT.
    HRESULT FinalConstruct() {
        return talmo::com::comBoundary([&] {
            columnsHolder = make<Columns, ColumnsObject>(&columns);
            return S_OK;
        });
    }

    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR b) override {
        name = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_Clustered(VARIANT_BOOL* p) override { return getBool(clustered, p); }
    HRESULT put_Clustered(VARIANT_BOOL b) override {
        clustered = b != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_IndexNulls(AllowNullsEnum* p) override {
        if (!p) return E_POINTER;
        *p = nulls;
        return S_OK;
    }
    HRESULT put_IndexNulls(AllowNullsEnum n) override {
        nulls = n;
        return S_OK;
    }
    HRESULT get_PrimaryKey(VARIANT_BOOL* p) override { return getBool(primary, p); }
    HRESULT put_PrimaryKey(VARIANT_BOOL b) override {
        primary = b != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Unique(VARIANT_BOOL* p) override { return getBool(unique, p); }
    HRESULT put_Unique(VARIANT_BOOL b) override {
        unique = b != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Columns(Columns** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<Columns>(columnsHolder).detach();
        return S_OK;
    }
    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(props).detach();
            return S_OK;
        });
    }

  private:
    static HRESULT getBool(bool v, VARIANT_BOOL* p) {
        if (!p) return E_POINTER;
        *p = v ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
};

IndexObject* indexImpl(_Index* i) {
    return dynamic_cast<IndexObject*>(i);
}

// Column names of a VARIANT: one name or an array of names.
std::vector<std::u16string> columnNames(const VARIANT& v) {
    std::vector<std::u16string> out;
    // An omitted argument gives an empty list, not an error. That is normal when the client
    // appends an index or key object which has its columns already.
    if (isMissing(v)) return out;
    // An array is read by its element type: variants are converted to text one by one and BSTRs
    // are taken directly, so Array("Artist", "Album") gives two names in that order. Other element
    // types give an empty list, which the callers reject if no columns were set before.
    if ((v.vt & VT_ARRAY) && v.parray) {
        VARTYPE et = VT_EMPTY;
        SafeArrayGetVartype(v.parray, &et);
        if (et == VT_VARIANT) {
            talmo::com::SafeArrayAccess<VARIANT> a(v.parray);
            for (std::size_t i = 0; i < a.size(); ++i)
                out.push_back(variantText(a[i]));
        } else if (et == VT_BSTR) {
            talmo::com::SafeArrayAccess<BSTR> a(v.parray);
            for (std::size_t i = 0; i < a.size(); ++i)
                out.emplace_back(talmo::com::inText(a[i]));
        }
        return out;
    }
    out.push_back(variantText(v));
    return out;
}

// Indexes of a table, whether it is new or exists already. Until the table exists, appending only
// stores the description for ddl(); afterwards the hook set by markCreated creates the index at
// once.
class IndexesObject : public ObjectRoot<IndexesObject>,
                      public ItemCollection<Indexes, _Index, IndexObject> {
  public:
    using Interfaces = talmo::com::Interfaces<Indexes, As<IDispatch, Indexes>>;

    // Empty until TableObject::markCreated sets it. It must throw to refuse an index, since it
    // runs before the index joins the list.
    std::function<void(IndexObject&)> onAppend;

    // Takes an index object or a name, and adds the columns named in cols to it in either case.
    // The order of the names becomes the column order of the index.
    HRESULT raw_Append(VARIANT item, VARIANT cols) override {
        return boundary(nullptr, IID_Indexes, kSource, [&] {
            ComPtr<_Index> idx;
            const VARIANT* v = &item;
            while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                v = v->pvarVal;
            if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
                idx = ComPtr<_Index>::from(v->vt == VT_DISPATCH ? v->pdispVal : v->punkVal);
                if (!idx || !indexImpl(idx)) {
                    engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
                }
            } else {
                IndexObject* impl = nullptr;
                idx = make<_Index, IndexObject>(&impl);
                impl->name = variantText(*v);
            }
            IndexObject* impl = indexImpl(idx);
            // raw_Append reports failure as an HRESULT, as a COM method must, so the code is
            // turned back into an exception here. Otherwise a duplicate column name would pass
            // unnoticed. indexDdl() uses only names and sort orders, so the type and size given
            // here do not affect the SQL.
            for (const std::u16string& c : columnNames(cols)) {
                Variant name(c);
                HRESULT hr = impl->columns->raw_Append(name, adVarWChar, 0);
                if (FAILED(hr)) talmo::com::throwComError(hr);
            }
            // Checked after the names from cols were added, so an index may bring its columns
            // itself, get them from the argument, or both.
            if (impl->name.empty() || impl->columns->items.empty()) {
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            }
            for (auto& existing : items) {
                if (equalNoCase(indexImpl(existing)->name, impl->name)) {
                    engine::failAdo(
                        adErrObjectInCollection,
                        u"The index '" + impl->name + u"' is already in the collection.");
                }
            }
            // Runs CREATE INDEX when the table exists. As with columns, the list is changed only
            // after the statement succeeded.
            if (onAppend) onAppend(*impl);
            items.push_back(idx);
            return S_OK;
        });
    }
    HRESULT raw_Delete(VARIANT item) override {
        return boundary(nullptr, IID_Indexes, kSource, [&] {
            items.erase(items.begin() + find(item));
            return S_OK;
        });
    }
};

// ---- Key
// -----------------------------------------------------------------------------------------

class KeyObject : public ObjectRoot<KeyObject>, public DispatchImpl<_Key> {
  public:
    using Interfaces = talmo::com::Interfaces<_Key, As<IDispatch, _Key>>;

    // Which fields count depends on type: relatedTable and the two rules are read for a foreign
    // key only, while a primary or unique key needs just its columns and perhaps a name.
    std::u16string name, relatedTable;
    KeyTypeEnum type = adKeyPrimary;
    // adRINone gives no ON UPDATE or ON DELETE clause, which in SQLite means NO ACTION: a change
    // that would leave orphaned rows is refused.
    RuleEnum updateRule = adRINone, deleteRule = adRINone;
    ColumnsObject* columns = nullptr;
    ComPtr<Columns> columnsHolder;

    HRESULT FinalConstruct() {
        return talmo::com::comBoundary([&] {
            columnsHolder = make<Columns, ColumnsObject>(&columns);
            return S_OK;
        });
    }

    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR b) override {
        name = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_DeleteRule(RuleEnum* p) override {
        if (!p) return E_POINTER;
        *p = deleteRule;
        return S_OK;
    }
    HRESULT put_DeleteRule(RuleEnum r) override {
        deleteRule = r;
        return S_OK;
    }
    HRESULT get_Type(KeyTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = type;
        return S_OK;
    }
    HRESULT put_Type(KeyTypeEnum t) override {
        type = t;
        return S_OK;
    }
    HRESULT get_RelatedTable(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(relatedTable.c_str());
        return S_OK;
    }
    HRESULT put_RelatedTable(BSTR b) override {
        relatedTable = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_UpdateRule(RuleEnum* p) override {
        if (!p) return E_POINTER;
        *p = updateRule;
        return S_OK;
    }
    HRESULT put_UpdateRule(RuleEnum r) override {
        updateRule = r;
        return S_OK;
    }
    HRESULT get_Columns(Columns** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<Columns>(columnsHolder).detach();
        return S_OK;
    }
};

KeyObject* keyImpl(_Key* k) {
    return dynamic_cast<KeyObject*>(k);
}

// Keys become constraints inside CREATE TABLE, so they can be collected only until the table
// exists.
class KeysObject : public ObjectRoot<KeysObject>, public ItemCollection<Keys, _Key, KeyObject> {
  public:
    using Interfaces = talmo::com::Interfaces<Keys, As<IDispatch, Keys>>;

    // Set by markCreated. SQLite's ALTER TABLE has no form that adds a primary, unique or foreign
    // key, so for an existing table the append is refused instead of changing only the object in
    // memory.
    bool readOnly = false;

    HRESULT raw_Append(VARIANT item, KeyTypeEnum type, VARIANT column, BSTR relatedTable,
                       BSTR relatedColumn) override {
        return boundary(nullptr, IID_Keys, kSource, [&] {
            if (readOnly) {
                engine::failAdo(adErrFeatureNotAvailable,
                                u"Keys of an existing table cannot be added.");
            }
            ComPtr<_Key> key;
            const VARIANT* v = &item;
            while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                v = v->pvarVal;
            // A key object is taken as it is: type, column, relatedTable and relatedColumn are
            // used only when the key is built from a name.
            if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
                key = ComPtr<_Key>::from(v->vt == VT_DISPATCH ? v->pdispVal : v->punkVal);
                if (!key || !keyImpl(key)) {
                    engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
                }
            } else {
                KeyObject* impl = nullptr;
                key = make<_Key, KeyObject>(&impl);
                impl->name = variantText(*v);
                impl->type = type;
                impl->relatedTable = std::u16string(talmo::com::inText(relatedTable));
                std::vector<std::u16string> cols = columnNames(column);
                for (const std::u16string& c : cols) {
                    Variant name(c);
                    talmo::com::check(impl->columns->raw_Append(name, adInteger, 0));
                }
                // The single relatedColumn argument can be matched only to a single key column.
                // With several columns each keeps an empty relatedColumn, for which ddl() uses the
                // column's own name. byName cannot return null here, because the column was
                // appended just above under that name.
                if (cols.size() == 1 && relatedColumn) {
                    impl->columns->byName(cols[0])->relatedColumn =
                        std::u16string(talmo::com::inText(relatedColumn));
                }
            }
            KeyObject* impl = keyImpl(key);
            if (impl->columns->items.empty()) {
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            }
            items.push_back(key);
            return S_OK;
        });
    }
    // Refused for new and existing tables alike. No exception is involved, so setError builds the
    // error and reports it directly.
    HRESULT raw_Delete(VARIANT) override {
        return setError(adoError(adErrFeatureNotAvailable), u"Keys cannot be deleted.");
    }

  private:
    HRESULT setError(HRESULT hr, const char16_t* t) {
        return reportError(engine::Error(hr, t), nullptr, IID_Keys, kSource);
    }
};

// ---- Table
// ---------------------------------------------------------------------------------------

std::u16string declaredType(ColumnObject& c) {
    // The text is stored in the table's schema. ddl() compares it with "INTEGER" to find a key
    // that can serve as the row number, so changing that word also changes which keys qualify.
    // adUnsignedInt shares it and therefore qualifies too.
    switch (c.type) {
        case adInteger:
        case adUnsignedInt:
            return u"INTEGER";
        case adSmallInt:
        case adUnsignedSmallInt:
            return u"SMALLINT";
        case adTinyInt:
        case adUnsignedTinyInt:
            return u"BYTE";
        case adBigInt:
        case adUnsignedBigInt:
            return u"BIGINT";
        case adSingle:
            return u"SINGLE";
        case adDouble:
            return u"DOUBLE";
        case adCurrency:
            return u"CURRENCY";
        case adNumeric:
        case adDecimal:
            return u"DECIMAL";
        case adBoolean:
            return u"BIT";
        case adDate:
        case adDBDate:
        case adDBTime:
        case adDBTimeStamp:
            return u"DATETIME";
        case adGUID:
            return u"GUID";
        case adLongVarWChar:
        case adLongVarChar:
            return u"LONGTEXT";
        case adBinary:
        case adVarBinary:
            return u"VARBINARY(" +
                   toUtf16(std::to_string(c.definedSize > 0 ? c.definedSize : 510)) + u")";
        case adLongVarBinary:
            return u"BLOB";
        // Text of limited length and types without a case of their own end here. A size of 0 or
        // less means 255: adVarWChar with size 50 gives TEXT(50), without a size TEXT(255).
        default:
            return u"TEXT(" + toUtf16(std::to_string(c.definedSize > 0 ? c.definedSize : 255)) +
                   u")";
    }
}

// Text types whose length is enforced with a CHECK. The long text types are left out, so a
// LONGTEXT column has no limit; isTextType is a separate test that decides on the collation.
bool isSizedText(DataTypeEnum t) {
    return t == adVarWChar || t == adWChar || t == adVarChar || t == adChar || t == adBSTR;
}

std::u16string ruleText(RuleEnum r) {
    switch (r) {
        case adRICascade:
            return u"CASCADE";
        case adRISetNull:
            return u"SET NULL";
        case adRISetDefault:
            return u"SET DEFAULT";
        // No text for adRINone or an unknown value; the caller then omits the whole clause.
        default:
            return {};
    }
}

std::u16string defaultLiteral(const Variant& v) {
    // Turns the Default property into SQL text. An empty result means that there is no DEFAULT
    // clause.
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return {};
    if (v.vt == VT_BSTR) {
        // For text the outer quotes are removed first and the rest is quoted again for SQL. The
        // expression "n/a", written with its double quotes, is reduced to n/a and then becomes a
        // SQL text literal; a plain 5 becomes a number.
        std::u16string t(talmo::com::bstrText(v.bstrVal));
        // Jet writes defaults as expressions: a quoted text stays a text.
        if (t.size() >= 2 && (t.front() == u'"' || t.front() == u'\'') && t.back() == t.front()) {
            t = t.substr(1, t.size() - 2);
        }
        Value n;
        if (engine::parseNumber(t, n)) return engine::numberText(n);
        return engine::quoteLiteral(t);
    }
    // Other types are written through their value as a double. A value that has none gives no
    // default rather than an error.
    Variant d;
    if (SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8))) {
        return engine::numberText(Value::real(d.dblVal));
    }
    return {};
}

// Describes a table in one of two states. A new table only collects columns, indexes and keys
// until TablesObject::raw_Append turns them into SQL with ddl(). After markCreated, or when it
// came from loadTable, its name is fixed, its keys are closed, and appended columns and indexes
// are written to the database straight away.
class TableObject : public ObjectRoot<TableObject>, public DispatchImpl<_Table> {
  public:
    using Interfaces = talmo::com::Interfaces<_Table, As<IDispatch, _Table>>;

    std::u16string name;
    // The three raw pointers are borrowed from the holders below them and save casts in ddl() and
    // loadTable. They are set in FinalConstruct, so they can be used as soon as make() has
    // returned.
    ColumnsObject* columns = nullptr;
    IndexesObject* indexes = nullptr;
    KeysObject* keys = nullptr;
    ComPtr<Columns> columnsHolder;
    ComPtr<Indexes> indexesHolder;
    ComPtr<Keys> keysHolder;
    std::shared_ptr<PropertyBag> props = std::make_shared<PropertyBag>();
    ComPtr<_Catalog> parent;
    std::shared_ptr<CatalogState> created;  // set once the table exists in a database

    HRESULT FinalConstruct() {
        return talmo::com::comBoundary([&] {
            columnsHolder = make<Columns, ColumnsObject>(&columns);
            indexesHolder = make<Indexes, IndexesObject>(&indexes);
            keysHolder = make<Keys, KeysObject>(&keys);
            return S_OK;
        });
    }

    HRESULT get_Columns(Columns** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<Columns>(columnsHolder).detach();
        return S_OK;
    }
    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR b) override {
        return boundary(nullptr, IID__Table, kSource, [&] {
            // The hooks set by markCreated build their SQL from name at the moment they run.
            // Changing it on an existing table would send later ALTER TABLE and CREATE INDEX
            // statements to a table of another name.
            if (created) {
                engine::failAdo(adErrFeatureNotAvailable,
                                u"The name of an existing table cannot be changed.");
            }
            name = std::u16string(talmo::com::inText(b));
            return S_OK;
        });
    }
    HRESULT get_Type(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"TABLE");
        return S_OK;
    }
    HRESULT get_Indexes(Indexes** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<Indexes>(indexesHolder).detach();
        return S_OK;
    }
    HRESULT get_Keys(Keys** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<Keys>(keysHolder).detach();
        return S_OK;
    }
    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(props).detach();
            return S_OK;
        });
    }
    HRESULT get_DateCreated(VARIANT* p) override {
        if (!p) return E_POINTER;
        VariantInit(p);
        // SQLite does not record when a table was created or changed, so both dates are null for
        // new and existing tables.
        p->vt = VT_NULL;
        return S_OK;
    }
    HRESULT get_DateModified(VARIANT* p) override { return get_DateCreated(p); }
    HRESULT get_ParentCatalog(_Catalog** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<_Catalog>(parent).detach();
        return S_OK;
    }
    HRESULT put_ParentCatalog(_Catalog* c) override {
        parent = c;
        return S_OK;
    }
    HRESULT putref_ParentCatalog(_Catalog* c) override { return put_ParentCatalog(c); }

    // The statements that create the table, its indexes and its numbering.
    std::vector<std::u16string> ddl() {
        // Builds the statements without running them, so an invalid definition fails before the
        // database is touched. With an automatically numbered adInteger ID and an adVarWChar Title
        // of size 50, and no keys, ID becomes INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT and Title
        // becomes TEXT(50) COLLATE NOCASE CHECK (length(Title) <= 50). The CREATE TABLE comes
        // first in the result, because the statements after it need the table.
        if (name.empty()) engine::failAdo(adErrInvalidArgument, u"The table has no name.");
        if (columns->items.empty()) {
            engine::failAdo(adErrInvalidArgument, u"The table '" + name + u"' has no columns.");
        }
        // The primary key: a primary index, else a primary key object, else the numbered column.
        IndexObject* pkIndex = nullptr;
        for (auto& i : indexes->items) {
            if (indexImpl(i)->primary) {
                if (pkIndex)
                    engine::failAdo(adErrInvalidArgument, u"The table has two primary keys.");
                pkIndex = indexImpl(i);
            }
        }
        std::u16string pkName;
        std::vector<std::u16string> pkColumns;
        if (pkIndex) {
            pkName = pkIndex->name;
            for (auto& c : pkIndex->columns->items)
                pkColumns.push_back(columnImpl(c)->name);
        } else {
            // Reached only when no index is marked primary. A primary index therefore takes
            // precedence, and key objects of type adKeyPrimary are then passed over, here and in
            // the constraint loop below.
            for (auto& k : keys->items) {
                KeyObject* key = keyImpl(k);
                if (key->type != adKeyPrimary) continue;
                pkName = key->name;
                for (auto& c : key->columns->items)
                    pkColumns.push_back(columnImpl(c)->name);
            }
        }
        ColumnObject* autoColumn = nullptr;
        for (auto& c : columns->items) {
            if (columnImpl(c)->autoIncrement()) {
                if (autoColumn) {
                    engine::failAdo(adErrFeatureNotAvailable,
                                    u"A table can number one column only.");
                }
                autoColumn = columnImpl(c);
            }
        }
        // AUTOINCREMENT is allowed in SQLite only on an INTEGER PRIMARY KEY, so a numbered column
        // in a table without a key has to become the key.
        if (pkColumns.empty() && autoColumn) pkColumns.push_back(autoColumn->name);
        // Once this loop has passed, byName on a key column cannot return null; the lookup that
        // follows depends on that.
        for (const std::u16string& pc : pkColumns) {
            if (!columns->byName(pc)) {
                engine::failAdo(adErrItemNotFound,
                                u"The key column '" + pc + u"' is not a column of the table.");
            }
        }
        // One integer column: written inline. It is the table's own row number only when it is
        // numbered automatically; a key numbered by hand must be given on every insert.
        ColumnObject* rowKey = nullptr;
        bool handKey = false;
        // A key of several columns, or one whose declared type is not INTEGER, leaves rowKey null
        // and is written as a separate PRIMARY KEY clause after the columns. An adSmallInt key
        // goes that way, for instance.
        if (pkColumns.size() == 1) {
            ColumnObject* c = columns->byName(pkColumns[0]);
            if (declaredType(*c) == u"INTEGER") {
                rowKey = c;
                handKey = !c->autoIncrement();
            }
        }
        // Catches a numbered column that is not the key, is only part of a larger key, or is of
        // another type such as adSmallInt. SQLite would reject AUTOINCREMENT in those cases, so
        // the client gets a clear message instead.
        if (autoColumn && autoColumn != rowKey) {
            engine::failAdo(adErrFeatureNotAvailable,
                            u"Only the table's integer primary key can be numbered "
                            u"automatically.");
        }

        std::u16string sql = u"CREATE TABLE " + engine::quoteName(name) + u" (";
        bool first = true;
        for (auto& cp : columns->items) {
            ColumnObject& c = *columnImpl(cp);
            sql += first ? u"\n    " : u",\n    ";
            first = false;
            // "INT" reads back as the same type, but SQLite never takes it for the row number.
            sql += engine::quoteName(c.name) + u" " +
                   (&c == rowKey && handKey ? std::u16string(u"INT") : declaredType(c));
            bool inPk = false;
            // Key columns are found by name without regard to case, as the index or key may spell
            // a name differently from the table.
            for (const std::u16string& pc : pkColumns) {
                if (equalNoCase(pc, c.name)) inPk = true;
            }
            // Key columns get NOT NULL even if the column allows nulls, because SQLite accepts
            // nulls in a primary key that is not the row number.
            if (!c.nullable() || inPk) sql += u" NOT NULL";
            // The inline form is needed for the row number: AUTOINCREMENT can follow only a
            // column's own PRIMARY KEY. SQLite expects CONSTRAINT and its name directly before the
            // words they name.
            if (&c == rowKey) {
                if (!pkName.empty()) sql += u" CONSTRAINT " + engine::quoteName(pkName);
                sql += u" PRIMARY KEY";
                if (c.autoIncrement()) sql += u" AUTOINCREMENT";
            }
            // Makes comparisons, sorting and unique indexes on the column ignore case. SQLite's
            // NOCASE folds only the letters A to Z, so accented letters still differ by case.
            if (engine::isTextType(c.type)) sql += u" COLLATE NOCASE";
            if (PropertyEntry* d = c.props->find(u"Default")) {
                std::u16string lit = defaultLiteral(d->value);
                if (!lit.empty()) sql += u" DEFAULT " + lit;
            }
            // SQLite ignores the length in TEXT(50), so the CHECK is what enforces it. length()
            // counts characters, not bytes, and a null passes, because a CHECK fails only on a
            // false result. The size falls back to 255 as in declaredType, which keeps the
            // declared and the enforced length equal.
            if (isSizedText(c.type)) {
                long size = c.definedSize > 0 ? c.definedSize : 255;
                sql += u" CHECK (length(" + engine::quoteName(c.name) + u") <= " +
                       toUtf16(std::to_string(size)) + u")";
            }
        }
        if (!pkColumns.empty() && !rowKey) {
            sql += u",\n    ";
            if (!pkName.empty()) sql += u"CONSTRAINT " + engine::quoteName(pkName) + u" ";
            sql += u"PRIMARY KEY (";
            for (std::size_t i = 0; i < pkColumns.size(); ++i)
                sql += (i ? u", " : u"") + engine::quoteName(pkColumns[i]);
            sql += u")";
        }
        // Writes the unique and foreign keys as table constraints. Primary keys are skipped, as
        // they were handled above.
        for (auto& kp : keys->items) {
            KeyObject& k = *keyImpl(kp);
            if (k.type == adKeyPrimary) continue;
            sql += u",\n    ";
            if (!k.name.empty()) sql += u"CONSTRAINT " + engine::quoteName(k.name) + u" ";
            std::u16string cols, related;
            for (std::size_t i = 0; i < k.columns->items.size(); ++i) {
                ColumnObject& c = *columnImpl(k.columns->items[i]);
                if (!columns->byName(c.name)) {
                    engine::failAdo(adErrItemNotFound, u"The key column '" + c.name +
                                                           u"' is not a column of the table.");
                }
                cols += (i ? u", " : u"") + engine::quoteName(c.name);
                // A column without a related name refers to a column of the same name: a key on
                // ArtistID alone, with related table Artists, references Artists (ArtistID).
                related += (i ? u", " : u"") +
                           engine::quoteName(c.relatedColumn.empty() ? c.name : c.relatedColumn);
            }
            if (k.type == adKeyUnique) {
                sql += u"UNIQUE (" + cols + u")";
                continue;
            }
            if (k.relatedTable.empty()) {
                engine::failAdo(adErrInvalidArgument,
                                u"The foreign key '" + k.name + u"' names no related table.");
            }
            sql += u"FOREIGN KEY (" + cols + u") REFERENCES " + engine::quoteName(k.relatedTable) +
                   u" (" + related + u")";
            if (!ruleText(k.deleteRule).empty()) sql += u" ON DELETE " + ruleText(k.deleteRule);
            if (!ruleText(k.updateRule).empty()) sql += u" ON UPDATE " + ruleText(k.updateRule);
        }
        sql += u"\n)";
        std::vector<std::u16string> out{sql};
        for (auto& ip : indexes->items) {
            IndexObject& i = *indexImpl(ip);
            // The primary index is already part of CREATE TABLE; a second index on the same
            // columns would only cost space and time.
            if (&i == pkIndex) continue;
            out.push_back(indexDdl(i));
        }
        if (autoColumn) {
            // SQLite gives the next row the stored seq plus one, so a seed of 100 stores 99 and
            // the first row gets 100. The insert must run after CREATE TABLE, since SQLite creates
            // sqlite_sequence together with the first AUTOINCREMENT table. A seed of 1 is what a
            // new table starts with and needs no statement.
            long seed = propLong(*autoColumn->props, u"Seed", 1);
            if (seed != 1) {
                out.push_back(u"INSERT INTO sqlite_sequence (name, seq) VALUES (" +
                              engine::quoteLiteral(name) + u", " +
                              toUtf16(std::to_string(seed - 1)) + u")");
            }
        }
        return out;
    }

    // Used by ddl() for a new table and by the append hook for an existing one. SQLite requires
    // index names to be unique in the whole database, hence the table name in front; loadTable
    // removes it again.
    std::u16string indexDdl(IndexObject& i) {
        // Index names belong to their table: "Songs.FilePath" and "Images.FilePath" both exist.
        std::u16string sql = i.unique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ";
        sql += engine::quoteName(name + u"." + i.name) + u" ON " + engine::quoteName(name) + u" (";
        for (std::size_t k = 0; k < i.columns->items.size(); ++k) {
            ColumnObject& c = *columnImpl(i.columns->items[k]);
            if (!columns->byName(c.name)) {
                engine::failAdo(adErrItemNotFound, u"The index column '" + c.name +
                                                       u"' is not a column of the table.");
            }
            sql += (k ? u", " : u"") + engine::quoteName(c.name);
            if (c.sortOrder == adSortDescending) sql += u" DESC";
        }
        return sql + u")";
    }

    // Once the table exists, appended columns and indexes change it at once.
    void markCreated(std::shared_ptr<CatalogState> state) {
        // Both TablesObject::raw_Append after its commit and loadTable as its last step call this.
        // From then on a non-null created marks the table as existing, which blocks renaming it
        // and appending it again.
        created = state;
        keys->readOnly = true;
        columns->onAppend = [this, state](ColumnObject& c) {
            std::u16string sql = u"ALTER TABLE " + engine::quoteName(name) + u" ADD COLUMN " +
                                 engine::quoteName(c.name) + u" " + declaredType(c);
            // SQLite refuses to add a NOT NULL column unless it has a default that is not null, so
            // such columns are turned down with a plain message. The exception leaves raw_Append
            // before the column joins the list.
            if (!c.nullable()) {
                engine::failAdo(adErrFeatureNotAvailable,
                                u"A column added to an existing table must allow nulls.");
            }
            if (engine::isTextType(c.type)) sql += u" COLLATE NOCASE";
            if (isSizedText(c.type)) {
                sql += u" CHECK (length(" + engine::quoteName(c.name) + u") <= " +
                       toUtf16(std::to_string(c.definedSize > 0 ? c.definedSize : 255)) + u")";
            }
            // The database is fetched from the state when the hook runs, not when it is set, so a
            // closed connection gives the usual error here.
            state->db()->exec(sql);
        };
        indexes->onAppend = [this, state](IndexObject& i) {
            // SQLite cannot change the primary key of an existing table, and creating an ordinary
            // index would claim a key that the table does not have.
            if (i.primary) {
                engine::failAdo(adErrFeatureNotAvailable,
                                u"The primary key of an existing table cannot be changed.");
            }
            state->db()->exec(indexDdl(i));
        };
    }
};

TableObject* tableImpl(_Table* t) {
    return dynamic_cast<TableObject*>(t);
}

// A table object describing a table of the database.
ComPtr<_Table> loadTable(const std::shared_ptr<CatalogState>& state, engine::Database& db,
                         const engine::TableInfo& ti) {
    // Fills the description by pushing into the item lists directly. No statement may run here, as
    // the table already has these columns and indexes.
    TableObject* t = nullptr;
    ComPtr<_Table> r = make<_Table, TableObject>(&t);
    t->name = ti.name;
    for (const engine::ColumnInfo& ci : ti.columns) {
        ColumnObject* c = nullptr;
        ComPtr<_Column> cp = make<_Column, ColumnObject>(&c);
        c->name = ci.name;
        c->type = ci.type;
        // Only text columns report a length; for other types the size is 0.
        c->definedSize = engine::isTextType(ci.type) ? ci.definedSize : 0;
        // find() is not tested because the ColumnObject constructor has added both properties. The
        // nullable flag is also kept in attributes, so nullable() gives the same answer from
        // either source.
        c->props->find(u"Nullable")->value = Variant(!ci.notNull);
        c->props->find(u"Autoincrement")->value = Variant(ci.autoIncrement);
        c->attributes = static_cast<ColumnAttributesEnum>(
            (engine::isFixedType(ci.type) ? adColFixed : 0) | (ci.notNull ? 0 : adColNullable));
        t->columns->items.push_back(cp);
    }
    // Holds the database lock for the catalog queries below, so that the lists of indexes, their
    // columns and the foreign keys are read without another thread of this database getting in
    // between.
    engine::Guard g(db.lock());
    // The primary key (a row number has no index of its own).
    {
        std::vector<std::u16string> pk;
        for (const engine::ColumnInfo& ci : ti.columns) {
            if (ci.pk) pk.push_back(ci.name);
        }
        if (!pk.empty()) {
            IndexObject* i = nullptr;
            ComPtr<_Index> ip = make<_Index, IndexObject>(&i);
            // The index is made up from the column information, so it needs a name: a key on ID
            // alone is called ID, and a key of several columns PrimaryKey.
            i->name = pk.size() == 1 ? pk[0] : u"PrimaryKey";
            i->primary = i->unique = true;
            for (const std::u16string& c : pk) {
                Variant n(c);
                talmo::com::check(i->columns->raw_Append(n, adInteger, 0));
            }
            t->indexes->items.push_back(ip);
        }
    }
    // SQLite puts newer indexes first in this list, so descending seq gives roughly the order of
    // creation. The name unique is quoted because it is an SQL keyword, as are table, from and to
    // in the foreign key query.
    engine::Statement il =
        db.prepare(u"SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY seq DESC");
    il.bind(1, Value::text(ti.name));
    std::vector<std::tuple<std::u16string, bool, std::u16string>> list;
    while (il.step()) {
        list.emplace_back(il.column(0).asText(), il.column(1).isInt() && il.column(1).asInt() != 0,
                          il.column(2).isText() ? il.column(2).asText() : u"");
    }
    // The rows were copied to list so that this query can be dropped before the inner queries for
    // the columns of each index are prepared.
    il = engine::Statement();
    for (auto& [iname, unique, origin] : list) {
        // The index SQLite builds for a PRIMARY KEY clause is left out, since the key was added
        // above; otherwise it would appear twice.
        if (origin == u"pk") continue;
        IndexObject* i = nullptr;
        ComPtr<_Index> ip = make<_Index, IndexObject>(&i);
        std::u16string prefix = ti.name + u".";
        // Undoes the naming of indexDdl(): in the table Songs, the index "Songs.FilePath" is shown
        // as FilePath. Names without the prefix, such as the automatic ones of UNIQUE constraints,
        // stay whole. Requiring more than the prefix avoids an empty name.
        i->name =
            iname.size() > prefix.size() && equalNoCase(iname.substr(0, prefix.size()), prefix)
                ? iname.substr(prefix.size())
                : iname;
        i->unique = unique;
        engine::Statement ic = db.prepare(u"SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        ic.bind(1, Value::text(iname));
        while (ic.step()) {
            // SQLite gives a null name for an index entry that is an expression and not a column;
            // such entries have no column object to stand for them.
            if (!ic.column(0).isText()) continue;
            Variant n(ic.column(0).asText());
            talmo::com::check(i->columns->raw_Append(n, adInteger, 0));
        }
        t->indexes->items.push_back(ip);
    }
    engine::Statement fk = db.prepare(
        u"SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete FROM "
        u"pragma_foreign_key_list(?) ORDER BY id, seq");
    fk.bind(1, Value::text(ti.name));
    // A foreign key over two columns comes as two rows with the same id, and the query sorts them
    // together. A new id starts a new key object. SQLite numbers the keys from 0, so -1 makes the
    // first row start one.
    long lastId = -1;
    KeyObject* key = nullptr;
    auto rule = [](const Value& v) {
        std::u16string s = v.isText() ? v.asText() : u"";
        if (equalNoCase(s, u"CASCADE")) return adRICascade;
        if (equalNoCase(s, u"SET NULL")) return adRISetNull;
        if (equalNoCase(s, u"SET DEFAULT")) return adRISetDefault;
        return adRINone;
    };
    while (fk.step()) {
        long id = static_cast<long>(fk.column(0).asInt());
        if (id != lastId) {
            // The local pointer kp ends with this block, but the key's item list keeps a
            // reference, so key stays valid for the following rows of the same id.
            ComPtr<_Key> kp = make<_Key, KeyObject>(&key);
            key->type = adKeyForeign;
            key->relatedTable = fk.column(2).asText();
            key->updateRule = rule(fk.column(5));
            key->deleteRule = rule(fk.column(6));
            // SQLite's list does not give the constraint's name, so the key is named after its
            // first column.
            key->name = fk.column(3).asText();
            t->keys->items.push_back(kp);
            lastId = id;
        }
        Variant n(fk.column(3).asText());
        talmo::com::check(key->columns->raw_Append(n, adInteger, 0));
        ColumnObject* c = key->columns->byName(fk.column(3).asText());
        // The target column is null when the constraint names only the related table.
        // relatedColumn then stays empty.
        if (c && fk.column(4).isText()) c->relatedColumn = fk.column(4).asText();
    }
    // Called last, when the description is complete. From here on, appends by the client change
    // the database.
    t->markCreated(state);
    return r;
}

// ---- Tables
// --------------------------------------------------------------------------------------

class TablesObject : public ObjectRoot<TablesObject>, public DispatchImpl<Tables> {
  public:
    using Interfaces = talmo::com::Interfaces<Tables, As<IDispatch, Tables>>;
    explicit TablesObject(std::shared_ptr<CatalogState> s) : state_(std::move(s)) {}

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        return run([&] { *c = static_cast<LONG>(names().size()); });
    }
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT raw_Refresh() override {
        // Forgets the loaded table objects, so the next Item reads the table from the database
        // again. Objects that clients still hold keep working on their old description.
        return run([&] { cache_.clear(); });
    }
    HRESULT get_Item(VARIANT item, _Table** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return run([&] {
            // A position refers to the same ordered list that Count uses. It is turned into a name
            // first, so that lookups by position and by name share the cache below.
            std::vector<std::u16string> all = names();
            std::u16string want;
            if (item.vt == VT_BSTR) {
                want = std::u16string(talmo::com::inText(item.bstrVal));
            } else {
                long i = variantLong(item, -1);
                if (i < 0 || static_cast<std::size_t>(i) >= all.size()) {
                    engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
                }
                want = all[static_cast<std::size_t>(i)];
            }
            // Repeated requests for a table return the same object, so a client can append to it
            // in several steps. A cached object is not compared with the database; raw_Refresh is
            // the way to drop it.
            for (auto& t : cache_) {
                if (equalNoCase(tableImpl(t)->name, want)) {
                    *pp = ComPtr<_Table>(t).detach();
                    return;
                }
            }
            std::shared_ptr<engine::Database> db = state_->db();
            const engine::TableInfo* ti = db->table(want);
            if (!ti) engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
            ComPtr<_Table> t = loadTable(state_, *db, *ti);
            cache_.push_back(t);
            *pp = t.detach();
        });
    }
    HRESULT raw_Append(VARIANT item) override {
        return run([&] {
            const VARIANT* v = &item;
            while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                v = v->pvarVal;
            if (v->vt != VT_DISPATCH && v->vt != VT_UNKNOWN) {
                engine::failAdo(adErrInvalidArgument,
                                u"A table needs columns: append a Table object.");
            }
            ComPtr<_Table> t =
                ComPtr<_Table>::from(v->vt == VT_DISPATCH ? v->pdispVal : v->punkVal);
            TableObject* impl = t ? tableImpl(t) : nullptr;
            if (!impl) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            // A table that was created or loaded cannot be appended a second time, not even to
            // another catalog.
            if (impl->created) {
                engine::failAdo(adErrObjectInCollection,
                                u"The table '" + impl->name + u"' already exists.");
            }
            std::shared_ptr<engine::Database> db = state_->db();
            // Comes before begin(), so a faulty definition fails without a transaction to undo.
            // The duplicate test below also runs first and gives the ADO error in place of
            // SQLite's own message.
            std::vector<std::u16string> statements = impl->ddl();
            if (db->table(impl->name)) {
                engine::fail(DB_E_DUPLICATETABLEID,
                             u"The table '" + impl->name + u"' already exists.");
            }
            // SQLite can roll back schema changes, so a failing index statement also removes the
            // table created before it. begin() stands outside the try because there is nothing to
            // roll back if it fails.
            db->begin();
            try {
                for (const std::u16string& s : statements)
                    db->exec(s);
                db->commit();
            } catch (...) {
                // An error in the rollback is dropped on purpose, so that the client gets the
                // error that caused it.
                try {
                    db->rollback();
                } catch (...) {
                }
                throw;
            }
            // Only after the commit: had a statement failed, the object would still count as new
            // and could be corrected and appended again.
            impl->markCreated(state_);
            // The appended object is not kept: it may hold its parent catalog, which holds this
            // collection, and that circle would keep the catalog and its connection alive for
            // good. Item() reads the table afresh.
        });
    }
    HRESULT raw_Delete(VARIANT item) override {
        return run([&] {
            std::u16string n = variantText(item);
            std::shared_ptr<engine::Database> db = state_->db();
            const engine::TableInfo* ti = db->table(n);
            if (!ti) engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
            // Uses the name as stored in the schema instead of the client's spelling.
            db->exec(u"DROP TABLE " + engine::quoteName(ti->name));
            // Removes the loaded object too, or Item would go on returning a table that no longer
            // exists. The search uses n, so ti is not touched after the DROP.
            for (auto it = cache_.begin(); it != cache_.end(); ++it) {
                if (equalNoCase(tableImpl(*it)->name, n)) {
                    cache_.erase(it);
                    break;
                }
            }
        });
    }

  private:
    template <class F>
    HRESULT run(F&& f) {
        // The error list is fetched in a short lock of its own, because boundary needs it before
        // the body runs. The body then locks again inside boundary, and that lock is released
        // while an exception unwinds, so errors are reported without holding it.
        std::shared_ptr<ErrorList> errors;
        {
            std::lock_guard g(state_->mu);
            if (IAdoConnectionImpl* c = connectionImpl(state_->connection)) errors = c->errorList();
        }
        return boundary(errors, IID_Tables, kSource, [&] {
            std::lock_guard g(state_->mu);
            f();
            return S_OK;
        });
    }
    std::vector<std::u16string> names() {
        std::shared_ptr<engine::Database> db = state_->db();
        engine::Guard g(db->lock());
        // The underscore is escaped because LIKE takes it for any single character; unescaped, a
        // user table called sqliteXdata would be hidden along with SQLite's own tables. Sorting by
        // rowid gives positions that stay the same between calls as long as the schema does not
        // change.
        engine::Statement s = db->prepare(
            u"SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
            u"'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
        std::vector<std::u16string> out;
        while (s.step())
            out.push_back(s.column(0).asText());
        return out;
    }

    std::shared_ptr<CatalogState> state_;
    std::vector<ComPtr<_Table>> cache_;
};

// ---- Catalog
// -------------------------------------------------------------------------------------

class CatalogObject : public ObjectRoot<CatalogObject>,
                      public DispatchImpl<_Catalog>,
                      public talmo::com::SupportErrorInfoImpl<_Catalog> {
  public:
    using Interfaces = talmo::com::Interfaces<_Catalog, As<IDispatch, _Catalog>, ISupportErrorInfo>;

    HRESULT get_Tables(Tables** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            std::lock_guard g(state_->mu);
            // Created on first use and then kept, so a catalog returns the same collection and its
            // cached tables on every call. The collection gets the shared state, not the catalog,
            // and so does not keep the catalog alive.
            if (!tables_) {
                ComPtr<Object<TablesObject>> t;
                talmo::com::check(talmo::com::createObject<TablesObject>(t, state_));
                tables_.attach(static_cast<Tables*>(t.detach()));
            }
            *pp = ComPtr<Tables>(tables_).detach();
            return S_OK;
        });
    }
    HRESULT get_ActiveConnection(VARIANT* p) override {
        if (!p) return E_POINTER;
        VariantInit(p);
        std::lock_guard g(state_->mu);
        // Without a connection the result is an empty variant and success, not an error. Otherwise
        // the variant receives a reference of its own.
        if (state_->connection) {
            p->vt = VT_DISPATCH;
            p->pdispVal = ComPtr<_Connection>(state_->connection).detach();
        }
        return S_OK;
    }
    HRESULT put_ActiveConnection(VARIANT v) override {
        return boundary(nullptr, IID__Catalog, kSource, [&] {
            // Resolved before the mutex is taken, and before the member changes: if the value
            // cannot be turned into a connection, the old one stays in place.
            ComPtr<_Connection> c = connectionFromVariant(v);
            std::lock_guard g(state_->mu);
            state_->connection = c;
            return S_OK;
        });
    }
    HRESULT putref_ActiveConnection(IDispatch* d) override {
        Variant v(d);
        return put_ActiveConnection(v);
    }
    HRESULT get_Procedures(IDispatch** pp) override { return none(pp); }
    HRESULT get_Views(IDispatch** pp) override { return none(pp); }
    HRESULT get_Groups(IDispatch** pp) override { return none(pp); }
    HRESULT get_Users(IDispatch** pp) override { return none(pp); }
    HRESULT raw_Create(BSTR connectString, VARIANT* connection) override {
        // Cleared before anything can fail, so the caller gets a valid empty variant even when the
        // creation fails.
        if (connection) VariantInit(connection);
        return boundary(nullptr, IID__Catalog, kSource, [&] {
            std::u16string cs(talmo::com::inText(connectString));
            engine::ConnectionString parsed = engine::parseConnectionString(cs);
            // Opening happens outside the lock. Only the finished connection is stored under it,
            // so a failure leaves the catalog's earlier connection untouched.
            std::shared_ptr<engine::Database> db = engine::Database::open(parsed, true);
            ComPtr<_Connection> c = connectionFor(db, cs);
            {
                std::lock_guard g(state_->mu);
                state_->connection = c;
            }
            if (connection) {
                connection->vt = VT_DISPATCH;
                // Passes the local reference to the caller; the state keeps its own from the
                // assignment above.
                connection->pdispVal = c.detach();
            }
            return S_OK;
        });
    }
    HRESULT raw_GetObjectOwner(BSTR, ObjectTypeEnum, VARIANT, BSTR* owner) override {
        // SQLite has no object owners, so each object is given the same name, and setting an owner
        // succeeds without effect.
        if (owner) *owner = SysAllocString(u"admin");
        return S_OK;
    }
    HRESULT raw_SetObjectOwner(BSTR, ObjectTypeEnum, BSTR, VARIANT) override { return S_OK; }

  private:
    static HRESULT none(IDispatch** pp) {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    // Shared with the Tables collection and with the tables it loads or creates, so they can still
    // reach the connection after the client has released the catalog.
    std::shared_ptr<CatalogState> state_ = std::make_shared<CatalogState>();
    ComPtr<Tables> tables_;
};

// ---- JRO
// -----------------------------------------------------------------------------------------

class JetEngineObject : public ObjectRoot<JetEngineObject>,
                        public DispatchImpl<IJetEngine>,
                        public talmo::com::SupportErrorInfoImpl<IJetEngine> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IJetEngine, As<IDispatch, IJetEngine>, ISupportErrorInfo>;

    // Both arguments are connection strings, and only the file paths in them are passed on. The
    // source is not replaced here; replaceDatabase below is the separate step for that.
    HRESULT raw_CompactDatabase(BSTR source, BSTR dest) override {
        return boundary(nullptr, IID_IJetEngine, u"JRO.JetEngine", [&] {
            engine::ConnectionString s = engine::parseConnectionString(talmo::com::inText(source));
            engine::ConnectionString d = engine::parseConnectionString(talmo::com::inText(dest));
            engine::compactDatabase(s.nativePath, d.nativePath);
            return S_OK;
        });
    }
    HRESULT raw_RefreshCache(_Connection*) override { return S_OK; }
};

}  // namespace

// Defines one class factory function per object. Aggregation is refused because the objects are
// not built to be part of an outer one; creation itself and the query for riid are left to
// createObject.
#define TALMO_ADO_FACTORY(fn, T)                           \
    HRESULT fn(IUnknown* outer, REFIID riid, void** ppv) { \
        if (outer) return CLASS_E_NOAGGREGATION;           \
        return talmo::com::createObject<T>(riid, ppv);     \
    }
TALMO_ADO_FACTORY(createCatalogInstance, CatalogObject)
TALMO_ADO_FACTORY(createTableInstance, TableObject)
TALMO_ADO_FACTORY(createColumnInstance, ColumnObject)
TALMO_ADO_FACTORY(createIndexInstance, IndexObject)
TALMO_ADO_FACTORY(createKeyInstance, KeyObject)
TALMO_ADO_FACTORY(createJetEngineInstance, JetEngineObject)
#undef TALMO_ADO_FACTORY

}  // namespace talmo::ado::detail

namespace talmo::ado {

namespace {
// Serves C++ callers. It runs the same factory functions, but a failure becomes an exception
// through check, so the create functions below do not return an empty pointer for a failed
// creation.
template <class I>
talmo::com::ComPtr<I> create(HRESULT (*fn)(IUnknown*, REFIID, void**)) {
    talmo::com::ComPtr<I> p;
    talmo::com::check(fn(nullptr, talmo::com::uuidof<I>(), p.putVoid()));
    return p;
}
}  // namespace

_CatalogPtr createCatalog() {
    return create<_Catalog>(detail::createCatalogInstance);
}
_TablePtr createTable() {
    return create<_Table>(detail::createTableInstance);
}
_ColumnPtr createColumn() {
    return create<_Column>(detail::createColumnInstance);
}
_IndexPtr createIndex() {
    return create<_Index>(detail::createIndexInstance);
}
_KeyPtr createKey() {
    return create<_Key>(detail::createKeyInstance);
}
IJetEnginePtr createJetEngine() {
    return create<IJetEngine>(detail::createJetEngineInstance);
}

// Takes connection strings like raw_CompactDatabase and passes on their paths, normally the
// compacted copy first and the database it is to replace second. Errors come back as an HRESULT,
// unlike in the create functions above.
HRESULT replaceDatabase(const std::u16string& compacted, const std::u16string& database) {
    return detail::boundary(nullptr, IID_IJetEngine, u"JRO.JetEngine", [&] {
        engine::ConnectionString c = engine::parseConnectionString(compacted);
        engine::ConnectionString d = engine::parseConnectionString(database);
        engine::replaceDatabase(c.nativePath, d.nativePath);
        return S_OK;
    });
}

// Sets the count to 0 before the work, so it is defined even if the string cannot be parsed or the
// file cannot be read. The HRESULT must be checked to tell that 0 from a database without free
// pages.
HRESULT freePageCount(const std::u16string& database, LONGLONG* pages) {
    if (!pages) return E_POINTER;
    *pages = 0;
    return detail::boundary(nullptr, IID_IJetEngine, u"JRO.JetEngine", [&] {
        engine::ConnectionString d = engine::parseConnectionString(database);
        *pages = engine::freePageCount(d.nativePath);
        return S_OK;
    });
}

}  // namespace talmo::ado
