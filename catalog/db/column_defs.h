// The schema of the media library database as fourteen static column tables.
//
// The same tables drive the creation of the columns, the row buffers and their bindings, the
// lookup rows and the names in SQL text. Entry order is the physical column order; an entry
// marked ColumnNotStored creates no column (it holds a text that reading a song joins in).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rows.h"

enum : std::int32_t {
    ColumnNullable = 0x1,
    ColumnNotStored = 0x100,
};

enum : std::int32_t {
    kTypeLong = 3,    // adInteger
    kTypeDate = 7,    // adDate
    kTypeText = 202,  // adVarWChar
};

struct ColumnDef {
    const char16_t* name;
    const char16_t* queryName;
    std::int32_t dataType;
    std::int32_t definedSize;
    std::int32_t bufferOffset;
    std::int32_t bufferSize;
    std::int32_t flags;

    bool stored() const { return (flags & ColumnNotStored) == 0; }
    bool nullable() const { return (flags & 0xff) == ColumnNullable; }
};

struct TableDef {
    const char16_t* name;
    const char16_t* queryName;
    const ColumnDef* columns;
    int count;
    bool autoKey;               // entry 0 is an AutoIncrement key
    std::int32_t lengthOffset;  // of the length words in the row buffer
    std::int32_t statusOffset;  // of the status words
    std::int32_t rowSize;
};

extern const TableDef kEqualizerSettingsTable;
extern const TableDef kHostDevicesTable;
extern const TableDef kArtistsTable;
extern const TableDef kAlbumsTable;
extern const TableDef kGenresTable;
extern const TableDef kTitlesTable;
extern const TableDef kSourceTypesTable;
extern const TableDef kFileMediaTypesTable;
extern const TableDef kPlaylistExternalFormatsTable;
extern const TableDef kSongsTable;
extern const TableDef kPlaylistsTable;
extern const TableDef kPlaylistItemsTable;
extern const TableDef kImagesTable;
extern const TableDef kSlideShowsTable;

// The fourteen tables in the order in which they are created (related tables first).
extern const TableDef* const kCatalogTables[14];

// A table of the schema by name (without regard to case), or null.
const TableDef* findTable(std::u16string_view name);
// The entry of a stored column of the table by name (without regard to case), or -1.
int findColumn(const TableDef& table, std::u16string_view name);
// The 1-based ordinal of a stored entry among the created columns, 0 for a not-stored entry.
int columnOrdinal(const TableDef& table, int entry);

// ---- Row operations
// ------------------------------------------------------------------------------ Column indexes are
// entry numbers of the table; they are not checked except by columnName.

template <class Row>
struct RowTable;
#define TALMO_ROW_TABLE(Row, table)                    \
    template <>                                        \
    struct RowTable<Row> {                             \
        static const TableDef& def() { return table; } \
    };
TALMO_ROW_TABLE(SongsRow, kSongsTable)
TALMO_ROW_TABLE(ImagesRow, kImagesTable)
TALMO_ROW_TABLE(PlaylistsRow, kPlaylistsTable)
TALMO_ROW_TABLE(PlaylistItemsRow, kPlaylistItemsTable)
TALMO_ROW_TABLE(SlideShowsRow, kSlideShowsTable)
TALMO_ROW_TABLE(EqualizerSettingsRow, kEqualizerSettingsTable)
TALMO_ROW_TABLE(GenresRow, kGenresTable)
TALMO_ROW_TABLE(HostDevicesRow, kHostDevicesTable)
TALMO_ROW_TABLE(ArtistsRow, kArtistsTable)
TALMO_ROW_TABLE(AlbumsRow, kAlbumsTable)
TALMO_ROW_TABLE(TitlesRow, kTitlesTable)
TALMO_ROW_TABLE(SourceTypesRow, kSourceTypesTable)
TALMO_ROW_TABLE(FileMediaTypesRow, kFileMediaTypesTable)
TALMO_ROW_TABLE(PlaylistExternalFormatsRow, kPlaylistExternalFormatsTable)
#undef TALMO_ROW_TABLE

namespace rowops {
void clear(void* row, const TableDef& t);
void setLong(void* row, const TableDef& t, int n, std::int32_t value);
std::int32_t getLong(const void* row, const TableDef& t, int n);
void setString(void* row, const TableDef& t, int n, const char16_t* text);
std::u16string getString(const void* row, const TableDef& t, int n);
void setDate(void* row, const TableDef& t, int n, double date);
double getDate(const void* row, const TableDef& t, int n);  // 0.0 when null
bool isNull(const void* row, const TableDef& t, int n);
const char16_t* columnName(const TableDef& t, int n);
}  // namespace rowops

// The row operations of one row type.
template <class Row>
struct RowOps {
    static const TableDef& def() { return RowTable<Row>::def(); }
    static void clear(Row& r) { rowops::clear(&r, def()); }
    static void setLong(Row& r, int n, std::int32_t v) { rowops::setLong(&r, def(), n, v); }
    static std::int32_t getLong(const Row& r, int n) { return rowops::getLong(&r, def(), n); }
    static void setString(Row& r, int n, const char16_t* t) { rowops::setString(&r, def(), n, t); }
    static std::u16string getString(const Row& r, int n) { return rowops::getString(&r, def(), n); }
    static void setDate(Row& r, int n, double d) { rowops::setDate(&r, def(), n, d); }
    static double getDate(const Row& r, int n) { return rowops::getDate(&r, def(), n); }
    static bool isNull(const Row& r, int n) { return rowops::isNull(&r, def(), n); }
    static const char16_t* columnName(int n) { return rowops::columnName(def(), n); }
};
