// The changes committed to the player's database: the songs sent and removed recorded at a
// listing, the listing's own marks, a song recorded at once, a record rewritten, and the room
// the set keeps for songs about to be sent.

#include "player_db.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "held_file.h"
#include "music_item.h"
#include "player_db_internal.h"
#include "send_notes.h"
#include "win/folder_entries.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace playerdb;

namespace {

// The names in the folders of many paths, each folder read once (letter case aside): a long list
// of noted songs is checked against the disk in one pass, not a look-up per song.
class FolderNames {
  public:
    // `wholeFolders`: every folder asked of is read once, even where the file layer keeps its
    // names (asking those costs a few calls a name: cheaper for a few names, not for all of them).
    explicit FolderNames(bool wholeFolders = false) : wholeFolders_(wholeFolders) {}
    bool has(const std::u16string& path) {
        const std::size_t cut = path.rfind(u'\\') + 1;
        const std::u16string name = lower(path.substr(cut));
        if (auto kept = wholeFolders_ ? std::nullopt : keptBeginning(path, cut, name))
            return std::any_of(kept->begin(), kept->end(),
                               [&](const std::u16string& n) { return lower(n) == name; });
        const Folder& f = folder(path, cut);
        // A folder that could not be read is asked name by name.
        return f.read ? f.names.count(name) != 0 : exists(path);
    }
    // Whether a file of a send's name for `path` stands beside it: "<name>.new" or
    // "<name>.new1" .. "<name>.new99". One look-up, whatever the number of names a send may take.
    bool hasAside(const std::u16string& path) {
        const std::size_t cut = path.rfind(u'\\') + 1;
        const std::u16string name = lower(path.substr(cut));
        std::u16string target;
        if (auto kept = keptBeginning(path, cut, name + lower(kAsideSuffix)))
            return std::any_of(kept->begin(), kept->end(), [&](const std::u16string& n) {
                return asideOf(lower(n), target) && target == name;
            });
        return folder(path, cut).asides.count(name) != 0;
    }

  private:
    struct Folder {
        std::unordered_set<std::u16string> names;
        std::unordered_set<std::u16string> asides;  // the names that have a send's file beside
        bool read = false;
    };
    // Where the file layer keeps a big folder's names, those beginning with `prefix`: the
    // folder is not read again for each send. A folder whose names it does not keep is read
    // once here.
    std::optional<std::vector<std::u16string>> keptBeginning(const std::u16string& path,
                                                             std::size_t cut,
                                                             const std::u16string& prefix) {
        const std::u16string key = lower(path.substr(0, cut));
        if (folders_.count(key)) return std::nullopt;
        auto kept = talmo::fs::keptNamesBeginning(path.substr(0, cut), prefix);
        if (!kept) folders_.emplace(key, read(path.substr(0, cut)));
        return kept;
    }
    Folder& folder(const std::u16string& path, std::size_t cut) {
        const std::u16string key = lower(path.substr(0, cut));
        auto it = folders_.find(key);
        if (it == folders_.end()) it = folders_.emplace(key, read(path.substr(0, cut))).first;
        return it->second;
    }
    // The name a send's file stands for, when `name` (in lower case) is one.
    static bool asideOf(const std::u16string& name, std::u16string& target) {
        const std::u16string suffix = lower(kAsideSuffix);
        const std::size_t at = name.rfind(suffix);
        if (at == std::u16string::npos || at == 0) return false;
        const std::u16string number = name.substr(at + suffix.size());
        // "" or 1 .. 99, written as std::to_string writes it (no leading zero).
        const bool digits = std::all_of(number.begin(), number.end(),
                                        [](char16_t c) { return c >= u'0' && c <= u'9'; });
        if (!digits || number.size() > 2 || (!number.empty() && number[0] == u'0')) return false;
        target = name.substr(0, at);
        return true;
    }
    static Folder read(const std::u16string& folder) {
        Folder f;
        // Names alone: no entry is looked up one by one (a call a song on a player of 20,000).
        std::vector<std::u16string> listed;
        f.read = talmo::fs::listFolderNames(folder, listed) != FALSE;
        std::u16string target;
        for (const std::u16string& found : listed) {
            std::u16string name = lower(found);
            if (asideOf(name, target)) f.asides.insert(target);
            f.names.insert(std::move(name));
        }
        return f;
    }
    std::unordered_map<std::u16string, Folder> folders_;
    bool wholeFolders_;
};

// Whether a send of a song's name is under way, in any process: its record waits for the send's
// end. Whatever else stands beside the name (a killed send's file, the user's own ".new") holds
// nothing back. The notes of sends are read once, and only for a song with a file of a send's
// name beside it.
class SendsOfNames {
  public:
    bool underWay(const std::u16string& path) {
        if (!names_.hasAside(path)) return false;
        if (!read_) {
            read_ = true;
            known_ = sendsUnderWay(targets_);
        }
        // Notes that could not be read (their lock stayed busy): any file beside it may be a
        // living send's.
        return !known_ ||
               std::find(targets_.begin(), targets_.end(), lower(path)) != targets_.end();
    }

  private:
    FolderNames names_;
    bool read_ = false, known_ = false;
    std::vector<std::u16string> targets_;
};

// The record of the path copied with one change into a new record, then the old one marked.
bool copyOnWrite(const std::u16string& path, const std::function<void(RecordCopy&)>& change) {
    if (!hasFreeSpace()) return false;
    {
        Session s;
        if (!s.open()) return false;
        std::u16string folder, name;
        splitDevicePath(path, folder, name);
        std::int32_t old = -1;
        PCMirrorBookRecord* r = nullptr;
        if (!s.db().findRecordByPathIndexed(folder + name, &old) || !s.db().moveTo(old) ||
            !(r = s.db().getCurrentRecord()))
            return false;
        RecordCopy copy;
        copy.read(*r);
        change(copy);
        // A full set takes no new record: the old one stays live and nothing changes.
        if (!s.db().addRecord() || !(r = s.db().getCurrentRecord())) return false;
        copy.write(*r);
        if (!r->writeRecord(1)) return false;
        PCMirrorBookRecord* previous = nullptr;
        if (!s.db().moveTo(old) || !(previous = s.db().getCurrentRecord()) ||
            !previous->setDeleted(true, true))
            return false;
    }
    // Every update uses a record: the set is rewritten once the deleted ones pile up.
    if (needsCompactionNow()) compactPlayerDatabase();
    return true;
}

// The records the set can still take for songs about to be sent: read once and kept, less each
// song taken room for since, until the set next changes (a listing's records, a compaction).
struct RecordRoom {
    std::mutex mutex;
    bool known = false;
    std::int64_t room = 0;
    std::int32_t deleted = 0;  // records of removed songs when it was read: a compaction frees them
    int inFlight = 0;          // songs taken room for, not yet noted or queued for their records
};

RecordRoom& recordRoom() {
    static RecordRoom* r = new RecordRoom;  // objects still held at exit may reach it
    return *r;
}

// The set's capacity less its records (those of removed songs included: they hold their room
// until a compaction) and the songs awaiting theirs (noted on the player by any process, or
// queued in this one). The set's header counts alone are read; the set is opened only when they
// cannot be (a set the open mends). False when nothing could be read.
bool readRecordRoom(std::int64_t& room, std::int32_t& deleted) {
    std::u16string root;
    std::vector<std::u16string> noted;
    std::int32_t capacity = 0, used = 0;
    {
        Session s;
        if (!s.ok() || !getPlayerRoot(root)) return false;
        const Location& w = s.where();
        capacity = s.db().getMaxRecordCount();
        if (!s.db().readDatabaseInfo(w.name, w.full, w.folder, 0, &used, &deleted)) {
            used = deleted = 0;
            if (s.setExists()) {
                if (!s.open()) return false;
                s.keep();
                used = s.db().getUsedRecordCount();
                deleted = s.db().getDeletedRecordCount();
            }
        }
        readNotedList(notedListPath(w), root, noted, true);
    }
    std::unordered_set<std::u16string> waiting;
    for (const auto& p : noted)
        waiting.insert(lower(p));
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        for (const auto& p : st.pendingAdded)
            waiting.insert(lower(p));
    }
    room = std::int64_t{capacity} - used - static_cast<std::int64_t>(waiting.size());
    return true;
}

}  // namespace

bool applyPendingLists(const std::u16string& removingNow) {
    std::vector<std::u16string> deleted, added;
    std::set<std::u16string> notedHere;
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        deleted = st.pendingDeleted;
        added = st.pendingAdded;
        notedHere = st.notedAdded;
    }
    // A song is recorded once it is in place and no send of its name is under way (a living
    // send's file beside the name), whichever process sees it first.
    std::u16string root;
    Location w;
    std::vector<std::u16string> peeked;
    bool damagedList = false;
    SendsOfNames before;
    // Peeked under the provider's mutex when it is free (the copy this process keeps of the list
    // serves then, at every name a client asks); without it, read.
    HANDLE mutex = state().namedMutex;
    const DWORD taken = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
    const NotedList peek = getPlayerRoot(root) && location(w)
                               ? readNotedList(notedListPath(w), root, peeked, true, &damagedList)
                               : NotedList::missing;
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED_0) ReleaseMutex(mutex);
    // A list that could not be read keeps what it notes: the next listing reads it again.
    if (peek == NotedList::failed) return false;
    const bool noted =
        peek == NotedList::read &&
        (damagedList || std::any_of(peeked.begin(), peeked.end(),
                                    [&](const std::u16string& p) { return !before.underWay(p); }));
    if (deleted.empty() && added.empty() && !noted) return true;
    // One flush of the player's volume before any record names the files written since. When it
    // fails nothing is recorded: the lists keep every entry for the next listing.
    if ((!added.empty() || noted) && !talmo::fs::flushVolume(root)) {
        const DWORD error = GetLastError();
        OutputDebugStringW(
            (u"The player's files could not be flushed before their records: " + root).c_str());
        return failWith(error);
    }
    if (!added.empty() || noted) diskFlushed(root);
    bool deletionsApplied = deleted.empty(), additionsApplied = added.empty();
    std::vector<std::u16string> waiting;  // this process's songs whose names are being sent again
    DWORD failure = 0;
    {
        Session s;
        const bool opened = s.open();
        if (!opened) failure = failureOf();
        const bool room = opened && hasFreeSpace();
        if (opened && !room) {
            // No room to mark: a damaged list is set aside all the same.
            std::vector<std::u16string> unused;
            if (damagedList &&
                readNotedList(notedListPath(s.where()), root, unused) == NotedList::failed)
                failure = failureOf();
        }
        // Marking needs room on the player; additions wait with them when there is none.
        if (room) {
            const std::u16string list = notedListPath(s.where());
            std::vector<std::u16string> fromList, toAdd;
            const NotedList read = readNotedList(list, root, fromList);
            const bool listed = read == NotedList::read;
            if (read == NotedList::failed) failure = failureOf();
            // Looked up by hash: a long list costs a pass, not the square of its length.
            const std::unordered_set<std::u16string> inList(fromList.begin(), fromList.end());
            std::unordered_set<std::u16string> adding;
            // This process's songs, less those another process recorded from the list already.
            SendsOfNames sends;
            for (const auto& path : added) {
                if (path == removingNow) continue;
                if (sends.underWay(path))
                    waiting.push_back(path);
                else if ((!notedHere.count(path) || inList.count(path)) &&
                         adding.insert(path).second)
                    toAdd.push_back(path);
            }
            // Every process's songs noted on the player: those in place are added (a record made
            // already is replaced, which keeps one); those a send is still writing stay noted;
            // the rest never took their names.
            std::vector<std::string> stillNoted;
            FolderNames onDisk;
            for (const auto& path : fromList) {
                // The song being removed stays noted until its file is gone: a cut before that
                // records it again at the next listing, never leaves it without a record.
                if (sends.underWay(path) || path == removingNow)
                    stillNoted.push_back(talmo::toUtf8(path.substr(root.size())));
                else if (!adding.count(path) && onDisk.has(path) && adding.insert(path).second)
                    toAdd.push_back(path);
            }
            bool ok = true;
            for (const auto& path : deleted) {
                // A file that is back (sent again, or copied by another program) keeps its record;
                // the one being removed loses it first.
                if (path != removingNow && exists(path)) continue;
                std::u16string folder, name;
                splitDevicePath(path, folder, name);
                std::int32_t index = -1;
                if (!s.db().findRecordByPathIndexed(folder + name, &index)) continue;
                PCMirrorBookRecord* r = nullptr;
                ok = ok && s.db().moveTo(index) && (r = s.db().getCurrentRecord()) &&
                     r->setDeleted(true, false);
            }
            deletionsApplied = ok;
            if (ok) additionsApplied = addSongs(s.db(), toAdd);
            if (!s.db().saveHeader() || !s.db().saveIndexes())
                deletionsApplied = additionsApplied = false;
            if (!deletionsApplied || !additionsApplied) failure = failureOf();
            // Not forced: the records are the work done, forced by their commit; a cut that keeps
            // the list's earlier text records its songs again at the next listing, which keeps one
            // record each, and drops those that are gone.
            if (listed && deletionsApplied && additionsApplied)
                writeNotedList(list, stillNoted, false);
        }
        if (opened && !failure) s.keep();
    }
    forgetRecordRoom();
    BridgeState& st = state();
    std::lock_guard lock(st.mutex);
    auto drop = [](std::vector<std::u16string>& list, const std::vector<std::u16string>& done) {
        for (const auto& p : done) {
            auto it = std::find(list.begin(), list.end(), p);
            if (it != list.end()) list.erase(it);
        }
    };
    if (deletionsApplied) drop(st.pendingDeleted, deleted);
    if (additionsApplied) {
        for (const auto& p : waiting)
            added.erase(std::find(added.begin(), added.end(), p));
        drop(st.pendingAdded, added);
        for (const auto& p : added)
            st.notedAdded.erase(p);
    }
    return failure ? failWith(failure) : true;
}

bool buildStorageListing(std::vector<std::u16string>& listing) {
    listing.clear();
    std::u16string root;
    if (!getPlayerRoot(root)) return failWith(ERROR_NOT_READY);
    std::vector<std::u16string> vanished;
    DWORD failure = 0;
    {
        Session s;
        const bool opened = s.open();
        if (!opened) failure = failureOf();
        // Read, and told: the player's volume must be checked before the set takes a write.
        if (opened && s.secondName()) failure = ERROR_DISK_CORRUPT;
        std::vector<std::int32_t> gone;
        std::int32_t at = 0;  // moveFirst reads record 0, each moveNext the one after
        // Each folder of recorded songs read once: on the player's FAT a look-up of a name walks
        // the folder, so one a record made the listing's cost grow with the square of the songs.
        FolderNames files(true);
        for (bool moved = opened && s.db().moveFirst(); moved; moved = s.db().moveNext(), ++at) {
            PCMirrorBookRecord* r = s.db().getCurrentRecord();
            bool deleted = true;
            if (!r || !r->isDeleted(&deleted) || deleted) continue;
            std::u16string folder, name;
            if (!r->getString(u"FPTH", &folder) || !r->getString(u"FNAM", &name) ||
                folder.empty() || name.empty())
                continue;
            const std::u16string path = root + (folder == u"\\" ? u"" : folder) + name;
            if (files.has(path)) {
                listing.push_back(path);
            } else {
                gone.push_back(at);
                vanished.push_back(path);
            }
        }
        // A record whose file is gone (a deletion cut short, another program's) is marked now,
        // with room for it; else it waits in the list for the room.
        if (!gone.empty() && !s.secondName() && hasFreeSpace()) {
            bool ok = true;
            for (std::int32_t at : gone) {
                PCMirrorBookRecord* r = nullptr;
                ok = ok && s.db().moveTo(at) && (r = s.db().getCurrentRecord()) &&
                     r->setDeleted(true, false);
            }
            if (ok && s.db().saveHeader() && s.db().saveIndexes())
                vanished.clear();
            else
                failure = failureOf();
        }
        if (opened && !failure) s.keep();
    }
    if (!vanished.empty()) {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        for (auto& p : vanished)
            if (std::find(st.pendingDeleted.begin(), st.pendingDeleted.end(), p) ==
                st.pendingDeleted.end()) {
                st.pendingDeleted.push_back(std::move(p));
                ++st.pendingQueued;
            }
    }
    return failure ? failWith(failure) : true;
}

bool addAudiobookNow(const std::u16string& path) {
    if (!isSupportedFile(path)) return false;
    std::u16string root;
    if (!getPlayerRoot(root)) return false;
    // The record names data already on the disk; when it cannot be, the song waits in the list.
    if (!talmo::fs::flushVolume(root)) return false;
    std::size_t added = 0;
    bool written = false;
    {
        Session s;
        written = s.open() && addSongs(s.db(), {path}, &added) && added == 1 &&
                  s.db().saveHeader() && s.db().saveIndexes();
        // Recorded: the note that would record it again at the next listing goes (unless the
        // name is being sent again).
        std::vector<std::u16string> noted;
        const std::u16string list = notedListPath(s.where());
        if (written && !SendsOfNames().underWay(path) &&
            readNotedList(list, root, noted) == NotedList::read) {
            std::vector<std::string> rest;
            for (const auto& p : noted)
                if (p != path) rest.push_back(talmo::toUtf8(p.substr(root.size())));
            if (rest.size() < noted.size()) writeNotedList(list, rest);
        }
    }
    if (written) {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        st.notedAdded.erase(path);
    }
    if (written && needsCompactionNow()) compactPlayerDatabase();
    return written;
}

bool markDeletedNow(const std::u16string& path) {
    Session s;
    if (!s.open()) return false;
    std::u16string folder, name;
    splitDevicePath(path, folder, name);
    std::int32_t index = -1;
    if (!s.db().findRecordByPathIndexed(folder + name, &index)) return true;
    PCMirrorBookRecord* r = nullptr;
    return s.db().moveTo(index) && (r = s.db().getCurrentRecord()) && r->setDeleted(true, true);
}

bool forgetNotedFile(const std::u16string& path) {
    std::u16string root;
    Location w;
    if (!getPlayerRoot(root) || !location(w)) return false;
    HANDLE mutex = state().namedMutex;
    if (mutex) {
        const DWORD held = WaitForSingleObject(mutex, INFINITE);  // bounded by the layer
        if (held != WAIT_OBJECT_0 && held != WAIT_ABANDONED_0) return false;
    }
    const std::u16string list = notedListPath(w);
    std::vector<std::u16string> noted;
    bool ok = true;
    if (readNotedList(list, root, noted) == NotedList::read) {
        std::vector<std::string> rest;
        for (const auto& p : noted)
            if (p != path) rest.push_back(talmo::toUtf8(p.substr(root.size())));
        // Not forced: a note left by a cut names a file that is gone, which no listing records.
        if (rest.size() < noted.size()) ok = writeNotedList(list, rest, false);
    }
    if (mutex) ReleaseMutex(mutex);
    return ok;
}

bool updatePlaybackPosition(const std::u16string& path, std::int32_t position) {
    return copyOnWrite(path, [&](RecordCopy& c) {
        c.numbers[8] = position;  // @DU1
        c.haveNumber[8] = true;
    });
}

bool updateBookmark(const std::u16string& path, const std::u16string& bookmark) {
    return copyOnWrite(path, [&](RecordCopy& c) {
        c.texts[8] = bookmark;  // @DU2
        c.haveText[8] = true;
    });
}

bool takeRecordRoom() {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    for (int pass = 0; pass < 2; ++pass) {
        if (!r.known) {
            std::int64_t room = 0;
            std::int32_t deleted = 0;
            // A set that cannot be read refuses nothing here: the listing tells its failure.
            if (!readRecordRoom(room, deleted)) return true;
            r.room = room - r.inFlight;
            r.deleted = deleted;
            r.known = true;
        }
        if (r.room > 0) {
            --r.room;
            ++r.inFlight;
            return true;
        }
        // The room of removed songs' records is the send's once the set is compacted.
        if (pass > 0 || r.deleted <= 0 || !compactPlayerDatabase()) break;
        r.known = false;
    }
    return false;
}

void settleRecordRoom(bool awaitsRecord) {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    if (r.inFlight > 0) --r.inFlight;
    if (!awaitsRecord && r.known) ++r.room;
}

void forgetRecordRoom() {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    r.known = false;
}

}  // namespace talmo::mediabridge
