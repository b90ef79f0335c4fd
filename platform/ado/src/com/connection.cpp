// Connection objects and their Errors collection.
#include "com/dispatch_tables.h"
#include "com/internal.h"
#include "engine/sqltext.h"
#include "win/utf.h"

namespace talmo::ado::detail {

using talmo::com::As;
using talmo::com::DispatchImpl;
using talmo::com::Object;
using talmo::com::ObjectRoot;

namespace {

const char16_t kSource[] = u"ADODB.Connection";

// ---- Errors
// --------------------------------------------------------------------------------------

class ErrorObject : public ObjectRoot<ErrorObject>, public DispatchImpl<Error> {
  public:
    using Interfaces = talmo::com::Interfaces<Error, As<IDispatch, Error>>;
    explicit ErrorObject(ErrorRecord r) : r_(std::move(r)) {}

    HRESULT get_Number(LONG* pl) override {
        if (!pl) return E_POINTER;
        *pl = r_.number;
        return S_OK;
    }
    HRESULT get_Source(BSTR* p) override { return text(r_.source, p); }
    HRESULT get_Description(BSTR* p) override { return text(r_.description, p); }
    HRESULT get_HelpFile(BSTR* p) override { return text(u"", p); }
    HRESULT get_HelpContext(LONG* pl) override {
        if (!pl) return E_POINTER;
        *pl = 0;
        return S_OK;
    }
    HRESULT get_SQLState(BSTR* p) override { return text(r_.sqlState, p); }
    HRESULT get_NativeError(LONG* pl) override {
        if (!pl) return E_POINTER;
        *pl = r_.nativeError;
        return S_OK;
    }

  private:
    static HRESULT text(const std::u16string& s, BSTR* p) {
        if (!p) return E_POINTER;
        *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    ErrorRecord r_;
};

class ErrorsObject : public ObjectRoot<ErrorsObject>, public DispatchImpl<Errors> {
  public:
    using Interfaces = talmo::com::Interfaces<Errors, As<IDispatch, Errors>>;
    explicit ErrorsObject(std::shared_ptr<ErrorList> list) : list_(std::move(list)) {}

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        *c = static_cast<LONG>(list_->snapshot().size());
        return S_OK;
    }
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT raw_Refresh() override { return S_OK; }
    HRESULT get_Item(VARIANT index, Error** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return boundary(nullptr, IID_Errors, u"ADODB.Errors", [&] {
            auto all = list_->snapshot();
            long i = variantLong(index, -1);
            if (i < 0 || static_cast<std::size_t>(i) >= all.size()) {
                engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
            }
            ComPtr<Object<ErrorObject>> e;
            talmo::com::check(
                talmo::com::createObject<ErrorObject>(e, all[static_cast<std::size_t>(i)]));
            *pp = static_cast<Error*>(e.detach());
            return S_OK;
        });
    }
    HRESULT raw_Clear() override {
        list_->clear();
        return S_OK;
    }

  private:
    std::shared_ptr<ErrorList> list_;
};

// ---- Connection --------------------------------------------------------------------------------

class ConnectionObject : public ObjectRoot<ConnectionObject>,
                         public DispatchImpl<_Connection>,
                         public IAdoConnectionImpl,
                         public talmo::com::SupportErrorInfoImpl<_Connection> {
  public:
    using Interfaces = talmo::com::Interfaces<_Connection, As<IDispatch, _Connection>,
                                              IAdoConnectionImpl, ISupportErrorInfo>;

    ConnectionObject() {
        props_->add(u"Provider Name", Variant(u"Talmo SQLite provider"), adBSTR, true);
        props_->add(u"DBMS Name", Variant(u"SQLite"), adBSTR, true);
        props_->add(u"DBMS Version", Variant(sqlite3_libversion()), adBSTR, true);
    }

    // IAdoConnectionImpl
    std::shared_ptr<engine::Database> database() override {
        std::lock_guard g(mu_);
        return db_;
    }
    std::shared_ptr<ErrorList> errorList() override { return errors_; }
    CursorLocationEnum cursorLocation() override { return location_; }

    void attach(std::shared_ptr<engine::Database> db, std::u16string cs) {
        std::lock_guard g(mu_);
        db_ = std::move(db);
        connectionString_ = std::move(cs);
    }

    // _ADO
    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(props_).detach();
            return S_OK;
        });
    }

    // Connection15
    HRESULT get_ConnectionString(BSTR* p) override {
        if (!p) return E_POINTER;
        std::lock_guard g(mu_);
        *p = SysAllocStringLen(connectionString_.data(),
                               static_cast<UINT>(connectionString_.size()));
        return S_OK;
    }
    HRESULT put_ConnectionString(BSTR s) override {
        std::lock_guard g(mu_);
        if (db_) return error(adoError(adErrObjectOpen), engine::msg::kObjectOpen);
        connectionString_ = std::u16string(talmo::com::inText(s));
        return S_OK;
    }
    HRESULT get_CommandTimeout(LONG* p) override { return get(commandTimeout_, p); }
    HRESULT put_CommandTimeout(LONG v) override {
        commandTimeout_ = v;
        return S_OK;
    }
    HRESULT get_ConnectionTimeout(LONG* p) override { return get(connectionTimeout_, p); }
    HRESULT put_ConnectionTimeout(LONG v) override {
        connectionTimeout_ = v;
        return S_OK;
    }
    HRESULT get_Version(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"2.8");
        return S_OK;
    }
    HRESULT raw_Close() override {
        return boundary(errors_, IID__Connection, kSource, [&] {
            std::shared_ptr<engine::Database> db;
            {
                std::lock_guard g(mu_);
                if (!db_) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
                db = std::move(db_);
                db_.reset();
            }
            db->close();
            return S_OK;
        });
    }
    HRESULT raw_Execute(BSTR text, VARIANT* recordsAffected, LONG options,
                        _Recordset** pprs) override {
        if (pprs) *pprs = nullptr;
        return boundary(errors_, IID__Connection, kSource, [&] {
            ComPtr<_Recordset> rs =
                executeText(this, talmo::com::inText(text), options, {}, recordsAffected);
            if (pprs) *pprs = rs.detach();
            return S_OK;
        });
    }
    HRESULT raw_BeginTrans(LONG* level) override {
        return boundary(errors_, IID__Connection, kSource, [&] {
            long l = open()->begin();
            if (level) *level = l;
            return S_OK;
        });
    }
    HRESULT raw_CommitTrans() override {
        return boundary(errors_, IID__Connection, kSource, [&] {
            open()->commit();
            return S_OK;
        });
    }
    HRESULT raw_RollbackTrans() override {
        return boundary(errors_, IID__Connection, kSource, [&] {
            open()->rollback();
            return S_OK;
        });
    }
    HRESULT raw_Open(BSTR cs, BSTR, BSTR, LONG) override {
        return boundary(errors_, IID__Connection, kSource, [&] {
            std::u16string text(talmo::com::inText(cs));
            std::lock_guard g(mu_);
            if (db_) engine::failAdo(adErrObjectOpen, engine::msg::kObjectOpen);
            if (text.empty()) text = connectionString_;
            engine::ConnectionString parsed = engine::parseConnectionString(text);
            if (mode_ == adModeRead) parsed.readOnly = true;
            db_ = engine::Database::open(parsed, false);
            connectionString_ = text;
            errors_->clear();
            return S_OK;
        });
    }
    HRESULT get_Errors(Errors** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            ComPtr<Object<ErrorsObject>> e;
            talmo::com::check(talmo::com::createObject<ErrorsObject>(e, errors_));
            *pp = static_cast<Errors*>(e.detach());
            return S_OK;
        });
    }
    HRESULT get_DefaultDatabase(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"");
        return S_OK;
    }
    HRESULT put_DefaultDatabase(BSTR) override { return S_OK; }
    HRESULT get_IsolationLevel(IsolationLevelEnum* p) override {
        if (!p) return E_POINTER;
        *p = adXactSerializable;
        return S_OK;
    }
    HRESULT put_IsolationLevel(IsolationLevelEnum) override { return S_OK; }
    HRESULT get_Attributes(LONG* p) override { return get(attributes_, p); }
    HRESULT put_Attributes(LONG v) override {
        attributes_ = v;
        return S_OK;
    }
    HRESULT get_CursorLocation(CursorLocationEnum* p) override {
        if (!p) return E_POINTER;
        *p = location_;
        return S_OK;
    }
    HRESULT put_CursorLocation(CursorLocationEnum c) override {
        if (c != adUseServer && c != adUseClient && c != adUseNone) {
            return error(adoError(adErrInvalidArgument), engine::msg::kInvalidArgument);
        }
        location_ = c;
        return S_OK;
    }
    HRESULT get_Mode(ConnectModeEnum* p) override {
        if (!p) return E_POINTER;
        *p = mode_;
        return S_OK;
    }
    HRESULT put_Mode(ConnectModeEnum m) override {
        mode_ = m;
        return S_OK;
    }
    HRESULT get_Provider(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"Microsoft.JET.OLEDB.4.0");
        return S_OK;
    }
    HRESULT put_Provider(BSTR) override { return S_OK; }
    HRESULT get_State(LONG* p) override {
        if (!p) return E_POINTER;
        std::lock_guard g(mu_);
        *p = db_ && db_->isOpen() ? adStateOpen : adStateClosed;
        return S_OK;
    }
    HRESULT raw_OpenSchema(SchemaEnum schema, VARIANT, VARIANT, _Recordset** pprs) override {
        if (pprs) *pprs = nullptr;
        return boundary(errors_, IID__Connection, kSource, [&] {
            const char16_t* sql = nullptr;
            switch (schema) {
                case adSchemaTables:
                    sql =
                        u"SELECT NULL AS TABLE_CATALOG, NULL AS TABLE_SCHEMA, name AS "
                        u"TABLE_NAME, 'TABLE' AS TABLE_TYPE FROM sqlite_schema WHERE type = "
                        u"'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
                    break;
                default:
                    engine::failAdo(adErrFeatureNotAvailable,
                                    u"This schema rowset is not supported.");
            }
            ComPtr<_Recordset> rs =
                openQuery(this, sql, adCmdText, {}, adOpenStatic, adLockReadOnly, adUseClient);
            if (pprs) *pprs = rs.detach();
            return S_OK;
        });
    }
    HRESULT raw_Cancel() override { return S_OK; }

  private:
    std::shared_ptr<engine::Database> open() {
        std::lock_guard g(mu_);
        if (!db_) engine::failAdo(adErrObjectClosed, engine::msg::kObjectClosed);
        return db_;
    }
    HRESULT error(HRESULT hr, const char16_t* text) {
        return reportError(engine::Error(hr, text), errors_, IID__Connection, kSource);
    }
    static HRESULT get(LONG v, LONG* p) {
        if (!p) return E_POINTER;
        *p = v;
        return S_OK;
    }

    std::mutex mu_;
    std::shared_ptr<engine::Database> db_;
    std::u16string connectionString_;
    std::shared_ptr<ErrorList> errors_ = std::make_shared<ErrorList>();
    std::shared_ptr<PropertyBag> props_ = std::make_shared<PropertyBag>();
    CursorLocationEnum location_ = adUseServer;
    ConnectModeEnum mode_ = adModeUnknown;
    LONG commandTimeout_ = 30, connectionTimeout_ = 15, attributes_ = 0;
};

}  // namespace

IAdoConnectionImpl* connectionImpl(_Connection* c) {
    if (!c) return nullptr;
    IAdoConnectionImpl* impl = nullptr;
    if (FAILED(c->QueryInterface(IID_IAdoConnectionImpl, reinterpret_cast<void**>(&impl)))) {
        return nullptr;
    }
    impl->Release();  // the caller holds the connection
    return impl;
}

ComPtr<_Connection> connectionFor(std::shared_ptr<engine::Database> db,
                                  std::u16string connectionString) {
    ComPtr<Object<ConnectionObject>> c;
    talmo::com::check(talmo::com::createObject<ConnectionObject>(c));
    c->attach(std::move(db), std::move(connectionString));
    ComPtr<_Connection> r;
    r.attach(static_cast<_Connection*>(c.detach()));
    return r;
}

ComPtr<_Connection> connectionFromVariant(const VARIANT& in) {
    const VARIANT* v = &in;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
        IUnknown* u = v->vt == VT_DISPATCH ? v->pdispVal : v->punkVal;
        ComPtr<_Connection> c = ComPtr<_Connection>::from(u);
        if (!c || !connectionImpl(c)) {
            engine::failAdo(adErrInvalidConnection,
                            u"The connection cannot be used to perform this operation.");
        }
        return c;
    }
    if (isMissing(*v) || v->vt == VT_NULL) return nullptr;
    std::u16string cs = variantText(*v);
    ComPtr<Object<ConnectionObject>> c;
    talmo::com::check(talmo::com::createObject<ConnectionObject>(c));
    Bstr b(cs);
    HRESULT hr = c->raw_Open(b, nullptr, nullptr, adConnectUnspecified);
    if (FAILED(hr)) talmo::com::throwComError(hr);
    ComPtr<_Connection> r;
    r.attach(static_cast<_Connection*>(c.detach()));
    return r;
}

_ConnectionPtr createConnection() {
    ComPtr<Object<ConnectionObject>> c;
    talmo::com::check(talmo::com::createObject<ConnectionObject>(c));
    _ConnectionPtr r;
    r.attach(static_cast<_Connection*>(c.detach()));
    return r;
}

HRESULT createConnectionInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return talmo::com::createObject<ConnectionObject>(riid, ppv);
}

}  // namespace talmo::ado::detail

namespace talmo::ado {
_ConnectionPtr createConnection() {
    return detail::createConnection();
}
}  // namespace talmo::ado
