// Library playlists, carried to the player for playlists of the player, and the playlist files
// that crawls meet: M3U files on the computer's disks and the player's own playlists.
#include <cstdio>

#include "bstr_text.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "records.h"
#include "win/utf.h"

namespace talmo::catalog {

namespace {

// Keeps playlists in the library and mirrors those of source type 4 as files on the player. An
// edit goes to the database first, and writePlayerPlaylist then reads the row back and has the
// device manager write the whole file again; removal and renaming deal with the player's file
// before the row. Crawls enter through the two import methods, which turn file entries into song
// IDs with songsOf and store them with addPlaylistRow. The methods share database_ and
// deviceManager_, either of which may be null.
constexpr std::size_t kLongestName = 254;
// A line longer than any path the system handles is no entry.
constexpr std::size_t kLongestEntry = 260;

// A playlist name that could not be a file name is refused.
bool checkPlaylistName(std::u16string_view name) {
    // The name becomes part of a file name on the player, so separators and the characters Windows
    // forbids are refused for every playlist. 254 characters pass, 255 do not.
    return !name.empty() && name.size() <= kLongestName &&
           name.find_first_of(u"/\\*?<>\":|") == std::u16string_view::npos;
}

// The file name of a path with its extension (no folder).
std::u16string fileNameOf(std::u16string_view path) {
    // Both kinds of slash end a folder, and a path without one is returned whole.
    // "P:\Lists\Mix.plp" gives "Mix.plp".
    const std::size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// The file name without folder and extension.
std::u16string baseNameOf(std::u16string_view path) {
    std::u16string name = fileNameOf(path);
    // Only the last dot starts the extension, so "Best.of.m3u" becomes "Best.of". A name without a
    // dot stays whole.
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return name;
}

std::u16string joinIDs(const std::vector<std::int32_t>& ids) {
    std::u16string text;
    PCDatabaseUtils::formatIDList(ids, text, u',');
    return text;
}

// A task-allocator block of task-allocator texts, one per path (the device manager takes it).
void* pathBlock(const std::vector<std::u16string>& paths) {
    // An empty list is a null block, and so is a failed allocation; the receiver cannot tell the
    // two apart.
    if (paths.empty()) return nullptr;
    // One pointer per path and nothing more: the block has neither a count nor a closing null
    // entry.
    auto** block = static_cast<char16_t**>(CoTaskMemAlloc(paths.size() * sizeof(void*)));
    if (!block) return nullptr;
    // The slots are nulled before the texts are made, so a text that cannot be allocated leaves a
    // null in its place and not a stray pointer.
    std::fill(block, block + paths.size(), nullptr);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto* text =
            static_cast<char16_t*>(CoTaskMemAlloc((paths[i].size() + 1) * sizeof(char16_t)));
        if (!text) continue;
        std::copy(paths[i].begin(), paths[i].end(), text);
        text[paths[i].size()] = 0;
        block[i] = text;
    }
    return block;
}

}  // namespace

// playlistID must not be null. It holds -1 until the database gives the real ID, so a failed add
// leaves no old number with the caller.
HRESULT CPCContentMgr6::addPlaylistRow(const std::u16string& name, LONG sourceType,
                                       const std::u16string& location, LONG format,
                                       const std::u16string& songIDs, LONG* playlistID) {
    *playlistID = -1;
    std::vector<std::int32_t> songs;
    // The songs arrive as comma-separated text, the form joinIDs makes, and are split here for the
    // record.
    PCDatabaseUtils::parseIDList(songIDs.c_str(), songs, u',');
    PCPlaylistRecord record;
    record.setPlaylistID(-1);
    record.setPlaylistName(name.c_str());
    record.setSongIDs(songs);
    record.setExternalLocation(location.c_str());
    record.setExternalPlaylistFormatEnum(format);
    record.setExternalPlaylistID(u"");
    record.setPlaylistSourceTypeEnum(sourceType);
    record.setPlaylistStatus(1);
    record.setAvailabilityFlag(1);
    record.setDeleteFlag(1);
    // The clock is read once, so a new playlist has exactly the same creation and update time.
    const double now = PCDatabaseUtils::getCurrentTime();
    record.setDateCreated(now);
    record.setLastUpdated(now);
    HRESULT hr = S_OK;
    if (database_) {
        std::int32_t id = 0;
        hr = database_->addPlaylist(&record, &id, true);
        if (FAILED(hr)) return hr;
        *playlistID = id;
    }
    // Without a database the notice still goes out and the answer is S_OK, with the ID left at -1.
    fireContentChanged(7, 5, u"");
    return hr;
}

// Rewrites the player's file of one playlist from what the database holds now, so the row and its
// items must be up to date before the call. The caller must have checked database_, which is used
// here without a test.
HRESULT CPCContentMgr6::writePlayerPlaylist(LONG playlistID, bool evenEmpty) {
    std::u16string location;
    HRESULT hr = database_->getStrFieldFromPK(u"Playlists", u"ExternalLocation", location,
                                              u"PlaylistID", playlistID);
    if (FAILED(hr)) return hr;
    std::vector<std::u16string> paths;
    hr = database_->getPlaylistFilePaths(playlistID, paths);
    if (FAILED(hr)) return hr;
    // With evenEmpty false, an empty playlist is left unwritten and counts as a success, even with
    // no device manager. Creation and removal pass true, because for them an empty file is the
    // right result.
    if (paths.empty() && !evenEmpty) return hr;
    if (!deviceManager_) return E_FAIL;
    VARIANT list;
    VariantInit(&list);
    list.vt = VT_BYREF | VT_I1;
    // For an empty playlist byref is null, which asks for a file without entries.
    list.byref = pathBlock(paths);
    com::Bstr target(location);
    return FAILED(deviceManager_->createPlaylist(target, &list)) ? E_FAIL : S_OK;
}

HRESULT CPCContentMgr6::addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                                    LONG externalPlaylistFormat, VARIANT, VARIANT songIDs,
                                    LONG playlistType, LONG* playlistID) {
    if (!playlistID) return E_POINTER;
    if (playlistName.vt != VT_BSTR || externalLocation.vt != VT_BSTR || songIDs.vt != VT_BSTR)
        return E_FAIL;
    // The name is read only after the type checks above, which let nothing but BSTR values
    // through.
    const std::u16string name = textOf(playlistName);
    if (name.empty() || externalPlaylistFormat < 1 || externalPlaylistFormat > 7 ||
        sourceType < 1 || sourceType > 7)
        return E_FAIL;
    if (!checkPlaylistName(name)) return E_FAIL;
    std::u16string location = textOf(externalLocation);
    // For the player the caller gives a bare file name, and the folder comes from the device
    // manager: one root for playlist type 1, the voice root for all others.
    if (sourceType == 4) {
        // Only a file name is taken: the playlist stays in the player's playlist folder.
        if (location.find_first_of(u"\\/:") != std::u16string::npos || location == u"." ||
            location == u"..")
            return E_FAIL;
        if (!deviceManager_) return E_FAIL;
        BSTR root = nullptr;
        const HRESULT asked = playlistType == 1
                                  ? deviceManager_->getPortablePlaylistRoot(&root)
                                  : deviceManager_->getPortableVoicePlaylistRoot(&root);
        const std::u16string rootText = textOf(root);
        // The root is copied and freed before the result is looked at, so the failure path frees
        // it too.
        SysFreeString(root);
        if (FAILED(asked)) return E_FAIL;
        // Nothing is put between the two texts, so the root has to end with its own separator.
        location = rootText + location;
    }
    // Measured after the root was added, so the limit holds for the whole location: a root of 20
    // characters leaves 234 for the file name.
    if (location.size() > kLongestName) return E_FAIL;
    HRESULT hr = addPlaylistRow(name, sourceType, location, externalPlaylistFormat, textOf(songIDs),
                                playlistID);
    if (FAILED(hr)) return hr;
    if (sourceType == 5) return E_FAIL;
    if (sourceType == 4 && database_ && deviceManager_) {
        // The row has to exist by now, because the writer fetches location and songs by this ID.
        // True makes a playlist without songs appear on the player as well.
        hr = writePlayerPlaylist(*playlistID, true);
        // A playlist the player did not take is not kept: no row, no id, no path on the player.
        if (FAILED(hr)) {
            database_->deletePlaylist(*playlistID);
            *playlistID = -1;
            fireContentChanged(7, 5, u"");
        }
    }
    return hr;
}

// The ID is -1 until the item is stored. A later failure to write the player's file is returned,
// but the item and its ID stay.
HRESULT CPCContentMgr6::addPlaylistItem(LONG playlistID, LONG songID, LONG* playlistItemID) {
    if (!playlistItemID) return E_POINTER;
    *playlistItemID = -1;
    if (!database_) return E_FAIL;
    std::int32_t item = 0;
    HRESULT hr = database_->addPlaylistItem(playlistID, songID, &item, true);
    if (FAILED(hr)) return hr;
    *playlistItemID = item;
    std::int32_t source = 0;
    hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                       u"PlaylistID", playlistID);
    if (SUCCEEDED(hr) && source == 4) hr = writePlayerPlaylist(playlistID, false);
    // The notice follows the library and not the player: the item is in the playlist even if the
    // player's file could not be written.
    fireContentChanged(7, 6, u"");
    return hr;
}

HRESULT CPCContentMgr6::addPlaylistItems(LONG playlistID, VARIANT songIDs, BSTR* playlistItemIDs) {
    if (!playlistItemIDs) return E_POINTER;
    *playlistItemIDs = nullptr;
    if (songIDs.vt != VT_BSTR) return E_FAIL;
    std::vector<std::int32_t> songs;
    const std::u16string text = textOf(songIDs);
    PCDatabaseUtils::parseIDList(text.c_str(), songs, u',');
    if (!database_) {
        *playlistItemIDs = SysAllocString(u"");
        fireContentChanged(7, 6, u"");
        return S_OK;
    }
    std::vector<std::int32_t> items;
    for (std::int32_t song : songs) {
        std::int32_t item = 0;
        if (FAILED(database_->addPlaylistItem(playlistID, song, &item, true))) return E_FAIL;
        items.push_back(item);
    }
    std::int32_t source = 0;
    // The player's file is written once, after the last song, because every write carries the
    // whole playlist.
    HRESULT hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                               u"PlaylistID", playlistID);
    if (SUCCEEDED(hr) && source == 4) hr = writePlayerPlaylist(playlistID, false);
    if (SUCCEEDED(hr)) {
        // The new item IDs are in the order of the given songs, one for each, so a caller can
        // match them by position.
        const std::u16string joined = joinIDs(items);
        *playlistItemIDs = allocText(joined);
        fireContentChanged(7, 6, u"");
    }
    return hr;
}

HRESULT CPCContentMgr6::removePlaylistItem(LONG playlistItemID) {
    if (!database_) return E_FAIL;
    // The owning playlist is known only from the item's row, so it must be read before the row is
    // deleted.
    std::int32_t playlist = 0;
    if (FAILED(database_->getLongFieldFromPK(u"PlaylistItems", u"PlaylistID", playlist,
                                             u"PlaylistItemID", playlistItemID)))
        return E_FAIL;
    HRESULT hr = database_->deletePlaylistItem(playlistItemID);
    if (FAILED(hr)) return hr;
    std::int32_t source = 0;
    hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                       u"PlaylistID", playlist);
    // A player playlist that became empty is written empty: its file must not keep the entry.
    if (SUCCEEDED(hr) && source == 4) hr = writePlayerPlaylist(playlist, true);
    fireContentChanged(7, 8, u"");
    return hr;
}

HRESULT CPCContentMgr6::removePlaylistItems(VARIANT playlistItemIDs) {
    if (playlistItemIDs.vt != VT_BSTR) return E_FAIL;
    std::vector<std::int32_t> items;
    const std::u16string text = textOf(playlistItemIDs);
    PCDatabaseUtils::parseIDList(text.c_str(), items, u',');
    // Nothing to remove is a success, and that is settled before the database is asked for.
    if (items.empty()) return S_OK;
    if (!database_) return E_FAIL;
    // 0 means that no owner has been seen yet; the first item sets it and the others must agree.
    std::int32_t playlist = 0;
    // This pass only reads, so a mixed list is refused before anything is deleted. With items 5
    // and 6 in playlist 3 and item 7 in playlist 4, the call fails and all three stay.
    for (std::int32_t item : items) {
        std::int32_t owner = 0;
        if (FAILED(database_->getLongFieldFromPK(u"PlaylistItems", u"PlaylistID", owner,
                                                 u"PlaylistItemID", item)))
            return E_FAIL;
        if (playlist == 0) playlist = owner;
        if (owner != playlist) return E_FAIL;
    }
    HRESULT hr = S_OK;
    for (std::int32_t item : items)
        hr = database_->deletePlaylistItem(item);
    if (FAILED(hr)) return hr;
    std::int32_t source = 0;
    hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                       u"PlaylistID", playlist);
    if (FAILED(hr)) return hr;
    // One write covers all the removed items, and true lets a playlist that lost its last song be
    // written empty.
    if (source == 4) hr = writePlayerPlaylist(playlist, true);
    if (SUCCEEDED(hr)) fireContentChanged(7, 8, u"");
    return hr;
}

HRESULT CPCContentMgr6::removePlaylist(LONG playlistID) {
    if (!database_) return E_FAIL;
    std::int32_t source = 0;
    if (FAILED(database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                             u"PlaylistID", playlistID)))
        return E_FAIL;
    // The player's file goes before the row. If the player refuses, the row stays and still holds
    // the location needed for another try.
    if (source == 4) {
        std::u16string location;
        HRESULT hr = database_->getStrFieldFromPK(u"Playlists", u"ExternalLocation", location,
                                                  u"PlaylistID", playlistID);
        if (FAILED(hr)) return hr;
        // The full location: a voice playlist is found in its own folder (the manager keeps
        // the path inside the player's playlist folders).
        if (deviceManager_) {
            hr = deviceManager_->deletePlaylist(com::Bstr(location));
            if (FAILED(hr)) return hr;
        }
    }
    // Other source types come straight here, so a file they were imported from is not touched.
    // Neither is a player's file when there is no device manager.
    const HRESULT hr = database_->deletePlaylist(playlistID);
    if (FAILED(hr)) return hr;
    fireContentChanged(7, 9, u"");
    return hr;
}

HRESULT CPCContentMgr6::renamePlaylist(LONG playlistID, VARIANT playlistName) {
    const std::u16string name = textOf(playlistName);
    // The name is checked before the database, so a bad name fails even where a good one would be
    // answered with S_OK for want of a database.
    if (!checkPlaylistName(name)) return E_FAIL;
    if (!database_) return S_OK;
    std::int32_t source = 0;
    HRESULT hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                               u"PlaylistID", playlistID);
    // Off the player only the name in the row changes; the stored location stays as it is.
    if (SUCCEEDED(hr) && source != 4) {
        hr = database_->renamePlaylist(playlistID, name);
    } else if (SUCCEEDED(hr)) {
        std::u16string location;
        // The player's file is not renamed in place but made anew, which needs the full list of
        // song paths.
        std::vector<std::u16string> paths;
        hr = database_->getStrFieldFromPK(u"Playlists", u"ExternalLocation", location,
                                          u"PlaylistID", playlistID);
        if (SUCCEEDED(hr)) hr = database_->getPlaylistFilePaths(playlistID, paths);
        if (SUCCEEDED(hr)) {
            const std::u16string oldName = fileNameOf(location);
            // The extension is taken from the file name and not the whole location, so a dot in a
            // folder name is not mistaken for it.
            const std::size_t dot = oldName.rfind(u'.');
            const std::u16string extension =
                dot == std::u16string::npos ? std::u16string() : oldName.substr(dot);
            // The folder and extension are kept and the middle is replaced: "P:\Lists\Mix.plp"
            // renamed to "Party" becomes "P:\Lists\" + "Party" + ".plp".
            const std::size_t slash = location.rfind(u'\\');
            const std::u16string fresh =
                (slash == std::u16string::npos ? std::u16string() : location.substr(0, slash + 1)) +
                name + extension;
            // The new file is made first; the old one goes only when the new one is there.
            hr = E_FAIL;
            if (deviceManager_) {
                VARIANT list;
                VariantInit(&list);
                list.vt = VT_BYREF | VT_I1;
                list.byref = pathBlock(paths);
                if (SUCCEEDED(deviceManager_->createPlaylist(com::Bstr(fresh), &list))) {
                    // A change of case alone, such as "Mix" to "MIX", names the same file on the
                    // player. Deleting the old location would then remove the file that was just
                    // written.
                    if (foldAscii(fresh) != foldAscii(location))
                        deviceManager_->deletePlaylist(com::Bstr(location));
                    // The row follows once the player has the new file. Name and location are two
                    // updates, and the location is tried only if the name was stored.
                    hr = database_->renamePlaylist(playlistID, name);
                    if (SUCCEEDED(hr))
                        hr = database_->setPlaylistExternalLocation(playlistID, fresh);
                }
            }
        }
    }
    fireContentChanged(7, 1, u"");
    return hr;
}

HRESULT CPCContentMgr6::reorderPlaylist(LONG playlistID, VARIANT songIDs) {
    if (!database_) return S_OK;
    std::vector<std::int32_t> songs;
    const std::u16string text = textOf(songIDs);
    PCDatabaseUtils::parseIDList(text.c_str(), songs, u',');
    // A list that does not fit the playlist changes nothing, and says so.
    const HRESULT hr = database_->reorderPlaylist(playlistID, songs);
    if (FAILED(hr)) return hr;
    std::int32_t source = 0;
    // The new order is already stored, so the method answers S_OK whatever comes of the player's
    // file. False leaves the file alone when the playlist has no songs.
    if (SUCCEEDED(database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                                u"PlaylistID", playlistID)) &&
        source == 4)
        writePlayerPlaylist(playlistID, false);
    fireContentChanged(7, 1, u"");
    return S_OK;
}

// Nothing is kept open between adds: addPlaylistItem and addPlaylistItems have each written the
// player's file before they return.
HRESULT CPCContentMgr6::addToPLDone() {
    return S_OK;
}

HRESULT CPCContentMgr6::getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) {
    if (!playlistPortablePath) return E_POINTER;
    *playlistPortablePath = nullptr;
    std::u16string location;
    HRESULT hr = E_FAIL;
    std::int32_t source = 0;
    // Only a player's playlist has a path to give. For other source types the answer is a success
    // with an empty text, and after a failed lookup the text is empty too.
    if (database_) {
        hr = database_->getLongFieldFromPK(u"Playlists", u"PlaylistSourceTypeEnum", source,
                                           u"PlaylistID", playlistID);
        if (FAILED(hr)) {
            hr = E_FAIL;
        } else if (source == 4) {
            hr = database_->getStrFieldFromPK(u"Playlists", u"ExternalLocation", location,
                                              u"PlaylistID", playlistID);
            if (FAILED(hr)) location.clear();
        }
    }
    *playlistPortablePath = allocText(location);
    return hr;
}

// ---- playlist files met by crawls -----------------------------------------------------

int CPCContentMgr6::readPlaylistFile(const std::u16string& path,
                                     std::vector<std::u16string>& entries) {
    // Binary mode leaves the carriage returns in the lines; take strips them. The caller needs
    // only zero or not: 3 says that the file could not be opened.
    FILE* file = openFile(path.c_str(), u"rb");
    if (!file) return 3;
    std::u16string folder;
    // Finds the folder that relative entries start from. "D:\Music\a.m3u" gives "D:\Music", while
    // "D:\a.m3u" keeps its backslash as "D:\", because "D:" alone would mean the current folder of
    // that drive.
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos)
        folder = path;
    else if (slash == 2 && path.size() > 1 && path[1] == u':')
        folder = path.substr(0, 3);
    else
        folder = path.substr(0, slash);
    // Whole lines of any length; a line too long to be a path is no entry.
    std::string line;
    auto take = [&] {
        // Lines that start with # are M3U directives or remarks, not paths. The limit here is in
        // bytes and twice the limit in characters, since one character may take more than one
        // byte.
        if (line.empty() || line[0] == '#' || line.size() > 2 * kLongestEntry) return;
        std::size_t end = line.size();
        // Trailing blanks and the carriage return of a Windows line end would become part of the
        // path, and no song would match it.
        while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\r' || line[end - 1] == '\n' ||
                           line[end - 1] == '\t'))
            --end;
        line.resize(end);
        if (line.empty()) return;
        std::u16string entry;
        toWide(line.c_str(), entry);
        // The exact limit is tested after the conversion, when the length is in characters.
        if (entry.empty() || entry.size() > kLongestEntry) return;
        const bool relative = entry.find(u':') == std::u16string::npos && entry[0] != u'\\' &&
                              (entry.size() < 2 || entry[1] != u'\\');
        // The backslash is added only where the folder lacks one: "D:\Music" and "b.mp3" give
        // "D:\Music\b.mp3", and "D:\" gives "D:\b.mp3".
        if (relative) entry = folder + (folder.ends_with(u'\\') ? u"" : u"\\") + entry;
        entries.push_back(std::move(entry));
    };
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n') {
            take();
            // Collecting stops once a line has 521 bytes, one over the limit of 520. That one byte
            // is enough for take to see that the line is too long, and a huge line cannot fill the
            // memory.
            line.clear();
        } else if (line.size() <= 2 * kLongestEntry) {
            line.push_back(static_cast<char>(c));
        }
    }
    // The last line may have no line end and is taken here. If the file did end with one, the line
    // is empty and take ignores it.
    take();
    std::fclose(file);
    return 0;
}

HRESULT CPCContentMgr6::importPlaylistFiles(const std::vector<std::u16string>& paths) {
    HRESULT result = S_OK;
    const std::u16string player = connectedDrive();
    for (const std::u16string& path : paths) {
        // Files on the connected player's drive are passed over; the player's own playlists come
        // in through importPlayerPlaylists.
        if (!player.empty() && !path.empty() && player[0] == path[0]) continue;
        // The extension is folded first, so "MIX.M3U" is taken as well.
        if (foldAscii(PCRegistryUtils::extensionOf(path)) != u".m3u") continue;
        std::vector<std::u16string> entries;
        if (readPlaylistFile(path, entries) != 0) continue;
        // Songs the library does not have yet are added to it on the way, with source type 1.
        std::vector<std::int32_t> songs = songsOf(entries, 1);
        const std::u16string name = baseNameOf(path);
        // A playlist of that name made from another file gets this file's songs after its own;
        // the same file again refills its playlist.
        std::int32_t existing = 0;
        std::u16string location;
        // All three must hold to extend a playlist: one of this name and source type 1 exists, its
        // location can be read, and that location is another file. Locations are compared without
        // regard to ASCII case, since Windows paths may differ in it and mean one file.
        if (database_ && database_->findPlaylist(name, 1, existing) == S_OK &&
            SUCCEEDED(database_->getStrFieldFromPK(u"Playlists", u"ExternalLocation", location,
                                                   u"PlaylistID", existing)) &&
            foldAscii(location) != foldAscii(path)) {
            for (std::int32_t song : songs) {
                std::int32_t item = 0;
                database_->addPlaylistItem(existing, song, &item, true);
            }
            fireContentChanged(7, 5, u"");
            result = S_OK;
            continue;
        }
        LONG id = 0;
        // Reached for a new name and for a file met before. The file's own path is stored as the
        // location, which is what the comparison above relies on at the next crawl.
        result = addPlaylistRow(name, 1, path, 5, joinIDs(songs), &id);
    }
    return result;
}

// Turns paths into song IDs in the order of the entries. A path that is neither known nor can be
// added is left out, so three entries may give just two IDs.
std::vector<std::int32_t> CPCContentMgr6::songsOf(const std::vector<std::u16string>& entries,
                                                  LONG sourceType) {
    std::vector<std::int32_t> songs;
    for (const std::u16string& entry : entries) {
        std::int32_t id = 0;
        // The stored path is tried first, and only a miss goes to addMusicItem, so known songs are
        // not added again.
        if (database_ &&
            SUCCEEDED(database_->getPKFromStrField(u"Songs", u"FilePath", entry, u"SongID", id)) &&
            id > 0) {
            songs.push_back(id);
            continue;
        }
        VARIANT path;
        VariantInit(&path);
        path.vt = VT_BSTR;
        // The VARIANT owns this text, and VariantClear below frees it whether or not the song was
        // added.
        path.bstrVal = allocText(entry);
        LONG added = 0;
        if (SUCCEEDED(addMusicItem(path, sourceType, 1, &added)) && added > 0)
            songs.push_back(added);
        VariantClear(&path);
    }
    return songs;
}

HRESULT CPCContentMgr6::importPlayerPlaylists(IPortableDeviceMgr6* manager,
                                              const std::vector<std::u16string>& names) {
    // No names is a success even without a manager; the manager is needed only when there is
    // something to read.
    if (names.empty()) return S_OK;
    if (!manager) return E_FAIL;
    HRESULT result = S_OK;
    const std::u16string drive = connectedDrive();
    for (const std::u16string& reported : names) {
        const std::u16string extension = foldAscii(PCRegistryUtils::extensionOf(reported));
        if (extension != u".plp") continue;
        const std::u16string name = baseNameOf(reported);
        VARIANT list;
        VariantInit(&list);
        // The player is asked by file name alone, without the folder, while the row below keeps
        // the location as it was reported.
        const HRESULT read = manager->readDevicePlaylist(com::Bstr(name + extension), &list);
        if (FAILED(read)) {
            // One unreadable playlist does not stop the others. Its error is returned unless a
            // later playlist is stored and overwrites it.
            result = read;
            continue;
        }
        std::vector<std::u16string> entries;
        // A playlist without entries may come back with no block; it is still stored, with no
        // songs.
        if (list.vt != VT_EMPTY && list.byref) {
            auto** texts = static_cast<BSTR*>(list.byref);
            // The block comes without a count of its own, so the number of entries is worked out
            // from the block.
            const ULONG n = devices::listEntryCount<void*>(list.byref);
            for (ULONG i = 0; i < n; ++i) {
                if (!texts[i]) continue;
                // The connected drive is put in front because songsOf looks songs up by their full
                // path.
                entries.push_back(drive + textOf(texts[i]));
                // The texts and the block belong to this method once the read has succeeded. Each
                // text is freed after it is copied, and the block last, as it holds the pointers
                // to them.
                SysFreeString(texts[i]);
            }
            CoTaskMemFree(list.byref);
        }
        LONG id = 0;
        // Source type 4 marks both the playlist and any songs added for it as the player's, and it
        // is what makes later edits go back to the player's file.
        result = addPlaylistRow(name, 4, reported, 5, joinIDs(songsOf(entries, 4)), &id);
    }
    return result;
}

}  // namespace talmo::catalog
