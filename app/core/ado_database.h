// The main program's wrapper over the data-access layer: one connection (CADODatabase), one
// query at a time on it (CADORecordset) with typed readers of the current row, and compaction.
// Every operation reports by its result; none throws, except IsEOF and the caller's own moves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/ado.h"
#include "win/base.h"

struct FIELD_INFO {
    char16_t m_strName[15] = {};  // cut to 14 characters
    std::uint16_t m_nType = 0;
    std::int32_t m_lSize = 0;         // the value's actual size in the current row
    std::int32_t m_lDefinedSize = 0;  // a text column's maximum length in characters
    std::int32_t m_lAttributes = 0;
};

class CADODatabase {
  public:
    CADODatabase();
    virtual ~CADODatabase();
    CADODatabase(const CADODatabase&) = delete;
    CADODatabase& operator=(const CADODatabase&) = delete;

    // An empty connection text reopens the last one. A failure shows the error box.
    BOOL Open(const std::u16string& connection, const std::u16string& user = {},
              const std::u16string& password = {});
    BOOL IsOpen();
    void Close();
    // A statement that returns no rows; '?' take `params` in order. A statement with parameters
    // keeps its command for the next call with the same text.
    BOOL Execute(const std::u16string& sql, std::initializer_list<talmo::com::Variant> params = {});
    _ConnectionPtr GetActiveConnection() { return m_pConnection; }

    _ConnectionPtr m_pConnection;
    std::u16string m_strConnection;

  private:
    // A kept command and its parameters, set by position without asking the command for them.
    struct KeptCommand {
        _CommandPtr command;
        std::vector<_ParameterPtr> parameters;
    };
    std::unordered_map<std::u16string, KeptCommand> m_commands;
    // The last statement run: a loop running one statement finds it again without hashing it.
    const std::u16string* m_lastText = nullptr;
    KeptCommand* m_last = nullptr;
};

class CADORecordset {
  public:
    enum { openUnknown = 0, openQuery = 1, openTable = 2, openStoredProc = 3 };

    explicit CADORecordset(CADODatabase* db);
    virtual ~CADORecordset();
    CADORecordset(const CADORecordset&) = delete;
    CADORecordset& operator=(const CADORecordset&) = delete;

    // Option 0 or 1: a query; 2: a table; 3: the text run through the command. FALSE at once on
    // a closed connection or another option.
    BOOL Open(const std::u16string& sql, int option = openUnknown);
    // A query whose '?' take `params` in order (bound through a command).
    BOOL Open(const std::u16string& sql, std::initializer_list<talmo::com::Variant> params);
    BOOL Open(const std::u16string& sql, const std::vector<talmo::com::Variant>& params);
    // The same, read once forward: the rows are read as the recordset moves and none is kept
    // behind it (no record count, no moving back). For walks over many rows.
    BOOL OpenForward(const std::u16string& sql,
                     std::initializer_list<talmo::com::Variant> params = {});
    BOOL IsOpen();
    void Close();
    // Throws the layer's error when the row state cannot be read.
    BOOL IsEOF();
    void MoveNext() { m_pRecordset->MoveNext(); }

    // Values convert by value (integers, booleans, floats in range, decimal texts), all 32 bits
    // kept; NULL reads 0 or ""; anything else answers FALSE with the output unchanged.
    BOOL GetFieldValue(const char16_t* name, std::int32_t& value);
    BOOL GetFieldValue(int index, std::int32_t& value);
    // (The int reader is the signed one: with every 32 bits kept the two read alike.)
    BOOL GetFieldValue(const char16_t* name, std::uint32_t& value);
    BOOL GetFieldValue(const char16_t* name, std::u16string& value,
                       const std::u16string& dateFormat = {});
    BOOL GetFieldValue(int index, std::u16string& value, const std::u16string& dateFormat = {});
    BOOL GetFieldInfo(const char16_t* name, FIELD_INFO* info);
    // One column of every row from the current one on, read in one call (the recordset is at its
    // end afterwards); a value that does not convert leaves its row out. FALSE when the rows
    // cannot be read.
    BOOL GetColumnValues(int index, std::vector<std::int32_t>& values);
    // Up to `rows` rows from the current one on, every field, read in one call: `block` holds
    // them (row after row, the fields of a row side by side), `count` how many rows came. The
    // recordset stands after the last row read. FALSE when the rows cannot be read.
    BOOL GetRowBlock(LONG rows, talmo::com::Variant& block, std::size_t& count);
    // The names of the fields, in order.
    std::vector<std::u16string> GetFieldNames();

    _RecordsetPtr m_pRecordset;
    _CommandPtr m_pCmd;
    _ConnectionPtr m_pConnection;
    std::u16string m_strQuery;

  private:
    bool value(const talmo::com::Variant& index, talmo::com::Variant& out);
    bool value(const char16_t* name, talmo::com::Variant& out);
    // The current row's fields, looked up once per open query (a field reads the current row).
    std::vector<std::pair<std::u16string, FieldPtr>> m_namedFields;
    std::vector<FieldPtr> m_indexedFields;
    BOOL openBound(const std::u16string& sql, const talmo::com::Variant* params, std::size_t count,
                   bool forward = false);
};

// Compacts the source database into the destination (two connection texts).
BOOL CompactJetDatabase(const std::u16string& source, const std::u16string& destination);

// The value conversions of the readers, by themselves.
namespace adovalue {
bool toInt32(const VARIANT& v, std::int32_t& out);
bool toUInt32(const VARIANT& v, std::uint32_t& out);
bool toText(const VARIANT& v, std::u16string& out, const std::u16string& dateFormat);
}  // namespace adovalue
