// Recordset objects with their Fields, Field objects and record bindings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

const char16_t kSource[] = u"ADODB.Recordset";
const char16_t kFieldSource[] = u"ADODB.Field";

// How AddNew writes the rows of one record binding, worked out on its first use for its entry
// table and the recordset's store: the written entries go straight into the cursor's row, in
// one INSERT found without its text (the general way, through the edit buffer, where that does
// not fit).
struct BindingAppend {
    CADORecordBinding* binding = nullptr;
    const ADO_BINDING_ENTRY* table = nullptr;
    std::vector<unsigned char> bytes;            // the entries as they were (ending entry left out)
    std::shared_ptr<engine::RecordStore> store;  // keeps the shape alive
    engine::InsertShape* shape = nullptr;        // null: the general way
    std::vector<const ADO_BINDING_ENTRY*> written;
    std::vector<std::size_t> fields;  // of the written entries, in their order
};

// The state of one recordset, shared with its Fields and Field objects.
struct Core {
    std::mutex ptrMu;
    std::shared_ptr<engine::Database> db;  // of the open store (its lock serialises the use)

    std::recursive_mutex mu;
    std::unique_ptr<engine::Cursor> cursor;
    ComPtr<_Connection> connection;
    std::shared_ptr<ErrorList> errors = std::make_shared<ErrorList>();
    CursorTypeEnum cursorType = adOpenForwardOnly;
    LockTypeEnum lockType = adLockReadOnly;
    CursorLocationEnum location = adUseServer;
    Variant filter;
    std::u16string sort;
    ADO_LONGPTR maxRecords = 0;
    LONG cacheSize = 1, pageSize = 10;
    std::vector<engine::FieldMeta> appended;
    Variant source;
    std::uint64_t generation = 0;
    CADORecordBinding* binding = nullptr;
    BindingAppend append;
    ComPtr<IDispatch> activeCommand;

    void setCursor(std::unique_ptr<engine::Cursor> c) {
        std::lock_guard g(ptrMu);
        cursor = std::move(c);
        db = cursor ? cursor->store().db : nullptr;
        ++generation;
        append = BindingAppend();
    }
    engine::Cursor& open() {
        if (!cursor) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
        return *cursor;
    }
};

// Takes the recordset's database lock (when it has one) before its own, always in this order.
class CoreLock {
  public:
    explicit CoreLock(Core& c) {
        {
            std::lock_guard g(c.ptrMu);
            db_ = c.db;
        }
        if (db_) db_->lock().lock();
        l_ = std::unique_lock<std::recursive_mutex>(c.mu);
    }
    ~CoreLock() {
        l_.unlock();
        if (db_) db_->lock().unlock();
    }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

  private:
    std::shared_ptr<engine::Database> db_;
    std::unique_lock<std::recursive_mutex> l_;
};

int fieldIndexOf(Core& c, const VARIANT& index) {
    const VARIANT* v = &index;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    std::size_t count = c.cursor ? c.cursor->fieldCount() : c.appended.size();
    if (v->vt == VT_BSTR || v->vt == (VT_BYREF | VT_BSTR)) {
        std::u16string name = variantText(*v);
        for (std::size_t i = 0; i < count; ++i) {
            const std::u16string& n = c.cursor ? c.cursor->field(i).name : c.appended[i].name;
            if (equalNoCase(n, name)) return static_cast<int>(i);
        }
        engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
    }
    long i = variantLong(*v, -1);
    if (i < 0 || static_cast<std::size_t>(i) >= count) {
        engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
    }
    return static_cast<int>(i);
}

const engine::FieldMeta& metaOf(Core& c, int i) {
    if (c.cursor) return c.cursor->field(static_cast<std::size_t>(i));
    if (static_cast<std::size_t>(i) >= c.appended.size()) {
        engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
    }
    return c.appended[static_cast<std::size_t>(i)];
}

BYTE precisionOf(DataTypeEnum t) {
    switch (t) {
        case adInteger:
            return 10;
        case adSmallInt:
            return 5;
        case adUnsignedTinyInt:
            return 3;
        case adBigInt:
            return 19;
        case adDouble:
            return 15;
        case adSingle:
            return 7;
        case adCurrency:
            return 19;
        case adNumeric:
        case adDecimal:
            return 18;
        default:
            return 255;
    }
}

// ---- Record bindings ---------------------------------------------------------------------------

// Whether readBound reads a buffer of the type.
bool readableBound(WORD type) {
    switch (type) {
        case adInteger:
        case adUnsignedInt:
        case adSmallInt:
        case adBoolean:
        case adUnsignedTinyInt:
        case adTinyInt:
        case adBigInt:
        case adDouble:
        case adDate:
        case adSingle:
        case adVarWChar:
        case adWChar:
        case adBSTR:
        case adVarChar:
        case adChar:
            return true;
        default:
            return false;
    }
}

// Reads a bound field into `out`; a text reuses the storage of a text `out` holds.
void readBound(const ADO_BINDING_ENTRY& e, const char* base, Value& out) {
    if (e.ulStatusOffset) {
        ULONG status = 0;
        std::memcpy(&status, base + e.ulStatusOffset, sizeof status);
        if (status == adFldNull) {
            out = Value::null();
            return;
        }
    }
    const char* p = base + e.ulBufferOffset;
    switch (e.wDataType) {
        case adInteger: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            out = Value::integer(v);
            return;
        }
        case adUnsignedInt: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            out = Value::integer(v);
            return;
        }
        case adSmallInt: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            out = Value::integer(v);
            return;
        }
        case adBoolean: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            out = Value::integer(v ? -1 : 0);
            return;
        }
        case adUnsignedTinyInt:
            out = Value::integer(static_cast<unsigned char>(*p));
            return;
        case adTinyInt:
            out = Value::integer(static_cast<signed char>(*p));
            return;
        case adBigInt: {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            out = Value::integer(v);
            return;
        }
        case adDouble:
        case adDate: {
            double v;
            std::memcpy(&v, p, 8);
            out = Value::real(v);
            return;
        }
        case adSingle: {
            float v;
            std::memcpy(&v, p, 4);
            out = Value::real(v);
            return;
        }
        case adVarWChar:
        case adWChar:
        case adBSTR: {
            std::size_t units = e.ulSize / 2;
            std::size_t n = 0;
            for (; n < units; ++n) {
                char16_t c;
                std::memcpy(&c, p + 2 * n, 2);
                if (c == 0) break;
            }
            if (reinterpret_cast<std::uintptr_t>(p) % alignof(char16_t) == 0) {
                out.setText(reinterpret_cast<const char16_t*>(p), n);
            } else {
                std::u16string t(n, u'\0');
                std::memcpy(t.data(), p, n * 2);
                out = Value::text(std::move(t));
            }
            return;
        }
        case adVarChar:
        case adChar: {
            std::u16string t;
            for (std::size_t i = 0; i < e.ulSize && p[i]; ++i)
                t.push_back(static_cast<unsigned char>(p[i]));
            out = Value::text(std::move(t));
            return;
        }
        default:
            engine::failAdo(adErrDataConversion, engine::msg::kDataConversion);
    }
}

Value readBound(const ADO_BINDING_ENTRY& e, const char* base) {
    Value v;
    readBound(e, base, v);
    return v;
}

void writeBound(const ADO_BINDING_ENTRY& e, char* base, const Value& v) {
    ULONG status = adFldOK;
    ULONG length = 0;
    char* p = base + e.ulBufferOffset;
    DataTypeEnum type = static_cast<DataTypeEnum>(e.wDataType);
    if (v.isNull()) {
        status = adFldNull;
        std::size_t size = engine::isTextType(type) ? e.ulSize : engine::fixedSize(type);
        std::memset(p, 0, size);
    } else if (engine::isTextType(type)) {
        std::u16string t = v.isText() ? v.asText() : engine::numberText(v);
        bool wide = type == adVarWChar || type == adWChar || type == adBSTR;
        std::size_t units = wide ? e.ulSize / 2 : e.ulSize;
        if (units == 0) {
            status = adFldTruncated;
        } else {
            std::size_t n = std::min(t.size(), units - 1);
            if (n < t.size()) status = adFldTruncated;
            if (wide) {
                std::memset(p, 0, units * 2);
                std::memcpy(p, t.data(), n * 2);
                length = static_cast<ULONG>(n * 2);
            } else {
                std::memset(p, 0, units);
                for (std::size_t i = 0; i < n; ++i)
                    p[i] = static_cast<char>(t[i] < 0x100 ? t[i] : '?');
                length = static_cast<ULONG>(n);
            }
        }
    } else {
        Value c = engine::coerce(v, type);
        switch (type) {
            case adInteger:
            case adUnsignedInt: {
                auto x = static_cast<std::int32_t>(c.asInt());
                std::memcpy(p, &x, 4);
                length = 4;
                break;
            }
            case adSmallInt:
            case adBoolean: {
                auto x = static_cast<std::int16_t>(c.asInt());
                std::memcpy(p, &x, 2);
                length = 2;
                break;
            }
            case adUnsignedTinyInt:
            case adTinyInt:
                *p = static_cast<char>(c.asInt());
                length = 1;
                break;
            case adBigInt: {
                std::int64_t x = c.asInt();
                std::memcpy(p, &x, 8);
                length = 8;
                break;
            }
            case adDouble:
            case adDate: {
                double x = c.number();
                std::memcpy(p, &x, 8);
                length = 8;
                break;
            }
            case adSingle: {
                auto x = static_cast<float>(c.number());
                std::memcpy(p, &x, 4);
                length = 4;
                break;
            }
            default:
                engine::failAdo(adErrDataConversion, engine::msg::kDataConversion);
        }
    }
    if (e.ulStatusOffset) std::memcpy(base + e.ulStatusOffset, &status, sizeof status);
    if (e.ulLengthOffset) std::memcpy(base + e.ulLengthOffset, &length, sizeof length);
}

// Fills a binding from the cursor's current row. After a write only the entries that were not
// written need it (the written ones hold what the database stored).
void fillBinding(engine::Cursor& c, CADORecordBinding* b, bool unwrittenOnly = false) {
    char* base = reinterpret_cast<char*>(b);
    for (ADO_BINDING_ENTRY* e = b->GetADOBindingEntries(); e && e->ulOrdinal != 0; ++e) {
        if (unwrittenOnly && e->fModify) continue;
        std::size_t i = e->ulOrdinal - 1;
        if (i >= c.fieldCount()) engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        writeBound(*e, base, c.get(i));
    }
}

// Copies the written entries of a binding into the cursor's edit buffer.
void takeBinding(engine::Cursor& c, CADORecordBinding* b) {
    const char* base = reinterpret_cast<const char*>(b);
    for (ADO_BINDING_ENTRY* e = b->GetADOBindingEntries(); e && e->ulOrdinal != 0; ++e) {
        if (!e->fModify) continue;
        std::size_t i = e->ulOrdinal - 1;
        if (i >= c.fieldCount()) engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        c.set(i, readBound(*e, base));
    }
}

// ---- Field
// ---------------------------------------------------------------------------------------

class FieldObject : public ObjectRoot<FieldObject>, public DispatchImpl<Field> {
  public:
    using Interfaces = talmo::com::Interfaces<Field, As<IDispatch, Field>>;
    FieldObject(std::shared_ptr<Core> core, int index, std::uint64_t gen)
        : core_(std::move(core)), index_(index), gen_(gen) {}

    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return run([&] {
            const engine::FieldMeta& m = metaOf(*core_, index_);
            auto bag = std::make_shared<PropertyBag>();
            bag->add(u"BASETABLENAME", Variant(m.baseTable), adBSTR, true);
            bag->add(u"BASECOLUMNNAME", Variant(m.baseColumn), adBSTR, true);
            bag->add(u"ISAUTOINCREMENT", Variant(m.autoIncrement), adBoolean, true);
            bag->add(u"KEYCOLUMN", Variant(m.key), adBoolean, true);
            *pp = propertiesFor(bag).detach();
        });
    }
    HRESULT get_ActualSize(ADO_LONGPTR* pl) override {
        if (!pl) return E_POINTER;
        return run([&] {
            const engine::FieldMeta& m = metaOf(*core_, index_);
            const Value& v = cursor().get(static_cast<std::size_t>(index_));
            if (v.isNull()) {
                *pl = 0;
            } else if (v.isText()) {
                *pl = static_cast<ADO_LONGPTR>(v.asText().size());
            } else if (v.isBlob()) {
                *pl = static_cast<ADO_LONGPTR>(v.asBlob().size());
            } else {
                *pl = engine::fixedSize(m.type);
            }
        });
    }
    HRESULT get_Attributes(LONG* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = metaOf(*core_, index_).attributes; });
    }
    HRESULT get_DefinedSize(ADO_LONGPTR* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = metaOf(*core_, index_).definedSize; });
    }
    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        return run([&] {
            const std::u16string& n = metaOf(*core_, index_).name;
            *p = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
        });
    }
    HRESULT get_Type(DataTypeEnum* p) override {
        if (!p) return E_POINTER;
        return run([&] { *p = metaOf(*core_, index_).type; });
    }
    HRESULT get_Value(VARIANT* p) override {
        if (!p) return E_POINTER;
        VariantInit(p);
        return run([&] {
            const Value& v = cursor().get(static_cast<std::size_t>(index_));
            toVariant(v, cursor().field(static_cast<std::size_t>(index_)).type, p);
        });
    }
    HRESULT put_Value(VARIANT val) override {
        return run([&] { cursor().set(static_cast<std::size_t>(index_), toValue(val)); });
    }
    HRESULT get_Precision(BYTE* p) override {
        if (!p) return E_POINTER;
        return run([&] { *p = precisionOf(metaOf(*core_, index_).type); });
    }
    HRESULT get_NumericScale(BYTE* p) override {
        if (!p) return E_POINTER;
        *p = 255;
        return S_OK;
    }
    HRESULT raw_AppendChunk(VARIANT data) override {
        return run([&] {
            engine::Cursor& c = cursor();
            Value now = c.get(static_cast<std::size_t>(index_));
            Value more = toValue(data);
            if (now.isText() && more.isText()) {
                c.set(static_cast<std::size_t>(index_), Value::text(now.asText() + more.asText()));
            } else if (now.isBlob() && more.isBlob()) {
                c.set(static_cast<std::size_t>(index_), Value::blob(now.asBlob() + more.asBlob()));
            } else {
                c.set(static_cast<std::size_t>(index_), more);
            }
        });
    }
    HRESULT raw_GetChunk(LONG length, VARIANT* p) override {
        if (!p) return E_POINTER;
        VariantInit(p);
        return run([&] {
            engine::Cursor& c = cursor();
            Value v = c.get(static_cast<std::size_t>(index_));
            if (v.isText() && length >= 0 && static_cast<std::size_t>(length) < v.asText().size()) {
                v = Value::text(v.asText().substr(0, static_cast<std::size_t>(length)));
            }
            toVariant(v, c.field(static_cast<std::size_t>(index_)).type, p);
        });
    }
    HRESULT get_OriginalValue(VARIANT* p) override {
        if (!p) return E_POINTER;
        VariantInit(p);
        return run([&] {
            const Value& v = cursor().original(static_cast<std::size_t>(index_));
            toVariant(v, cursor().field(static_cast<std::size_t>(index_)).type, p);
        });
    }
    HRESULT get_UnderlyingValue(VARIANT* p) override { return get_OriginalValue(p); }
    HRESULT get_DataFormat(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT putref_DataFormat(IUnknown*) override { return E_NOTIMPL; }
    HRESULT put_Precision(BYTE b) override {
        return define([&](engine::FieldMeta& m) { m.precision = b; });
    }
    HRESULT put_NumericScale(BYTE b) override {
        return define([&](engine::FieldMeta& m) { m.scale = b; });
    }
    HRESULT put_Type(DataTypeEnum t) override {
        return define([&](engine::FieldMeta& m) { m.type = t; });
    }
    HRESULT put_DefinedSize(ADO_LONGPTR l) override {
        return define([&](engine::FieldMeta& m) { m.definedSize = static_cast<long>(l); });
    }
    HRESULT put_Attributes(LONG l) override {
        return define([&](engine::FieldMeta& m) { m.attributes = l; });
    }
    HRESULT get_Status(LONG* p) override {
        if (!p) return E_POINTER;
        *p = adFieldOK;
        return S_OK;
    }

  private:
    engine::Cursor& cursor() {
        if (core_->generation != gen_)
            engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
        return core_->open();
    }
    template <class F>
    HRESULT run(F&& f) {
        return boundary(core_->errors, IID_Field, kFieldSource, [&] {
            CoreLock l(*core_);
            if (core_->generation != gen_ && core_->cursor) {
                engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
            }
            f();
            return S_OK;
        });
    }
    // Changes the definition of a field appended to a recordset that is not open yet.
    template <class F>
    HRESULT define(F&& f) {
        return boundary(core_->errors, IID_Field, kFieldSource, [&] {
            CoreLock l(*core_);
            if (core_->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            if (static_cast<std::size_t>(index_) >= core_->appended.size()) {
                engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
            }
            f(core_->appended[static_cast<std::size_t>(index_)]);
            return S_OK;
        });
    }

    std::shared_ptr<Core> core_;
    int index_;
    std::uint64_t gen_;
};

// ---- Fields
// --------------------------------------------------------------------------------------

class FieldsObject : public ObjectRoot<FieldsObject>, public DispatchImpl<Fields> {
  public:
    using Interfaces = talmo::com::Interfaces<Fields, As<IDispatch, Fields>>;
    explicit FieldsObject(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        return run([&] {
            *c = static_cast<LONG>(core_->cursor ? core_->cursor->fieldCount()
                                                 : core_->appended.size());
        });
    }
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT raw_Refresh() override { return S_OK; }
    HRESULT get_Item(VARIANT index, Field** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return run([&] {
            int i = fieldIndexOf(*core_, index);
            if (cacheGen_ != core_->generation) {
                cache_.clear();
                cacheGen_ = core_->generation;
            }
            if (cache_.size() <= static_cast<std::size_t>(i)) cache_.resize(i + 1);
            ComPtr<Field>& slot = cache_[static_cast<std::size_t>(i)];
            if (!slot) {
                ComPtr<Object<FieldObject>> f;
                talmo::com::check(
                    talmo::com::createObject<FieldObject>(f, core_, i, core_->generation));
                slot.attach(static_cast<Field*>(f.detach()));
            }
            *pp = ComPtr<Field>(slot).detach();
        });
    }
    HRESULT raw__Append(BSTR name, DataTypeEnum type, ADO_LONGPTR size,
                        FieldAttributeEnum attrib) override {
        return raw_Append(name, type, size, attrib, missing());
    }
    HRESULT raw_Delete(VARIANT index) override {
        return run([&] {
            if (core_->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            int i = fieldIndexOf(*core_, index);
            core_->appended.erase(core_->appended.begin() + i);
            ++core_->generation;
        });
    }
    HRESULT raw_Append(BSTR name, DataTypeEnum type, ADO_LONGPTR size, FieldAttributeEnum attrib,
                       VARIANT) override {
        return run([&] {
            if (core_->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            engine::FieldMeta m;
            m.name = std::u16string(talmo::com::inText(name));
            if (m.name.empty())
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            for (const engine::FieldMeta& f : core_->appended) {
                if (equalNoCase(f.name, m.name)) {
                    engine::failAdo(adErrObjectInCollection,
                                    u"The field '" + m.name + u"' is already in the collection.");
                }
            }
            m.type = type;
            m.definedSize = size > 0 ? static_cast<long>(size) : engine::fixedSize(type);
            if (engine::isTextType(type) && size <= 0) m.definedSize = 255;
            m.attributes = attrib == adFldUnspecified
                               ? (adFldUpdatable | adFldIsNullable | adFldMayBeNull)
                               : (attrib | adFldUpdatable);
            if (engine::isFixedType(type)) m.attributes |= adFldFixed;
            m.precision = precisionOf(type);
            core_->appended.push_back(std::move(m));
        });
    }
    HRESULT raw_Update() override {
        return run([&] { core_->open().update(); });
    }
    HRESULT raw_Resync(LONG) override { return S_OK; }
    HRESULT raw_CancelUpdate() override {
        return run([&] { core_->open().cancelUpdate(); });
    }

  private:
    template <class F>
    HRESULT run(F&& f) {
        return boundary(core_->errors, IID_Fields, u"ADODB.Fields", [&] {
            CoreLock l(*core_);
            f();
            return S_OK;
        });
    }
    std::shared_ptr<Core> core_;
    std::vector<ComPtr<Field>> cache_;
    std::uint64_t cacheGen_ = ~0ull;
};

// ---- Recordset
// -----------------------------------------------------------------------------------

std::u16string tableNameOf(std::u16string_view text) {
    std::u16string t(text);
    std::size_t b = t.find_first_not_of(u" \t\r\n");
    if (b == std::u16string::npos) return {};
    t = t.substr(b);
    while (!t.empty() && (t.back() == u' ' || t.back() == u';' || t.back() == u'\t'))
        t.pop_back();
    if (t.size() > 6 && equalNoCase(t.substr(0, 6), u"TABLE ")) t = t.substr(6);
    b = t.find_first_not_of(u" \t");
    if (b == std::u16string::npos) return {};
    t = t.substr(b);
    if (t.size() >= 2 &&
        ((t.front() == u'[' && t.back() == u']') || (t.front() == u'"' && t.back() == u'"') ||
         (t.front() == u'`' && t.back() == u'`'))) {
        return t.substr(1, t.size() - 2);
    }
    return t;
}

bool looksLikeName(std::u16string_view t) {
    std::u16string n = tableNameOf(t);
    if (n.empty()) return false;
    for (char16_t c : n) {
        if (c == u' ' || c == u'(' || c == u'=' || c == u',' || c == u'\'') return false;
    }
    return true;
}

class RecordsetObject : public ObjectRoot<RecordsetObject>,
                        public DispatchImpl<_Recordset>,
                        public IADORecordBinding,
                        public talmo::com::SupportErrorInfoImpl<_Recordset> {
  public:
    using Interfaces = talmo::com::Interfaces<_Recordset, As<IDispatch, _Recordset>,
                                              IADORecordBinding, ISupportErrorInfo>;

    std::shared_ptr<Core> core = std::make_shared<Core>();

    // _ADO
    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return run([&] {
            auto bag = std::make_shared<PropertyBag>();
            bag->add(u"Update Criteria", Variant(LONG(0)), adInteger);
            bag->add(u"Unique Table", Variant(core->cursor ? core->cursor->store().table : u""),
                     adBSTR, true);
            *pp = propertiesFor(bag).detach();
        });
    }

    // Recordset15
    HRESULT get_AbsolutePosition(PositionEnum* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = static_cast<PositionEnum>(core->open().absolutePosition()); });
    }
    HRESULT put_AbsolutePosition(PositionEnum p) override {
        return move([&](engine::Cursor& c) { c.setAbsolutePosition(p); });
    }
    HRESULT putref_ActiveConnection(IDispatch* pconn) override {
        return run([&] {
            if (!pconn) {
                // A client-side recordset goes on in memory without its connection.
                if (core->cursor) {
                    engine::RecordStore& s = core->cursor->store();
                    engine::StoreGuard g(s);
                    if (s.tableSource && !s.loaded) core->cursor->recordCount();
                    s.db.reset();
                    s.fieldColumn.assign(s.fields.size(), std::u16string());
                    std::lock_guard pg(core->ptrMu);
                    core->db.reset();
                }
                core->connection = nullptr;
                return;
            }
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            ComPtr<_Connection> c = ComPtr<_Connection>::from(pconn);
            if (!c || !connectionImpl(c)) {
                engine::failAdo(adErrInvalidConnection, engine::msg::kInvalidArgument);
            }
            core->connection = c;
            core->errors = connectionImpl(c)->errorList();
        });
    }
    HRESULT put_ActiveConnection(VARIANT v) override {
        return run([&] {
            const VARIANT* p = &v;
            while (p->vt == (VT_BYREF | VT_VARIANT) && p->pvarVal)
                p = p->pvarVal;
            if (p->vt == VT_DISPATCH || p->vt == VT_UNKNOWN || isMissing(*p) || p->vt == VT_NULL) {
                IDispatch* d = nullptr;
                ComPtr<IDispatch> holder;
                if (p->vt == VT_DISPATCH) d = p->pdispVal;
                if (p->vt == VT_UNKNOWN && p->punkVal) {
                    holder = ComPtr<IDispatch>::from(p->punkVal);
                    d = holder;
                }
                HRESULT hr = putref_ActiveConnection(d);
                if (FAILED(hr)) talmo::com::throwComError(hr);
                return;
            }
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->connection = connectionFromVariant(*p);
            core->errors = connectionImpl(core->connection)->errorList();
        });
    }
    HRESULT get_ActiveConnection(VARIANT* pvar) override {
        if (!pvar) return E_POINTER;
        VariantInit(pvar);
        return run([&] {
            if (core->connection) {
                pvar->vt = VT_DISPATCH;
                pvar->pdispVal = ComPtr<_Connection>(core->connection).detach();
            }
        });
    }
    HRESULT get_BOF(VARIANT_BOOL* pb) override {
        if (!pb) return E_POINTER;
        return run([&] { *pb = core->open().bof() ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    HRESULT get_Bookmark(VARIANT* pv) override {
        if (!pv) return E_POINTER;
        VariantInit(pv);
        return run([&] {
            pv->vt = VT_R8;
            pv->dblVal = core->open().bookmark();
        });
    }
    HRESULT put_Bookmark(VARIANT v) override {
        return move([&](engine::Cursor& c) { c.setBookmark(bookmarkOf(v)); });
    }
    HRESULT get_CacheSize(LONG* pl) override {
        if (!pl) return E_POINTER;
        *pl = core->cacheSize;
        return S_OK;
    }
    HRESULT put_CacheSize(LONG n) override {
        if (n < 1) return E_INVALIDARG;
        core->cacheSize = n;
        return S_OK;
    }
    HRESULT get_CursorType(CursorTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = core->cursorType;
        return S_OK;
    }
    HRESULT put_CursorType(CursorTypeEnum t) override {
        return run([&] {
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->cursorType = t;
        });
    }
    HRESULT get_EOF(VARIANT_BOOL* pb) override {
        if (!pb) return E_POINTER;
        return run([&] { *pb = core->open().eof() ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    HRESULT get_Fields(Fields** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return run([&] {
            if (!fields_) {
                ComPtr<Object<FieldsObject>> f;
                talmo::com::check(talmo::com::createObject<FieldsObject>(f, core));
                fields_.attach(static_cast<Fields*>(f.detach()));
            }
            *pp = ComPtr<Fields>(fields_).detach();
        });
    }
    HRESULT get_LockType(LockTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = core->lockType;
        return S_OK;
    }
    HRESULT put_LockType(LockTypeEnum l) override {
        return run([&] {
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->lockType = l;
        });
    }
    HRESULT get_MaxRecords(ADO_LONGPTR* p) override {
        if (!p) return E_POINTER;
        *p = core->maxRecords;
        return S_OK;
    }
    HRESULT put_MaxRecords(ADO_LONGPTR n) override {
        core->maxRecords = n;
        return S_OK;
    }
    HRESULT get_RecordCount(ADO_LONGPTR* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = core->open().recordCount(); });
    }
    HRESULT putref_Source(IDispatch* cmd) override {
        return run([&] {
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->source = Variant(cmd);
        });
    }
    HRESULT put_Source(BSTR s) override {
        return run([&] {
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->source = Variant(talmo::com::inText(s));
        });
    }
    HRESULT get_Source(VARIANT* pv) override {
        if (!pv) return E_POINTER;
        VariantInit(pv);
        return run([&] { talmo::com::check(VariantCopy(pv, &core->source)); });
    }
    HRESULT raw_AddNew(VARIANT fieldList, VARIANT values) override {
        return run([&] {
            engine::Cursor& c = core->open();
            c.addNew();
            if (!isMissing(fieldList)) {
                assignLists(c, fieldList, values);
                c.update();
            }
        });
    }
    HRESULT raw_CancelUpdate() override {
        return run([&] { core->open().cancelUpdate(); });
    }
    HRESULT raw_Close() override {
        return run([&] {
            if (!core->cursor) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
            if (core->cursor->editMode() != adEditNone) core->cursor->cancelUpdate();
            core->setCursor(nullptr);
            core->binding = nullptr;
            core->activeCommand = nullptr;
        });
    }
    HRESULT raw_Delete(AffectEnum affect) override {
        return run([&] { core->open().remove(affect); });
    }
    HRESULT raw_GetRows(LONG rows, VARIANT start, VARIANT fields, VARIANT* pvar) override {
        if (!pvar) return E_POINTER;
        VariantInit(pvar);
        return run([&] {
            engine::Cursor& c = core->open();
            if (!isMissing(start)) c.setBookmark(bookmarkOf(start));
            std::vector<int> cols;
            if (isMissing(fields)) {
                for (std::size_t i = 0; i < c.fieldCount(); ++i)
                    cols.push_back(static_cast<int>(i));
            } else if (fields.vt & VT_ARRAY) {
                talmo::com::SafeArrayAccess<VARIANT> a(fields.parray);
                for (std::size_t i = 0; i < a.size(); ++i)
                    cols.push_back(fieldIndexOf(*core, a[i]));
            } else {
                cols.push_back(fieldIndexOf(*core, fields));
            }
            // The values, row after row, in one flat list: moved (not copied) into the array.
            struct Values {
                std::vector<VARIANT> v;
                ~Values() {
                    for (VARIANT& x : v)
                        VariantClear(&x);
                }
            } got;
            std::size_t count = 0;
            if (rows < 0) {
                const long total = c.recordCount(), at = c.absolutePosition();
                if (total > 0 && at > 0 && at <= total)
                    got.v.reserve(static_cast<std::size_t>(total - at + 1) * cols.size());
            } else {
                // A block of rows: room for the block, so the list is never copied as it grows.
                got.v.reserve(static_cast<std::size_t>(std::min<LONG>(rows, 65536)) * cols.size());
            }
            // One hold of the store for the whole walk, one look-up of each row.
            engine::StoreGuard hold(c.store());
            std::vector<DataTypeEnum> types;
            for (int f : cols)
                types.push_back(c.field(static_cast<std::size_t>(f)).type);
            while (!c.eof() && (rows < 0 || static_cast<LONG>(count) < rows)) {
                const std::vector<Value>& values = c.currentValues();
                for (std::size_t k = 0; k < cols.size(); ++k) {
                    got.v.emplace_back();
                    VariantInit(&got.v.back());
                    toVariant(values[static_cast<std::size_t>(cols[k])], types[k], &got.v.back());
                }
                ++count;
                c.moveNext();
            }
            // array(field, row): the fields are the first (leftmost) dimension, as ADO's.
            SAFEARRAYBOUND b[2];
            b[0].cElements = static_cast<ULONG>(cols.size());
            b[0].lLbound = 0;
            b[1].cElements = static_cast<ULONG>(count);
            b[1].lLbound = 0;
            SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, b);
            if (!a) talmo::com::throwComError(E_OUTOFMEMORY);
            // The first index varies fastest: the cells stand in the list's order. Their
            // values move into the (empty) cells at once.
            void* cells = nullptr;
            if (!got.v.empty() && SUCCEEDED(SafeArrayAccessData(a, &cells))) {
                std::memcpy(cells, got.v.data(), got.v.size() * sizeof(VARIANT));
                SafeArrayUnaccessData(a);
                got.v.clear();
            }
            pvar->vt = VT_ARRAY | VT_VARIANT;
            pvar->parray = a;
        });
    }
    HRESULT raw_Move(ADO_LONGPTR n, VARIANT start) override {
        return move([&](engine::Cursor& c) {
            if (!isMissing(start)) {
                long which = start.vt == VT_I4 ? start.lVal : -1;
                if (which == adBookmarkFirst) {
                    c.moveFirst();
                } else if (which == adBookmarkLast) {
                    c.moveLast();
                } else if (which != adBookmarkCurrent) {
                    c.setBookmark(bookmarkOf(start));
                }
            }
            c.move(static_cast<long>(n));
        });
    }
    HRESULT raw_MoveNext() override {
        return move([](engine::Cursor& c) { c.moveNext(); });
    }
    HRESULT raw_MovePrevious() override {
        return move([](engine::Cursor& c) { c.movePrevious(); });
    }
    HRESULT raw_MoveFirst() override {
        return move([](engine::Cursor& c) { c.moveFirst(); });
    }
    HRESULT raw_MoveLast() override {
        return move([](engine::Cursor& c) { c.moveLast(); });
    }
    HRESULT raw_Open(VARIANT source, VARIANT activeConnection, CursorTypeEnum cursorType,
                     LockTypeEnum lockType, LONG options) override {
        return run([&] { open(source, activeConnection, cursorType, lockType, options); });
    }
    HRESULT raw_Requery(LONG) override {
        return move([](engine::Cursor& c) { c.requery(); });
    }
    HRESULT raw__xResync(AffectEnum) override { return S_OK; }
    HRESULT raw_Update(VARIANT fieldsArg, VARIANT values) override {
        return run([&] {
            engine::Cursor& c = core->open();
            if (!isMissing(fieldsArg)) assignLists(c, fieldsArg, values);
            c.update();
        });
    }
    HRESULT get_AbsolutePage(PositionEnum* pl) override {
        if (!pl) return E_POINTER;
        return run([&] {
            long p = core->open().absolutePosition();
            *pl = p > 0 ? static_cast<PositionEnum>((p - 1) / core->pageSize + 1)
                        : static_cast<PositionEnum>(p);
        });
    }
    HRESULT put_AbsolutePage(PositionEnum page) override {
        return move([&](engine::Cursor& c) {
            c.setAbsolutePosition(static_cast<long>((page - 1) * core->pageSize + 1));
        });
    }
    HRESULT get_EditMode(EditModeEnum* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = core->open().editMode(); });
    }
    HRESULT get_Filter(VARIANT* crit) override {
        if (!crit) return E_POINTER;
        VariantInit(crit);
        return run([&] {
            if (!core->cursor) {
                talmo::com::check(VariantCopy(crit, &core->filter));
                return;
            }
            engine::Cursor& c = core->open();
            if (c.filterGroup() != adFilterNone) {
                crit->vt = VT_I4;
                crit->lVal = c.filterGroup();
            } else if (!c.filterText().empty()) {
                crit->vt = VT_BSTR;
                crit->bstrVal = SysAllocString(c.filterText().c_str());
            } else {
                crit->vt = VT_I4;
                crit->lVal = adFilterNone;
            }
        });
    }
    HRESULT put_Filter(VARIANT crit) override {
        return boundary(core->errors, IID__Recordset, kSource, [&] {
            CoreLock l(*core);
            if (!core->cursor) {
                // Kept until Open, which fetches only the rows it selects.
                core->filter = Variant(crit);
                return S_OK;
            }
            applyFilter(*core->cursor, crit);
            refreshBinding();
            return S_OK;
        });
    }
    HRESULT get_PageCount(ADO_LONGPTR* pl) override {
        if (!pl) return E_POINTER;
        return run([&] {
            long n = core->open().recordCount();
            *pl = (n + core->pageSize - 1) / core->pageSize;
        });
    }
    HRESULT get_PageSize(LONG* pl) override {
        if (!pl) return E_POINTER;
        *pl = core->pageSize;
        return S_OK;
    }
    HRESULT put_PageSize(LONG n) override {
        if (n < 1) return E_INVALIDARG;
        core->pageSize = n;
        return S_OK;
    }
    HRESULT get_Sort(BSTR* crit) override {
        if (!crit) return E_POINTER;
        return run([&] {
            const std::u16string& s = core->cursor ? core->cursor->sortText() : core->sort;
            *crit = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        });
    }
    HRESULT put_Sort(BSTR crit) override {
        return boundary(core->errors, IID__Recordset, kSource, [&] {
            CoreLock l(*core);
            core->sort = std::u16string(talmo::com::inText(crit));
            if (core->cursor) {
                core->cursor->setSort(core->sort);
                refreshBinding();
            }
            return S_OK;
        });
    }
    HRESULT get_Status(LONG* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = core->open().status(); });
    }
    HRESULT get_State(LONG* pl) override {
        if (!pl) return E_POINTER;
        return run([&] { *pl = core->cursor ? adStateOpen : adStateClosed; });
    }
    HRESULT raw__xClone(_Recordset** pp) override { return raw_Clone(adLockUnspecified, pp); }
    HRESULT raw_UpdateBatch(AffectEnum affect) override {
        return run([&] { core->open().updateBatch(affect); });
    }
    HRESULT raw_CancelBatch(AffectEnum affect) override {
        return run([&] { core->open().cancelBatch(affect); });
    }
    HRESULT get_CursorLocation(CursorLocationEnum* p) override {
        if (!p) return E_POINTER;
        *p = core->location;
        return S_OK;
    }
    HRESULT put_CursorLocation(CursorLocationEnum l) override {
        return run([&] {
            if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            core->location = l;
        });
    }
    HRESULT raw_NextRecordset(VARIANT* affected, _Recordset** pp) override {
        if (affected) VariantInit(affected);
        if (pp) *pp = nullptr;
        return S_OK;
    }
    HRESULT raw_Supports(CursorOptionEnum option, VARIANT_BOOL* pb) override {
        if (!pb) return E_POINTER;
        return run([&] {
            bool writable = core->cursor &&
                            (!core->cursor->store().db || (core->cursor->store().updatable() &&
                                                           !core->cursor->store().table.empty()));
            bool yes = false;
            switch (option) {
                case adAddNew:
                case adDelete:
                case adUpdate:
                case adUpdateBatch:
                    yes = writable;
                    break;
                case adHoldRecords:
                case adMovePrevious:
                case adBookmark:
                case adApproxPosition:
                case adFind:
                case adResync:
                    yes = true;
                    break;
                default:
                    yes = false;
            }
            *pb = yes ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }
    HRESULT get_Collect(VARIANT index, VARIANT* pvar) override {
        if (!pvar) return E_POINTER;
        VariantInit(pvar);
        return run([&] {
            engine::Cursor& c = core->open();
            int i = fieldIndexOf(*core, index);
            toVariant(c.get(static_cast<std::size_t>(i)), c.field(static_cast<std::size_t>(i)).type,
                      pvar);
        });
    }
    HRESULT put_Collect(VARIANT index, VARIANT value) override {
        return run([&] {
            engine::Cursor& c = core->open();
            c.set(static_cast<std::size_t>(fieldIndexOf(*core, index)), toValue(value));
        });
    }
    HRESULT get_MarshalOptions(LONG* p) override {
        if (!p) return E_POINTER;
        *p = 0;
        return S_OK;
    }
    HRESULT put_MarshalOptions(LONG) override { return S_OK; }
    HRESULT raw_Find(BSTR criteria, ADO_LONGPTR skip, SearchDirectionEnum dir,
                     VARIANT start) override {
        return move([&](engine::Cursor& c) {
            bool fromStart = !isMissing(start);
            double b = 0;
            if (fromStart) {
                long which = start.vt == VT_I4 ? start.lVal : -1;
                if (which == adBookmarkFirst) {
                    c.moveFirst();
                    fromStart = false;
                } else if (which == adBookmarkLast) {
                    c.moveLast();
                    fromStart = false;
                } else if (which == adBookmarkCurrent) {
                    fromStart = false;
                } else {
                    b = bookmarkOf(start);
                }
            }
            c.find(talmo::com::inText(criteria), static_cast<long>(skip), dir, fromStart, b);
        });
    }

    // Recordset20
    HRESULT raw_Cancel() override { return S_OK; }
    HRESULT get_DataSource(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT putref_DataSource(IUnknown*) override { return E_NOTIMPL; }
    HRESULT raw__xSave(BSTR file, PersistFormatEnum format) override {
        Variant v(talmo::com::inText(file));
        return raw_Save(v, format);
    }
    HRESULT get_ActiveCommand(IDispatch** pp) override {
        if (!pp) return E_POINTER;
        *pp = ComPtr<IDispatch>(core->activeCommand).detach();
        return S_OK;
    }
    HRESULT put_StayInSync(VARIANT_BOOL) override { return S_OK; }
    HRESULT get_StayInSync(VARIANT_BOOL* pb) override {
        if (!pb) return E_POINTER;
        *pb = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT raw_GetString(LONG, LONG numRows, BSTR colDelim, BSTR rowDelim, BSTR nullExpr,
                          BSTR* ret) override {
        if (!ret) return E_POINTER;
        *ret = nullptr;
        return run([&] {
            engine::Cursor& c = core->open();
            std::u16string cd = colDelim ? std::u16string(talmo::com::inText(colDelim)) : u"\t";
            std::u16string rd = rowDelim ? std::u16string(talmo::com::inText(rowDelim)) : u"\r";
            std::u16string nx(talmo::com::inText(nullExpr));
            std::u16string out;
            LONG n = 0;
            while (!c.eof() && (numRows <= 0 || n < numRows)) {
                for (std::size_t i = 0; i < c.fieldCount(); ++i) {
                    if (i) out += cd;
                    const Value& v = c.get(i);
                    if (v.isNull()) {
                        out += nx;
                    } else {
                        Variant t;
                        toVariant(v, c.field(i).type, &t);
                        out += t.toString();
                    }
                }
                out += rd;
                ++n;
                c.moveNext();
            }
            *ret = SysAllocStringLen(out.data(), static_cast<UINT>(out.size()));
        });
    }
    HRESULT get_DataMember(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"");
        return S_OK;
    }
    HRESULT put_DataMember(BSTR) override { return S_OK; }
    HRESULT raw_CompareBookmarks(VARIANT b1, VARIANT b2, LONG* cmp) override {
        if (!cmp) return E_POINTER;
        return run([&] {
            double x = bookmarkOf(b1), y = bookmarkOf(b2);
            *cmp = x < y ? 0 : (x > y ? 2 : 1);  // adCompareLessThan / GreaterThan / Equal
        });
    }
    HRESULT raw_Clone(LockTypeEnum lockType, _Recordset** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return run([&] {
            engine::Cursor& c = core->open();
            ComPtr<_Recordset> r = recordsetFor(
                c.clone(), core->connection, core->cursorType,
                lockType == adLockUnspecified ? core->lockType : lockType, core->location);
            *pp = r.detach();
        });
    }
    HRESULT raw_Resync(AffectEnum, LONG) override { return S_OK; }

    // Recordset21
    HRESULT raw_Seek(VARIANT, LONG) override {
        return setError(adoError(adErrFeatureNotAvailable),
                        u"Seek is not supported; use Find or a Filter.");
    }
    HRESULT put_Index(BSTR) override { return S_OK; }
    HRESULT get_Index(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"");
        return S_OK;
    }

    // _Recordset
    HRESULT raw_Save(VARIANT destination, PersistFormatEnum format) override {
        return run([&] {
            engine::Cursor& c = core->open();
            if (format != adPersistXML) {
                engine::failAdo(adErrFeatureNotAvailable,
                                u"Recordsets are saved in the XML format (adPersistXML) only.");
            }
            std::u16string dest = variantText(destination);
            std::string path = engine::nativePath(dest);
            if (path.empty()) {
                engine::failAdo(adErrOpeningFile, u"The file '" + dest + u"' cannot be written.");
            }
            engine::saveXml(c, path);
            refreshBinding();
        });
    }

    // IADORecordBinding
    HRESULT BindToRecordset(CADORecordBinding* b) override {
        return run([&] {
            engine::Cursor& c = core->open();
            if (!b) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            core->binding = b;
            // A table recordset not read yet has no current row to load: nothing is read for it.
            engine::RecordStore& s = c.store();
            if ((s.loaded || !s.tableSource) && c.hasCurrent()) fillBinding(c, b);
        });
    }
    HRESULT AddNew(CADORecordBinding* b) override {
        return run([&] {
            engine::Cursor& c = core->open();
            if (!b) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            if (const BindingAppend* a = directAppend(c, b)) {
                engine::Row& r = c.directRow(*a->shape);
                const char* base = reinterpret_cast<const char*>(b);
                for (std::size_t k = 0; k < a->written.size(); ++k)
                    readBound(*a->written[k], base, r.values[a->fields[k]]);
                c.appendDirect(a->fields, *a->shape);
                fillBinding(c, b, true);
                return;
            }
            c.addNew();
            try {
                takeBinding(c, b);
                c.update();
            } catch (...) {
                c.cancelUpdate();
                throw;
            }
            fillBinding(c, b, true);
        });
    }
    HRESULT Update(CADORecordBinding* b) override {
        return run([&] {
            engine::Cursor& c = core->open();
            if (!b) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            try {
                takeBinding(c, b);
                c.update();
            } catch (...) {
                c.cancelUpdate();
                throw;
            }
            fillBinding(c, b, true);
        });
    }

    // Opens over an existing cursor (Execute, Clone).
    void adopt(std::unique_ptr<engine::Cursor> cursor, ComPtr<_Connection> conn,
               CursorTypeEnum cursorType, LockTypeEnum lockType, CursorLocationEnum location) {
        core->connection = std::move(conn);
        if (core->connection) core->errors = connectionImpl(core->connection)->errorList();
        core->cursorType = cursorType;
        core->lockType = lockType;
        core->location = location;
        core->setCursor(std::move(cursor));
    }

  private:
    ComPtr<Fields> fields_;

    HRESULT setError(HRESULT hr, const char16_t* text) {
        return reportError(engine::Error(hr, text), core->errors, IID__Recordset, kSource);
    }

    template <class F>
    HRESULT run(F&& f) {
        return boundary(core->errors, IID__Recordset, kSource, [&] {
            CoreLock l(*core);
            f();
            return S_OK;
        });
    }
    // A move (or anything that changes the current row): bound buffers follow it.
    template <class F>
    HRESULT move(F&& f) {
        return boundary(core->errors, IID__Recordset, kSource, [&] {
            CoreLock l(*core);
            if (!core->cursor) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
            f(*core->cursor);
            refreshBinding();
            return S_OK;
        });
    }

    // The direct way of AddNew for a binding, or null where it does not fit.
    const BindingAppend* directAppend(engine::Cursor& c, CADORecordBinding* b) {
        if (!c.directFits()) return nullptr;
        const ADO_BINDING_ENTRY* table = b->GetADOBindingEntries();
        if (!table) return nullptr;
        std::size_t n = 0;
        while (table[n].ulOrdinal != 0)
            ++n;
        const std::size_t size = n * sizeof(ADO_BINDING_ENTRY);
        BindingAppend& a = core->append;
        if (a.binding == b && a.table == table && a.store == c.storePtr() &&
            a.bytes.size() == size && std::memcmp(a.bytes.data(), table, size) == 0) {
            return a.shape ? &a : nullptr;
        }
        a = BindingAppend();
        a.binding = b;
        a.table = table;
        a.store = c.storePtr();
        a.bytes.resize(size);
        std::memcpy(a.bytes.data(), table, size);
        for (std::size_t k = 0; k < n; ++k) {
            const ADO_BINDING_ENTRY& e = table[k];
            if (!e.fModify) continue;
            // Entries the general way refuses keep to it (it reports them).
            if (!readableBound(e.wDataType) || e.ulOrdinal - 1 >= c.fieldCount()) return nullptr;
            a.written.push_back(&e);
            a.fields.push_back(e.ulOrdinal - 1);
        }
        a.shape = c.directShape(a.fields);
        return a.shape ? &a : nullptr;
    }

    void refreshBinding() {
        engine::Cursor* c = core->cursor.get();
        if (!core->binding || !c) return;
        c->moved();
        if (c->hasCurrent()) fillBinding(*c, core->binding);
    }

    static double bookmarkOf(const VARIANT& v) {
        Variant d;
        if (FAILED(VariantChangeType(&d, &v, 0, VT_R8))) {
            engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
        }
        return d.dblVal;
    }

    void applyFilter(engine::Cursor& c, const VARIANT& crit) {
        const VARIANT* v = &crit;
        while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
            v = v->pvarVal;
        if (v->vt == VT_BSTR || v->vt == (VT_BYREF | VT_BSTR)) {
            c.setFilter(variantText(*v));
        } else if (isMissing(*v) || v->vt == VT_NULL) {
            c.setFilter(u"");
        } else {
            c.setFilterGroup(static_cast<FilterGroupEnum>(variantLong(*v, adFilterNone)));
        }
    }

    void assignLists(engine::Cursor& c, const VARIANT& names, const VARIANT& values) {
        if ((names.vt & VT_ARRAY) && (values.vt & VT_ARRAY)) {
            talmo::com::SafeArrayAccess<VARIANT> n(names.parray), v(values.parray);
            if (!n || !v || n.size() != v.size()) {
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            }
            for (std::size_t i = 0; i < n.size(); ++i)
                c.set(static_cast<std::size_t>(fieldIndexOf(*core, n[i])), toValue(v[i]));
            return;
        }
        c.set(static_cast<std::size_t>(fieldIndexOf(*core, names)), toValue(values));
    }

    void open(const VARIANT& sourceArg, const VARIANT& connArg, CursorTypeEnum cursorType,
              LockTypeEnum lockType, LONG options) {
        if (core->cursor) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
        if (cursorType != adOpenUnspecified) core->cursorType = cursorType;
        if (lockType != adLockUnspecified) core->lockType = lockType;
        if (!isMissing(connArg)) {
            core->connection = connectionFromVariant(connArg);
            if (core->connection) core->errors = connectionImpl(core->connection)->errorList();
        }
        const VARIANT& src =
            isMissing(sourceArg) ? static_cast<const VARIANT&>(core->source) : sourceArg;
        std::u16string text;
        std::vector<Value> params;
        LONG type = options & (adCmdText | adCmdTable | adCmdStoredProc | adCmdUnknown |
                               adCmdTableDirect | adCmdFile);
        const VARIANT* s = &src;
        while (s->vt == (VT_BYREF | VT_VARIANT) && s->pvarVal)
            s = s->pvarVal;
        if (s->vt == VT_DISPATCH || s->vt == VT_UNKNOWN) {
            IUnknown* u = s->vt == VT_DISPATCH ? s->pdispVal : s->punkVal;
            ComPtr<IAdoCommandImpl> cmd = ComPtr<IAdoCommandImpl>::from(u);
            if (!cmd) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            text = cmd->commandText();
            params = cmd->parameterValues();
            if (type == 0 || type == adCmdUnknown) type = cmd->commandType();
            ComPtr<_Connection> cc = cmd->commandConnection();
            if (cc) {
                core->connection = cc;
                core->errors = connectionImpl(cc)->errorList();
            }
            core->activeCommand = ComPtr<IDispatch>::from(u);
        } else if (!isMissing(*s) && s->vt != VT_NULL) {
            text = variantText(*s);
        }
        std::unique_ptr<engine::Cursor> cursor;
        if (text.empty() && !core->connection) {
            // A recordset built in memory from the fields appended to it.
            if (core->appended.empty()) {
                engine::failAdo(adErrInvalidConnection,
                                u"Operation is not allowed on an object referencing a closed or "
                                u"invalid connection.");
            }
            auto store = engine::RecordStore::disconnected(core->appended);
            if (core->lockType != adLockReadOnly) store->lockType = core->lockType;
            cursor = std::make_unique<engine::Cursor>(store);
            core->location = adUseClient;
        } else {
            if (!core->connection) {
                engine::failAdo(adErrInvalidConnection,
                                u"Operation is not allowed on an object referencing a closed or "
                                u"invalid connection.");
            }
            if (text.empty()) engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            IAdoConnectionImpl* impl = connectionImpl(core->connection);
            std::shared_ptr<engine::Database> db = impl->database();
            if (!db) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
            std::shared_ptr<engine::RecordStore> store;
            bool table = type == adCmdTable || type == adCmdTableDirect;
            if (!table && (type == adCmdUnknown || type == 0) && looksLikeName(text) &&
                db->table(tableNameOf(text))) {
                table = true;
            }
            if (table) {
                store = engine::RecordStore::openTable(db, tableNameOf(text), core->lockType,
                                                       core->cursorType);
            } else {
                store =
                    engine::RecordStore::query(db, text, params, core->lockType, core->cursorType);
            }
            cursor = std::make_unique<engine::Cursor>(store);
            core->source = Variant(text);
        }
        // Filter and Sort set while closed apply now.
        Variant filter = core->filter;
        if (!isMissing(filter) && filter.vt != VT_NULL) applyFilter(*cursor, filter);
        if (!core->sort.empty()) cursor->setSort(core->sort);
        core->setCursor(std::move(cursor));
        core->filter = Variant();
    }
};

}  // namespace

ComPtr<_Recordset> recordsetFor(std::unique_ptr<engine::Cursor> cursor, ComPtr<_Connection> conn,
                                CursorTypeEnum cursorType, LockTypeEnum lockType,
                                CursorLocationEnum location) {
    ComPtr<Object<RecordsetObject>> r;
    talmo::com::check(talmo::com::createObject<RecordsetObject>(r));
    if (cursor) r->adopt(std::move(cursor), std::move(conn), cursorType, lockType, location);
    ComPtr<_Recordset> out;
    out.attach(static_cast<_Recordset*>(r.detach()));
    return out;
}

ComPtr<_Recordset> openQuery(_Connection* conn, std::u16string_view text, CommandTypeEnum type,
                             const std::vector<Value>& params, CursorTypeEnum cursorType,
                             LockTypeEnum lockType, CursorLocationEnum location) {
    IAdoConnectionImpl* impl = connectionImpl(conn);
    if (!impl) engine::failAdo(adErrInvalidConnection, engine::msg::kInvalidArgument);
    std::shared_ptr<engine::Database> db = impl->database();
    if (!db) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
    std::shared_ptr<engine::RecordStore> store;
    bool table = type == adCmdTable || type == adCmdTableDirect ||
                 (type == adCmdUnknown && looksLikeName(text) && db->table(tableNameOf(text)));
    if (table) {
        store = engine::RecordStore::openTable(db, tableNameOf(text), lockType, cursorType);
    } else {
        store = engine::RecordStore::query(db, text, params, lockType, cursorType);
    }
    return recordsetFor(std::make_unique<engine::Cursor>(store), ComPtr<_Connection>(conn),
                        cursorType, lockType, location);
}

ComPtr<_Recordset> executeText(_Connection* conn, std::u16string_view text, LONG options,
                               const std::vector<Value>& params, VARIANT* recordsAffected,
                               CommandMemo* memo) {
    IAdoConnectionImpl* impl = connectionImpl(conn);
    if (!impl) engine::failAdo(adErrInvalidConnection, engine::msg::kInvalidArgument);
    std::shared_ptr<engine::Database> db = impl->database();
    if (!db) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
    bool noRecords = (options != adOptionUnspecified) && (options & adExecuteNoRecords);
    LONG type = options == adOptionUnspecified
                    ? adCmdUnknown
                    : options & (adCmdText | adCmdTable | adCmdStoredProc | adCmdUnknown |
                                 adCmdTableDirect);
    if (recordsAffected) {
        VariantClear(recordsAffected);
        recordsAffected->vt = VT_I4;
        recordsAffected->lVal = -1;
    }
    bool table = type == adCmdTable || type == adCmdTableDirect;
    std::shared_ptr<const engine::SqlText> t;
    if (!table && memo && memo->translated && memo->text == text) {
        t = memo->translated;
    } else if (!table) {
        t = engine::translatedJet(text);
        if (memo) *memo = CommandMemo{std::u16string(text), t, {}};
    }
    if (table || t->kind == engine::StatementKind::Select) {
        if (noRecords) return nullptr;
        return openQuery(conn, text, table ? adCmdTable : adCmdText, params, adOpenStatic,
                         adLockReadOnly, adUseClient);
    }
    long n = db->execute(*t, params, memo ? &memo->slot : nullptr);
    if (recordsAffected && n >= 0) recordsAffected->lVal = n;
    if (noRecords) return nullptr;
    return recordsetFor(nullptr, ComPtr<_Connection>(conn), adOpenForwardOnly, adLockReadOnly,
                        impl->cursorLocation());
}

HRESULT createRecordsetInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return talmo::com::createObject<RecordsetObject>(riid, ppv);
}

}  // namespace talmo::ado::detail

namespace talmo::ado {
_RecordsetPtr createRecordset() {
    return detail::recordsetFor(nullptr, nullptr, adOpenForwardOnly, adLockReadOnly, adUseServer);
}

_RecordsetPtr openForwardReader(_Command* command) {
    using namespace detail;
    _RecordsetPtr out;
    ComPtr<IAdoCommandImpl> cmd = ComPtr<IAdoCommandImpl>::from(command);
    ComPtr<_Connection> conn = cmd ? cmd->commandConnection() : nullptr;
    IAdoConnectionImpl* impl = conn ? connectionImpl(conn.get()) : nullptr;
    talmo::com::check(boundary(impl ? impl->errorList() : nullptr, IID__Recordset, kSource, [&] {
        if (!impl) {
            engine::failAdo(adErrInvalidConnection,
                            u"Operation is not allowed on an object referencing a closed or "
                            u"invalid connection.");
        }
        std::shared_ptr<engine::Database> db = impl->database();
        if (!db) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
        auto store = engine::RecordStore::query(db, cmd->commandText(), cmd->parameterValues(),
                                                adLockReadOnly, adOpenForwardOnly, true);
        out = recordsetFor(std::make_unique<engine::Cursor>(store), conn, adOpenForwardOnly,
                           adLockReadOnly, adUseServer);
        return S_OK;
    }));
    return out;
}
}  // namespace talmo::ado
