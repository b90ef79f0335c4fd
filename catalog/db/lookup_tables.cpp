// The built-in rows of the six lookup tables: inserted when missing, never changed once there
// (a row counts as present when a row with its enumeration value exists, whatever its text).
#include <mutex>

#include "common/registry_utils.h"
#include "database_utils.h"
#include "string_table.h"

namespace {

// A count string of the table ("5", "148", "2"); -1 when it cannot be loaded.
std::int32_t loadCount(UINT id) {
    std::u16string t;
    if (!loadCatalogString(id, t)) return -1;
    std::int32_t n = 0;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9') break;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// Runs one filler: the lock when asked, the connection, one transaction committed at the end or
// rolled back on the first failure.
template <class F>
HRESULT fill(PCDatabaseUtils& db, bool lock, F&& body) {
    std::unique_lock<FairRecursiveMutex> guard(db.lock(), std::defer_lock);
    if (lock) guard.lock();
    if (!db.connection() && FAILED(db.getConnection())) return E_FAIL;
    HRESULT hr = db.beginTransaction();
    if (FAILED(hr)) return hr;
    hr = body();
    if (FAILED(hr)) {
        db.rollbackTransaction();
        return hr;
    }
    return db.commitTransaction();
}

}  // namespace

HRESULT PCDatabaseUtils::populateEnumTable(const TableDef& table, std::int32_t count,
                                           std::u16string (*name)(std::int32_t),
                                           PCRowBinding& binding, void* row, bool lock) {
    const char16_t* enumColumn = rowops::columnName(table, 0);
    const char16_t* textColumn = rowops::columnName(table, 1);
    return fill(*this, lock, [&]() -> HRESULT {
        for (std::int32_t v = 1; v <= count; ++v) {
            rowops::setLong(row, table, 0, v);
            std::u16string text = name(v);
            rowops::setString(row, table, 1, text.c_str());
            std::u16string existing;
            if (SUCCEEDED(getStrFieldFromPK(table.name, textColumn, existing, enumColumn, v))) {
                continue;
            }
            HRESULT hr = insertRecord(table.name, &binding);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT PCDatabaseUtils::populateSourceTypes(bool lock) {
    SourceTypesRowBinding b;
    return populateEnumTable(kSourceTypesTable, 7, loadSourceTypeName, b, &b.row, lock);
}

HRESULT PCDatabaseUtils::populateFileMediaTypes(bool lock) {
    FileMediaTypesRowBinding b;
    return populateEnumTable(kFileMediaTypesTable, 15, loadFileMediaTypeName, b, &b.row, lock);
}

HRESULT PCDatabaseUtils::populatePlaylistExternalFormats(bool lock) {
    PlaylistExternalFormatsRowBinding b;
    return populateEnumTable(kPlaylistExternalFormatsTable, 7, loadPlaylistFormatName, b, &b.row,
                             lock);
}

HRESULT PCDatabaseUtils::populateEqualizerSettings(bool lock) {
    using Ops = RowOps<EqualizerSettingsRow>;
    return fill(*this, lock, [&]() -> HRESULT {
        PCRegistryUtils settings;
        DWORD fiveBand = 0;
        settings.get5BandEQ(fiveBand);
        UINT valuesFirst = fiveBand ? kIdsEqualizer5BandFirst : kIdsEqualizer20BandFirst;
        std::int32_t count = loadCount(kIdsEqualizerCount);
        if (count < 0) return E_FAIL;
        EqualizerSettingsRowBinding b;
        for (std::int32_t i = 0; i < count; ++i) {
            std::u16string name, values;
            if (!loadCatalogString(kIdsEqualizerNameFirst + static_cast<UINT>(i), name) ||
                !loadCatalogString(valuesFirst + static_cast<UINT>(i), values)) {
                return E_FAIL;
            }
            Ops::setLong(b.row, 0, 0);
            Ops::setLong(b.row, 1, i + 1);
            Ops::setString(b.row, 2, name.c_str());
            Ops::setString(b.row, 3, values.c_str());
            std::int32_t key = 0;
            if (SUCCEEDED(getPKFromLongField(u"EqualizerSettings", u"EqualizerSettingEnum", i + 1,
                                             u"EqualizerSettingID", key))) {
                continue;
            }
            HRESULT hr = insertRecord(u"EqualizerSettings", &b);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT PCDatabaseUtils::populateGenres(bool lock) {
    using Ops = RowOps<GenresRow>;
    return fill(*this, lock, [&]() -> HRESULT {
        std::int32_t count = loadCount(kIdsGenreCount);
        if (count < 0) return E_FAIL;
        genreCount_ = count;
        PCRegistryUtils settings;
        DWORD link = 0;
        settings.getGenreEQLink(link);
        GenresRowBinding b;
        for (std::int32_t k = 1; k <= count; ++k) {
            std::u16string entry;
            if (!loadCatalogString(kIdsGenreCount + static_cast<UINT>(k), entry)) return E_FAIL;
            std::size_t comma = entry.find(u',');
            std::int32_t preset = 0;
            std::u16string name = entry;
            if (comma == std::u16string::npos) {
                if (link) return E_FAIL;
            } else {
                for (std::size_t i = 0; i < comma; ++i) {
                    if (entry[i] < u'0' || entry[i] > u'9') break;
                    preset = preset * 10 + (entry[i] - u'0');
                }
                name = entry.substr(comma + 1);
            }
            std::int32_t presetKey = 0;
            if (FAILED(getPKFromLongField(u"EqualizerSettings", u"EqualizerSettingEnum", preset,
                                          u"EqualizerSettingID", presetKey))) {
                if (link) return E_FAIL;
                presetKey = 0;
            }
            Ops::setLong(b.row, 0, 0);
            Ops::setString(b.row, 1, name.c_str());
            Ops::setLong(b.row, 2, k);
            // A genre without a preset links to none (null): the relation refuses a key of 0.
            Ops::setLong(b.row, 3, presetKey == 0 ? -1 : presetKey);
            std::int32_t key = 0;
            if (SUCCEEDED(getPKFromLongField(u"Genres", u"GenreEnum", k, u"GenreID", key))) {
                continue;
            }
            HRESULT hr = insertRecord(u"Genres", &b);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT PCDatabaseUtils::populateHostDevices(bool lock) {
    using Ops = RowOps<HostDevicesRow>;
    return fill(*this, lock, [&]() -> HRESULT {
        std::int32_t count = loadCount(kIdsHostDeviceCount);
        if (count < 0) return E_FAIL;
        HostDevicesRowBinding b;
        for (std::int32_t i = 1; i <= count; ++i) {
            std::u16string name;
            if (!loadCatalogString(kIdsHostDeviceCount + static_cast<UINT>(i), name)) {
                return E_FAIL;
            }
            Ops::setLong(b.row, 0, 0);
            Ops::setLong(b.row, 1, i);
            Ops::setString(b.row, 2, name.c_str());
            Ops::setString(b.row, 3, u"");
            Ops::setString(b.row, 4, u"");
            Ops::setString(b.row, 5, u"");
            std::int32_t key = 0;
            if (SUCCEEDED(getPKFromLongField(u"HostDevices", u"HostDeviceEnum", i, u"HostDeviceID",
                                             key))) {
                continue;
            }
            HRESULT hr = insertRecord(u"HostDevices", &b);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}
