#include "engine/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "win/utf.h"

namespace talmo::ado::engine {

namespace {

// Puts a finished temporary file at a name that must not exist yet. link() refuses an existing
// name, so a file that appeared meanwhile is never replaced; file systems without hard links
// get a rename after a last check.
bool placeNew(const std::string& tmp, const std::string& path) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

// Characters of XML names (XML 1.0, fifth edition). Code points past the basic plane come as
// surrogate pairs and are taken whole.
bool isNameStart(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
           c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool isNameChar(char32_t c) {
    return isNameStart(c) || (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// The code point at i (a whole surrogate pair), or 0xFFFF for a lone surrogate; i moves past it.
char32_t nextCodePoint(std::u16string_view s, std::size_t& i) {
    char32_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        return 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    }
    if (c >= 0xD800 && c <= 0xDFFF) return 0xFFFF;
    return c;
}

bool isNcName(std::u16string_view n) {
    if (n.empty()) return false;
    std::size_t i = 0;
    if (!isNameStart(nextCodePoint(n, i))) return false;
    while (i < n.size()) {
        if (!isNameChar(nextCodePoint(n, i))) return false;
    }
    // Names beginning with "xml" are reserved.
    return !(n.size() >= 3 && equalNoCase(n.substr(0, 3), u"xml"));
}

// UTF-8 of a text for an XML document: characters that XML 1.0 cannot hold at all (controls
// other than tab, line feed and carriage return, U+FFFE, U+FFFF, lone surrogates) become U+FFFD,
// so that the document stays readable by any parser.
std::string xmlText(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = nextCodePoint(s, i);
        bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                       (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
        if (allowed) {
            out.append(s.substr(at, i - at));
        } else {
            out.push_back(u'\uFFFD');
        }
    }
    return toUtf8(out);
}

struct XmlType {
    const char* dt;
    const char* dbtype;  // rs:dbtype or null
    bool fixed;
    int precision;
};

XmlType xmlType(DataTypeEnum t) {
    switch (t) {
        case adInteger:
            return {"int", nullptr, true, 10};
        case adSmallInt:
            return {"i2", nullptr, true, 5};
        case adTinyInt:
            return {"i1", nullptr, true, 3};
        case adUnsignedTinyInt:
            return {"ui1", nullptr, true, 3};
        case adUnsignedSmallInt:
            return {"ui2", nullptr, true, 5};
        case adUnsignedInt:
            return {"ui4", nullptr, true, 10};
        case adBigInt:
            return {"i8", nullptr, true, 19};
        case adUnsignedBigInt:
            return {"ui8", nullptr, true, 20};
        case adSingle:
            return {"r4", nullptr, true, 7};
        case adDouble:
            return {"float", nullptr, true, 15};
        case adCurrency:
            return {"i8", "currency", true, 19};
        case adNumeric:
        case adDecimal:
            return {"number", "numeric", true, 19};
        case adBoolean:
            return {"boolean", nullptr, true, 0};
        case adDate:
            return {"dateTime", "variantdate", true, 0};
        case adGUID:
            return {"uuid", nullptr, true, 0};
        case adBinary:
        case adVarBinary:
        case adLongVarBinary:
            return {"bin.hex", nullptr, false, 0};
        default:
            return {"string", nullptr, false, 0};
    }
}

std::string valueText(const Value& v, DataTypeEnum t) {
    if (t == adDate && v.isNumber()) return toUtf8(dateIsoText(v.number()));
    if (t == adBoolean && v.isNumber()) return v.number() != 0 ? "True" : "False";
    if (v.isText()) return xmlText(v.asText());
    if (v.isNumber()) return toUtf8(numberText(v));
    if (v.isBlob()) {
        static const char* hex = "0123456789abcdef";
        std::string s;
        for (char ch : v.asBlob()) {
            auto b = static_cast<std::uint8_t>(ch);
            s.push_back(hex[b >> 4]);
            s.push_back(hex[b & 15]);
        }
        return s;
    }
    return {};
}

std::string temporaryBeside(const std::string& path) {
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", rd());
    return path + suffix;
}

}  // namespace

std::string rowsetXml(Cursor& c) {
    RecordStore& s = c.store();
    StoreGuard g(s);
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("xml");
    root.append_attribute("xmlns:s") = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
    root.append_attribute("xmlns:dt") = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
    root.append_attribute("xmlns:rs") = "urn:schemas-microsoft-com:rowset";
    root.append_attribute("xmlns:z") = "#RowsetSchema";
    pugi::xml_node schema = root.append_child("s:Schema");
    schema.append_attribute("id") = "RowsetSchema";
    pugi::xml_node et = schema.append_child("s:ElementType");
    et.append_attribute("name") = "row";
    et.append_attribute("content") = "eltOnly";
    bool updatable = !s.db || (s.updatable() && !s.table.empty());
    if (updatable) et.append_attribute("rs:updatable") = "true";

    // Each field's attribute name: its own name when that is an XML name not taken yet (names
    // compared without regard to case, as fields are found), else "c<position>" with the field's
    // name beside it. Attributes of one element must differ.
    std::vector<std::string> names;
    std::vector<std::u16string> taken;
    auto isTaken = [&](std::u16string_view n) {
        for (const std::u16string& t : taken) {
            if (equalNoCase(t, n)) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < c.fieldCount(); ++i) {
        const FieldMeta& f = c.field(i);
        bool own = isNcName(f.name) && !isTaken(f.name);
        std::u16string name = f.name;
        if (!own) {
            name = u"c";
            name += toUtf16(std::to_string(i));
            while (isTaken(name))
                name += u"_";
        }
        taken.push_back(name);
        names.push_back(toUtf8(name));
        pugi::xml_node at = et.append_child("s:AttributeType");
        at.append_attribute("name") = names.back().c_str();
        if (!own) at.append_attribute("rs:name") = xmlText(f.name).c_str();
        at.append_attribute("rs:number") = static_cast<unsigned>(i + 1);
        if (f.attributes & adFldIsNullable) at.append_attribute("rs:nullable") = "true";
        if (f.attributes & adFldMayDefer) at.append_attribute("rs:maydefer") = "true";
        if (f.attributes & adFldUpdatable) at.append_attribute("rs:write") = "true";
        if (!f.baseTable.empty()) {
            at.append_attribute("rs:basetable") = xmlText(f.baseTable).c_str();
            at.append_attribute("rs:basecolumn") = xmlText(f.baseColumn).c_str();
        }
        if (f.attributes & adFldKeyColumn) at.append_attribute("rs:keycolumn") = "true";
        if (f.autoIncrement) at.append_attribute("rs:autoincrement") = "true";
        pugi::xml_node dt = at.append_child("s:datatype");
        XmlType xt = xmlType(f.type);
        dt.append_attribute("dt:type") = xt.dt;
        if (xt.dbtype) dt.append_attribute("rs:dbtype") = xt.dbtype;
        long size = f.definedSize > 0 ? f.definedSize : fixedSize(f.type);
        if (f.type == adDate) size = 16;
        dt.append_attribute("dt:maxLength") = static_cast<long long>(size);
        if (xt.precision) dt.append_attribute("rs:precision") = xt.precision;
        if (xt.fixed) dt.append_attribute("rs:fixedlength") = "true";
        if (!(f.attributes & (adFldIsNullable | adFldMayBeNull))) {
            dt.append_attribute("rs:maybenull") = "false";
        }
        if (f.attributes & adFldLong) dt.append_attribute("rs:long") = "true";
    }
    et.append_child("s:extends").append_attribute("type") = "rs:rowbase";

    pugi::xml_node data = root.append_child("rs:data");
    if (!c.bof() || !c.eof()) {
        c.moveFirst();
        while (!c.eof()) {
            pugi::xml_node row = data.append_child("z:row");
            for (std::size_t i = 0; i < c.fieldCount(); ++i) {
                const Value& v = c.get(i);
                if (v.isNull()) continue;
                row.append_attribute(names[i].c_str()) = valueText(v, c.field(i).type).c_str();
            }
            c.moveNext();
        }
        if (!c.bof() || !c.eof()) c.moveFirst();
    }
    std::ostringstream out;
    doc.save(
        out, "\t",
        pugi::format_indent | pugi::format_attribute_single_quote | pugi::format_no_declaration,
        pugi::encoding_utf8);
    return out.str();
}

void saveXml(Cursor& c, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        failAdo(static_cast<ErrorValueEnum>(adErrFileExists),
                u"The file '" + toUtf16(path) + u"' already exists.");
    }
    std::string text = rowsetXml(c);
    std::string tmp = temporaryBeside(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        failAdo(adErrOpeningFile, u"Cannot write the file '" + toUtf16(path) + u"'.");
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok) {
        ok = placeNew(tmp, path);
    } else {
        ::unlink(tmp.c_str());
    }
    if (!ok) failAdo(adErrWriteFile, u"Cannot write the file '" + toUtf16(path) + u"'.");
}

namespace {

// A connection that holds the database alone. Leaving WAL mode needs every other connection (in
// any process) to have closed the file: that is the test that no one holds it, and it folds the
// WAL in, so what is read afterwards is the whole file's.
class SoleConnection {
  public:
    SoleConnection(const std::string& path, const std::u16string& inUse) {
        if (Database::inUseInProcess(path)) fail(E_FAIL, inUse);
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                            nullptr) != SQLITE_OK) {
            close();
            fail(E_FAIL, u"Could not open '" + toUtf16(path) + u"'.");
        }
        sqlite3_busy_timeout(db_, 0);
        std::string mode;
        const int rc = single("PRAGMA journal_mode=DELETE", &mode);
        if (rc != SQLITE_OK || mode != "delete") {
            close();
            if ((rc & 0xff) == SQLITE_NOTADB) {
                fail(E_FAIL, u"Unrecognized database format '" + toUtf16(path) + u"'.");
            }
            fail(E_FAIL, inUse);
        }
    }
    SoleConnection(const SoleConnection&) = delete;
    SoleConnection& operator=(const SoleConnection&) = delete;
    ~SoleConnection() { close(); }

    // Runs one statement; the first column of its first row goes to `out`.
    int single(const char* sql, std::string* out = nullptr) {
        sqlite3_stmt* s = nullptr;
        int r = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        if (r != SQLITE_OK) return r;
        r = sqlite3_step(s);
        if (r == SQLITE_ROW && out && sqlite3_column_text(s, 0)) {
            *out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        if (r == SQLITE_ROW || r == SQLITE_DONE) r = SQLITE_OK;
        const int f = sqlite3_finalize(s);
        return r != SQLITE_OK ? r : f;
    }
    sqlite3* handle() const { return db_; }
    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace

void compactDatabase(const std::string& source, const std::string& dest) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        fail(E_FAIL, u"Could not find file '" + toUtf16(source) + u"'.");
    }
    if (::stat(dest.c_str(), &st) == 0) fail(E_FAIL, u"Database already exists.");
    SoleConnection db(source, u"The database '" + toUtf16(source) +
                                  u"' is opened by another connection; it can be compacted only "
                                  u"when no one uses it.");
    // Keep the shared lock of the first read until the copy is made: no one writes meanwhile.
    db.single("PRAGMA locking_mode=EXCLUSIVE");
    int rc = db.single("SELECT count(*) FROM sqlite_schema");
    std::string tmp = temporaryBeside(dest);
    if (rc == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(db.handle(), "VACUUM INTO ?", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, tmp.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            int f = sqlite3_finalize(s);
            if (rc == SQLITE_OK) rc = f;
        }
    }
    std::u16string why = toUtf16(sqlite3_errmsg(db.handle()));
    db.single("PRAGMA locking_mode=NORMAL");
    db.single("PRAGMA journal_mode=WAL");
    db.close();
    if (rc != SQLITE_OK) {
        ::unlink(tmp.c_str());
        fail(E_FAIL, u"The database could not be compacted (" + why + u").");
    }
    if (!placeNew(tmp, dest)) {
        fail(E_FAIL, u"The compacted database could not be written to '" + toUtf16(dest) + u"'.");
    }
}

long long freePageCount(const std::string& database) {
    struct stat st {};
    if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(E_FAIL, u"Could not find file '" + toUtf16(database) + u"'.");
    }
    SoleConnection db(database, u"The database '" + toUtf16(database) +
                                    u"' is opened by another connection; it can be compacted only "
                                    u"when no one uses it.");
    std::string count;
    const int rc = db.single("PRAGMA freelist_count", &count);
    db.single("PRAGMA journal_mode=WAL");
    db.close();
    if (rc != SQLITE_OK || count.empty()) {
        fail(E_FAIL, u"Could not read the free pages of '" + toUtf16(database) + u"'.");
    }
    return std::atoll(count.c_str());
}

void replaceDatabase(const std::string& compacted, const std::string& database) {
    struct stat st {};
    if (::stat(compacted.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(E_FAIL, u"Could not find file '" + toUtf16(compacted) + u"'.");
    }
    if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(E_FAIL, u"Could not find file '" + toUtf16(database) + u"'.");
    }
    const std::u16string inUse =
        u"The database '" + toUtf16(database) +
        u"' is opened by another connection; it can be replaced only when no one uses it.";
    if (Database::inUseInProcess(database)) fail(E_FAIL, inUse);

    auto single = [](sqlite3* db, const char* sql, std::string* out) -> int {
        sqlite3_stmt* s = nullptr;
        int r = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (r != SQLITE_OK) return r;
        r = sqlite3_step(s);
        if (r == SQLITE_ROW && out && sqlite3_column_text(s, 0)) {
            *out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        if (r == SQLITE_ROW || r == SQLITE_DONE) r = SQLITE_OK;
        int f = sqlite3_finalize(s);
        return r != SQLITE_OK ? r : f;
    };

    // The copy is whole: integrity_check answers one row, "ok".
    {
        sqlite3* copy = nullptr;
        int rc = sqlite3_open_v2(compacted.c_str(), &copy,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
        std::string verdict;
        if (rc == SQLITE_OK) rc = single(copy, "PRAGMA integrity_check(1)", &verdict);
        if (copy) sqlite3_close_v2(copy);
        if (rc != SQLITE_OK || verdict != "ok") {
            fail(E_FAIL, u"The compacted database '" + toUtf16(compacted) +
                             u"' did not pass the integrity check.");
        }
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    auto closeDb = [&] {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    };
    if (rc != SQLITE_OK) {
        closeDb();
        fail(E_FAIL, u"Could not open '" + toUtf16(database) + u"'.");
    }
    sqlite3_busy_timeout(db, 0);
    // Leaving WAL mode needs every other connection (of any process) to have closed the file; it
    // folds the WAL into the file and removes it and the shared memory. The exclusive lock then
    // keeps everyone out until the rename is done.
    std::string mode;
    rc = single(db, "PRAGMA journal_mode=DELETE", &mode);
    if (rc == SQLITE_OK && mode == "delete") rc = single(db, "BEGIN EXCLUSIVE", nullptr);
    if (rc != SQLITE_OK || mode != "delete") {
        closeDb();
        fail(E_FAIL, inUse);
    }
    bool ok = true;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = database + suffix;
        if (::unlink(side.c_str()) != 0 && errno != ENOENT) ok = false;
    }
    int fd = ok ? ::open(compacted.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0 || ::fsync(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
    if (ok && ::rename(compacted.c_str(), database.c_str()) != 0) ok = false;
    if (ok) {
        const std::size_t slash = database.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : database.substr(0, slash + 1);
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    single(db, "ROLLBACK", nullptr);
    closeDb();
    if (!ok) {
        fail(E_FAIL, u"The compacted database could not replace '" + toUtf16(database) + u"'.");
    }
}

}  // namespace talmo::ado::engine
