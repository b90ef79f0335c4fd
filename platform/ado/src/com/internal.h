// Shared pieces of the data-access COM objects: conversions between VARIANTs and engine values,
// error reporting (the connection's Errors collection and the thread's error info), property
// bags and the private interface through which objects of this library find each other's
// engine objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/rowset.h"
#include "win/ado.h"
#include "win/adobinding.h"
#include "win/adox.h"
#include "win/comserver.h"

namespace talmo::ado::detail {

using engine::Value;
using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;

// ---- Values ------------------------------------------------------------------------------------

// A VARIANT argument as a value (by-reference arguments followed; empty, null and missing are
// null). Throws engine::Error for what has no value form (objects, arrays of other than bytes).
Value toValue(const VARIANT& v);
// The VARIANT of a field value: integer fields VT_I4, texts VT_BSTR, dates VT_DATE, nulls
// VT_NULL.
void toVariant(const Value& v, DataTypeEnum type, VARIANT* out);
// A text argument (VT_BSTR, or anything that converts to text); empty for missing.
std::u16string variantText(const VARIANT& v);
bool isMissing(const VARIANT& v);
// An integer argument (index, option); `fallback` when missing.
long variantLong(const VARIANT& v, long fallback);

// ---- Errors ------------------------------------------------------------------------------------

struct ErrorRecord {
    HRESULT number = E_FAIL;
    std::u16string source;
    std::u16string description;
    std::u16string sqlState;
    long nativeError = 0;
};

// The errors of a connection's last failed operation (shared with its Errors collection and
// with the recordsets and commands that run on it).
class ErrorList {
  public:
    void set(const ErrorRecord& r) {
        std::lock_guard g(mu_);
        list_.clear();
        list_.push_back(r);
    }
    void clear() {
        std::lock_guard g(mu_);
        list_.clear();
    }
    std::vector<ErrorRecord> snapshot() {
        std::lock_guard g(mu_);
        return list_;
    }

  private:
    std::mutex mu_;
    std::vector<ErrorRecord> list_;
};

// Runs body at a COM method's boundary: an engine error becomes the method's HRESULT, the entry
// of `errors` (when given) and the thread's error info with `source`; ComError and other
// exceptions as talmo::com::comBoundary does.
template <class F>
HRESULT boundary(const std::shared_ptr<ErrorList>& errors, REFIID iid, const char16_t* source,
                 F&& body) noexcept;

HRESULT reportError(const engine::Error& e, const std::shared_ptr<ErrorList>& errors, REFIID iid,
                    const char16_t* source) noexcept;

template <class F>
HRESULT boundary(const std::shared_ptr<ErrorList>& errors, REFIID iid, const char16_t* source,
                 F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const engine::Error& e) {
        return reportError(e, errors, iid, source);
    } catch (...) {
        return talmo::com::detail::hresultFromCurrentException();
    }
}

inline HRESULT outPtr(void* p) {
    return p ? S_OK : E_POINTER;
}

// ---- Private identity of this library's objects
// ---------------------------------------------------

// Answered by Connection objects of this library: their engine database and error list.
struct IAdoConnectionImpl : IUnknown {
    virtual std::shared_ptr<engine::Database> database() = 0;
    virtual std::shared_ptr<ErrorList> errorList() = 0;
    virtual CursorLocationEnum cursorLocation() = 0;

  protected:
    ~IAdoConnectionImpl() = default;
};
TALMO_DECLARE_IID(IAdoConnectionImpl, "{6D1F4C38-2B7A-4E55-9C8B-0E2A7D5A1C01}")

// Answered by Command objects of this library (Recordset.Open with a command as its source).
struct IAdoCommandImpl : IUnknown {
    virtual std::u16string commandText() = 0;
    virtual CommandTypeEnum commandType() = 0;
    virtual std::vector<Value> parameterValues() = 0;
    virtual ComPtr<_Connection> commandConnection() = 0;

  protected:
    ~IAdoCommandImpl() = default;
};
TALMO_DECLARE_IID(IAdoCommandImpl, "{6D1F4C38-2B7A-4E55-9C8B-0E2A7D5A1C02}")

// A connection object of this library attached to an already open database (Catalog.Create).
ComPtr<_Connection> connectionFor(std::shared_ptr<engine::Database> db,
                                  std::u16string connectionString);
// The connection a VARIANT names: a connection object, or a connection string opened anew.
ComPtr<_Connection> connectionFromVariant(const VARIANT& v);
IAdoConnectionImpl* connectionImpl(_Connection* c);

// A recordset object over an existing store (Connection.Execute, Command.Execute, Clone).
ComPtr<_Recordset> recordsetFor(std::unique_ptr<engine::Cursor> cursor, ComPtr<_Connection> conn,
                                CursorTypeEnum cursorType, LockTypeEnum lockType,
                                CursorLocationEnum location);
// An open recordset for a command's text and parameters.
ComPtr<_Recordset> openQuery(_Connection* conn, std::u16string_view text, CommandTypeEnum type,
                             const std::vector<Value>& params, CursorTypeEnum cursorType,
                             LockTypeEnum lockType, CursorLocationEnum location);
// Runs a command's text: a query gives an open recordset (unless adExecuteNoRecords), a write
// the rows affected and a closed recordset.
// What a command keeps between runs of its text: the text's translation and where its
// statement sits in the connection's statement cache.
struct CommandMemo {
    std::u16string text;  // the text the rest belongs to
    std::shared_ptr<const engine::SqlText> translated;
    engine::CacheSlot slot;
};
// With a memo, a text run before is neither translated nor looked up again.
ComPtr<_Recordset> executeText(_Connection* conn, std::u16string_view text, LONG options,
                               const std::vector<Value>& params, VARIANT* recordsAffected,
                               CommandMemo* memo = nullptr);

// ---- Properties
// ----------------------------------------------------------------------------------

struct PropertyEntry {
    std::u16string name;
    Variant value;
    DataTypeEnum type = adVariant;
    LONG attributes = 0;
    bool readOnly = false;
};

// A bag of named properties shared between an object and its Properties collection.
class PropertyBag {
  public:
    void add(std::u16string name, Variant value, DataTypeEnum type, bool readOnly = false);
    // Null when absent.
    PropertyEntry* find(std::u16string_view name);
    std::vector<PropertyEntry>& entries() { return entries_; }
    std::recursive_mutex mu;

  private:
    std::vector<PropertyEntry> entries_;
};

ComPtr<Properties> propertiesFor(std::shared_ptr<PropertyBag> bag);

}  // namespace talmo::ado::detail
