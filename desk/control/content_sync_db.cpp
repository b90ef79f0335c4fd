// The content sync object's own connection to the library database, its queries and field
// readers. Every value a statement needs is bound; identifier lists come as parsed numbers.
#include "content_sync.h"

namespace talmo::desk {

namespace {

using com::Bstr;
using com::Variant;

constexpr char16_t kProvider[] = u"Provider=Microsoft.JET.OLEDB.4.0;Data source = ";

}  // namespace

// Opens the library and stores the connection only after Open has succeeded, so a connection_ that
// is set is one that was opened. An empty path counts as failure like an unreadable setting.
HRESULT CPCContentSync::openDatabase() {
    std::u16string path;
    if (!settings_.getDatabasePath(path)) path.clear();
    // The path is a file path, never a piece of the connection string: it always goes in
    // quotes, and a path holding a quote (no Windows path can) is refused.
    if (path.empty() || path.find(u'"') != std::u16string::npos) return E_FAIL;
    try {
        _ConnectionPtr connection = ado::createConnection();
        if (!connection) return E_FAIL;
        connection->Open(Bstr(kProvider + (u"\"" + path + u"\"")));
        connection_ = connection;
        return S_OK;
    } catch (const com::ComError&) {
        // Nothing is kept: the next query opens again, so a passing failure does not last.
        return E_FAIL;
    }
}

// Opens the database on first use and keeps the connection for later calls. A null result stands
// for a failed open as well as a failed statement, so callers cannot tell the two apart.
_RecordsetPtr CPCContentSync::query(const std::u16string& sql, const std::vector<Variant>& values) {
    if (!connection_ && FAILED(openDatabase())) return nullptr;
    try {
        _CommandPtr command = ado::createCommand();
        command->PutRefActiveConnection(connection_.get());
        command->PutCommandText(Bstr(sql));
        command->PutCommandType(adCmdText);
        ParametersPtr parameters = command->GetParameters();
        // Parameters are matched by position: the first value fills the first question mark, so
        // the order of `values` must follow the order of the marks in `sql`.
        for (const Variant& v : values)
            parameters->Append(command->CreateParameter(Bstr(), adVariant, adParamInput, 0, v));
        return ado::openForwardReader(command.get());
    } catch (const com::ComError&) {
        return nullptr;
    }
}

// Turns the exception GetCollect throws for a missing column into an HRESULT, so row callbacks
// have only return codes to check.
HRESULT CPCContentSync::readTextField(_Recordset* rs, const Variant& column, std::u16string& out) {
    out.clear();
    try {
        return readTextField(rs->GetCollect(column), out);
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentSync::readLongField(_Recordset* rs, const Variant& column, std::int32_t& out) {
    out = 0;
    try {
        return readLongField(rs->GetCollect(column), out);
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentSync::readTextField(const VARIANT& value, std::u16string& out) {
    out.clear();
    // There is no conversion: a database Null arrives as VT_NULL and is reported as E_FAIL with
    // `out` empty, not as an empty text.
    if (value.vt != VT_BSTR) return E_FAIL;
    // A null BSTR is a valid empty string. The length comes from the BSTR itself, so a zero
    // character inside the text does not cut it.
    out.assign(value.bstrVal ? value.bstrVal : u"",
               value.bstrVal ? SysStringLen(value.bstrVal) : 0);
    return S_OK;
}

HRESULT CPCContentSync::readLongField(const VARIANT& value, std::int32_t& out) {
    out = 0;
    // Only a 32-bit integer column is accepted; a 16-bit one or a Null fails and leaves 0.
    if (value.vt != VT_I4) return E_FAIL;
    out = value.lVal;
    return S_OK;
}

HRESULT CPCContentSync::getSongFileSize(std::int32_t songID, std::uint64_t& size) {
    size = 0;
    return walkRows(
        query(u"SELECT SongID, FileSizeBytes FROM Songs WHERE SongID = ?", {Variant(LONG(songID))}),
        [&](_Recordset* rs) {
            std::int32_t bytes = 0;
            if (FAILED(readLongField(rs, u"FileSizeBytes", bytes))) return E_FAIL;
            // The column is signed, so sizes from 2 GB up are stored as negative numbers:
            // -2147483648 is read back as 2147483648.
            size = static_cast<std::uint32_t>(bytes);
            return S_OK;
        });
}

HRESULT CPCContentSync::findSongIDByPath(const std::u16string& path, std::int32_t& songID) {
    songID = 0;
    if (!manager_) return E_FAIL;
    LONG id = 0;
    const HRESULT hr = manager_->getSongIDFromPath(Bstr(path), &id);
    songID = id;
    return hr;
}

// Takes "12,7" as 12 and 7 and refuses empty text, blanks, signs, "1,,2" and "1,". After a refusal
// `ids` may still hold the numbers read before the fault.
bool CPCContentSync::parseIdList(std::u16string_view text, std::vector<std::int32_t>& ids) {
    ids.clear();
    if (text.empty()) return false;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(u',', at);
        if (end == std::u16string_view::npos) end = text.size();
        // At most ten digits, the length of 2147483647, which also keeps the 64-bit sum from
        // overflowing.
        if (end == at || end - at > 10) return false;
        std::int64_t value = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (text[i] < u'0' || text[i] > u'9') return false;
            value = value * 10 + (text[i] - u'0');
        }
        if (value > 0x7FFFFFFF) return false;
        ids.push_back(static_cast<std::int32_t>(value));
        at = end + 1;
        if (end == text.size()) break;
    }
    return true;
}

}  // namespace talmo::desk
