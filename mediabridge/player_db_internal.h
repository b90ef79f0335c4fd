// What the pieces of the player's database upkeep share among themselves: player_db.cpp (where
// the set lies, the engine, the session that opens it, the songs' records),
// player_db_added_list.cpp (the list of songs awaiting their records), player_db_recovery.cpp
// and player_db_commit.cpp. Not for other callers: those use player_db.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge.h"
#include "common/tag_server.h"
#include "database_set.h"
#include "devicedb/mirrorbook.h"
#include "player_db.h"
#include "win/file.h"
#include "win/mutex.h"

namespace talmo::mediabridge::playerdb {

struct Location {
    std::u16string name, folder, full;
};

bool location(Location& out);
std::u16string lower(std::u16string s);
bool exists(const std::u16string& path);
DWORD failureOf();
bool failWith(DWORD error);

// ---- the engine --------------------------------------------------------------------------

// The engine, kept between operations, and the in-process order of operations on it.
struct Engine {
    std::recursive_mutex mutex;
    IPCMirrorBook* engine = nullptr;
    HMODULE module = nullptr;
    std::map<std::u16string, com::ComPtr<IMetaDataRW6_CE001>> tagServers;
    std::vector<std::u16string> extensions;
    // The set left open by the last operation that kept it (as the engine holds it, it is then
    // what the files hold), and the identity of its header and data files then: it is used again
    // only while the files on the disk are still those (every change the engine commits, in any
    // process, replaces the header file). A put's steps then read the set once, not at each.
    bool keptOpen = false, keptSecondName = false;
    talmo::fs::FileIdentity header, data;
};

Engine& engine();
IPCMirrorBook* getEngine();
bool outsideClient();

class Session;
// Builds the set anew from the player's folders, aside, and swaps it in; the set it replaces is
// kept beside it when `keepDamaged`. The session holds the locks and nothing open.
bool rebuildSet(Session& s, bool keepDamaged);

// One database operation: the engine's lock, then the provider's mutex, both let go at the end
// (with the set closed), whatever path the operation takes.
class Session {
  public:
    Session() : inProcess_(engine().mutex) {
        engine_ = getEngine();
        if (!engine_ || !location(where_)) return;
        const auto limit = static_cast<std::int32_t>(talmo::fs::namedWaitLimit());
        engineLocked_ = engine_->lock(limit);
        if (!engineLocked_) return;
        mutex_ = state().namedMutex;
        if (mutex_) {
            const DWORD w = WaitForSingleObject(mutex_, INFINITE);  // bounded by the layer
            mutexHeld_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0;
            if (!mutexHeld_) return;
        }
        ok_ = true;
    }
    ~Session() {
        if (engine_ && engine_->isOpen() && keep_) keepSet();
        if (engine_ && engine_->isOpen() && !keep_) engine_->closeDatabase();
        if (mutexHeld_) ReleaseMutex(mutex_);
        if (engineLocked_) engine_->unlock();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return ok_; }
    // Whether the set, opened, stands beside a second name of one of its files' clusters.
    bool secondName() const { return secondName_; }
    IPCMirrorBook& db() { return *engine_; }
    const Location& where() const { return where_; }

    // Opens the set, after finishing or undoing a swap left half done. For an outside client a
    // set that is missing or does not open is the player's list of songs lost: it is built anew
    // from the player's folders, the damaged files kept beside it, and never made empty in its
    // place (a later process would take an empty set for the player's). The suite keeps the set
    // itself: for it a damaged set is left alone and only a missing one is made.
    bool open() {
        if (!ok_) return false;
        if (keptSetStands()) return true;
        engine().keptOpen = false;
        if (engine_->isOpen()) engine_->closeDatabase();
        // A swap's removals that could not be forced fail the open: they may not be on the disk.
        if (!talmo::devices::recoverInterruptedSwap(where_.full)) return false;
        // The engine's open keeps a second name on a set file's clusters aside; while one
        // stands the set is only read (the engine refuses every write), and one that does not
        // open is never built anew: its removal would free the clusters under the other name.
        readPlayerVolumeFirst();
        const bool opened = openSet();
        secondName_ = talmo::devices::secondNameStands(where_.full);
        if (opened) return true;
        if (secondName_) return failWith(ERROR_DISK_CORRUPT);
        const bool present = setExists();
        if (outsideClient()) return rebuildSet(*this, present) && openSet();
        if (present) return false;
        if (engine_->initDatabase(where_.name, where_.full, where_.folder, 0) != 1) return false;
        hideFolder();
        return engine_->isOpen();
    }
    bool openSet() {
        if (engine_->openDatabase(where_.name, where_.full, where_.folder, 0) && engine_->isOpen())
            return true;
        engine_->closeDatabase();
        return false;
    }
    // For reads that may come again soon (metadata): the set stays open afterwards, without any
    // lock held, and is used again while its files are the ones it was left with.
    bool openForReading() {
        if (!open()) return false;
        keep();
        return true;
    }
    // The set, as the engine holds it now, is what its files hold (the operation read it, or
    // committed what it changed): it is left open at the session's end, for the next one. Never
    // after a change that was not committed.
    void keep() { keep_ = true; }
    // Closes a set a metadata read left open (before work that needs none open).
    void closeKept() {
        engine().keptOpen = false;
        if (ok_ && engine_->isOpen()) engine_->closeDatabase();
    }
    bool setExists() const {
        const std::u16string base = where_.full + where_.name;
        return exists(base + u".hdr") || exists(base + u".dat");
    }
    void hideFolder() const {
        std::u16string folder = where_.full;
        while (folder.size() > 3 && folder.back() == u'\\')
            folder.pop_back();
        SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
    }

  private:
    // Whether the set kept open by an earlier session still stands as its files on the disk
    // (taken under this session's locks): it is then used as it is, and kept only if this
    // session keeps it too.
    bool keptSetStands() {
        Engine& e = engine();
        if (!e.keptOpen || !engine_->isOpen()) return false;
        e.keptOpen = false;
        const std::u16string base = where_.full + where_.name;
        talmo::fs::FileIdentity header, data;
        if (!talmo::fs::fileIdentity(base + u".hdr", header) ||
            !talmo::fs::fileIdentity(base + u".dat", data) || header != e.header || data != e.data)
            return false;
        secondName_ = e.keptSecondName;
        return true;
    }
    void keepSet() {
        Engine& e = engine();
        const std::u16string base = where_.full + where_.name;
        e.keptSecondName = secondName_;
        e.keptOpen = talmo::fs::fileIdentity(base + u".hdr", e.header) &&
                     talmo::fs::fileIdentity(base + u".dat", e.data);
        keep_ = e.keptOpen;
    }

    std::unique_lock<std::recursive_mutex> inProcess_;
    IPCMirrorBook* engine_ = nullptr;
    Location where_;
    bool engineLocked_ = false, mutexHeld_ = false, ok_ = false, keep_ = false;
    bool secondName_ = false;
    HANDLE mutex_ = nullptr;
};

// ---- songs -------------------------------------------------------------------------------

void splitDevicePath(const std::u16string& path, std::u16string& folder, std::u16string& name);
bool addSongs(IPCMirrorBook& db, const std::vector<std::u16string>& paths,
              std::size_t* added = nullptr);

// The fields the provider keeps of a song, copied from one record to another (compaction, the
// copy-on-write of a bookmark). A field that cannot be read is not written.
struct RecordCopy {
    static constexpr const char16_t* kTexts[10] = {u"FPTH", u"FNAM", u"TPE1", u"TALB", u"TCON",
                                                   u"TIT2", u"COMM", u"TMCL", u"@DU2", u"PRID"};
    static constexpr const char16_t* kNumbers[10] = {
        u"BITRATE", u"SAMPLERATE", u"TOTALTIME", u"FILESIZE", u"TYER",
        u"@DU6",    u"TRCK",       u"XSRC",      u"@DU1",     u"COID"};
    std::u16string texts[10];
    std::int32_t numbers[10] = {};
    bool haveText[10] = {}, haveNumber[10] = {};

    void read(PCMirrorBookRecord& r) {
        for (int i = 0; i < 10; ++i)
            haveText[i] = r.getString(kTexts[i], &texts[i]);
        for (int i = 0; i < 10; ++i)
            haveNumber[i] = r.getInt(kNumbers[i], &numbers[i]);
    }
    void write(PCMirrorBookRecord& r) const {
        for (int i = 0; i < 10; ++i)
            if (haveText[i]) r.setString(kTexts[i], texts[i]);
        for (int i = 0; i < 10; ++i)
            if (haveNumber[i]) r.setInt(kNumbers[i], numbers[i]);
    }
};

// ---- the list of songs noted on the player before they took their names ------------------

std::u16string notedListPath(const Location& w);
bool writeNotedList(const std::u16string& list, const std::vector<std::string>& lines,
                    bool force = true);
enum class NotedList { missing, read, failed };
NotedList readNotedList(const std::u16string& list, const std::u16string& root,
                        std::vector<std::u16string>& paths, bool peek = false,
                        bool* damagedOut = nullptr);

// ---- recovery ----------------------------------------------------------------------------

void writeSyncId(const char16_t* value);

}  // namespace talmo::mediabridge::playerdb
