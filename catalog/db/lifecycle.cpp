// Opening and closing the library database: where the file lives, its schema version, a new
// file when there is none, the connection, the lookup rows, and the playlist backup.
#include <cstdlib>

#include "common/registry_utils.h"
#include "database_utils.h"
#include "win/file.h"
#include "win/shell.h"
#include "win/utf.h"

using talmo::com::Bstr;
using talmo::com::ComError;
using talmo::com::Variant;

namespace {

const char16_t kProvider[] = u"Provider=Microsoft.JET.OLEDB.4.0;Data source = ";

// The folder of a special folder (created when missing), or empty.
std::u16string specialFolder(int csidl) {
    char16_t buf[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                buf))) {
        return {};
    }
    return buf;
}

std::u16string withBackslash(std::u16string p) {
    if (!p.empty() && p.back() != u'\\') p.push_back(u'\\');
    return p;
}

// The files SQLite keeps beside a database while it is in use.
const char16_t* const kCompanions[] = {u"-wal", u"-shm", u"-journal"};

void deleteDatabaseFiles(const std::u16string& path) {
    makeFileWritable(path.c_str());
    DeleteFileW(path.c_str());
    for (const char16_t* c : kCompanions)
        DeleteFileW((path + c).c_str());
}

// "2025-03-01 10:20:30" -> "20250301-102030", from the local time.
std::u16string timeStamp() {
    SYSTEMTIME st{};
    VariantTimeToSystemTime(talmo::com::nowDate(), &st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u%02u%02u-%02u%02u%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return talmo::toUtf16(buf);
}

// Moves a database file of another version aside: "<name>-v<version>-<time><extension>" in its
// folder, with the files SQLite keeps beside it. False when the file stays where it is.
bool moveAside(const std::u16string& path, const std::u16string& version) {
    std::size_t slash = path.find_last_of(u"\\/");
    std::size_t dot = path.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) {
        dot = path.size();
    }
    std::u16string v;
    for (char16_t c : version) {
        // Only characters that are safe in a file name.
        bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                  (c >= u'A' && c <= u'Z') || c == u'.' || c == u'-' || c == u'_';
        v.push_back(ok ? c : u'_');
    }
    if (v.empty()) v = u"unknown";
    std::u16string base = path.substr(0, dot) + u"-v" + v + u"-" + timeStamp();
    std::u16string target = base + path.substr(dot);
    for (int n = 2; fileExists(target.c_str()) && n < 100; ++n)
        target = base + u"-" + talmo::toUtf16(std::to_string(n)) + path.substr(dot);
    makeFileWritable(path.c_str());
    if (!MoveFileExW(path.c_str(), target.c_str(), 0)) return false;
    for (const char16_t* c : kCompanions) {
        std::u16string companion = path + c;
        if (fileExists(companion.c_str())) MoveFileExW(companion.c_str(), (target + c).c_str(), 0);
    }
    return true;
}

// Whether opening failed because the file is not a database of ours at all.
bool notADatabase(_Connection* c) {
    try {
        ErrorsPtr errors = c->GetErrors();
        for (LONG i = 0; i < errors->GetCount(); ++i) {
            if ((errors->GetItem(Variant(i))->GetNativeError() & 0xff) == 26) return true;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace

std::u16string PCDatabaseUtils::connectionString() const {
    if (databasePath_.find(u';') == std::u16string::npos) return kProvider + databasePath_;
    return kProvider + (u"\"" + databasePath_ + u"\"");
}

bool fileExists(const char16_t* path) {
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool makeFileWritable(const char16_t* path) {
    if (!path) return false;
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (!(a & FILE_ATTRIBUTE_READONLY)) return true;
    return SetFileAttributesW(path, a & ~FILE_ATTRIBUTE_READONLY) != FALSE;
}

PCDatabaseUtils::PCDatabaseUtils(PCDatabaseStatusSink* sink) : sink_(sink) {}

PCDatabaseUtils::~PCDatabaseUtils() {
    std::lock_guard g(lock_);
    connection_ = nullptr;
}

void PCDatabaseUtils::getMusicDBFullPath(std::u16string& out) {
    std::lock_guard g(lock_);
    out = databasePath_;
}

HRESULT PCDatabaseUtils::getConnection() {
    std::lock_guard g(lock_);
    connection_ = nullptr;
    try {
        connection_ = talmo::ado::createConnection();
    } catch (...) {
        return E_FAIL;
    }
    try {
        connection_->Open(Bstr(connectionString()), Bstr(u""), Bstr(u""), adConnectUnspecified);
        return S_OK;
    } catch (const ComError&) {
        return E_FAIL;  // the connection object stays held, unopened
    }
}

HRESULT PCDatabaseUtils::closeConnection() {
    std::lock_guard g(lock_);
    if (!connection_) return S_OK;
    HRESULT hr = S_OK;
    try {
        if (connection_->GetState() != adStateClosed) connection_->Close();
    } catch (...) {
        hr = E_FAIL;
    }
    connection_ = nullptr;
    return hr;
}

HRESULT PCDatabaseUtils::closeDatabase() {
    std::lock_guard g(lock_);
    if (!backupPath_.empty()) backupPlaylists(backupPath_);
    return closeConnection();
}

bool PCDatabaseUtils::isCurrentSchema() {
    try {
        for (const TableDef* t : kCatalogTables) {
            _RecordsetPtr rs = openTable(t->name);
            FieldsPtr fields = rs->GetFields();
            int ordinal = 0;
            for (int n = 0; n < t->count; ++n) {
                if (!t->columns[n].stored()) continue;
                if (ordinal >= fields->GetCount()) return false;
                if (!talmo::equalNoCase(fields->GetItem(Variant(LONG(ordinal)))->GetName().view(),
                                        t->columns[n].name)) {
                    return false;
                }
                ++ordinal;
            }
            if (ordinal != fields->GetCount()) return false;
            rs->Close();
        }
        return true;
    } catch (...) {
        dropErrors();
        return false;
    }
}

HRESULT PCDatabaseUtils::fillLookupTables() {
    // All six run even when one fails; the open fails with any of them.
    HRESULT results[] = {populateSourceTypes(true),
                         populateFileMediaTypes(true),
                         populatePlaylistExternalFormats(true),
                         populateEqualizerSettings(true),
                         populateGenres(true),
                         populateHostDevices(true)};
    for (HRESULT hr : results) {
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// A new library is built under a name of its own in the same folder and renamed into place when
// its schema and lookup rows are complete: a build cut short (a kill, a full disk) never leaves a
// partial library where the next start would take it for a damaged one. A leftover of such a
// build is only ever ours, and goes.
HRESULT PCDatabaseUtils::buildDatabaseAside() {
    const std::u16string finalPath = databasePath_;
    const std::u16string building = finalPath + u".building";
    deleteDatabaseFiles(building);
    databasePath_ = building;
    HRESULT hr = createDatabase();
    if (SUCCEEDED(hr)) hr = getConnection();
    if (SUCCEEDED(hr)) hr = fillLookupTables();
    if (SUCCEEDED(hr)) hr = ensureOperationIndexes();
    closeConnection();
    databasePath_ = finalPath;
    if (SUCCEEDED(hr) && !MoveFileExW(building.c_str(), finalPath.c_str(), 0)) hr = E_FAIL;
    if (FAILED(hr)) deleteDatabaseFiles(building);
    return hr;
}

HRESULT PCDatabaseUtils::openDatabase(bool* builtNew) {
    std::lock_guard g(lock_);
    if (builtNew) *builtNew = false;
    PCRegistryUtils settings;
    std::u16string company, product;
    settings.getCompany(company);
    settings.getProduct(product);

    // Where the file lives: the registry's path, else the user's data folder.
    std::u16string path;
    if (settings.getDatabasePath(path)) {
        databasePath_ = path;
    } else {
        std::u16string folder = specialFolder(CSIDL_LOCAL_APPDATA);
        if (folder.empty()) return E_FAIL;
        folder = withBackslash(folder) + u"talmo";
        CreateDirectoryW(folder.c_str(), nullptr);
        databasePath_ = folder + u"\\" + (product.empty() ? u"Library" : product) + u".mdb";
        settings.setDatabasePath(databasePath_);
    }
    if (databasePath_.empty() || databasePath_.size() > PCRegistryUtils::kMaxText) return E_FAIL;

    std::u16string version;
    bool versionKnown = settings.getDatabaseVersion(version);
    bool current = versionKnown && version == kDatabaseVersion;

    // A file of another version (or of no known version that is not of this schema, or that is
    // no database at all) is moved aside, never deleted, and a new one is built.
    bool built = false;
    if (fileExists(databasePath_.c_str())) {
        if (!makeFileWritable(databasePath_.c_str())) return E_FAIL;
        bool keep;
        if (FAILED(getConnection())) {
            bool foreign = notADatabase(connection_);
            connection_ = nullptr;
            // Locked or unreadable for now: the file stays for a later attempt.
            if (!foreign) return E_FAIL;
            keep = false;
        } else {
            // A file without a recorded version is adopted when it has this schema.
            keep = current || (!versionKnown && isCurrentSchema());
            closeConnection();
        }
        // The old file is kept under another name; when it cannot be moved, nothing is
        // rebuilt over it.
        if (!keep && !moveAside(databasePath_, versionKnown ? version : u"unknown")) {
            return E_FAIL;
        }
    }
    if (!fileExists(databasePath_.c_str())) {
        built = true;
        if (FAILED(buildDatabaseAside())) return E_FAIL;
    }

    HRESULT hr = getConnection();
    if (SUCCEEDED(hr)) hr = fillLookupTables();
    if (SUCCEEDED(hr)) hr = ensureOperationIndexes();
    if (FAILED(hr)) {
        if (built) {
            closeConnection();
            deleteDatabaseFiles(databasePath_);
        }
        return E_FAIL;
    }
    // The version is recorded once the database is complete.
    if (!current) settings.setDatabaseVersion(kDatabaseVersion);
    if (builtNew) *builtNew = built;

    // The playlist backup: <roaming application data>\<company>\<product>\BackupPlaylist.xml.
    std::u16string folder = specialFolder(CSIDL_APPDATA);
    if (!folder.empty()) {
        folder = withBackslash(folder) + company;
        CreateDirectoryW(folder.c_str(), nullptr);
        folder += u"\\" + product;
        CreateDirectoryW(folder.c_str(), nullptr);
        backupPath_ = folder + u"\\BackupPlaylist.xml";
    }
    return S_OK;
}

HRESULT PCDatabaseUtils::backupPlaylists(const std::u16string& pathIn) {
    std::lock_guard g(lock_);
    std::u16string path = pathIn.substr(0, MAX_PATH);
    if (!connection_ && FAILED(getConnection())) return E_FAIL;
    std::u16string fresh = path + u".new";
    try {
        _RecordsetPtr rs = openQuery(
            u"SELECT   Playlists.PlaylistName , Playlists.DateCreated, Playlists.LastUpdated, "
            u"PlaylistItems.SongOrder, Songs.FilePath FROM  Playlists , PlaylistItems , Songs "
            u"WHERE  PlaylistItems.PlaylistID = Playlists.PlaylistID  AND PlaylistItems.SongID = "
            u" Songs.SongID  ORDER BY  Playlists.PlaylistName, PlaylistItems.SongOrder;");
        // The new backup is written beside the old one and then replaces it: the old one stays
        // until a complete new one exists.
        if (fileExists(fresh.c_str())) deleteDatabaseFiles(fresh);
        rs->Save(Variant(fresh), adPersistXML);
        rs->Close();
    } catch (...) {
        dropErrors();
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    }
    if (fileExists(path.c_str())) makeFileWritable(path.c_str());
    if (!MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    }
    return S_OK;
}

int PCDatabaseUtils::parseIDList(const char16_t* text, std::vector<std::int32_t>& out,
                                 char16_t separator) {
    out.clear();
    if (!text || separator == 0) return 0;
    std::u16string_view s(text);
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find(separator, start);
        std::u16string_view piece = s.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        // As the C library's text-to-long conversion: blanks, a sign, digits up to the first
        // other character; 0 when there are none.
        std::size_t i = 0;
        while (i < piece.size() && (piece[i] == u' ' || piece[i] == u'\t' || piece[i] == u'\n' ||
                                    piece[i] == u'\r' || piece[i] == u'\v' || piece[i] == u'\f'))
            ++i;
        bool negative = false;
        if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-')) {
            negative = piece[i] == u'-';
            ++i;
        }
        long long v = 0;
        while (i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9') {
            v = v * 10 + (piece[i] - u'0');
            if (v > 2147483648LL) v = 2147483648LL;
            ++i;
        }
        if (negative) v = -v;
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        if (v != 0) out.push_back(static_cast<std::int32_t>(v));
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return static_cast<int>(out.size());
}

int PCDatabaseUtils::formatIDList(const std::vector<std::int32_t>& list, std::u16string& out,
                                  char16_t separator) {
    out.clear();
    for (std::int32_t v : list) {
        out += talmo::toUtf16(std::to_string(v));
        out.push_back(separator);
    }
    if (!list.empty()) {
        std::size_t last = out.rfind(separator);
        if (last != std::u16string::npos) out.erase(last);
    }
    return static_cast<int>(out.size());
}

double PCDatabaseUtils::getCurrentTime() {
    return talmo::com::nowDate();
}
