/*
 * Turns library data into what numbered views display: column layouts, cell texts, summary lines,
 * node titles, playlist order and sync marks, plus the SQL and file lists behind them. The view
 * number ties the parts together: ViewColumns fixes a view's columns, and SongRowTexts,
 * NoSortColumns and DropDownColumns refer to them by position. The text builders share
 * appendNumber for zero-padded digits, and the last-played text also goes through a per-thread
 * cache of time zone offsets. MakeUniqueNames edits the caller's path list and name map and
 * renames through a callback, while the collectors at the end read the disk. FolderWithBackslash
 * yields the folder form that CollectFolderEntries expects.
 */
#include "media_library_views_util.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <map>

#include "common/resources.h"
#include "common/time_size_format.h"
#include "song_item.h"
#include "tokenizer.h"
#include "utils.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::library {

namespace {

std::u16string str(UINT id) {
    return talmo::resources::loadString(id);
}

// The arguments go through C varargs, so nothing here checks them against the format: each must
// match its specifier in type and number. Callers in this code pass only ints.
std::u16string fmt(const char* format, auto... args) {
    return QString::asprintf(format, args...).toStdU16String();
}

}  // namespace

// The position of an entry is the column index used by NoSortColumns, DropDownColumns and
// SongRowTexts, so inserting or moving a column means changing those too. The tables are static,
// which keeps the returned reference valid after the call. A view outside 1 to 9, 10 and 12 gets
// the empty table, and SongRowTexts then returns no texts.
const std::vector<ColumnDef>& ViewColumns(int view) {
    static const std::vector<ColumnDef> kSongs = {
        {112, 20, COL_CENTER}, {113, 40, COL_LEFT}, {114, 140, COL_LEFT}, {115, 40, COL_RIGHT},
        {116, 80, COL_LEFT},   {117, 80, COL_LEFT}, {118, 60, COL_LEFT},  {119, 70, COL_LEFT},
        {120, 70, COL_RIGHT},  {121, 80, COL_RIGHT}};
    static const std::vector<ColumnDef> kTransfers = {{112, 20, COL_CENTER}, {113, 40, COL_LEFT},
                                                      {114, 200, COL_LEFT},  {115, 40, COL_RIGHT},
                                                      {122, 80, COL_RIGHT},  {123, 180, COL_LEFT}};
    static const std::vector<ColumnDef> kCD = {
        {112, 20, COL_CENTER}, {113, 40, COL_LEFT},  {114, 200, COL_LEFT}, {115, 40, COL_RIGHT},
        {116, 100, COL_LEFT},  {117, 100, COL_LEFT}, {123, 140, COL_LEFT}};
    static const std::vector<ColumnDef> kNone;
    if (view >= 1 && view <= 9) return kSongs;
    if (view == 10) return kTransfers;
    if (view == 12) return kCD;
    return kNone;
}

// Lists the column indices of ViewColumns that can't be sorted. Views 3 to 6 and 10 list all their
// columns; an unknown view yields an empty list, matching its empty column table.
std::vector<int> NoSortColumns(int view) {
    switch (view) {
        case 3:
        case 4:
        case 5:
        case 6:
            // Their order is the query's.
            return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        case 1:
        case 2:
        case 7:
        case 8:
        case 9:
            return {0};
        case 10:
            return {0, 1, 2, 3, 4, 5};
        case 12:
            return {0, 6};
        default:
            return {};
    }
}

// Indices 4, 5 and 6 are the cells SongRowTexts fills with artist, album and genre.
std::vector<int> DropDownColumns(int view) {
    if (view == 1) return {4, 5, 6};
    return {};
}

bool ViewHasCheckBoxes(int view) {
    return view == 12;
}

// Length is counted in UTF-16 units, so a result may be one unit shorter than kNodeTextMax when
// the cut would fall inside a pair.
std::u16string NodeText(const std::u16string& text) {
    if (text.size() <= kNodeTextMax) return text;
    std::size_t cut = kNodeTextMax;
    // Never leave half of a surrogate pair at the end.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    return text.substr(0, cut);
}

// The limit applies to the finished text, drive suffix included, not to the name alone.
std::u16string DriveNodeText(const std::u16string& name, char16_t letter) {
    std::u16string text = name;
    text += u" (";
    text += letter;
    text += u":)";
    return NodeText(text);
}

// Null and empty differ: null gives string 130 with the drive letter, an empty title gives string
// 413 without it, and other titles are shown themselves, cut by NodeText.
std::u16string CDNodeTitle(const char16_t* title, char16_t letter) {
    if (!title) return DriveNodeText(str(130), letter);
    if (!*title) return str(413);
    return NodeText(title);
}

namespace {

// Appends a number with at least `width` digits (zeros in front).
void appendNumber(std::u16string& out, std::uint64_t value, int width) {
    // A 64-bit value has at most 20 digits, so the buffer suffices as long as width stays at 24 or
    // below. Digits are produced lowest first and copied out backwards; the do loop makes zero
    // yield one digit.
    char16_t digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value);
    while (n < width)
        digits[n++] = u'0';
    while (n)
        out += digits[--n];
}

// The local time's offset from UTC at a moment, cached per hour: a list of thousands of songs
// asks the time zone data only once for each hour in which its songs were played.
std::int64_t localOffset(std::int64_t seconds) {
    static thread_local std::unordered_map<std::int64_t, std::int64_t> cache;
    // Plain division rounds toward zero, which would put the seconds just before 1970 into hour 0.
    // Subtracting 3599 first rounds down: -1 gives hour -1.
    const std::int64_t hour = seconds >= 0 ? seconds / 3600 : (seconds - 3599) / 3600;
    auto it = cache.find(hour);
    if (it != cache.end()) return it->second;
    // Bounds the memory; dropping entries costs only new time zone lookups. Being thread_local,
    // the map needs no lock.
    if (cache.size() > 100000) cache.clear();
    const std::int64_t offset = QDateTime::fromSecsSinceEpoch(hour * 3600).offsetFromUtc();
    // An hour with a change inside it (zones whose changes fall on half hours) is not cached.
    if (QDateTime::fromSecsSinceEpoch(hour * 3600 + 3599).offsetFromUtc() != offset)
        return QDateTime::fromSecsSinceEpoch(seconds).offsetFromUtc();
    cache.emplace(hour, offset);
    return offset;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    // Shifts the origin to 0000-03-01, so that the leap day ends each counted year and eras of
    // 146097 days (400 years) all have the same shape.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, hence January and February are 10 and 11 and belong to the
    // next calendar year, which the last line adds. Day 0 gives era 4, year 1969, doy 306, mp 10,
    // and so 1970-01-01.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(year + (m <= 2 ? 1 : 0));
}

// Rounds down for a negative a, with b positive: -1 by 86400 gives -1, not 0. LastPlayedText needs
// this when a negative zone offset moves a very early time before 1970.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

// Minutes are never split into hours: 3725 seconds gives 62:05.
std::u16string DurationText(std::uint32_t seconds) {
    std::u16string out;
    appendNumber(out, seconds / 60, 1);
    out += u':';
    appendNumber(out, seconds % 60, 2);
    return out;
}

// Shows a time as HH:MM:SS if it falls on today's local date, otherwise as YYYY-MM-DD. Calendar
// days are compared, not elapsed time: a song played at 23:59 shows its date two minutes later.
// Zero gives an empty text.
std::u16string LastPlayedText(std::int32_t lastPlayed, std::time_t now) {
    if (lastPlayed == 0) return {};
    // The stored value is the unsigned 32-bit count of seconds.
    const std::int64_t played = static_cast<std::uint32_t>(lastPlayed);
    // Each moment takes its own offset, since a daylight saving change may lie between the two.
    const std::int64_t localPlayed = played + localOffset(played);
    const std::int64_t localNow = static_cast<std::int64_t>(now) + localOffset(now);
    const std::int64_t day = floorDiv(localPlayed, 86400);
    std::u16string out;
    if (day == floorDiv(localNow, 86400)) {
        const std::int64_t s = localPlayed - day * 86400;
        appendNumber(out, static_cast<std::uint64_t>(s / 3600), 2);
        out += u':';
        appendNumber(out, static_cast<std::uint64_t>(s / 60 % 60), 2);
        out += u':';
        appendNumber(out, static_cast<std::uint64_t>(s % 60), 2);
        return out;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(day, y, m, d);
    appendNumber(out, static_cast<std::uint64_t>(y), 4);
    out += u'-';
    appendNumber(out, m, 2);
    out += u'-';
    appendNumber(out, d, 2);
    return out;
}

std::u16string RatingText(std::int32_t rating) {
    if (rating < 1 || rating > 5) return {};
    // Ratings 1 to 5 map to the consecutive string ids 131 to 135, so those resources must stay in
    // order.
    return str(130 + static_cast<UINT>(rating));
}

// States without a case, 1 among them, give an empty text. The fail reason matters only in state
// 3.
std::u16string TransferStateText(int state, int failReason) {
    switch (state) {
        case 0:
            return str(408);
        case 2:
            return str(409);
        case 3: {
            // A number that names no reason shows the state alone.
            const UINT reason = TransferFailReasonStringId(failReason);
            if (reason == 0) return str(410);
            return str(410) + u" (" + str(reason) + u")";
        }
        case 4:
            return str(444);
        default:
            return {};
    }
}

std::u16string RipStateText(int state) {
    switch (state) {
        case 0:
            return str(408);
        case 2:
            return str(409);
        case 3:
            return str(410);
        case 4:
            return str(444);
        default:
            return {};
    }
}

std::u16string SummaryText(std::size_t rows, std::uint64_t seconds, std::uint64_t sizeKB) {
    // The formatters take 32-bit values; larger totals stop at the maximum instead of wrapping
    // round to a small number.
    const auto clamp32 = [](std::uint64_t v) {
        return static_cast<DWORD>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
    };
    const QString format = QString::fromStdU16String(str(rows == 1 ? 785 : 448));
    // The bundle's text holds %d, %s and %s in this order; its placeholders are filled one by
    // one so that a text of another shape never reads a missing argument.
    QString out;
    const QString values[3] = {QString::number(rows),
                               QString::fromStdU16String(FormatPlayTime(clamp32(seconds))),
                               QString::fromStdU16String(FormatSizeKB(clamp32(sizeKB)))};
    int next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == u'%' && i + 1 < format.size()) {
            const QChar k = format[i + 1];
            if (k == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            // Values are taken by position, whichever of the two letters stands there. Once the
            // three are used up, further placeholders are copied as they are, and "%%" becomes a
            // single percent sign.
            if ((k == u'd' || k == u's') && next < 3) {
                out += values[next++];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out.toStdU16String();
}

// Builds the SQL for views 3, 4 and 6; an empty result means the view has no statement here or the
// rating index is out of range.
std::u16string ViewQuery(int view, int ratingIndex, int limit, int sourceType) {
    switch (view) {
        case 3:
            return fmt(
                "SELECT TOP %d SongID FROM Songs WHERE SourceTypeEnum = %d AND PlayCount "
                "<> 0 ORDER BY PlayCount DESC",
                limit, sourceType);
        case 4:
            return fmt(
                "SELECT TOP %d SongID FROM Songs WHERE SourceTypeEnum = %d AND LastPlayed "
                "<> 0 ORDER BY LastPlayed DESC",
                limit, sourceType);
        case 6:
            if (ratingIndex < 0 || ratingIndex > 4) return {};
            // The index counts from 0 and the stored rating from 1, so index 4 selects songs rated
            // 5.
            return fmt(
                "SELECT TOP %d SongID FROM Songs WHERE SourceTypeEnum = %d AND MyRating = %d",
                limit, sourceType, ratingIndex + 1);
        default:
            return {};
    }
}

std::set<std::int32_t> ParseSyncList(const std::u16string& text) {
    std::set<std::int32_t> ids;
    CTokenizer tokens(text, ',', '"');
    // Tokens are numbered from 1. One that isn't a whole number in int range, an empty one
    // included, is skipped, and the set drops repeats: tokens "12", " 7", "x" and "12" give 7 and
    // 12.
    for (int i = 1; i <= tokens.GetCount(); ++i) {
        const std::u16string token = tokens.GetToken(i, true);
        bool ok = false;
        const int id = QString::fromStdU16String(token).trimmed().toInt(&ok);
        if (ok) ids.insert(id);
    }
    return ids;
}

// Returns indices into device: first the playlists whose names also occur locally, in local order,
// then the rest in device order. Names must match exactly, case included. With local A, B and
// device C, B, A, B the result is 2, 1, 3, 0.
std::vector<std::size_t> OrderDevicePlaylists(const std::vector<std::u16string>& device,
                                              const std::vector<std::u16string>& local) {
    // The first local playlist of a name gives its place.
    std::map<std::u16string, std::size_t> localPlace;
    for (std::size_t i = 0; i < local.size(); ++i)
        localPlace.try_emplace(local[i], i);
    std::vector<std::pair<std::size_t, std::size_t>> matched;  // local place, device index
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < device.size(); ++i) {
        auto it = localPlace.find(device[i]);
        if (it != localPlace.end())
            matched.emplace_back(it->second, i);
        else
            rest.push_back(i);
    }
    // Device playlists of the same name share a local place; the stable sort keeps them in device
    // order.
    std::stable_sort(matched.begin(), matched.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> order;
    order.reserve(device.size());
    for (auto& m : matched)
        order.push_back(m.second);
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

// Images run parallel to localIds and deviceNames. In manual mode every playlist gets 6 and the
// root 2. Otherwise a local playlist gets 7 if all songs are synced or its id is listed, and a
// device playlist gets 7 if its name equals that of such a local one.
SyncMarks ComputeSyncMarks(bool manual, bool allSongs, const std::set<std::int32_t>& syncIds,
                           const std::vector<std::int32_t>& localIds,
                           const std::vector<std::u16string>& localNames,
                           const std::vector<std::u16string>& deviceNames) {
    SyncMarks marks;
    std::set<std::u16string> synced;
    for (std::size_t i = 0; i < localIds.size(); ++i) {
        int image = 6;
        if (!manual) image = (allSongs || syncIds.count(localIds[i])) ? 7 : 6;
        // localNames may be shorter than localIds; an id without a name still gets its image but
        // can't mark a device playlist.
        if (image == 7 && i < localNames.size()) synced.insert(localNames[i]);
        marks.localImages.push_back(image);
    }
    for (const auto& name : deviceNames)
        marks.deviceImages.push_back(!manual && synced.count(name) ? 7 : 6);
    marks.rootImage = (!manual && allSongs) ? 3 : 2;
    return marks;
}

namespace {

// The number the two characters of a "(#NN)" suffix begin with (leading digits; none is 0).
int suffixNumber(std::u16string_view two) {
    int n = 0;
    for (char16_t c : two) {
        if (c < u'0' || c > u'9') break;
        n = n * 10 + (c - u'0');
    }
    return n;
}

}  // namespace

// Gives each file name one owner, whatever its folder. The map goes from lower-case file name to
// the path holding it and is kept up to date here, so a caller can carry it from one batch to the
// next. The first path with a name keeps it; later ones are renamed in their own folder.
void MakeUniqueNames(std::vector<std::u16string>& paths,
                     std::unordered_map<std::u16string, std::u16string>& names,
                     const RenameFn& rename) {
    for (auto& path : paths) {
        const std::size_t slash = path.find_last_of(u'\\');
        const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
        const std::u16string fileName = path.substr(nameStart);
        std::u16string key = talmo::toLowerCase(fileName);
        auto it = names.find(key);
        if (it == names.end()) {
            names.emplace(std::move(key), path);
            continue;
        }
        // The same file listed again, perhaps in other letter case, is no clash and must not be
        // renamed.
        if (talmo::equalNoCase(it->second, path)) continue;

        const std::u16string folder =
            slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
        const std::size_t dot = fileName.find_last_of(u'.');
        std::u16string base = dot == std::u16string::npos ? fileName : fileName.substr(0, dot);
        const std::u16string ext =
            dot == std::u16string::npos ? std::u16string() : fileName.substr(dot + 1);
        // Removes an existing number so that suffixes don't pile up: if "song(#01).mp3" clashes,
        // the base is "song", the claimed 01 is passed over and "song(#02).mp3" is tried. A suffix
        // such as "(#00)" or "(#ab)" counts as part of the name and stays.
        if (base.size() >= 5) {
            const std::u16string_view tail = std::u16string_view(base).substr(base.size() - 5);
            if (tail[0] == u'(' && tail[1] == u'#' && tail[4] == u')' &&
                suffixNumber(tail.substr(2, 2)) != 0)
                base.resize(base.size() - 5);
        }
        // Only the first number not claimed in the map is tried, as the break follows whether or
        // not the rename works. If all 99 are claimed, the path stays as it is.
        for (int i = 1; i <= 99; ++i) {
            const std::u16string candidate = base + fmt("(#%02d).", i) + ext;
            std::u16string candidateKey = talmo::toLowerCase(candidate);
            if (names.count(candidateKey)) continue;
            const std::u16string newPath = folder.empty() ? candidate : folder + u"\\" + candidate;
            // A file that cannot take its new name keeps its old one; its name stays unclaimed.
            if (rename(path, newPath)) {
                names.emplace(std::move(candidateKey), newPath);
                path = newPath;
            }
            break;
        }
    }
}

}  // namespace talmo::library

namespace talmo::library {

// ---- Rows, sheets and files entering the library.

std::vector<std::u16string> SongRowTexts(const CSongItem& song, int view, std::time_t now) {
    std::vector<std::u16string> texts(ViewColumns(view).size());
    // Guards the fixed indices below: a view without columns returns here. The other layouts have
    // at least six entries, and each branch writes only to indices its own view has.
    if (texts.size() < 4) return texts;
    texts[2] = song.m_strTitle;
    texts[3] = DurationText(song.m_nDurationSeconds);
    if (view == 10) {
        texts[4] = song.m_strFileSize;
        return texts;
    }
    texts[4] = song.m_strArtist;
    texts[5] = song.m_strAlbum;
    if (view == 12) return texts;
    texts[6] = song.m_strGenre;
    texts[7] = RatingText(song.m_nRating);
    // appendNumber takes an unsigned value, so a negative count would turn into a huge number; it
    // goes through fmt instead. A count of zero leaves the cell empty.
    if (song.m_nPlayCount > 0)
        appendNumber(texts[8], static_cast<std::uint64_t>(song.m_nPlayCount), 1);
    else if (song.m_nPlayCount < 0)
        texts[8] = fmt("%d", song.m_nPlayCount);
    texts[9] = LastPlayedText(song.m_nLastPlayed, now);
    return texts;
}

// Returns -1 if there is no current row or no other row to go to. The remainder also brings a
// current row past the end back into range: row 10 of 5 gives 1 for next and 4 for previous.
int WrapRow(int current, int count, bool next) {
    if (current < 0 || count < 2) return -1;
    if (next) return (current + 1) % count;
    return current - 1 < 0 ? count - 1 : (current - 1) % count;
}

// Keeps the order of the drop, with a folder's media files standing in the folder's place.
// Repeated paths aren't removed.
std::vector<std::u16string> CollectDroppedFiles(const std::vector<std::u16string>& dropped) {
    std::vector<std::u16string> files;
    for (const auto& path : dropped) {
        if (path.empty()) continue;
        if (IsDirectory(path))
            CollectMediaFiles(path, files);
        else if (IsSupportedFile(path, TRUE))
            files.push_back(path);
    }
    return files;
}

std::u16string FolderWithBackslash(const std::u16string& folder) {
    if (folder.size() == 3 && folder[1] == u':' && folder[2] == u'\\') return folder;
    if (!folder.empty() && folder.back() == u'\\') return folder;
    return folder + u"\\";
}

// The argument must end in a backslash, because the pattern and the paths are made by plain
// joining. Every direct entry is listed, whatever its type, and each subfolder is followed by what
// CollectMediaFiles adds for it. A search that can't start gives an empty list.
std::vector<std::u16string> CollectFolderEntries(const std::u16string& folderWithBackslash) {
    std::vector<std::u16string> entries;
    const std::u16string pattern = folderWithBackslash + u"*.*";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    // FindFirstFileW has already filled in the first entry, so it must be handled before asking
    // for the next.
    do {
        const std::u16string name(talmo::u16view(data.cFileName));
        if (name == u"." || name == u"..") continue;
        const std::u16string path = folderWithBackslash + name;
        entries.push_back(path);
        if (IsDirectory(path)) CollectMediaFiles(path, entries);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

}  // namespace talmo::library
