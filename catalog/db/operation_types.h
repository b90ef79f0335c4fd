// Types that the song, picture, playlist and preset operations of PCDatabaseUtils exchange with
// their callers: conditions that select rows, the result of a metadata update, and the result
// codes of the bulk adds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/com.h"

// A condition on the rows of one table (Songs, Images, Playlists or SlideShows), written as SQL
// with '?' in place of every value and the values beside it, so that no path, volume or name can
// change what the statement does. Conditions are made only by the named constructors below; a
// client's own condition text (`clientText`) is used only to select keys with a statement that
// reads, never inside a statement that writes.
class PCCondition {
  public:
    // <table>.<source type column> = type: Songs.SourceTypeEnum, Images.SourceTypeEnum,
    // Playlists.PlaylistSourceTypeEnum, SlideShows.SlideShowSourceTypeEnum.
    static PCCondition songsOfSource(std::int32_t sourceType);
    static PCCondition imagesOfSource(std::int32_t sourceType);
    static PCCondition playlistsOfSource(std::int32_t sourceType);
    static PCCondition slideShowsOfSource(std::int32_t sourceType);
    // Songs whose FileVolume is exactly the volume text ("E:").
    static PCCondition songsOnVolume(std::u16string_view volume);
    // Songs whose FilePath equals the path (letter case ignored, as the library compares paths).
    static PCCondition songAtPath(std::u16string_view path);
    // Songs anywhere below the folder ("C:\Music" matches "C:\Music\a.mp3" and
    // "C:\Music\x\b.mp3", not "C:\Music2\c.mp3"). "%", "_" and quotes in the folder's name are
    // plain characters.
    static PCCondition songsBelowFolder(std::u16string_view folder);
    // The song of one key.
    static PCCondition songWithKey(std::int32_t songID);
    // A client's condition in the library's SQL dialect, as the content manager's pass-through
    // methods receive it.
    static PCCondition clientText(std::u16string_view text);

    const std::u16string& sql() const { return sql_; }
    const std::vector<talmo::com::Variant>& params() const { return params_; }
    bool fromClient() const { return client_; }

  private:
    PCCondition(std::u16string sql, std::vector<talmo::com::Variant> params, bool client)
        : sql_(std::move(sql)), params_(std::move(params)), client_(client) {}
    std::u16string sql_;
    std::vector<talmo::com::Variant> params_;
    bool client_ = false;
};

// The result of a metadata update (owned by the caller; cleared and filled by the update).
struct PCMetaDataChanges {
    // One key per record of the input, in record order (also keys that match no row).
    std::vector<std::int32_t> mediaIDs;
    // Field name (8-bit text) -> its 0-based position in the input recordset.
    std::map<std::string, std::int16_t> fieldIndex;
};

// Results of the bulk adds beside S_OK (every item stored) and failures:
// - S_FALSE: the list was worked through, but some items were not stored (their lookup texts
//   could not be resolved or their row could not be rewritten); the out list holds the keys of
//   the items stored.
// - kBulkAddCancelled: a cancel ended the work early; what was stored before stays stored and
//   committed, and the out list holds its keys.
inline constexpr HRESULT kBulkAddCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
