// The SQL helper layer of PCDatabaseUtils: conditions, counts, key and field lookups, one-value
// queries, row inserts and rewrites through record bindings, and the typed field readers.
#include "database_utils.h"
#include "win/utf.h"

using talmo::com::Bstr;
using talmo::com::ComError;
using talmo::com::Variant;

namespace {

// A table and columns of the schema, or nothing: names from callers never reach SQL otherwise.
struct Names {
    const TableDef* table = nullptr;
    std::u16string tableName;
    std::vector<std::u16string> columns;
};

bool schemaNames(const char16_t* table, std::initializer_list<const char16_t*> columns,
                 Names& out) {
    if (!table) return false;
    out.table = findTable(table);
    if (!out.table) return false;
    out.tableName = out.table->name;
    for (const char16_t* c : columns) {
        if (!c) return false;
        int n = findColumn(*out.table, c);
        if (n < 0) return false;
        out.columns.emplace_back(out.table->columns[n].name);
    }
    return true;
}

std::int32_t longOf(const Variant& v) {
    if (v.vt == VT_I4) return v.lVal;
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return 0;
    Variant c;
    if (SUCCEEDED(VariantChangeType(&c, &v, 0, VT_I4))) return c.lVal;
    return 0;
}

std::u16string textOf(const Variant& v) {
    return v.vt == VT_BSTR ? std::u16string(talmo::com::bstrText(v.bstrVal)) : std::u16string();
}

// "WHERE (((Table.[Column]) = ?))" of the lookups by one column.
std::u16string whereColumnIs(const Names& n, std::size_t column) {
    return u" WHERE ((([" + n.tableName + u"].[" + n.columns[column] + u"]) = ?))";
}

}  // namespace

std::u16string escapeSQLQuotes(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(c);
        if (c == u'\'') out.push_back(u'\'');
    }
    return out;
}

// ---- Connection use
// ------------------------------------------------------------------------------

_ConnectionPtr& PCDatabaseUtils::requireConnection() {
    if (!connection_ && FAILED(getConnection())) {
        throw ComError(E_FAIL, u"The library database cannot be opened.");
    }
    return connection_;
}

void PCDatabaseUtils::dropErrors() {
    try {
        if (connection_) connection_->GetErrors()->Clear();
    } catch (...) {
    }
}

HRESULT PCDatabaseUtils::beginTransaction() {
    lock_.lock();
    try {
        requireConnection()->BeginTrans();
        return S_OK;
    } catch (const ComError& e) {
        dropErrors();
        lock_.unlock();
        return e.error();
    } catch (...) {
        lock_.unlock();
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::commitTransaction() {
    try {
        requireConnection()->CommitTrans();
        lock_.unlock();
        return S_OK;
    } catch (const ComError& e) {
        // A transaction that cannot commit is rolled back here, so that it never stays open
        // holding the lock.
        dropErrors();
        rollbackTransaction();
        return e.error();
    } catch (...) {
        rollbackTransaction();
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::rollbackTransaction() {
    HRESULT hr = S_OK;
    try {
        requireConnection()->RollbackTrans();
    } catch (const ComError& e) {
        dropErrors();
        hr = e.error();
    } catch (...) {
        hr = E_FAIL;
    }
    lock_.unlock();
    return hr;
}

_RecordsetPtr PCDatabaseUtils::openQuery(const std::u16string& sql,
                                         std::initializer_list<Variant> params,
                                         CursorTypeEnum cursor, LockTypeEnum lockType) {
    std::lock_guard g(lock_);
    _ConnectionPtr& c = requireConnection();
    _RecordsetPtr rs = talmo::ado::createRecordset();
    if (params.size() == 0) {
        rs->Open(Variant(sql), Variant(c.get()), cursor, lockType, adCmdText);
        return rs;
    }
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(c);
    cmd->PutCommandText(Bstr(sql));
    cmd->PutCommandType(adCmdText);
    ParametersPtr ps = cmd->GetParameters();
    for (const Variant& v : params)
        ps->Append(cmd->CreateParameter(Bstr(), adVariant, adParamInput, 0, v));
    rs->Open(Variant(cmd.get()), vtMissing, cursor, lockType, adCmdText);
    return rs;
}

_RecordsetPtr PCDatabaseUtils::openTable(const char16_t* table, const std::u16string& filter) {
    std::lock_guard g(lock_);
    _ConnectionPtr& c = requireConnection();
    _RecordsetPtr rs = talmo::ado::createRecordset();
    if (!filter.empty()) rs->PutFilter(Variant(filter));
    rs->Open(Variant(table), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    return rs;
}

// ---- Conditions and writers
// ----------------------------------------------------------------------

std::u16string PCDatabaseUtils::makeWhereClause(std::u16string_view column,
                                                std::u16string_view value) {
    return std::u16string(column) + u"='" + escapeSQLQuotes(value) + u"' ";
}

std::u16string PCDatabaseUtils::makeWhereClause(std::u16string_view column, std::int32_t value) {
    return std::u16string(column) + u" = " + talmo::toUtf16(std::to_string(value));
}

HRESULT PCDatabaseUtils::insertRecord(const char16_t* table, PCRowBinding* binding) {
    if (!binding || !table || !findTable(table)) return E_FAIL;
    std::lock_guard g(lock_);
    try {
        _RecordsetPtr rs = openTable(table);
        IADORecordBindingPtr b = rs.as<IADORecordBinding>();
        if (!b) return E_FAIL;
        binding->saveToShadow();
        talmo::com::check(b->BindToRecordset(binding));
        binding->restoreFromShadow();
        talmo::com::check(b->AddNew(binding));
        rs->Close();
        return S_OK;
    } catch (...) {
        dropErrors();
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::updateRecord(const char16_t* table, PCRowBinding* binding,
                                      const std::u16string& condition) {
    if (!binding || !table || !findTable(table)) return E_FAIL;
    std::lock_guard g(lock_);
    try {
        _RecordsetPtr rs = openTable(table, condition);
        HRESULT hr = E_FAIL;
        if (rs->GetRecordCount() == 1) {
            IADORecordBindingPtr b = rs.as<IADORecordBinding>();
            if (!b) return E_FAIL;
            binding->saveToShadow();
            talmo::com::check(b->BindToRecordset(binding));
            binding->restoreFromShadow();
            talmo::com::check(b->Update(binding));
            hr = S_OK;
        }
        rs->Close();
        return hr;
    } catch (...) {
        dropErrors();
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::firstValueOf(const std::u16string& sql,
                                      std::initializer_list<Variant> params, Variant& value) {
    std::lock_guard g(lock_);
    try {
        _RecordsetPtr rs = openQuery(sql, params);
        HRESULT hr = S_FALSE;
        if (rs->GetRecordCount() > 0) {
            value = rs->GetFields()->GetItem(Variant(LONG(0)))->GetValue();
            hr = S_OK;
        }
        rs->Close();
        return hr;
    } catch (...) {
        dropErrors();
        return E_FAIL;
    }
}

// ---- Counts and one-value queries
// ----------------------------------------------------------------

std::int32_t PCDatabaseUtils::getCountFromStrField(const char16_t* table, const char16_t* column,
                                                   std::u16string_view value) {
    Names n;
    if (!schemaNames(table, {column}, n)) return 0;
    Variant v;
    HRESULT hr = firstValueOf(u"SELECT COUNT(*)  FROM " + n.tableName + u" WHERE " + n.tableName +
                                  u"." + n.columns[0] + u" = ?",
                              {Variant(value)}, v);
    return hr == S_OK ? longOf(v) : 0;
}

HRESULT PCDatabaseUtils::countFromLongField(const char16_t* table, const char16_t* column,
                                            std::int32_t value, std::int32_t& count) {
    count = 0;
    Names n;
    if (!schemaNames(table, {column}, n)) return E_FAIL;
    Variant v;
    HRESULT hr = firstValueOf(u"SELECT COUNT(*) FROM " + n.tableName + whereColumnIs(n, 0),
                              {Variant(LONG(value))}, v);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) count = longOf(v);
    return S_OK;
}

std::int32_t PCDatabaseUtils::getCountFromLongField(const char16_t* table, const char16_t* column,
                                                    std::int32_t value) {
    std::int32_t count = 0;
    countFromLongField(table, column, value, count);
    return count;
}

std::int32_t PCDatabaseUtils::getLongQueryVal(std::u16string_view statement) {
    // Recordset.Open runs one statement that reads, nothing else.
    Variant v;
    return firstValueOf(std::u16string(statement), {}, v) == S_OK ? longOf(v) : 0;
}

std::u16string PCDatabaseUtils::getStringQueryVal(std::u16string_view statement) {
    Variant v;
    return firstValueOf(std::u16string(statement), {}, v) == S_OK ? textOf(v) : std::u16string();
}

HRESULT PCDatabaseUtils::queryLongValue(std::u16string_view statement, std::int32_t& value) {
    value = 0;
    Variant v;
    const HRESULT hr = firstValueOf(std::u16string(statement), {}, v);
    if (hr == S_OK) value = longOf(v);
    return FAILED(hr) ? E_FAIL : hr;
}

HRESULT PCDatabaseUtils::queryStringValue(std::u16string_view statement, std::u16string& value) {
    value.clear();
    Variant v;
    const HRESULT hr = firstValueOf(std::u16string(statement), {}, v);
    if (hr == S_OK) value = textOf(v);
    return FAILED(hr) ? E_FAIL : hr;
}

std::int32_t PCDatabaseUtils::getMaxFieldValue(const char16_t* table, const char16_t* column,
                                               const std::u16string& condition) {
    Names n;
    if (!schemaNames(table, {column}, n)) return 0;
    return getLongQueryVal(u"SELECT MAX (" + n.columns[0] + u") FROM " + n.tableName + u" " +
                           condition);
}

// ---- Key and field lookups
// -----------------------------------------------------------------------
// A row that was found answers S_OK, one that was not E_FAIL.

HRESULT PCDatabaseUtils::getStrFieldFromPK(const char16_t* table, const char16_t* field,
                                           std::u16string& out, const char16_t* keyColumn,
                                           std::int32_t key) {
    out.clear();
    Names n;
    if (!schemaNames(table, {field, keyColumn}, n)) return E_FAIL;
    Variant v;
    if (firstValueOf(
            u"SELECT DISTINCT " + n.columns[0] + u" FROM " + n.tableName + whereColumnIs(n, 1),
            {Variant(LONG(key))}, v) != S_OK)
        return E_FAIL;
    out = textOf(v);
    return S_OK;
}

HRESULT PCDatabaseUtils::getLongFieldFromPK(const char16_t* table, const char16_t* field,
                                            std::int32_t& out, const char16_t* keyColumn,
                                            std::int32_t key) {
    out = 0;
    Names n;
    if (!schemaNames(table, {field, keyColumn}, n)) return E_FAIL;
    Variant v;
    if (firstValueOf(
            u"SELECT DISTINCT " + n.columns[0] + u" FROM " + n.tableName + whereColumnIs(n, 1),
            {Variant(LONG(key))}, v) != S_OK)
        return E_FAIL;
    out = longOf(v);
    return S_OK;
}

namespace {
// "SELECT DISTINCT key FROM Table WHERE Table.column = ?" of the key lookups.
std::u16string keyByColumn(const Names& n) {
    return u"SELECT DISTINCT " + n.columns[1] + u" FROM " + n.tableName + u" WHERE " + n.tableName +
           u"." + n.columns[0] + u" = ?";
}
}  // namespace

HRESULT PCDatabaseUtils::getPKFromStrField(const char16_t* table, const char16_t* column,
                                           std::u16string_view value, const char16_t* keyColumn,
                                           std::int32_t& key) {
    key = 0;
    Names n;
    if (!schemaNames(table, {column, keyColumn}, n)) return E_FAIL;
    Variant v;
    if (firstValueOf(keyByColumn(n), {Variant(value)}, v) != S_OK) return E_FAIL;
    key = longOf(v);
    return S_OK;
}

HRESULT PCDatabaseUtils::getPKFromLongField(const char16_t* table, const char16_t* column,
                                            std::int32_t value, const char16_t* keyColumn,
                                            std::int32_t& key) {
    key = 0;
    Names n;
    if (!schemaNames(table, {column, keyColumn}, n)) return E_FAIL;
    Variant v;
    if (firstValueOf(keyByColumn(n), {Variant(LONG(value))}, v) != S_OK) return E_FAIL;
    key = longOf(v);
    return S_OK;
}

HRESULT PCDatabaseUtils::getSongIDFromPath(std::u16string_view path, std::int32_t& songID) {
    songID = 0;
    return getPKFromStrField(u"Songs", u"FilePath", path, u"SongID", songID);
}

HRESULT PCDatabaseUtils::getImageIDFromPath(std::u16string_view path, std::int32_t& imageID) {
    imageID = 0;
    return getPKFromStrField(u"Images", u"FilePath", path, u"ImageID", imageID);
}

HRESULT PCDatabaseUtils::hasPortableSongs(bool& has) {
    std::lock_guard g(lock_);
    try {
        _RecordsetPtr rs =
            openQuery(u"SELECT TOP 1 Songs.SourceTypeEnum FROM Songs where Songs.SourceTypeEnum=?;",
                      {Variant(LONG(4))});
        has = rs->GetRecordCount() > 0;
        rs->Close();
        return S_OK;
    } catch (...) {
        dropErrors();
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::getFilePathForSong(std::int32_t songID, std::u16string& path) {
    return getStrFieldFromPK(u"Songs", u"FilePath", path, u"SongID", songID);
}

HRESULT PCDatabaseUtils::getFilePathForImage(std::int32_t imageID, std::u16string& path) {
    return getStrFieldFromPK(u"Images", u"FilePath", path, u"ImageID", imageID);
}

HRESULT PCDatabaseUtils::getSourceForSong(std::int32_t songID, std::int32_t& source) {
    return getLongFieldFromPK(u"Songs", u"SourceTypeEnum", source, u"SongID", songID);
}

HRESULT PCDatabaseUtils::getSourceForImage(std::int32_t imageID, std::int32_t& source) {
    return getLongFieldFromPK(u"Images", u"SourceTypeEnum", source, u"ImageID", imageID);
}

HRESULT PCDatabaseUtils::getContentSourceFlagForSong(std::int32_t songID, std::int32_t& flag) {
    return getLongFieldFromPK(u"Songs", u"ContentSourceFlag", flag, u"SongID", songID);
}

HRESULT PCDatabaseUtils::getGenreFromGenreID(std::int32_t genreID, std::u16string& genre) {
    return getStrFieldFromPK(u"Genres", u"Genre", genre, u"GenreID", genreID);
}

// ---- Typed field readers
// -------------------------------------------------------------------------

namespace {
Variant fieldValue(_Recordset* rs, const char* name) {
    return rs->GetFields()->GetItem(Variant(talmo::toUtf16(name)))->GetValue();
}
}  // namespace

HRESULT getStrField(_Recordset* rs, const char* name, std::u16string& out) {
    out.clear();
    if (!rs) return E_FAIL;
    Variant v = fieldValue(rs, name);
    if (v.vt != VT_BSTR) return E_FAIL;
    out = std::u16string(talmo::com::bstrText(v.bstrVal));
    return S_OK;
}

HRESULT getLongField(_Recordset* rs, const char* name, std::int32_t& out) {
    out = 0;
    if (!rs) return E_FAIL;
    Variant v = fieldValue(rs, name);
    if (v.vt != VT_I4) return E_FAIL;
    out = v.lVal;
    return S_OK;
}

HRESULT getDateField(_Recordset* rs, const char* name, double& out) {
    out = 0.0;
    if (!rs) return E_FAIL;
    Variant v = fieldValue(rs, name);
    if (v.vt != VT_DATE) return E_FAIL;
    out = v.date;
    return S_OK;
}
