// Helpers of the song, picture, playlist and preset operations, and the named conditions.
#include "operations_internal.h"

#include <algorithm>
#include <mutex>

#include "win/utf.h"

using talmo::com::Bstr;
using talmo::com::ComError;
using talmo::com::Variant;

namespace catalogops {

std::u16string decimal(std::int64_t n) {
    return talmo::toUtf16(std::to_string(n));
}

namespace {

// A SAFEARRAY of the values, as Command.Execute takes them.
class ParamArray {
  public:
    explicit ParamArray(const std::vector<Variant>& params) {
        VariantInit(&v_);
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(params.size()));
        if (!a) talmo::com::throwComError(E_OUTOFMEMORY);
        for (std::size_t i = 0; i < params.size(); ++i) {
            LONG ix = static_cast<LONG>(i);
            HRESULT hr = SafeArrayPutElement(a, &ix, const_cast<Variant*>(&params[i]));
            if (FAILED(hr)) {
                SafeArrayDestroy(a);
                talmo::com::throwComError(hr);
            }
        }
        v_.vt = VT_ARRAY | VT_VARIANT;
        v_.parray = a;
    }
    ~ParamArray() { VariantClear(&v_); }
    VARIANT* get() { return &v_; }

  private:
    VARIANT v_;
};

_CommandPtr command(PCDatabaseUtils& db, const std::u16string& sql) {
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(db.requireConnection());
    cmd->PutCommandText(Bstr(sql));
    cmd->PutCommandType(adCmdText);
    return cmd;
}

}  // namespace

_RecordsetPtr select(PCDatabaseUtils& db, const std::u16string& sql,
                     const std::vector<Variant>& params, CursorTypeEnum cursor,
                     LockTypeEnum lockType) {
    std::lock_guard g(db.lock());
    _RecordsetPtr rs = talmo::ado::createRecordset();
    if (params.empty()) {
        rs->Open(Variant(sql), Variant(db.requireConnection().get()), cursor, lockType, adCmdText);
        return rs;
    }
    _CommandPtr cmd = command(db, sql);
    ParametersPtr ps = cmd->GetParameters();
    for (const Variant& v : params)
        ps->Append(cmd->CreateParameter(Bstr(), adVariant, adParamInput, 0, v));
    rs->Open(Variant(cmd.get()), vtMissing, cursor, lockType, adCmdText);
    return rs;
}

long execute(PCDatabaseUtils& db, const std::u16string& sql, const std::vector<Variant>& params) {
    std::lock_guard g(db.lock());
    _CommandPtr cmd = command(db, sql);
    ParamArray p(params);
    VARIANT affected;
    VariantInit(&affected);
    cmd->Execute(&affected, p.get(),
                 static_cast<LONG>(adCmdText) | static_cast<LONG>(adExecuteNoRecords));
    long n = affected.vt == VT_I4 ? affected.lVal : -1;
    VariantClear(&affected);
    return n;
}

std::vector<std::vector<Variant>> allRows(_Recordset* rs) {
    std::vector<std::vector<Variant>> out;
    if (rs->GetEndOfFile()) return out;
    VARIANT got;
    VariantInit(&got);
    talmo::com::check(rs->raw_GetRows(-1, vtMissing, vtMissing, &got));
    Variant holder = Variant::adopt(got);
    if (!(holder.vt & VT_ARRAY) || !holder.parray) return out;
    LONG fieldsHi = 0, rowsHi = -1;
    SafeArrayGetUBound(holder.parray, 1, &fieldsHi);
    SafeArrayGetUBound(holder.parray, 2, &rowsHi);
    out.resize(static_cast<std::size_t>(rowsHi + 1));
    for (LONG r = 0; r <= rowsHi; ++r) {
        auto& row = out[static_cast<std::size_t>(r)];
        row.resize(static_cast<std::size_t>(fieldsHi + 1));
        for (LONG f = 0; f <= fieldsHi; ++f) {
            LONG idx[2] = {f, r};
            talmo::com::check(
                SafeArrayGetElement(holder.parray, idx, &row[static_cast<std::size_t>(f)]));
        }
    }
    return out;
}

bool asText(const VARIANT& v, std::u16string& out) {
    if (v.vt != VT_BSTR) return false;
    out = std::u16string(talmo::com::bstrText(v.bstrVal));
    return true;
}

void deleteKeys(PCDatabaseUtils& db, const char16_t* table, const char16_t* keyColumn,
                const std::vector<std::int32_t>& keys) {
    // Batches of one size share one prepared statement.
    constexpr std::size_t kBatch = 200;
    for (std::size_t at = 0; at < keys.size(); at += kBatch) {
        std::size_t n = std::min(kBatch, keys.size() - at);
        std::u16string sql =
            std::u16string(u"DELETE FROM ") + table + u" WHERE " + keyColumn + u" IN (";
        std::vector<Variant> params;
        params.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? u", ?" : u"?";
            params.emplace_back(LONG(keys[at + i]));
        }
        sql += u")";
        execute(db, sql, params);
    }
}

HRESULT caught(PCDatabaseUtils& db) {
    HRESULT hr = E_FAIL;
    try {
        throw;
    } catch (const ComError& e) {
        hr = FAILED(e.error()) ? e.error() : E_FAIL;
    } catch (...) {
    }
    db.dropErrors();
    return hr;
}

std::u16string foldCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    }
    return out;
}

}  // namespace catalogops

// ---- Conditions
// ----------------------------------------------------------------------------------

PCCondition PCCondition::songsOfSource(std::int32_t sourceType) {
    return PCCondition(u"Songs.SourceTypeEnum = ?", {Variant(LONG(sourceType))}, false);
}

PCCondition PCCondition::imagesOfSource(std::int32_t sourceType) {
    return PCCondition(u"Images.SourceTypeEnum = ?", {Variant(LONG(sourceType))}, false);
}

PCCondition PCCondition::playlistsOfSource(std::int32_t sourceType) {
    return PCCondition(u"Playlists.PlaylistSourceTypeEnum = ?", {Variant(LONG(sourceType))}, false);
}

PCCondition PCCondition::slideShowsOfSource(std::int32_t sourceType) {
    return PCCondition(u"SlideShows.SlideShowSourceTypeEnum = ?", {Variant(LONG(sourceType))},
                       false);
}

PCCondition PCCondition::songsOnVolume(std::u16string_view volume) {
    return PCCondition(u"Songs.FileVolume = ?", {Variant(volume)}, false);
}

PCCondition PCCondition::songAtPath(std::u16string_view path) {
    return PCCondition(u"Songs.FilePath = ?", {Variant(path)}, false);
}

PCCondition PCCondition::songsBelowFolder(std::u16string_view folder) {
    // LIKE with '!' as its escape character: the folder's own '%', '_' and '!' match only
    // themselves, and the backslashes of the path need no escaping.
    std::u16string pattern;
    pattern.reserve(folder.size() + 4);
    for (char16_t c : folder) {
        if (c == u'%' || c == u'_' || c == u'!') pattern.push_back(u'!');
        pattern.push_back(c);
    }
    if (pattern.empty() || pattern.back() != u'\\') pattern.push_back(u'\\');
    pattern.push_back(u'%');
    return PCCondition(u"Songs.FilePath LIKE ? ESCAPE '!'", {Variant(pattern)}, false);
}

PCCondition PCCondition::songWithKey(std::int32_t songID) {
    return PCCondition(u"Songs.SongID = ?", {Variant(LONG(songID))}, false);
}

PCCondition PCCondition::clientText(std::u16string_view text) {
    return PCCondition(std::u16string(text), {}, true);
}

// ---- Indexes of the operations -----------------------------------------------------------------

HRESULT PCDatabaseUtils::ensureOperationIndexes() {
    // Deleting a song or a lookup row makes the database look for rows that still refer to it,
    // and the deletions test every lookup key for songs that still use it: without these indexes
    // each of those lookups reads the whole table.
    static const char16_t* const kIndexes[] = {
        u"CREATE INDEX IF NOT EXISTS \"Songs.ArtistID\" ON Songs (ArtistID)",
        u"CREATE INDEX IF NOT EXISTS \"Songs.AlbumID\" ON Songs (AlbumID)",
        u"CREATE INDEX IF NOT EXISTS \"Songs.GenreID\" ON Songs (GenreID)",
        u"CREATE INDEX IF NOT EXISTS \"Songs.TitleID\" ON Songs (TitleID)",
        // Only the music-locker's songs have external keys: the others cost this index nothing.
        u"CREATE INDEX IF NOT EXISTS \"Songs.ExternalSongID\" ON Songs (ExternalSongID) WHERE "
        u"ExternalSongID IS NOT NULL",
        u"CREATE INDEX IF NOT EXISTS \"PlaylistItems.PlaylistID\" ON PlaylistItems (PlaylistID)",
        u"CREATE INDEX IF NOT EXISTS \"PlaylistItems.SongID\" ON PlaylistItems (SongID)",
    };
    std::lock_guard g(lock());
    try {
        _ConnectionPtr& c = requireConnection();
        for (const char16_t* sql : kIndexes)
            c->Execute(Bstr(sql), nullptr, adExecuteNoRecords);
        return S_OK;
    } catch (...) {
        return catalogops::caught(*this);
    }
}
