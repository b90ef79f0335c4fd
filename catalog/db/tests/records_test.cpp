// Column tables, row buffers, records, their byte layouts, formatters, identifier lists, string
// tables and the binding entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bindings.h"
#include "database_utils.h"
#include "records.h"
#include "string_table.h"
#include "win/com.h"
#include "win/text.h"
#include "win/utf.h"

using talmo::toUtf8;

namespace {

std::size_t recordOffset(const PCSongRecord& r, int entry) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(r.getBuffer()) -
                                    reinterpret_cast<const char*>(&r)) +
           static_cast<std::size_t>(kSongsTable.columns[entry].bufferOffset);
}

std::size_t recordOffset(const PCImageRecord& r, int entry) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(r.getBuffer()) -
                                    reinterpret_cast<const char*>(&r)) +
           static_cast<std::size_t>(kImagesTable.columns[entry].bufferOffset);
}

}  // namespace

TEST(Layouts, SongRecordOffsets) {
    // Offsets in the record (the row starts at 8) of every column.
    const int expected[44] = {8,    12,   16,   20,   24,   28,   32,   36,   40,   44,   554,
                              1064, 1574, 2084, 2088, 2598, 3108, 3618, 3708, 4220, 4224, 4228,
                              4232, 4236, 4316, 4320, 4324, 4328, 4332, 4336, 4340, 4464, 4472,
                              4480, 4484, 4488, 4512, 4536, 4548, 4552, 4556, 4560, 4564, 4568};
    PCSongRecord r;
    ASSERT_EQ(kSongsTable.count, 44);
    for (int i = 0; i < 44; ++i)
        EXPECT_EQ(recordOffset(r, i), static_cast<std::size_t>(expected[i])) << "entry " << i;
    EXPECT_EQ(kSongsTable.lengthOffset + 8, 4572);
    EXPECT_EQ(kSongsTable.statusOffset + 8, 4748);
    EXPECT_EQ(sizeof(PCSongRecord), 4928u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, 0);
}

TEST(Layouts, ImageRecordOffsets) {
    // Column entry -> offset in the record (the row starts at 4).
    const int expected[21] = {4,    1538, 2048, 4088, 4688, 2558, 3068, 3578, 8,    1028, 4598,
                              5198, 5708, 5712, 5716, 518,  5720, 5728, 5752, 5724, 5764};
    PCImageRecord r;
    ASSERT_EQ(kImagesTable.count, 21);
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(recordOffset(r, i), static_cast<std::size_t>(expected[i])) << "entry " << i;
    EXPECT_EQ(kImagesTable.lengthOffset + 4, 5824);
    EXPECT_EQ(kImagesTable.statusOffset + 4, 5908);
    EXPECT_EQ(sizeof(PCImageRecord), 5992u);
    EXPECT_EQ(r.kind(), 1u);
}

TEST(ColumnTables, EntriesOrdinalsAndNames) {
    EXPECT_EQ(kSongsTable.count, 44);
    int stored = 0;
    for (int i = 0; i < kSongsTable.count; ++i)
        stored += kSongsTable.columns[i].stored() ? 1 : 0;
    EXPECT_EQ(stored, 40);
    EXPECT_EQ(columnOrdinal(kSongsTable, 13), 10);  // Year
    EXPECT_EQ(columnOrdinal(kSongsTable, 9), 0);    // Artist is not stored
    EXPECT_EQ(columnOrdinal(kSongsTable, 43), 40);
    EXPECT_EQ(kSongsTable.columns[9].flags, 0x101);
    EXPECT_EQ(toUtf8(rowops::columnName(kPlaylistsTable, 11)), "SourceType");
    EXPECT_EQ(toUtf8(rowops::columnName(kSlideShowsTable, 3)), "SldieShowSourceTypeEnum");
    EXPECT_EQ(rowops::columnName(kSongsTable, -1), nullptr);
    EXPECT_EQ(rowops::columnName(kSongsTable, 44), nullptr);
    EXPECT_EQ(findTable(u"songs"), &kSongsTable);
    EXPECT_EQ(findTable(u"sqlite_schema"), nullptr);
    EXPECT_EQ(findColumn(kSongsTable, u"Artist"), -1);  // joined in, not a column
    EXPECT_EQ(findColumn(kSongsTable, u"filepath"), 18);
    const char* order[14] = {"EqualizerSettings",
                             "HostDevices",
                             "Artists",
                             "Albums",
                             "Genres",
                             "Titles",
                             "SourceTypes",
                             "FileMediaTypes",
                             "PlaylistExternalFormats",
                             "Songs",
                             "Playlists",
                             "PlaylistItems",
                             "Images",
                             "SlideShows"};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(toUtf8(kCatalogTables[i]->name), order[i]);
}

TEST(Records, NewSongRecordIsAllNull) {
    PCSongRecord r;
    EXPECT_EQ(r.kind(), 0u);
    EXPECT_EQ(r.getSongID(), -1);
    EXPECT_EQ(r.getYear(), -1);
    EXPECT_EQ(r.getBitRate(), -1);
    EXPECT_TRUE(r.getFilePath().empty());
    EXPECT_TRUE(r.getArtist().empty());
    for (int i = 0; i < 44; ++i)
        EXPECT_EQ(r.getBuffer()->status[i], kStatusNull);
}

TEST(Records, SettersAndNulls) {
    PCSongRecord r;
    r.setYear(1999);
    EXPECT_EQ(r.getYear(), 1999);
    r.setYear(-1);
    EXPECT_EQ(r.getYear(), -1);
    EXPECT_EQ(r.getBuffer()->status[kSongYear], kStatusNull);
    r.setTitle(u"abc");
    EXPECT_EQ(r.getBuffer()->status[kSongTitle], kStatusValue);
    EXPECT_EQ(r.getBuffer()->Title[3], 0);
    EXPECT_EQ(r.getBuffer()->Title[254], 0);
    r.setTitle(u"");
    EXPECT_EQ(r.getBuffer()->status[kSongTitle], kStatusNull);
    r.setTitle(nullptr);
    EXPECT_EQ(r.getBuffer()->status[kSongTitle], kStatusNull);
    EXPECT_TRUE(r.getTitle().empty());

    struct Cut {
        int column;
        std::size_t given, kept;
    } cuts[] = {{kSongFilePath, 300, 254}, {kSongExternalSongID, 45, 39}};
    for (const Cut& c : cuts) {
        std::u16string t(c.given, u'x');
        r.setString(c.column, t.c_str());
        EXPECT_EQ(r.getString(c.column).size(), c.kept);
    }
    PCImageRecord img;
    img.setExternalImageID(std::u16string(30, u'y').c_str());
    EXPECT_EQ(img.getString(kImageExternalImageID).size(), 29u);

    rowops::setDate(r.getBuffer(), kSongsTable, kSongDateCreated, 0.0);
    EXPECT_TRUE(rowops::isNull(r.getBuffer(), kSongsTable, kSongDateCreated));
    rowops::setDate(r.getBuffer(), kSongsTable, kSongDateCreated, std::nan(""));
    EXPECT_TRUE(rowops::isNull(r.getBuffer(), kSongsTable, kSongDateCreated));
    rowops::setDate(r.getBuffer(), kSongsTable, kSongDateCreated, 38412.5);
    EXPECT_EQ(rowops::getDate(r.getBuffer(), kSongsTable, kSongDateCreated), 38412.5);

    r.setCodecType(u"WMA");
    EXPECT_EQ(toUtf8(r.getString(kSongCodecType)), "wma");
    r.setCodecType(nullptr);
    EXPECT_EQ(toUtf8(r.getString(kSongCodecType)), "wma");

    PCSongRecord copy;
    copy.copyFrom(r);
    EXPECT_EQ(std::memcmp(copy.getBuffer(), r.getBuffer(), sizeof(SongsRow)), 0);
}

TEST(Formatters, SizesAndDurations) {
    struct Size {
        std::int32_t bytes;
        const char* text;
    } sizes[] = {{0, "0.00 B"},           {1023, "1023.00 B"},     {1024, "1.00 KB"},
                 {1536, "1.50 KB"},       {1048575, "1024.00 KB"}, {3145728, "3.00 MB"},
                 {1073741824, "1.00 GB"}, {-5, "-5.00 B"}};
    for (const Size& s : sizes)
        EXPECT_EQ(toUtf8(formatFileSize(s.bytes)), s.text) << s.bytes;
    struct Dur {
        std::int32_t seconds;
        const char* text;
    } durations[] = {{59, "0:59"},      {185, "3:05"},     {3599, "59:59"},
                     {3600, "1:00:00"}, {3725, "1:02:05"}, {-5, "0:00"}};
    for (const Dur& d : durations)
        EXPECT_EQ(toUtf8(formatDuration(d.seconds)), d.text) << d.seconds;

    PCSongRecord r;
    r.setDurationSeconds(-5);
    EXPECT_EQ(r.getDurationSeconds(), -5);
    EXPECT_EQ(toUtf8(r.getString(kSongDuration)), "0:00");
    r.setDurationSeconds(-1);
    EXPECT_EQ(r.getDurationSeconds(), -1);
    EXPECT_TRUE(rowops::isNull(r.getBuffer(), kSongsTable, kSongDurationSeconds));
    EXPECT_EQ(toUtf8(r.getString(kSongDuration)), "0:00");
    r.setFileSizeBytes(1024);
    EXPECT_EQ(toUtf8(r.getString(kSongFileSize)), "1.00 KB");
}

TEST(IdentifierLists, ParseAndFormat) {
    struct Case {
        const char16_t* text;
        char16_t sep;
        std::vector<std::int32_t> ids;
    } cases[] = {{u"3,0,5", u',', {3, 5}}, {u"3,,5,", u',', {3, 5}},
                 {u"", u',', {}},          {nullptr, u',', {}},
                 {u"7", u',', {7}},        {u" 8,x9", u',', {8}},
                 {u"3,5", 0, {}},          {u"-2,12,7,311", u',', {-2, 12, 7, 311}}};
    for (const Case& c : cases) {
        std::vector<std::int32_t> out = {99};
        EXPECT_EQ(PCDatabaseUtils::parseIDList(c.text, out, c.sep), static_cast<int>(c.ids.size()));
        EXPECT_EQ(out, c.ids);
    }
    std::u16string text = u"old";
    EXPECT_EQ(PCDatabaseUtils::formatIDList({3, 5}, text, u','), 3);
    EXPECT_EQ(toUtf8(text), "3,5");
    EXPECT_EQ(PCDatabaseUtils::formatIDList({}, text, u','), 0);
    EXPECT_TRUE(text.empty());
}

TEST(DeviceContentLists, EntriesBySizeOfAddresses) {
    PCSongRecord song;
    PCImageRecord image;
    std::uint32_t other[2] = {2, 0};
    void* block = CoTaskMemAlloc(4 * sizeof(void*));
    const void* entries[4] = {&song, nullptr, other, &image};
    std::memcpy(block, entries, sizeof entries);
    std::vector<const void*> list = deviceContentEntries(block);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(recordKind(list[0]), kRecordKindSong);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(recordKind(list[2]), 2u);
    EXPECT_EQ(recordKind(list[3]), kRecordKindImage);
    CoTaskMemFree(block);
}

TEST(Bindings, EntriesFollowTheColumnTables) {
    SongsRowBinding songs;
    ADO_BINDING_ENTRY* e = songs.GetADOBindingEntries();
    const char* base = reinterpret_cast<const char*>(static_cast<CADORecordBinding*>(&songs));
    int n = 0;
    for (; e[n].ulOrdinal; ++n) {
        EXPECT_EQ(e[n].ulOrdinal, static_cast<ULONG_PTR>(n + 1));
    }
    ASSERT_EQ(n, 40);
    EXPECT_FALSE(e[0].fModify);  // SongID: the database numbers it
    EXPECT_TRUE(e[1].fModify);
    EXPECT_EQ(base + e[9].ulBufferOffset, reinterpret_cast<const char*>(&songs.row.Year));
    EXPECT_EQ(e[13].ulSize, 90u);   // FileVolume
    EXPECT_EQ(e[19].ulSize, 80u);   // ExternalSongID
    EXPECT_EQ(e[26].ulSize, 120u);  // DRM
    EXPECT_EQ(e[27].wDataType, adDate);
    EXPECT_EQ(base + e[9].ulStatusOffset, reinterpret_cast<const char*>(&songs.row.status[13]));
    SourceTypesRowBinding st;
    EXPECT_TRUE(st.GetADOBindingEntries()[0].fModify);  // enumeration keys are written
    GenresRowBinding g;
    EXPECT_FALSE(g.GetADOBindingEntries()[0].fModify);
    // Slots 1 and 2 copy between the row and its shadow.
    songs.row.SongID = 5;
    songs.saveToShadow();
    songs.row.SongID = 6;
    songs.restoreFromShadow();
    EXPECT_EQ(songs.row.SongID, 5);
    songs.zeroBoth();
    EXPECT_EQ(songs.row.SongID, 0);
}

TEST(StringTables, NineLanguagesAndFallbacks) {
    struct Case {
        LCID locale;
        UINT id;
        const char16_t* text;
    } cases[] = {
        {1033, 536, u"Local"},
        {1031, 536, u"Lokal"},
        {1036, 546, u"Carte Multi Media "},
        {1041, 543, u"ハードドライブ"},
        {1042, 539, u"포터블"},
        {1028, 563, u"網路"},
        {2052, 563, u"网络"},
        {1034, 555, u"Http Streaming"},
        {1040, 553, u"Unità Ram"},
        {2055, 536, u"Lokal"},  // Swiss German
        {1049, 536, u"Local"},  // a language without a table: English
        {1042, 567, u"Hip-Hop"},
        {1033, 567, u"Pop"},
        {1033, 576, u"24,35,62,36,40"},
        {1042, 568, u"Classical"},
        {1033, 599, u"148"},
        {1033, 608, u"4,Jazz"},
        {1033, 747, u"1,Synthpop"},
        {1033, 802, u"Portable Device"},
        {3076, 536, u"本機"},  // Hong Kong: traditional characters
    };
    for (const Case& c : cases) {
        std::u16string t;
        ASSERT_TRUE(loadCatalogString(c.id, t, c.locale)) << c.id;
        EXPECT_EQ(toUtf8(t), toUtf8(c.text)) << c.locale << " " << c.id;
    }
    std::u16string t;
    EXPECT_FALSE(loadCatalogString(748, t, 1033));
    SetThreadLocale(1033);
    EXPECT_TRUE(loadFileMediaTypeName(15).empty());
    EXPECT_TRUE(loadFileMediaTypeName(0).empty());
    EXPECT_TRUE(loadFileMediaTypeName(16).empty());
    EXPECT_EQ(toUtf8(loadPlaylistFormatName(2)), "QS V4");
    EXPECT_EQ(toUtf8(loadSourceTypeName(6)), "Network");
    SetThreadLocale(1031);
    EXPECT_EQ(toUtf8(loadSourceTypeName(6)), "Netzwerk");
    SetThreadLocale(1033);
}
