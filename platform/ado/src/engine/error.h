// Errors of the engine. The COM objects turn them into HRESULTs, entries of the connection's
// Errors collection and the thread's error information.
#pragma once

#include <exception>
#include <string>

#include "engine/types.h"

namespace talmo::ado::engine {

struct Error : std::exception {
    HRESULT hr = E_FAIL;
    std::u16string description;
    long nativeError = 0;     // the SQLite extended result code, 0 for our own checks
    std::u16string sqlState;  // five characters, empty when unknown

    Error(HRESULT h, std::u16string d, long native = 0, std::u16string state = {});
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;  // the description in UTF-8
};

[[noreturn]] void fail(HRESULT hr, std::u16string description);
[[noreturn]] inline void failAdo(ErrorValueEnum code, std::u16string description) {
    fail(adoError(code), std::move(description));
}

// Texts of ADO's own errors, as ADO words them.
namespace msg {
inline constexpr char16_t kNoCurrentRecord[] =
    u"Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    u"requires a current record.";
inline constexpr char16_t kItemNotFound[] =
    u"Item cannot be found in the collection corresponding to the requested name or ordinal.";
inline constexpr char16_t kObjectClosed[] = u"Operation is not allowed when the object is closed.";
inline constexpr char16_t kObjectOpen[] = u"Operation is not allowed when the object is open.";
inline constexpr char16_t kInvalidArgument[] =
    u"Arguments are of the wrong type, are out of acceptable range, or are in conflict with one "
    u"another.";
inline constexpr char16_t kNotUpdatable[] =
    u"Current Recordset does not support updating. This may be a limitation of the provider, or "
    u"of the selected locktype.";
inline constexpr char16_t kNoBaseTable[] =
    u"Insufficient base table information for updating or refreshing.";
inline constexpr char16_t kRowNotFound[] =
    u"Row cannot be located for updating. Some values may have been changed since it was last "
    u"read.";
inline constexpr char16_t kMultiStep[] =
    u"Multiple-step operation generated errors. Check each status value.";
inline constexpr char16_t kAfterEnd[] = u"Characters found after end of SQL statement.";
inline constexpr char16_t kNotReadOnly[] =
    u"Only a single statement that reads (SELECT) can be opened as a recordset; run writes "
    u"through Execute.";
inline constexpr char16_t kDataConversion[] =
    u"Application uses a value of the wrong type for the current operation.";
inline constexpr char16_t kNoTransaction[] = u"No transaction is active.";
inline constexpr char16_t kForwardOnly[] =
    u"Rowset does not support fetching backward, and a forward-only reader keeps no rows to "
    u"sort, filter, find, count or copy.";
}  // namespace msg

}  // namespace talmo::ado::engine
