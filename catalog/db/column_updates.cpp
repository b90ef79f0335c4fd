// Rewriting columns of one row found by its key, in a transaction: the shared path of the
// rename and setting operations of playlists, slideshows, equaliser presets and genres.
#include <mutex>

#include "operations_internal.h"

using catalogops::Transaction;
using talmo::com::Variant;

HRESULT PCDatabaseUtils::updateColumns(
    const char16_t* table, const char16_t* keyColumn, std::int32_t key,
    std::initializer_list<std::pair<const char16_t*, Variant>> values) {
    std::lock_guard g(lock());
    if (!connection()) return E_FAIL;
    try {
        _RecordsetPtr rs =
            openTable(table, std::u16string(keyColumn) + u" = " + catalogops::decimal(key));
        if (rs->GetRecordCount() == 1) {
            Transaction t(*this);
            if (FAILED(t.began())) return t.began();
            try {
                FieldsPtr fields = rs->GetFields();
                for (const auto& [column, value] : values)
                    fields->GetItem(Variant(column))->PutValue(value);
                rs->Update();
            } catch (...) {
                HRESULT hr = catalogops::caught(*this);
                try {
                    rs->CancelUpdate();
                } catch (...) {
                }
                return hr;
            }
            HRESULT hr = t.commit();
            if (FAILED(hr)) return hr;
        }
        rs->Close();
        return S_OK;
    } catch (...) {
        return catalogops::caught(*this);
    }
}
