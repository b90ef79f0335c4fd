// Building a new library database: the fourteen tables with their keys, indexes and relations,
// created through the data-definition objects from the column tables.
#include "database_utils.h"
#include "win/adox.h"

using talmo::com::Bstr;
using talmo::com::Variant;

namespace {

struct IndexDef {
    const char16_t* name;
    const char16_t* column;
    bool indexObject;  // created as an Index object (not primary, not unique, a text column)
};

struct ForeignKeyDef {
    const char16_t* column;
    const char16_t* relatedTable;
};

struct TableSchema {
    const TableDef* table;
    const char16_t* primaryIndex;
    std::vector<IndexDef> indexes;
    std::vector<ForeignKeyDef> keys;
};

const std::vector<TableSchema>& schema() {
    static const std::vector<TableSchema> s = {
        {&kEqualizerSettingsTable, u"EqualizerSettingID", {}, {}},
        {&kHostDevicesTable, u"HostDeviceID", {}, {}},
        {&kArtistsTable, u"ArtistID", {{u"ArtistIndex", u"Artist", false}}, {}},
        {&kAlbumsTable, u"AlbumID", {{u"AlbumIndex", u"Album", false}}, {}},
        {&kGenresTable,
         u"GenreID",
         {{u"GenreIndex", u"Genre", false}},
         {{u"EqualizerSettingID", u"EqualizerSettings"}}},
        {&kTitlesTable, u"TitleID", {{u"TitleIndex", u"Title", false}}, {}},
        {&kSourceTypesTable,
         u"SourceTypeEnum",
         {{u"SourceTypeIndex", u"SourceTypeEnum", false}},
         {}},
        {&kFileMediaTypesTable,
         u"FileMediaTypeEnum",
         {{u"FileMediaTypeIndex", u"FileMediaTypeEnum", false}},
         {}},
        {&kPlaylistExternalFormatsTable,
         u"ExternalPlaylistFormatEnum",
         {{u"ExternalPlaylistFormatIndex", u"ExternalPlaylistFormatEnum", false}},
         {}},
        {&kSongsTable,
         u"SongID",
         {{u"FilePath", u"FilePath", true}},
         {{u"ArtistID", u"Artists"},
          {u"AlbumID", u"Albums"},
          {u"GenreID", u"Genres"},
          {u"TitleID", u"Titles"},
          {u"SourceTypeEnum", u"SourceTypes"},
          {u"FileMediaTypeEnum", u"FileMediaTypes"},
          {u"HostDeviceID", u"HostDevices"}}},
        {&kPlaylistsTable,
         u"PlaylistIDIndex",
         {},
         {{u"ExternalPlaylistFormatEnum", u"PlaylistExternalFormats"}}},
        {&kPlaylistItemsTable,
         u"PlaylistItemIDIndex",
         {},
         {{u"PlaylistID", u"Playlists"}, {u"SongID", u"Songs"}}},
        {&kImagesTable, u"ImageID", {{u"FilePath", u"FilePath", true}}, {}},
        {&kSlideShowsTable, u"SlideShowIDIndex", {}, {}},
    };
    return s;
}

void setProperty(_Column* column, const char16_t* name, const Variant& value) {
    column->GetProperties()->GetItem(Variant(name))->PutValue(value);
}

}  // namespace

// Appends one column per stored entry and sets its nullability (a low flag byte of 1 allows
// nulls). A count below 1 appends nothing.
HRESULT appendBindingColumns(_Table* table, const ColumnDef* defs, int count) {
    ColumnsPtr columns = table->GetColumns();
    for (int i = 0; i < count; ++i) {
        const ColumnDef& d = defs[i];
        if (!d.stored()) continue;
        columns->Append(Variant(d.name), static_cast<DataTypeEnum>(d.dataType), d.definedSize);
        setProperty(columns->GetItem(Variant(d.name)), u"nullable", Variant(d.nullable()));
    }
    return S_OK;
}

HRESULT PCDatabaseUtils::createDatabase() {
    std::lock_guard g(lock_);
    try {
        _CatalogPtr catalog = talmo::ado::createCatalog();
        {
            // The catalog keeps a connection of its own until it is released.
            Variant created = catalog->Create(Bstr(connectionString() + u";"));
        }
        TablesPtr tables = catalog->GetTables();
        for (const TableSchema& s : schema()) {
            const TableDef& def = *s.table;
            _TablePtr table = talmo::ado::createTable();
            table->PutRefParentCatalog(catalog);
            table->PutName(Bstr(def.name));
            appendBindingColumns(table, def.columns, def.count);
            const char16_t* keyColumn = def.columns[0].name;
            if (def.autoKey) {
                _ColumnPtr key = table->GetColumns()->GetItem(Variant(keyColumn));
                setProperty(key, u"AutoIncrement", Variant(true));
                setProperty(key, u"Seed", Variant(LONG(1)));
            }
            _IndexPtr primary = talmo::ado::createIndex();
            primary->PutName(Bstr(s.primaryIndex));
            primary->GetColumns()->Append(Variant(keyColumn), adInteger, 0);
            primary->PutPrimaryKey(true);
            primary->PutUnique(true);
            table->GetIndexes()->Append(Variant(primary.get()));
            for (const IndexDef& i : s.indexes) {
                if (i.indexObject) {
                    _IndexPtr index = talmo::ado::createIndex();
                    index->PutName(Bstr(i.name));
                    index->GetColumns()->Append(Variant(i.column), adVarWChar, 255);
                    index->PutPrimaryKey(false);
                    index->PutUnique(false);
                    table->GetIndexes()->Append(Variant(index.get()));
                } else {
                    table->GetIndexes()->Append(Variant(i.name), Variant(i.column));
                }
            }
            for (const ForeignKeyDef& k : s.keys) {
                _KeyPtr key = talmo::ado::createKey();
                key->PutName(Bstr(k.column));
                key->PutType(adKeyForeign);
                key->PutRelatedTable(Bstr(k.relatedTable));
                key->GetColumns()->Append(Variant(k.column), adInteger, 0);
                key->GetColumns()->GetItem(Variant(k.column))->PutRelatedColumn(Bstr(k.column));
                key->PutUpdateRule(adRINone);
                table->GetKeys()->Append(Variant(key.get()));
            }
            tables->Append(Variant(table.get()));
            tables->Refresh();
        }
        tables->Refresh();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
