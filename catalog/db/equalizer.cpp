// Equaliser presets and the genres' links to them.
#include <memory>
#include <mutex>

#include "operations_internal.h"

using talmo::com::Variant;

namespace {

// Appends the whole numbers of the one column of a statement's rows.
HRESULT listKeys(PCDatabaseUtils& db, const std::u16string& sql, const std::vector<Variant>& params,
                 std::vector<std::int32_t>& out) {
    std::lock_guard g(db.lock());
    try {
        _RecordsetPtr rs = catalogops::select(db, sql, params);
        for (auto& row : catalogops::allRows(rs.get())) {
            std::int32_t k = 0;
            if (row.empty() || !catalogops::asLong(row[0], k)) return E_FAIL;
            out.push_back(k);
        }
        rs->Close();
        return S_OK;
    } catch (...) {
        catalogops::caught(db);
        return E_FAIL;
    }
}

}  // namespace

HRESULT PCDatabaseUtils::getAllEQPresets(std::vector<std::int32_t>& presetIDs) {
    return listKeys(*this,
                    u"SELECT EqualizerSettingID FROM EqualizerSettings ORDER BY "
                    u"EqualizerSettingName, EqualizerSettingID",
                    {}, presetIDs);
}

HRESULT PCDatabaseUtils::getEQPresetValues(std::int32_t presetID, std::u16string& values) {
    std::u16string v;
    HRESULT hr = getStrFieldFromPK(u"EqualizerSettings", u"EqualizerSettingValue", v,
                                   u"EqualizerSettingID", presetID);
    if (SUCCEEDED(hr)) values = v;
    return hr;
}

HRESULT PCDatabaseUtils::saveEQPresetValues(std::int32_t presetID, const std::u16string& values) {
    return updateColumns(u"EqualizerSettings", u"EqualizerSettingID", presetID,
                         {{u"EqualizerSettingValue", Variant(values)}});
}

HRESULT PCDatabaseUtils::renameEQPreset(std::int32_t presetID, const std::u16string& name) {
    std::lock_guard g(lock());
    std::int32_t holder = 0;
    if (SUCCEEDED(getEQPresetPrimaryKeyByName(name, holder))) {
        // The name (letter case aside) is the preset's own, or another preset's.
        return holder == presetID ? S_OK : E_FAIL;
    }
    return updateColumns(u"EqualizerSettings", u"EqualizerSettingID", presetID,
                         {{u"EqualizerSettingName", Variant(name)}});
}

HRESULT PCDatabaseUtils::deleteEQPreset(std::int32_t presetID) {
    std::lock_guard g(lock());
    std::int32_t links = 0;
    if (FAILED(countFromLongField(u"Genres", u"EqualizerSettingID", presetID, links))) {
        return E_FAIL;
    }
    // A preset that genres still link to stays; the caller moves those genres first.
    if (links != 0) return E_FAIL;
    return deleteRecord(u"EqualizerSettings", u"EqualizerSettingID", presetID);
}

HRESULT PCDatabaseUtils::addCustomEQPreset(const std::u16string& name, const std::u16string& values,
                                           std::int32_t& presetID) {
    std::lock_guard g(lock());
    presetID = 0;
    std::int32_t holder = 0;
    if (SUCCEEDED(getEQPresetPrimaryKeyByName(name, holder))) {
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    auto b = std::make_unique<EqualizerSettingsRowBinding>();
    RowOps<EqualizerSettingsRow>::clear(b->row);
    RowOps<EqualizerSettingsRow>::setLong(b->row, 0, 0);
    RowOps<EqualizerSettingsRow>::setLong(b->row, 1, 0);
    RowOps<EqualizerSettingsRow>::setString(b->row, 2, name.c_str());
    RowOps<EqualizerSettingsRow>::setString(b->row, 3, values.c_str());
    if (FAILED(insertRecord(u"EqualizerSettings", b.get()))) return E_FAIL;
    presetID = b->row.EqualizerSettingID;
    return S_OK;
}

HRESULT PCDatabaseUtils::getEQPresetPrimaryKeyByName(const std::u16string& name,
                                                     std::int32_t& presetID) {
    presetID = 0;
    return getPKFromStrField(u"EqualizerSettings", u"EqualizerSettingName", name,
                             u"EqualizerSettingID", presetID);
}

HRESULT PCDatabaseUtils::getEQPresetNameByPrimaryKey(std::int32_t presetID, std::u16string& name) {
    name.clear();
    return getStrFieldFromPK(u"EqualizerSettings", u"EqualizerSettingName", name,
                             u"EqualizerSettingID", presetID);
}

HRESULT PCDatabaseUtils::getAssociatedEQPresetForGenre(std::int32_t genreID,
                                                       std::int32_t& presetID) {
    std::int32_t v = 0;
    HRESULT hr = getLongFieldFromPK(u"Genres", u"EqualizerSettingID", v, u"GenreID", genreID);
    if (SUCCEEDED(hr)) presetID = v;
    return hr;
}

HRESULT PCDatabaseUtils::setAssociatedEQPresetForGenre(std::int32_t genreID,
                                                       std::int32_t presetID) {
    std::lock_guard g(lock());
    std::int32_t presets = 0;
    if (FAILED(
            countFromLongField(u"EqualizerSettings", u"EqualizerSettingID", presetID, presets)) ||
        presets == 0) {
        return E_FAIL;
    }
    return updateColumns(u"Genres", u"GenreID", genreID,
                         {{u"EqualizerSettingID", Variant(LONG(presetID))}});
}

HRESULT PCDatabaseUtils::getGenresForEQPreset(std::int32_t presetID,
                                              std::vector<std::int32_t>& genreIDs) {
    return listKeys(*this,
                    u"SELECT GenreID FROM Genres WHERE EqualizerSettingID = ? ORDER BY GenreID",
                    {Variant(LONG(presetID))}, genreIDs);
}

HRESULT PCDatabaseUtils::getGenreCount(std::int32_t& count) {
    count = genreCount();
    return S_OK;
}

HRESULT PCDatabaseUtils::getAllGenreIDs(std::vector<std::int32_t>& genreIDs) {
    return listKeys(*this, u"SELECT GenreID FROM Genres ORDER BY GenreID", {}, genreIDs);
}
