// Metadata updates: edited artist, album, genre, title, comments, credits, year and track number
// of existing songs, and comments, artist and title of existing pictures, from a recordset that a
// client of the content manager builds.
#include <mutex>

#include "operations_internal.h"
#include "win/utf.h"

using catalogops::Transaction;
using talmo::com::ComError;
using talmo::com::Variant;

namespace {

// The value of a field of the current record by its position.
Variant fieldValue(_Recordset* rs, std::int16_t position) {
    return rs->GetFields()->GetItem(Variant(LONG(position)))->GetValue();
}

struct Present {
    const std::map<std::string, std::int16_t>& index;
    // The position of a field by its exact name, or -1.
    int operator()(const char* name) const {
        auto it = index.find(name);
        return it == index.end() ? -1 : it->second;
    }
};

// A failure while a record is written: its own HRESULT, with the record rolled back.
struct RecordFailed {
    HRESULT hr;
};

using Setter = HRESULT (PCDatabaseUtils::*)(std::u16string_view, std::int32_t&);

struct TextToKey {
    const char* field;
    const char16_t* column;
    Setter resolve;
};

struct TextColumn {
    const char* field;
    const char16_t* column;
};

// The update of either table: the key field, the lookup texts (songs only), the text columns
// and the number columns, in the order in which each record applies them.
HRESULT updateMetaData(PCDatabaseUtils& db, _Recordset* input, PCMetaDataChanges& changes,
                       const char* keyField, const char16_t* table, const char16_t* keyColumn,
                       std::initializer_list<TextToKey> lookups,
                       std::initializer_list<TextColumn> texts,
                       std::initializer_list<TextColumn> numbers) {
    changes.mediaIDs.clear();
    changes.fieldIndex.clear();
    if (!input) return E_FAIL;
    std::lock_guard g(db.lock());
    if (!db.connection()) return E_FAIL;
    _RecordsetPtr clone;
    _RecordsetPtr target;
    auto closeAll = [&] {
        try {
            if (target && target->GetState() != adStateClosed) target->Close();
        } catch (...) {
        }
        try {
            if (clone && clone->GetState() != adStateClosed) clone->Close();
        } catch (...) {
        }
    };
    try {
        clone = input->Clone();
        if (!clone->GetEndOfFile() || !clone->GetBOF()) clone->MoveFirst();
        PCDatabaseUtils::indexRecordsetFields(clone.get(), changes.fieldIndex);
        if (!clone->GetEndOfFile() || !clone->GetBOF()) clone->MoveFirst();
        Present present{changes.fieldIndex};
        int keyAt = present(keyField);
        if (keyAt < 0) {
            closeAll();
            return E_FAIL;
        }
        while (!clone->GetEndOfFile()) {
            std::int32_t id = 0;
            if (!catalogops::asLong(fieldValue(clone.get(), static_cast<std::int16_t>(keyAt)),
                                    id)) {
                closeAll();
                return E_FAIL;
            }
            changes.mediaIDs.push_back(id);
            // A table recordset opened with its filter reads only the record's row.
            if (target) target->Close();
            target =
                db.openTable(table, std::u16string(keyColumn) + u" = " + catalogops::decimal(id));
            if (target->GetRecordCount() == 0) {
                clone->MoveNext();
                continue;
            }
            Transaction t(db);
            if (FAILED(t.began())) {
                closeAll();
                return t.began();
            }
            try {
                FieldsPtr fields = target->GetFields();
                for (const TextToKey& l : lookups) {
                    int at = present(l.field);
                    if (at < 0) continue;
                    std::u16string text;
                    if (!catalogops::asText(fieldValue(clone.get(), static_cast<std::int16_t>(at)),
                                            text)) {
                        throw RecordFailed{E_FAIL};
                    }
                    std::int32_t key = 0;
                    if (FAILED((db.*l.resolve)(text, key))) throw RecordFailed{E_FAIL};
                    fields->GetItem(Variant(l.column))->PutValue(Variant(LONG(key)));
                }
                for (const TextColumn& c : texts) {
                    int at = present(c.field);
                    if (at < 0) continue;
                    Variant v = fieldValue(clone.get(), static_cast<std::int16_t>(at));
                    if (v.vt != VT_BSTR) throw RecordFailed{E_FAIL};
                    // An empty text is written as a zero-length text, never as a null.
                    fields->GetItem(Variant(c.column))
                        ->PutValue(Variant(std::u16string(talmo::com::bstrText(v.bstrVal))));
                }
                for (const TextColumn& c : numbers) {
                    int at = present(c.field);
                    if (at < 0) continue;
                    std::int32_t n = 0;
                    if (!catalogops::asLong(fieldValue(clone.get(), static_cast<std::int16_t>(at)),
                                            n)) {
                        throw RecordFailed{E_FAIL};
                    }
                    fields->GetItem(Variant(c.column))->PutValue(Variant(LONG(n)));
                }
                target->Update();
            } catch (const RecordFailed& f) {
                try {
                    target->CancelUpdate();
                } catch (...) {
                }
                t.rollback();
                closeAll();
                return f.hr;
            } catch (...) {
                HRESULT hr = catalogops::caught(db);
                try {
                    target->CancelUpdate();
                } catch (...) {
                }
                t.rollback();
                closeAll();
                return hr;
            }
            HRESULT hr = t.commit();
            if (FAILED(hr)) {
                closeAll();
                return hr;
            }
            clone->MoveNext();
        }
        closeAll();
        return S_OK;
    } catch (...) {
        HRESULT hr = catalogops::caught(db);
        closeAll();
        return hr;
    }
}

}  // namespace

void PCDatabaseUtils::indexRecordsetFields(_Recordset* rs,
                                           std::map<std::string, std::int16_t>& index) {
    if (!rs) return;
    try {
        FieldsPtr fields = rs->GetFields();
        LONG count = fields->GetCount();
        for (LONG i = 0; i < count; ++i) {
            std::u16string name(fields->GetItem(Variant(i))->GetName().view());
            index[talmo::toUtf8(name)] = static_cast<std::int16_t>(i);
        }
    } catch (...) {
        // What was entered before the error stays.
    }
}

HRESULT PCDatabaseUtils::updateSongMetaData(_Recordset* metadata, PCMetaDataChanges& changes) {
    return updateMetaData(*this, metadata, changes, "SongID", u"Songs", u"SongID",
                          {{"Artist", u"ArtistID", &PCDatabaseUtils::getOrAddArtist},
                           {"Album", u"AlbumID", &PCDatabaseUtils::getOrAddAlbum},
                           {"Genre", u"GenreID", &PCDatabaseUtils::getOrAddGenre},
                           {"Title", u"TitleID", &PCDatabaseUtils::getOrAddTitle}},
                          {{"Comments", u"Comments"}, {"TrackCredits", u"TrackCredits"}},
                          {{"Year", u"Year"}, {"TrackNumber", u"TrackNumber"}});
}

HRESULT PCDatabaseUtils::updateImageMetaData(_Recordset* metadata, PCMetaDataChanges& changes) {
    return updateMetaData(*this, metadata, changes, "ImageID", u"Images", u"ImageID", {},
                          {{"Comments", u"Comments"}, {"Artist", u"Artist"}, {"Title", u"Title"}},
                          {});
}
