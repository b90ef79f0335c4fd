/*
 * Wraps ADO connections and recordsets so that callers get BOOL results instead of COM exceptions,
 * and turns VARIANT field values into integers and text. CADODatabase owns the connection and
 * keeps prepared commands by statement text; a CADORecordset takes that connection when
 * constructed and runs queries on it. Field reads go through the `value` overloads, which cache
 * Field objects until the recordset is closed, and then through the adovalue conversions. Database
 * and recordset must be opened, in that order, before rows are read.
 */
#include "ado_database.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "shell_host.h"
#include "win/adox.h"
#include "win/objbase.h"
#include "win/utf.h"

using talmo::com::Bstr;
using talmo::com::ComError;
using talmo::com::Variant;

namespace adovalue {

namespace {

// The fraction is cut off before the range test, so 2147483647.9 still fits a 32-bit integer as
// 2147483647. NaN and infinities are refused first, since casting them to an integer is undefined.
bool fromDouble(double d, double lo, double hi, double& out) {
    if (!std::isfinite(d)) return false;
    d = std::trunc(d);
    if (d < lo || d > hi) return false;
    out = d;
    return true;
}

// Whole decimal text (an optional sign and digits), as a 64-bit value.
bool fromText(const BSTR text, long long& out) {
    std::u16string_view s = talmo::u16view(text);
    bool negative = false;
    if (!s.empty() && (s[0] == u'-' || s[0] == u'+')) {
        negative = s[0] == u'-';
        s.remove_prefix(1);
    }
    // Twelve digits cannot overflow the 64-bit sum; the caller's range test does the rest. A sign
    // alone is left empty here and refused. Blanks, decimal points and exponents fail at the digit
    // test below.
    if (s.empty() || s.size() > 12) return false;
    long long n = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + (c - u'0');
    }
    out = negative ? -n : n;
    return true;
}

// The 96-bit integer is rebuilt as Lo64 + Hi32 × 2^64 and then divided by 10^scale, so 12345 with
// scale 2 gives 123.45. A double holds about 15 to 17 digits, so longer decimals are rounded.
double decimalValue(const DECIMAL& d) {
    double v = static_cast<double>(d.Lo64) + static_cast<double>(d.Hi32) * 18446744073709551616.0;
    v /= std::pow(10.0, d.scale);
    return (d.sign & 0x80) ? -v : v;
}

// The value of a VARIANT as a 64-bit integer, or nothing.
bool wide(const VARIANT& v, long long lo, long long hi, long long& out) {
    long long n = 0;
    double d = 0;
    switch (v.vt) {
        // An empty or NULL field counts as 0 and succeeds, so callers cannot tell it from a stored
        // 0.
        case VT_EMPTY:
        case VT_NULL:
            n = 0;
            break;
        case VT_I1:
            n = v.cVal;
            break;
        case VT_UI1:
            n = v.bVal;
            break;
        case VT_I2:
            n = v.iVal;
            break;
        case VT_UI2:
            n = v.uiVal;
            break;
        case VT_I4:
            n = v.lVal;
            break;
        case VT_UI4:
            n = v.ulVal;
            break;
        case VT_INT:
            n = v.intVal;
            break;
        case VT_UINT:
            n = v.uintVal;
            break;
        case VT_I8:
            n = v.llVal;
            break;
        case VT_UI8:
            // Tested before the cast, because a value above the signed 64-bit range would turn
            // negative and could slip past the lower bound. This needs `hi` to be non-negative, as
            // it is in both callers.
            if (v.ullVal > static_cast<unsigned long long>(hi)) return false;
            n = static_cast<long long>(v.ullVal);
            break;
        case VT_BOOL:
            // True becomes -1, the numeric value of VARIANT_TRUE, not 1.
            n = v.boolVal ? -1 : 0;
            break;
        case VT_R4:
            if (!fromDouble(v.fltVal, static_cast<double>(lo), static_cast<double>(hi), d))
                return false;
            n = static_cast<long long>(d);
            break;
        case VT_R8:
            if (!fromDouble(v.dblVal, static_cast<double>(lo), static_cast<double>(hi), d))
                return false;
            n = static_cast<long long>(d);
            break;
        case VT_DECIMAL:
            if (!fromDouble(decimalValue(v.decVal), static_cast<double>(lo),
                            static_cast<double>(hi), d))
                return false;
            n = static_cast<long long>(d);
            break;
        case VT_BSTR:
            if (!fromText(v.bstrVal, n)) return false;
            break;
        default:
            return false;  // currency, dates, objects, arrays, references
    }
    // The common range test for the integer and text cases; the floating ones have already been
    // held to the same bounds. `out` is written only after it passes.
    if (n < lo || n > hi) return false;
    out = n;
    return true;
}

// 64 bytes hold the longest result of the formats used here: "%.20g" needs a sign, 20 digits, a
// point and an exponent at most.
std::u16string narrow(const char* fmt, double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, d);
    return talmo::toUtf16(buf);
}

}  // namespace

// `out` stays unchanged when the value has no integer form or does not fit.
bool toInt32(const VARIANT& v, std::int32_t& out) {
    long long n;
    if (!wide(v, INT32_MIN, INT32_MAX, n)) return false;
    out = static_cast<std::int32_t>(n);
    return true;
}

bool toUInt32(const VARIANT& v, std::uint32_t& out) {
    // Negative numbers keep their 32-bit pattern, as the column's bits were stored.
    long long n;
    // The range joins both 32-bit readings: -1 is accepted and comes out as 4294967295, while
    // -2147483649 and 4294967296 are refused.
    if (!wide(v, INT32_MIN, UINT32_MAX, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// Handles its own list of types rather than sharing the one in `wide`: a 64-bit integer, for
// instance, converts to a number there but is refused here.
bool toText(const VARIANT& v, std::u16string& out, const std::u16string& dateFormat) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            out.clear();
            return true;
        case VT_I2:
            out = talmo::toUtf16(std::to_string(v.iVal));
            return true;
        case VT_UI1:
            out = talmo::toUtf16(std::to_string(v.bVal));
            return true;
        case VT_INT:
            out = talmo::toUtf16(std::to_string(v.intVal));
            return true;
        case VT_I4:
            out = talmo::toUtf16(std::to_string(v.lVal));
            return true;
        case VT_UI4:
            out = talmo::toUtf16(std::to_string(v.ulVal));
            return true;
        case VT_R4:
            // Ten significant digits show more than a float holds, so 0.1 stored as a float reads
            // "0.1000000015".
            out = narrow("%.10g", v.fltVal);
            return true;
        case VT_R8:
            // Twenty digits show the double's binary value, so 0.1 reads "0.10000000000000000555".
            out = narrow("%.20g", v.dblVal);
            return true;
        case VT_DECIMAL: {
            const double d = static_cast<double>(v.decVal.Lo32) / std::pow(10.0, v.decVal.scale);
            out = narrow("%.20g", (v.decVal.sign & 0x80) ? -d : d);
            return true;
        }
        case VT_DATE: {
            // The date's own fields, with no time-zone shift.
            SYSTEMTIME st{};
            if (!VariantTimeToSystemTime(v.date, &st)) return false;
            std::tm tm{};
            // std::tm counts years from 1900 and months from 0, SYSTEMTIME from the year 0 and
            // from month 1: 2024 and 3 become 124 and 2. Weekdays start at Sunday = 0 in both.
            tm.tm_year = st.wYear - 1900;
            tm.tm_mon = st.wMonth - 1;
            tm.tm_mday = st.wDay;
            tm.tm_hour = st.wHour;
            tm.tm_min = st.wMinute;
            tm.tm_sec = st.wSecond;
            tm.tm_wday = st.wDayOfWeek;
            const std::string fmt =
                dateFormat.empty() ? "%Y-%m-%d %H:%M:%S" : talmo::toUtf8(dateFormat);
            char buf[256];
            const std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
            // strftime returns 0 when the result does not fit the buffer, whose contents are then
            // unspecified, so nothing is taken from it.
            if (n == 0 && !fmt.empty()) return false;
            out = talmo::toUtf16(std::string_view(buf, n));
            return true;
        }
        case VT_BSTR:
            out = talmo::u16view(v.bstrVal);
            return true;
        case VT_BOOL:
            // Only the exact value VARIANT_TRUE gives "T".
            out = v.boolVal == VARIANT_TRUE ? u"T" : u"F";
            return true;
        default:
            return false;
    }
}

}  // namespace adovalue

// ---- CADODatabase -------------------------------------------------------------------------------

CADODatabase::CADODatabase() {
    // COM must be initialised on this thread before the connection can be created. A failed
    // creation is swallowed and leaves m_pConnection null, which Open, IsOpen and Execute test
    // for.
    CoInitialize(nullptr);
    try {
        m_pConnection = talmo::ado::createConnection();
    } catch (...) {
    }
}

CADODatabase::~CADODatabase() {
    Close();
    // The interface has to be released before CoUninitialize; the smart pointer's own destructor
    // would run too late.
    m_pConnection = nullptr;
    m_strConnection.clear();
    CoUninitialize();
}

BOOL CADODatabase::Open(const std::u16string& connection, const std::u16string& user,
                        const std::u16string& password) {
    if (!m_pConnection) return FALSE;
    try {
        if (IsOpen()) Close();
        // Kept commands are bound to the connection as it was, so they go before it is opened
        // again. m_lastText and m_last point into m_commands and must be reset together with it.
        m_commands.clear();
        m_lastText = nullptr;
        m_last = nullptr;
        // An empty connection text reopens with the one used last.
        if (!connection.empty()) m_strConnection = connection;
        HRESULT hr = m_pConnection->raw_Open(Bstr(m_strConnection), Bstr(user), Bstr(password), 0);
        // Only S_OK counts as open. Other results go to check, and a ComError ends in the message
        // below; this is the one database call here that reports its error to the user.
        if (hr == S_OK) return TRUE;
        talmo::ado::check(hr);
    } catch (const ComError& e) {
        shellhost::ShowDatabaseError(e.description());
    }
    return FALSE;
}

BOOL CADODatabase::IsOpen() {
    try {
        return m_pConnection && m_pConnection->GetState() != adStateClosed;
    } catch (...) {
        return FALSE;
    }
}

// Commands are dropped first because they hold references to the connection. Calling it on a
// closed database does no harm, since IsOpen is asked before ADO, which raises an error on a
// second close.
void CADODatabase::Close() {
    m_commands.clear();
    m_lastText = nullptr;
    m_last = nullptr;
    try {
        if (IsOpen()) m_pConnection->Close();
    } catch (...) {
    }
}

BOOL CADODatabase::Execute(const std::u16string& sql, std::initializer_list<Variant> params) {
    if (!m_pConnection) return FALSE;
    try {
        m_pConnection->PutCursorLocation(adUseClient);
        if (params.size() == 0) {
            // A statement without parameters runs directly and is not kept in m_commands.
            m_pConnection->Execute(Bstr(sql), nullptr, adExecuteNoRecords);
            return TRUE;
        }
        // One command per statement text: later calls only set its parameters' values.
        if (!m_last || *m_lastText != sql) {
            auto it = m_commands.try_emplace(sql).first;
            m_lastText = &it->first;
            m_last = &it->second;
        }
        KeptCommand& kept = *m_last;
        // The same text with a different number of values cannot reuse its parameter objects, so
        // the entry is emptied and built again.
        if (kept.command && kept.parameters.size() != params.size()) kept = KeptCommand{};
        if (!kept.command) {
            _CommandPtr made = talmo::ado::createCommand();
            made->PutRefActiveConnection(m_pConnection.get());
            made->PutCommandText(Bstr(sql));
            made->PutCommandType(adCmdText);
            talmo::ado::check(made->put_Prepared(VARIANT_TRUE));
            ParametersPtr ps = made->GetParameters();
            std::vector<_ParameterPtr> madeParams;
            for (const Variant& v : params) {
                madeParams.push_back(made->CreateParameter(Bstr(), adVariant, adParamInput, 0, v));
                ps->Append(madeParams.back());
            }
            // Stored only when the command and its parameters are complete. If a step above
            // throws, the entry keeps no command and the next call starts afresh.
            kept = KeptCommand{made, std::move(madeParams)};
        } else {
            // Values are matched by position, so callers must pass them in the order of the
            // statement's placeholders. The sizes are known to be equal at this point.
            std::size_t i = 0;
            for (const Variant& v : params)
                kept.parameters[i++]->PutValue(v);
        }
        _CommandPtr& cmd = kept.command;
        cmd->Execute(nullptr, nullptr,
                     static_cast<LONG>(adCmdText) | static_cast<LONG>(adExecuteNoRecords));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// ---- CADORecordset ------------------------------------------------------------------------------

CADORecordset::CADORecordset(CADODatabase* db) {
    // As with the database, a failed creation leaves null pointers that the open functions test.
    try {
        m_pRecordset = talmo::ado::createRecordset();
        m_pCmd = talmo::ado::createCommand();
    } catch (...) {
    }
    // Without a database the connection stays null, and the opens then return FALSE.
    if (db) m_pConnection = db->GetActiveConnection();
}

CADORecordset::~CADORecordset() {
    Close();
    m_pRecordset = nullptr;
    m_pCmd = nullptr;
    m_pConnection = nullptr;
}

// A closed connection makes the recordset count as closed too, whatever its own state says.
BOOL CADORecordset::IsOpen() {
    try {
        return m_pRecordset && m_pConnection && m_pConnection->GetState() != adStateClosed &&
               m_pRecordset->GetState() != adStateClosed;
    } catch (...) {
        return FALSE;
    }
}

void CADORecordset::Close() {
    // The cached Field objects belong to the rows being closed. They are dropped even if the
    // recordset is no longer open, so that a later query cannot read through old ones.
    m_namedFields.clear();
    m_indexedFields.clear();
    if (!IsOpen()) return;
    // A recordset that takes no sort (a forward reader) is closed all the same.
    try {
        m_pRecordset->PutSort(Bstr(u""));
    } catch (...) {
    }
    try {
        m_pRecordset->Close();
    } catch (...) {
    }
}

BOOL CADORecordset::Open(const std::u16string& sql, int option) {
    try {
        if (!m_pConnection || !m_pRecordset || m_pConnection->GetState() == adStateClosed)
            return FALSE;
        // `option` must lie between openUnknown and openStoredProc; this is tested before Close,
        // so a bad one leaves the current rows open.
        if (option < openUnknown || option > openStoredProc) return FALSE;
        Close();
        // An empty text runs the previous query again.
        if (!sql.empty()) m_strQuery = sql;
        // Leading blanks would hide the "select " test below. A text of blanks only becomes empty,
        // since erasing up to npos removes it all.
        m_strQuery.erase(0, m_strQuery.find_first_not_of(u" \t\r\n"));
        // ADO takes cursor type and location only on a closed recordset, which is why Close comes
        // first.
        m_pRecordset->PutCursorType(adOpenStatic);
        m_pRecordset->PutCursorLocation(adUseClient);
        // A text starting with "select ", in any case, is opened as a query whatever `option`
        // says. Only a space after the word counts; with a line break there, `option` decides.
        const bool select = talmo::foldAscii(m_strQuery.substr(0, 7)) == u"select ";
        if (option == openStoredProc && !select) {
            m_pCmd->PutRefActiveConnection(m_pConnection.get());
            m_pCmd->PutCommandText(Bstr(m_strQuery));
            m_pCmd->PutCommandType(adCmdText);
            m_pConnection->PutCursorLocation(adUseClient);
            // Execute returns a new recordset that replaces the member, taking its cursor location
            // from the connection, hence the setting just above.
            m_pRecordset = m_pCmd->Execute(nullptr, nullptr, adCmdText);
        } else if (option == openTable && !select) {
            m_pRecordset->Open(Variant(m_strQuery), Variant(m_pConnection.get()), adOpenKeyset,
                               adLockOptimistic, adCmdTable);
        } else {
            m_pRecordset->Open(Variant(m_strQuery), Variant(m_pConnection.get()), adOpenStatic,
                               adLockOptimistic, adCmdUnknown);
        }
        return m_pRecordset ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

BOOL CADORecordset::Open(const std::u16string& sql, std::initializer_list<Variant> params) {
    return openBound(sql, params.begin(), params.size());
}

BOOL CADORecordset::Open(const std::u16string& sql, const std::vector<Variant>& params) {
    return openBound(sql, params.data(), params.size());
}

BOOL CADORecordset::OpenForward(const std::u16string& sql, std::initializer_list<Variant> params) {
    return openBound(sql, params.begin(), params.size(), true);
}

BOOL CADORecordset::openBound(const std::u16string& sql, const Variant* params, std::size_t count,
                              bool forward) {
    try {
        if (!m_pConnection || !m_pRecordset || m_pConnection->GetState() == adStateClosed)
            return FALSE;
        Close();
        m_strQuery = sql;
        // A new command for each open, so parameters of an earlier query cannot pile up in front
        // of these.
        m_pCmd = talmo::ado::createCommand();
        m_pCmd->PutRefActiveConnection(m_pConnection.get());
        m_pCmd->PutCommandText(Bstr(sql));
        m_pCmd->PutCommandType(adCmdText);
        ParametersPtr ps = m_pCmd->GetParameters();
        for (std::size_t i = 0; i < count; ++i)
            ps->Append(m_pCmd->CreateParameter(Bstr(), adVariant, adParamInput, 0, params[i]));
        if (forward) {
            // The forward reader is a recordset of its own and replaces the member; the other path
            // reuses the existing one.
            m_pRecordset = talmo::ado::openForwardReader(m_pCmd.get());
            return TRUE;
        }
        // The command already carries its connection, and ADO refuses a second one beside it, so
        // that argument is passed as missing.
        m_pRecordset->Open(Variant(m_pCmd.get()), vtMissing, adOpenStatic, adLockOptimistic,
                           adCmdText);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// Nothing is caught or tested here, so call it only after an open that returned TRUE.
BOOL CADORecordset::IsEOF() {
    return m_pRecordset->GetadoEOF() == VARIANT_TRUE;
}

bool CADORecordset::value(const Variant& index, Variant& out) {
    try {
        // The index must arrive as a VT_I2, which is why the GetFieldValue overloads cast to
        // SHORT.
        if (!m_pRecordset || index.vt != VT_I2 || index.iVal < 0) return false;
        const auto i = static_cast<std::size_t>(index.iVal);
        // Asking for field 3 first makes room for 4 entries; the other three stay null until they
        // are asked for.
        if (i >= m_indexedFields.size()) m_indexedFields.resize(i + 1);
        if (!m_indexedFields[i]) m_indexedFields[i] = m_pRecordset->GetFields()->GetItem(index);
        // A Field object follows the cursor, so one lookup serves all rows and GetValue gives the
        // current row's value.
        out = m_indexedFields[i]->GetValue();
        return true;
    } catch (...) {
        return false;
    }
}

bool CADORecordset::value(const char16_t* name, Variant& out) {
    try {
        if (!m_pRecordset || !name) return false;
        const std::u16string_view n(name);
        // A linear search over the names used so far. The comparison is exact, so another spelling
        // of the same column gets an entry of its own.
        std::size_t i = 0;
        while (i < m_namedFields.size() && m_namedFields[i].first != n)
            ++i;
        if (i == m_namedFields.size())
            m_namedFields.emplace_back(std::u16string(n),
                                       m_pRecordset->GetFields()->GetItem(Variant(name)));
        out = m_namedFields[i].second->GetValue();
        return true;
    } catch (...) {
        return false;
    }
}

// `out` keeps its old value when the field is missing or does not convert; a NULL field is a
// success with 0.
BOOL CADORecordset::GetFieldValue(const char16_t* name, std::int32_t& out) {
    Variant v;
    return value(name, v) && adovalue::toInt32(v, out);
}

BOOL CADORecordset::GetFieldValue(int index, std::int32_t& out) {
    Variant v;
    return value(Variant(static_cast<SHORT>(index)), v) && adovalue::toInt32(v, out);
}

BOOL CADORecordset::GetFieldValue(const char16_t* name, std::uint32_t& out) {
    Variant v;
    return value(name, v) && adovalue::toUInt32(v, out);
}

BOOL CADORecordset::GetFieldValue(const char16_t* name, std::u16string& out,
                                  const std::u16string& dateFormat) {
    Variant v;
    // A NULL field gives an empty text and TRUE. `dateFormat` is a strftime pattern and matters
    // only for date fields.
    return value(name, v) && adovalue::toText(v, out, dateFormat);
}

BOOL CADORecordset::GetFieldValue(int index, std::u16string& out,
                                  const std::u16string& dateFormat) {
    Variant v;
    return value(Variant(static_cast<SHORT>(index)), v) && adovalue::toText(v, out, dateFormat);
}

BOOL CADORecordset::GetFieldInfo(const char16_t* name, FIELD_INFO* info) {
    if (!info) return FALSE;
    *info = FIELD_INFO{};
    try {
        FieldPtr f = m_pRecordset->GetFields()->GetItem(Variant(name));
        const Bstr fieldName = f->GetName();
        // The name is cut to 14 characters. The copy writes no terminator of its own; the rest of
        // the array keeps what the reset above put there.
        const std::u16string_view n = fieldName.view().substr(0, 14);
        std::copy(n.begin(), n.end(), info->m_strName);
        info->m_lDefinedSize = static_cast<std::int32_t>(f->GetDefinedSize());
        info->m_nType = static_cast<std::uint16_t>(f->GetType());
        info->m_lAttributes = f->GetAttributes();
        // The actual size belongs to a row's value, so it is read only when there is a current
        // row; otherwise m_lSize stays as reset.
        if (m_pRecordset->GetadoEOF() != VARIANT_TRUE)
            info->m_lSize = static_cast<std::int32_t>(f->GetActualSize());
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL CADORecordset::GetColumnValues(int index, std::vector<std::int32_t>& values) {
    try {
        if (!m_pRecordset || index < 0) return FALSE;
        // No rows left is a success that adds nothing.
        if (m_pRecordset->GetadoEOF() == VARIANT_TRUE) return TRUE;
        Variant rows;
        // Fetching one column for all remaining rows in one call avoids a round through ADO per
        // row. It leaves the cursor at the end, so the rows cannot be read again without moving
        // back.
        const HRESULT hr = m_pRecordset->raw_GetRows(-1 /* the rest */, vtMissing,
                                                     Variant(static_cast<SHORT>(index)), &rows);
        if (FAILED(hr) || rows.vt != (VT_ARRAY | VT_VARIANT) || !rows.parray) return FALSE;
        talmo::com::SafeArrayAccess<VARIANT> a(rows.parray);
        values.reserve(values.size() + a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            std::int32_t v = 0;
            // Values that do not convert are skipped, so the list can be shorter than the row
            // count and positions need not match rows. NULL is kept as 0.
            if (adovalue::toInt32(a[i], v)) values.push_back(v);
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL CADORecordset::GetRowBlock(LONG rows, Variant& block, std::size_t& count) {
    count = 0;
    block = Variant();
    try {
        if (!m_pRecordset) return FALSE;
        // The end of the rows is TRUE with a count of 0, so a reading loop must stop on the count,
        // not on the result.
        if (m_pRecordset->GetadoEOF() == VARIANT_TRUE) return TRUE;
        const HRESULT hr = m_pRecordset->raw_GetRows(rows, vtMissing, vtMissing, &block);
        if (FAILED(hr) || block.vt != (VT_ARRAY | VT_VARIANT) || !block.parray ||
            block.parray->cDims != 2)
            return FALSE;
        // The descriptor stores its bounds in reverse order: for 3 fields and 50 rows, entry 0
        // holds 50 and entry 1 holds 3. It can be less than `rows` near the end.
        count = block.parray->rgsabound[0].cElements;  // the last dimension: the rows
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

std::vector<std::u16string> CADORecordset::GetFieldNames() {
    std::vector<std::u16string> names;
    try {
        FieldsPtr fields = m_pRecordset->GetFields();
        const LONG n = fields->GetCount();
        for (LONG i = 0; i < n; ++i)
            names.emplace_back(fields->GetItem(Variant(i))->GetName().view());
    } catch (...) {
        // A failure part way gives an empty list rather than a partial one.
        names.clear();
    }
    return names;
}

BOOL CompactJetDatabase(const std::u16string& source, const std::u16string& destination) {
    // Has its own COM initialisation, so it works without a CADODatabase on this thread.
    CoInitialize(nullptr);
    BOOL ok = FALSE;
    try {
        // The engine lives inside the try block, so it is released before CoUninitialize below.
        IJetEnginePtr engine = talmo::ado::createJetEngine();
        ok = engine && engine->raw_CompactDatabase(Bstr(source), Bstr(destination)) == S_OK;
    } catch (...) {
        ok = FALSE;
    }
    CoUninitialize();
    return ok;
}
