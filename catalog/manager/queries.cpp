// Database queries for clients: single values by key or by column, the first value of a
// client's statement, the SongIDs of a condition, and three columns of a song. The database
// checks table and column names against the schema, binds every value and runs a client's
// statement or condition only as one statement that reads.
#include "bstr_text.h"
#include "content_manager.h"

namespace talmo::catalog {

namespace {

// A number answered through `out`: E_POINTER without one; E_FAIL (and 0) without a database or
// when the query fails.
template <class Query>
HRESULT numberAnswer(LONG* out, bool haveDatabase, Query query) {
    if (!out) return E_POINTER;
    *out = 0;
    if (!haveDatabase) return E_FAIL;
    std::int32_t n = 0;
    if (FAILED(query(n))) return E_FAIL;
    *out = n;
    return S_OK;
}

}  // namespace

HRESULT CPCContentMgr6::getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value,
                                          BSTR primaryKeyField, LONG* primaryKey) {
    return numberAnswer(primaryKey, database_ != nullptr, [&](std::int32_t& key) {
        const std::u16string table = textOf(tableName), field = textOf(fieldName),
                             keyField = textOf(primaryKeyField);
        return database_->getPKFromStrField(table.c_str(), field.c_str(), textOf(value),
                                            keyField.c_str(), key);
    });
}

HRESULT CPCContentMgr6::getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value,
                                           BSTR primaryKeyField, LONG* primaryKey) {
    return numberAnswer(primaryKey, database_ != nullptr, [&](std::int32_t& key) {
        const std::u16string table = textOf(tableName), field = textOf(fieldName),
                             keyField = textOf(primaryKeyField);
        return database_->getPKFromLongField(table.c_str(), field.c_str(), value, keyField.c_str(),
                                             key);
    });
}

HRESULT CPCContentMgr6::getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                          BSTR fieldName, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    std::u16string text;
    HRESULT hr = E_FAIL;
    if (database_) {
        const std::u16string table = textOf(tableName), field = textOf(fieldName),
                             keyField = textOf(primaryKeyField);
        hr = database_->getStrFieldFromPK(table.c_str(), field.c_str(), text, keyField.c_str(),
                                          primaryKey);
        if (FAILED(hr)) {
            text.clear();
            hr = E_FAIL;
        }
    }
    *value = allocText(text);
    return hr;
}

HRESULT CPCContentMgr6::getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                           BSTR fieldName, LONG* value) {
    return numberAnswer(value, database_ != nullptr, [&](std::int32_t& n) {
        const std::u16string table = textOf(tableName), field = textOf(fieldName),
                             keyField = textOf(primaryKeyField);
        return database_->getLongFieldFromPK(table.c_str(), field.c_str(), n, keyField.c_str(),
                                             primaryKey);
    });
}

// A statement that fails or is refused (not one statement that reads) answers E_FAIL; one that
// answers no row S_OK with 0 / empty text.
HRESULT CPCContentMgr6::getLongQueryVal(BSTR SQLStatement, LONG* value) {
    return numberAnswer(value, database_ != nullptr, [&](std::int32_t& n) {
        return database_->queryLongValue(textOf(SQLStatement), n);
    });
}

HRESULT CPCContentMgr6::getStringQueryVal(BSTR SQLStatement, BSTR* strVal) {
    if (!strVal) return E_POINTER;
    std::u16string text;
    HRESULT hr = E_FAIL;
    if (database_)
        hr = FAILED(database_->queryStringValue(textOf(SQLStatement), text)) ? E_FAIL : S_OK;
    *strVal = allocText(text);
    return hr;
}

HRESULT CPCContentMgr6::getSongIDsFromSongsTable(BSTR whereClause, BSTR* songIDs) {
    return getMediaIDsFromTable(whereClause, 0, songIDs);
}

HRESULT CPCContentMgr6::getFilePathForSong(LONG songID, BSTR* filePath) {
    if (!filePath) return E_POINTER;
    std::u16string path;
    HRESULT hr = E_FAIL;
    if (database_ && database_->getFilePathForSong(songID, path) == S_OK)
        hr = S_OK;
    else
        path.clear();
    *filePath = allocText(path);
    return hr;
}

HRESULT CPCContentMgr6::getSourceForSong(LONG songID, LONG* source) {
    if (!source) return E_POINTER;
    *source = 0;
    std::int32_t n = 0;
    if (!database_ || database_->getSourceForSong(songID, n) != S_OK) return E_FAIL;
    *source = n;
    return S_OK;
}

HRESULT CPCContentMgr6::getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) {
    if (!sourceFlag) return E_POINTER;
    *sourceFlag = 0;
    std::int32_t n = 0;
    if (!database_ || database_->getContentSourceFlagForSong(songID, n) != S_OK) return E_FAIL;
    *sourceFlag = n;
    return S_OK;
}

}  // namespace talmo::catalog
