/*
 * Stands between script and the content manager: calls go in to the manager, and its reports come
 * back out as events and script callbacks. A report fires its event at once on the calling thread,
 * then is announced by a posted window message, so that handleMessage runs the script callbacks on
 * the window's thread. Data waiting for that message is guarded by relayMutex_, the manager
 * pointer and its sink by managerMutex_. Commands from other processes are held until onUILoaded.
 * File, extension and folder queries are answered here without the manager.
 */
#include "content_utils.h"

#include <algorithm>
#include <vector>

#include "desk_settings.h"
#include "win/file.h"

namespace talmo::desk {

// The window goes first so that nothing more is posted, then the manager and its event sink, and
// the script callbacks last, when no report can reach them through either.
void CPCContentUtils::FinalRelease() {
    setCallbackWindow(nullptr);
    setContentManager(nullptr);
    for (ScriptCallbackList* list :
         {&localStatus_, &localDone_, &portableStatus_, &portableDone_, &changed_, &songIds_})
        list->clear();
}

// Hands out its own counted pointer, so a call in progress keeps its manager alive even if
// setContentManager swaps it meanwhile, and no lock is held during the call.
com::ComPtr<IPCContentMgr6_CE001> CPCContentUtils::manager() {
    std::lock_guard lock(managerMutex_);
    return manager_;
}

// Swaps the manager in three steps: exchange the members under the lock, take down the old pair
// outside it, then connect a sink to the new manager. Null only disconnects.
void CPCContentUtils::setContentManager(IPCContentMgr6_CE001* manager) {
    std::unique_ptr<ContentMgrEventSink> old;
    com::ComPtr<IPCContentMgr6_CE001> released;
    {
        std::lock_guard lock(managerMutex_);
        // Moved into locals so that unadvising and releasing, which run code of other objects,
        // happen after the lock is left.
        old = std::move(sink_);
        released = std::move(manager_);
        manager_ = manager;
    }
    old.reset();  // unadvised before the manager it listens to goes
    released = nullptr;
    if (!manager) return;
    // Advising also calls into the manager and so runs unlocked. The new manager already serves
    // calls at this point, before its sink is stored.
    auto sink = std::make_unique<ContentMgrEventSink>(*this);
    sink->advise(manager);  // a manager without events still serves the calls
    std::lock_guard lock(managerMutex_);
    sink_ = std::move(sink);
}

// Changes the window under the lock that the relay methods hold while posting, so a report sees
// either the old window or the new one, never a half-done change.
void CPCContentUtils::setCallbackWindow(HWND window) {
    std::lock_guard lock(relayMutex_);
    window_ = window;
    if (!window) {
        // Nothing queued for a window that goes can be delivered any more.
        changes_.clear();
        // The pending marks must go too: one left set would make relayStatus drop every later
        // report, because its message will not come to clear it.
        local_ = {};
        portable_ = {};
    }
}

// Marks the interface as ready and sends the command held back until then, if there is one.
// VT_EMPTY means that nothing is waiting.
HRESULT CPCContentUtils::onUILoaded() {
    // Must be set before the call below, or interProcessData would store the command again instead
    // of sending it.
    uiLoaded_ = true;
    if (pendingCommand_.vt == VT_EMPTY) return S_OK;
    // Delivered once: a later onUILoaded has nothing to send again.
    com::Variant command = std::move(pendingCommand_);
    // VariantInit frees nothing; it only marks the member empty, its content having moved to
    // `command`.
    VariantInit(&pendingCommand_);
    const HRESULT hr = interProcessData(command);
    // Success codes other than S_OK, such as S_FALSE, are reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPCContentUtils::getDeviceDBRecordCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = 0;
    auto m = manager();
    // Without a manager the answer is a count of 0 and S_OK, unlike the forwarded members, which
    // return E_FAIL.
    return m ? m->getDeviceDBRecordCount(count) : S_OK;
}

// Before the interface is loaded a command is only stored, and a newer one replaces the one
// waiting, as VariantCopy frees the old content. The caller gets S_OK for a stored command; the
// manager's answer comes only in onUILoaded.
HRESULT CPCContentUtils::interProcessData(VARIANT command) {
    if (!uiLoaded_) {
        const HRESULT hr = VariantCopy(&pendingCommand_, &command);
        if (FAILED(hr)) {
            // A failed copy is kept as an error value holding the code. As it is not VT_EMPTY,
            // onUILoaded still sends it on, and the manager receives the error in place of the
            // command.
            VariantClear(&pendingCommand_);
            pendingCommand_.vt = VT_ERROR;
            pendingCommand_.scode = hr;
        }
        return S_OK;
    }
    auto m = manager();
    // Once the interface is loaded nothing is stored any more: without a manager the command is
    // refused.
    return m ? m->interProcessData(command) : E_FAIL;
}

// ---- Script callback lists ----

#define TALMO_UTILS_LIST(Advise, Unadvise, list)                      \
    HRESULT CPCContentUtils::Advise(VARIANT callback, LONG* cookie) { \
        return list.advise(callback, cookie);                         \
    }                                                                 \
    HRESULT CPCContentUtils::Unadvise(LONG cookie) {                  \
        list.unadvise(cookie);                                        \
        return S_OK;                                                  \
    }
// Each line defines an advise and unadvise pair over one list; handleMessage calls the same lists.
// The cookie from advise is what unadvise takes, and unadvise answers S_OK for any cookie.
TALMO_UTILS_LIST(adviseOnLocalCrawlStatus, unadviseOnLocalCrawlStatus, localStatus_)
TALMO_UTILS_LIST(adviseOnLocalCrawlDone, unadviseOnLocalCrawlDone, localDone_)
TALMO_UTILS_LIST(adviseOnPortableCrawlStatus, unadviseOnPortableCrawlStatus, portableStatus_)
TALMO_UTILS_LIST(adviseOnPortableCrawlDone, unadviseOnPortableCrawlDone, portableDone_)
TALMO_UTILS_LIST(adviseOnContentChanged, unadviseOnContentChanged, changed_)
TALMO_UTILS_LIST(adviseOnInterProcessSongIDs, unadviseOnInterProcessSongIDs, songIds_)
#undef TALMO_UTILS_LIST

// ---- The relay ----

bool CPCContentUtils::post(UINT message, WPARAM wParam, LPARAM lParam) {
    // Callers hold relayMutex_, which guards window_. PostMessageW does not wait for the receiving
    // thread, so holding the lock here cannot block against handleMessage. False means no window
    // or a message that could not be posted.
    return window_ && PostMessageW(window_, message, wParam, lParam);
}

// Fires the event for every report but lets only one status of each kind wait for the window. If
// 10, 11 and 12 percent arrive before the window thread runs, events show all three and the script
// callbacks only 10. This keeps a fast crawl from flooding the message queue.
void CPCContentUtils::relayStatus(PendingStatus& pending, UINT message, DISPID event, LONG phase,
                                  BSTR path, LONG percent) {
    // Fired before the lock is taken, so listeners run without it and may cause further reports.
    events.fire(event, phase, com::Bstr(path), percent);
    std::lock_guard lock(relayMutex_);
    if (pending.pending) return;  // the window thread has not taken the last one yet
    pending = {true, phase, std::u16string(com::bstrText(path)), percent};
    // A status whose message cannot be posted must not block the ones after it.
    if (!post(message, 0, 0)) pending = {};
}

// Window side of relayStatus: takes a copy of the waiting status, calls the script without the
// lock, and only then frees the slot.
void CPCContentUtils::deliverStatus(PendingStatus& pending, ScriptCallbackList& list) {
    PendingStatus taken;
    {
        std::lock_guard lock(relayMutex_);
        // The slot can be empty if the window was taken away after the message was posted; there
        // is nothing to report then.
        if (!pending.pending) return;
        // Copied with the mark left set: reports arriving while the script runs are dropped
        // instead of posting yet another message.
        taken = pending;
    }
    list.call(self(),
              {com::Variant(taken.phase), com::Variant(taken.path), com::Variant(taken.percent)});
    // From here on the next report is stored and posted again.
    std::lock_guard lock(relayMutex_);
    pending = {};
}

void CPCContentUtils::localDiskCrawlStatus(LONG phase, BSTR path, LONG percent) {
    relayStatus(local_, UWM_UTILS_LOCAL_CRAWL_STATUS, DISPID_onLocalCrawlStatus, phase, path,
                percent);
}

void CPCContentUtils::portableDiskCrawlStatus(LONG phase, BSTR path, LONG percent) {
    relayStatus(portable_, UWM_UTILS_PORTABLE_CRAWL_STATUS, DISPID_onPortableCrawlStatus, phase,
                path, percent);
}

// Carries no data, so nothing is stored and the message alone is enough. Without a window only the
// event goes out.
void CPCContentUtils::localDiskCrawlDone() {
    events.fire(DISPID_onLocalCrawlDone);
    std::lock_guard lock(relayMutex_);
    post(UWM_UTILS_LOCAL_CRAWL_DONE, 0, 0);
}

void CPCContentUtils::portableDiskCrawlDone() {
    events.fire(DISPID_onPortableCrawlDone);
    std::lock_guard lock(relayMutex_);
    post(UWM_UTILS_PORTABLE_CRAWL_DONE, 0, 0);
}

// Unlike statuses, changes are not merged: each gets its own entry under a fresh number, and the
// message carries that number in lParam and the hint in wParam.
void CPCContentUtils::contentChanged(LONG hint, LONG subhint, BSTR eventData) {
    events.fire(DISPID_onContentChanged, hint, subhint, com::Bstr(eventData));
    std::lock_guard lock(relayMutex_);
    const LPARAM id = nextChange_++;
    // Stored before posting, and both under one lock, so the window thread cannot look for an
    // entry that is not there yet.
    changes_.emplace(id, ContentChange{subhint, std::u16string(com::bstrText(eventData))});
    // If the message was not posted, no one would ever collect the entry, so it is removed at
    // once.
    if (!post(UWM_UTILS_CONTENT_CHANGED, static_cast<WPARAM>(hint), id)) changes_.erase(id);
}

void CPCContentUtils::interProcessSongIDs(LONG hint, LONG subhint, BSTR songIDs) {
    events.fire(DISPID_utilsInterProcessSongIDs, hint, subhint, com::Bstr(songIDs));
    std::lock_guard lock(relayMutex_);
    // The text is too large for the message itself, so it is kept in a member while hint and
    // subhint travel as wParam and lParam.
    lastSongIds_ = com::bstrText(songIDs);
    post(UWM_UTILS_INTERPROCESS_SONGIDS, static_cast<WPARAM>(hint), subhint);
}

// Runs on the thread that handles the window's messages and turns each posted message into script
// callbacks. Data is taken out under relayMutex_, and the callbacks run after it is released, so a
// script may call back into this object. Unknown messages are ignored.
void CPCContentUtils::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case UWM_UTILS_LOCAL_CRAWL_STATUS:
            deliverStatus(local_, localStatus_);
            break;
        case UWM_UTILS_PORTABLE_CRAWL_STATUS:
            deliverStatus(portable_, portableStatus_);
            break;
        case UWM_UTILS_LOCAL_CRAWL_DONE:
            localDone_.call(self());
            break;
        case UWM_UTILS_PORTABLE_CRAWL_DONE:
            portableDone_.call(self());
            break;
        case UWM_UTILS_CONTENT_CHANGED: {
            ContentChange change;
            {
                std::lock_guard lock(relayMutex_);
                auto it = changes_.find(lParam);
                // The entry is gone when setCallbackWindow cleared the waiting changes after the
                // message was posted.
                if (it == changes_.end()) return;
                // Moved out and erased together, so a change is delivered once.
                change = std::move(it->second);
                changes_.erase(it);
            }
            changed_.call(self(), {com::Variant(static_cast<LONG>(wParam)),
                                   com::Variant(change.subhint), com::Variant(change.text)});
            break;
        }
        case UWM_UTILS_INTERPROCESS_SONGIDS: {
            std::u16string ids;
            {
                std::lock_guard lock(relayMutex_);
                // Copied rather than moved, since more than one posted message may refer to the
                // one stored text.
                ids = lastSongIds_;
            }
            songIds_.call(self(), {com::Variant(static_cast<LONG>(wParam)),
                                   com::Variant(static_cast<LONG>(lParam)), com::Variant(ids)});
            break;
        }
        default:
            break;
    }
}

// ---- Members that forward to the content manager ----

namespace {

// A VARIANT that must hold text; its BSTR is what travels on.
bool isText(const VARIANT& v) {
    // Looks at the type only: a VT_BSTR holding a null pointer, which stands for empty text,
    // passes.
    return v.vt == VT_BSTR;
}

// The text of any VARIANT that converts to one, else empty, cut to a Windows path's length.
std::u16string pathText(const VARIANT& v) {
    // Receives the converted text, so that the caller's VARIANT is not altered: a number 12
    // becomes "12". A value without a text form, such as VT_NULL, gives an empty path.
    com::Variant text;
    std::u16string out;
    if (v.vt == VT_BSTR) {
        out = com::bstrText(v.bstrVal);
    } else if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR))) {
        out = com::bstrText(text.bstrVal);
    }
    // MAX_PATH is 260, so a text of 300 characters keeps its first 260.
    if (out.size() > MAX_PATH) out.resize(MAX_PATH);
    return out;
}

// The extensions a listing takes: the decoders' and then the tag servers' not among them,
// lower-cased; false when either list cannot be read.
bool supportedExtensions(std::vector<std::u16string>& out) {
    // The subkey names themselves are the extensions. They must include the dot to match, because
    // listFolder compares text that starts at the dot.
    PreferencePaths paths;
    std::vector<std::u16string> decode, tagServers;
    if (!PreferencePaths::listSubkeys(HKEY_CURRENT_USER, paths.root() + u"\\Plugins\\Decode",
                                      decode) ||
        !PreferencePaths::listSubkeys(HKEY_CURRENT_USER, paths.root() + u"\\Plugins\\MetaDataRW",
                                      tagServers))
        return false;
    out.clear();
    for (auto* list : {&decode, &tagServers})
        for (std::u16string& name : *list) {
            // Lower-cased before the search, so ".MP3" in one list and ".mp3" in the other give a
            // single entry.
            lowerAscii(name);
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        }
    return true;
}

}  // namespace

// Returns full paths separated by "*", a character Windows names cannot contain, for example
// "C:\M\a.mp3*C:\M\b.mp3". `folder` must end with its backslash, because the pattern and the names
// are joined to it directly. The result is empty when nothing matches, and equally when the folder
// or the extension lists cannot be read.
std::u16string CPCContentUtils::listFolder(const std::u16string& folder, bool onlySubDirs) {
    std::vector<std::u16string> extensions;
    if (!supportedExtensions(extensions)) return {};
    std::u16string pattern = folder + u"*.*";
    if (pattern.size() > MAX_PATH) pattern.resize(MAX_PATH);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return {};
    std::u16string out, extension;
    auto add = [&](std::u16string_view name, bool folderEntry) {
        // The separator goes before each entry but the first. Folders end with a backslash, so an
        // entry can be passed back in as `folder`.
        if (!out.empty()) out += u'*';
        out += folder;
        out += name;
        if (folderEntry) out += u'\\';
    };
    do {
        const std::u16string_view name(entry.cFileName);
        // A "*" inside a name would split the answer wrongly.
        if (name.find(u'*') != std::u16string_view::npos) continue;
        // A continue in this do loop goes to the FindNextFileW condition, so skipping an entry
        // still moves the search on.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Subfolders are either the whole answer or left out altogether; the listing never
            // goes down into them.
            if (onlySubDirs && name != u"." && name != u"..") add(name, true);
            continue;
        }
        if (onlySubDirs) continue;
        // The extension runs from the last dot of the whole path, as the folder text is part
        // of it.
        const std::size_t nameDot = name.rfind(u'.');
        if (nameDot != std::u16string_view::npos) {
            extension.assign(name.substr(nameDot));
        } else if (const std::size_t dot = folder.rfind(u'.'); dot != std::u16string::npos) {
            // For "README" in "C:\My.Music\" this gives ".Music\README", which matches no ordinary
            // extension, so the file is left out.
            extension = folder.substr(dot);
            extension += name;
        } else {
            continue;
        }
        // The registered names are lower-cased as well, so the comparison does not depend on how
        // the file is written.
        lowerAscii(extension);
        if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end())
            add(name, false);
    } while (FindNextFileW(find, &entry));
    // Reached only with a valid search handle; the early returns above have none to close.
    FindClose(find);
    return out;
}

// Common path of the forwarded members: takes a counted manager pointer, calls the member named by
// Target, and picks the answer. Without a manager Passed gives E_FAIL, while AlwaysOk hides that
// as well as any failure of the call.
template <auto Target, CPCContentUtils::Answer answer, typename... A>
HRESULT CPCContentUtils::forward(A... args) {
    auto m = manager();
    const HRESULT hr = m ? (m.get()->*Target)(args...) : E_FAIL;
    return answer == Answer::AlwaysOk ? S_OK : hr;
}

// Members passed on unchanged: ours, its arguments, the manager's member, and whether the
// manager's answer reaches the caller (Passed) or the caller always gets S_OK (AlwaysOk).
#define TALMO_FORWARD(Member, Params, Args, Target, answer)                 \
    HRESULT CPCContentUtils::Member Params {                                \
        return forward<&IPCContentMgr6_CE001::Target, Answer::answer> Args; \
    }
// Short forms for the table, removed again after it. The Args column keeps its parentheses because
// it becomes the argument list of the forward call.
#define P Passed
#define OK AlwaysOk
// Arguments go through unchecked, output pointers included. Some rows call a manager member of
// another name: removePortableFromDB calls portableRemoved, getCDDBInfo calls updateCDDBInfo and
// notifyMoniterFolderChange calls changeMoniterFolder. For an OK row such as getSongIDFromPath the
// return code says nothing about success, and without a manager its output is not written.
TALMO_FORWARD(stopCrawlLocalDrive, (), (), stopCrawlLocalDrive, P)
TALMO_FORWARD(stopCrawlPortable, (), (), stopCrawlPortable, P)
TALMO_FORWARD(cdArrived, (VARIANT drive), (drive), cdArrived, P)
TALMO_FORWARD(cdRemoved, (VARIANT drive), (drive), cdRemoved, P)
TALMO_FORWARD(get_needLocalDiskCrawl, (LONG * pVal), (pVal), get_needLocalDiskCrawl, P)
TALMO_FORWARD(put_needLocalDiskCrawl, (LONG value), (value), put_needLocalDiskCrawl, P)
TALMO_FORWARD(addMusicItem, (VARIANT path, LONG source, LONG kind, LONG* id),
              (path, source, kind, id), addMusicItem, P)
TALMO_FORWARD(removeMusicItem, (LONG id, LONG complete), (id, complete), removeMusicItem, P)
TALMO_FORWARD(addPlaylist,
              (VARIANT name, LONG source, VARIANT location, LONG format, VARIANT externalId,
               VARIANT songids, LONG type, LONG* id),
              (name, source, location, format, externalId, songids, type, id), addPlaylist, P)
TALMO_FORWARD(removePlaylist, (LONG id), (id), removePlaylist, P)
TALMO_FORWARD(removePlaylistItem, (LONG id), (id), removePlaylistItem, P)
TALMO_FORWARD(addPlaylistItem, (LONG playlist, LONG song, LONG* item), (playlist, song, item),
              addPlaylistItem, P)
TALMO_FORWARD(renamePlaylist, (LONG id, VARIANT name), (id, name), renamePlaylist, P)
TALMO_FORWARD(reorderPlaylist, (LONG id, VARIANT songids), (id, songids), reorderPlaylist, P)
TALMO_FORWARD(lockboxComInit, (), (), lockboxComInit, P)
TALMO_FORWARD(cleanLockboxCom, (), (), cleanLockboxCom, OK)
TALMO_FORWARD(getLockboxSongPathFromSongID, (LONG id, VARIANT* path), (id, path),
              getLockboxSongPathFromSongID, P)
TALMO_FORWARD(registerCDDB, (), (), registerCDDB, OK)
TALMO_FORWARD(checkCD, (), (), checkCD, P)
TALMO_FORWARD(getCDDrives, (VARIANT * drives), (drives), getCDDrives, P)
TALMO_FORWARD(submitDiscInfo, (VARIANT drive), (drive), submitDiscInfo, P)
TALMO_FORWARD(get_doStatusCallback, (LONG * pVal), (pVal), get_doStatusCallback, OK)
TALMO_FORWARD(put_doStatusCallback, (LONG value), (value), put_doStatusCallback, OK)
TALMO_FORWARD(addToPLDone, (), (), addToPLDone, P)
TALMO_FORWARD(removePortableFromDB, (), (), portableRemoved, P)
TALMO_FORWARD(checkSongEditable, (LONG id, LONG* pVal), (id, pVal), checkSongEditable, P)
TALMO_FORWARD(removeMusicItems, (VARIANT songids, LONG complete), (songids, complete),
              removeMusicItems, P)
TALMO_FORWARD(getCDDBInfo, (BSTR drive), (drive), updateCDDBInfo, P)
TALMO_FORWARD(addPlaylistItems, (LONG id, VARIANT songids, BSTR* items), (id, songids, items),
              addPlaylistItems, P)
TALMO_FORWARD(removePlaylistItems, (VARIANT items), (items), removePlaylistItems, P)
TALMO_FORWARD(getPKFromStrField, (BSTR table, BSTR field, BSTR value, BSTR key, LONG* pk),
              (table, field, value, key, pk), getPKFromStrField, P)
TALMO_FORWARD(getPKFromLongField, (BSTR table, BSTR field, LONG value, BSTR key, LONG* pk),
              (table, field, value, key, pk), getPKFromLongField, P)
TALMO_FORWARD(getStrFieldFromPK, (BSTR table, BSTR key, LONG pk, BSTR field, BSTR* value),
              (table, key, pk, field, value), getStrFieldFromPK, P)
TALMO_FORWARD(getLongFieldFromPK, (BSTR table, BSTR key, LONG pk, BSTR field, LONG* value),
              (table, key, pk, field, value), getLongFieldFromPK, P)
TALMO_FORWARD(getLongQueryVal, (BSTR sql, LONG* value), (sql, value), getLongQueryVal, P)
TALMO_FORWARD(getStringQueryVal, (BSTR sql, BSTR* value), (sql, value), getStringQueryVal, P)
TALMO_FORWARD(getSongIDsFromSongsTable, (BSTR where, BSTR* songids), (where, songids),
              getSongIDsFromSongsTable, P)
TALMO_FORWARD(getFilePathForSong, (LONG id, BSTR* path), (id, path), getFilePathForSong, P)
TALMO_FORWARD(getSourceForSong, (LONG id, LONG* source), (id, source), getSourceForSong, P)
TALMO_FORWARD(getContentSourceFlagForSong, (LONG id, LONG* flag), (id, flag),
              getContentSourceFlagForSong, P)
TALMO_FORWARD(getPlaylistPath, (LONG id, BSTR* path), (id, path), getPlaylistPath, P)
TALMO_FORWARD(notifyMoniterFolderChange, (), (), changeMoniterFolder, P)
TALMO_FORWARD(addMusicItemForDeletion, (LONG id, LONG complete), (id, complete),
              addMusicItemForDeletion, P)
TALMO_FORWARD(removeMusicItemsFromQ, (), (), removeMusicItemsFromQ, P)
TALMO_FORWARD(getSongIDFromPath, (BSTR path, LONG* id), (path, id), getSongIDFromPath, OK)
TALMO_FORWARD(addMediaItem, (VARIANT path, LONG source, LONG kind, LONG* id),
              (path, source, kind, id), addMediaItem, P)
TALMO_FORWARD(removeMediaItem, (VARIANT path, LONG complete), (path, complete), removeMediaItem, P)
TALMO_FORWARD(addSlideShow, (VARIANT name, LONG source, VARIANT path, LONG* id),
              (name, source, path, id), addSlideShow, P)
TALMO_FORWARD(removeSlideShow, (LONG id), (id), removeSlideShow, P)
TALMO_FORWARD(removeImageItems, (VARIANT ids, LONG complete), (ids, complete), removeImageItems, P)
TALMO_FORWARD(getMediaIDsFromTable, (BSTR where, LONG type, BSTR* ids), (where, type, ids),
              getMediaIDsFromTable, P)
TALMO_FORWARD(getFilePathForImage, (LONG id, BSTR* path), (id, path), getFilePathForImage, P)
TALMO_FORWARD(getSourceForImage, (LONG id, LONG* source), (id, source), getSourceForImage, P)
TALMO_FORWARD(getMediaIDFromPath, (BSTR path, LONG* id), (path, id), getMediaIDFromPath, P)
TALMO_FORWARD(parseXML, (BSTR path, LONG source, VARIANT* values), (path, source, values), parseXML,
              P)
TALMO_FORWARD(getMp3PicPath, (BSTR path, BSTR* picture), (path, picture), getMp3PicPath, P)
TALMO_FORWARD(getLyrics, (BSTR path, BSTR* text), (path, text), getLyrics, P)
TALMO_FORWARD(attachMediaAsset, (BSTR path, LONG type, VARIANT ids), (path, type, ids),
              attachMediaAsset, P)
TALMO_FORWARD(deleteMediaAssets, (VARIANT ids), (ids), deleteMediaAssets, P)
TALMO_FORWARD(appendMediaAssets, (VARIANT paths, LONG type, BSTR show, LONG source),
              (paths, type, show, source), appendMediaAssets, P)
TALMO_FORWARD(updateAssetAttributes, (VARIANT ids, LONG attribute, BSTR value),
              (ids, attribute, value), updateAssetAttributes, P)
TALMO_FORWARD(getSlideshowRecordset, (VARIANT * recordset), (recordset), getSlideshowRecordset, P)
TALMO_FORWARD(appendMediaAssetsFromSlideshow, (VARIANT selected, BSTR show, LONG source),
              (selected, show, source), appendMediaAssetsFromSlideshow, P)
TALMO_FORWARD(getPCCrawlStatus, (LONG * status), (status), getPCCrawlStatus, P)
TALMO_FORWARD(getPDCrawlStatus, (LONG * status), (status), getPDCrawlStatus, P)
TALMO_FORWARD(stopLocalCrawlThread, (), (), stopLocalCrawlThread, P)
TALMO_FORWARD(createEmptySlideshow, (BSTR path, LONG source), (path, source), createEmptySlideshow,
              P)
TALMO_FORWARD(getSlideShowIDFromPath, (BSTR path, LONG source, LONG* id), (path, source, id),
              getSlideShowIDFromPath, P)
TALMO_FORWARD(addMediaItemForDeletion, (LONG id, LONG complete, LONG type), (id, complete, type),
              addMediaItemForDeletion, P)
TALMO_FORWARD(removeMediaItemsFromQ, (), (), removeMediaItemsFromQ, P)
#undef OK
#undef P
#undef TALMO_FORWARD

// Members whose arguments are checked first: a wrong type is reported even with no manager.

HRESULT CPCContentUtils::crawlLocalDrive(VARIANT target, VARIANT formats, LONG fresh) {
    // Must come first: bstrVal is meaningful only for VT_BSTR, and for another type the same bytes
    // would be taken as a pointer. The strings stay the caller's and are only lent for the call.
    if (!isText(target) || !isText(formats)) return E_INVALIDARG;
    return forward<&IPCContentMgr6_CE001::crawlLocalDrive, Answer::Passed>(target.bstrVal,
                                                                           formats.bstrVal, fresh);
}

HRESULT CPCContentUtils::crawlPortable(VARIANT target, VARIANT formats) {
    // The same type check as in crawlLocalDrive, for the same reason; this crawl has no `fresh`
    // argument to pass on.
    if (!isText(target) || !isText(formats)) return E_INVALIDARG;
    return forward<&IPCContentMgr6_CE001::crawlPortable, Answer::Passed>(target.bstrVal,
                                                                         formats.bstrVal);
}

HRESULT CPCContentUtils::crawlDataCD(VARIANT target, VARIANT formats, LONG fresh) {
    if (!isText(target) || !isText(formats)) return E_INVALIDARG;
    return forward<&IPCContentMgr6_CE001::crawlDataCD, Answer::Passed>(target.bstrVal,
                                                                       formats.bstrVal, fresh);
}

HRESULT CPCContentUtils::updateSongMetaData(VARIANT recordset) {
    // Only a plain object reference is taken; other types get E_FAIL here, not the E_INVALIDARG of
    // the text checks. A null object has the right type and is passed on.
    if (recordset.vt != VT_DISPATCH) return E_FAIL;
    return forward<&IPCContentMgr6_CE001::updateSongMetaData, Answer::Passed>(recordset);
}

HRESULT CPCContentUtils::updateMediaMetaData(VARIANT recordset, LONG type) {
    if (recordset.vt != VT_DISPATCH) return E_FAIL;
    return forward<&IPCContentMgr6_CE001::updateMediaMetaData, Answer::Passed>(recordset, type);
}

HRESULT CPCContentUtils::createSlideshowFromRecordset(VARIANT recordset, BSTR path, LONG source) {
    // Only the recordset is checked here; path and source reach the manager as they came.
    if (recordset.vt != VT_DISPATCH) return E_FAIL;
    return forward<&IPCContentMgr6_CE001::createSlideshowFromRecordset, Answer::Passed>(
        recordset, path, source);
}

HRESULT CPCContentUtils::renameSlideShow(LONG id, VARIANT name) {
    // The name is checked as text but passed on as the whole VARIANT, whereas the crawl calls pass
    // the bare string.
    if (!isText(name)) return E_INVALIDARG;
    return forward<&IPCContentMgr6_CE001::renameSlideShow, Answer::Passed>(id, name);
}

// ---- Members answered here ----

HRESULT CPCContentUtils::get_MusicDBFullPath(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    // Clearing frees what the VARIANT held, so the caller must pass an initialised one. If the
    // manager then fails, it stays empty.
    VariantClear(pVal);
    com::Bstr path;
    const HRESULT hr =
        forward<&IPCContentMgr6_CE001::get_MusicDBFullPath, Answer::Passed>(path.put());
    // Any failure, a missing manager included, reaches the caller as plain E_FAIL.
    if (FAILED(hr)) return E_FAIL;
    pVal->vt = VT_BSTR;
    // The string's ownership passes to the caller, who frees it with the VARIANT; without detach
    // it would be freed here as well.
    pVal->bstrVal = path.detach();
    return S_OK;
}

HRESULT CPCContentUtils::get_addSongIDsToPL(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantClear(pVal);
    pVal->vt = VT_DISPATCH;
    pVal->pdispVal = songIdHolder_.get();
    // The returned VARIANT owns a reference of its own, which the caller's VariantClear releases.
    // With no object stored the answer is a null VT_DISPATCH and still S_OK.
    if (pVal->pdispVal) pVal->pdispVal->AddRef();
    return S_OK;
}

HRESULT CPCContentUtils::put_addSongIDsToPL(VARIANT value) {
    if (value.vt != VT_DISPATCH) return E_FAIL;
    // A null object is accepted and leaves nothing stored, which get_addSongIDsToPL then reports
    // as a null object.
    songIdHolder_ = value.pdispVal;
    return S_OK;
}

HRESULT CPCContentUtils::checkFile(VARIANT inPath, LONG* bExists) {
    if (!bExists) return E_POINTER;
    *bExists = 0;
    const std::u16string path = pathText(inPath);
    // Folders have attributes too, so an existing folder also gives 1. A path that cannot be
    // queried, or an empty one, gives 0 with S_OK.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) *bExists = 1;
    return S_OK;
}

HRESULT CPCContentUtils::fileGetExt(VARIANT inPath, VARIANT* pExt) {
    if (!pExt) return E_POINTER;
    const std::u16string path = pathText(inPath);
    // Cleared only after the path was copied: both arguments may refer to the same string, and
    // clearing first would free the input.
    VariantClear(pExt);
    *pExt = com::Variant(PCRegistryUtils::extensionOf(path)).detach();
    return S_OK;
}

HRESULT CPCContentUtils::fileTruncateExt(VARIANT inPath, VARIANT* outPath) {
    if (!outPath) return E_POINTER;
    const std::u16string path = pathText(inPath);
    // Only the length is used: 4 characters of extension on the 13 of "C:\a\song.mp3" leave the
    // first 9, "C:\a\song". A length of 0 leaves the path whole.
    const std::size_t extension = PCRegistryUtils::extensionOf(path).size();
    VariantClear(outPath);
    *outPath = com::Variant(std::u16string_view(path).substr(0, path.size() - extension)).detach();
    return S_OK;
}

// Lists a single level whatever the second argument says. The folder text must end with a
// backslash, as listFolder adds none. An unreadable folder gives an empty text and S_OK, the same
// as a folder without matches.
HRESULT CPCContentUtils::getMediaFilesFromDir(VARIANT crawlDir, LONG /*isRecursive*/,
                                              LONG onlySubDirs, VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantClear(pVal);
    *pVal = com::Variant(listFolder(pathText(crawlDir), onlySubDirs != 0)).detach();
    return S_OK;
}

}  // namespace talmo::desk
