// Media items (pictures served here, sounds passed to the song methods by the file's kind),
// picture items and the SlideShows rows of slideshow documents.
#include "bstr_text.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "records.h"
#include "win/file.h"

namespace talmo::catalog {

namespace {

// Adds, finds and removes pictures and slideshow rows, and passes sounds on to the song methods.
// The general media methods ask mediaKind what a path is and branch on its answer, while the
// slideshow methods work on the SlideShows table by ID. Slideshows enter that table through
// addSlideShowRow, either from a direct call or from files an import was given. The methods share
// database_, which may be null, and the slideshow methods and addImageItem announce their changes
// through fireContentChanged.
constexpr std::size_t kMaxPath = 260;

// A slideshow's new name: a file name in the slideshow's own folder.
bool slideshowNameAllowed(std::u16string_view name) {
    // The two dot names are refused because they stand for folders, the current one and its
    // parent.
    if (name.empty() || name == u"." || name == u"..") return false;
    // A separator or a colon would lead the joined path out of the slideshow's folder, and the
    // other characters cannot stand in a Windows file name. "Trip 1" passes, "a\b" and "a:b" do
    // not.
    for (char16_t c : name)
        if (c < 0x20 || std::u16string_view(u"/\\*?<>\":|").find(c) != std::u16string_view::npos)
            return false;
    return true;
}

}  // namespace

std::u16string CPCContentMgr6::mediaKind(std::u16string_view path) {
    std::u16string kind;
    if (!settings_.getMetaDataRWType(path, kind)) return {};
    // Only the two kinds the media methods branch on get through. Any other kind becomes the empty
    // text, the same answer as for a path the settings do not know.
    return kind == u"Image" || kind == u"Audio" ? kind : std::u16string();
}

// The ID is -1 until the database has given a real one, so a failed add never leaves an old number
// with the caller. slideshowID must not be null here: addSlideShow checks it and the import passes
// a local.
HRESULT CPCContentMgr6::addSlideShowRow(const std::u16string& name, LONG sourceType,
                                        const std::u16string& path, LONG* slideshowID) {
    *slideshowID = -1;
    PCSlideShowRecord record;
    record.setSlideShowID(-1);
    record.setSlideShowName(name.c_str());
    record.setSlideShowFilePath(path.c_str());
    record.setSlideShowSourceTypeEnum(sourceType);
    record.setDeleteFlag(0);
    HRESULT hr = S_OK;
    if (database_) {
        std::int32_t id = 0;
        hr = database_->addSlideShow(&record, &id, true);
        if (FAILED(hr)) return hr;
        *slideshowID = id;
    }
    // This is also reached without a database: the notice goes out, the answer is S_OK and the ID
    // stays -1.
    fireContentChanged(7, 5, u"");
    return hr;
}

HRESULT CPCContentMgr6::importSlideShowFiles(const std::vector<std::u16string>& paths) {
    HRESULT result = S_OK;
    const std::u16string player = connectedDrive();
    for (const std::u16string& path : paths) {
        // A file on the connected player's drive is skipped, so with the player at E: the path
        // "E:\a.qsl" is passed over. The tests for empty text come first because [0] needs a
        // character to compare.
        if (!player.empty() && !path.empty() && player[0] == path[0]) continue;
        std::u16string extension, title;
        getFileExtension(path, extension);
        if (extension != u".qsl") continue;
        getFileTitle(path, title);
        LONG id = 0;
        // Each add overwrites result, so the method answers for the last slideshow it added.
        // Skipped files leave result as it was.
        result = addSlideShowRow(title, 1, path, &id);
    }
    return result;
}

HRESULT CPCContentMgr6::addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                                     LONG* slideshowID) {
    if (!slideshowID) return E_POINTER;
    // The types are checked before the texts are read. An empty path is accepted below, an empty
    // name is not.
    if (slideshowName.vt != VT_BSTR || path.vt != VT_BSTR) return E_FAIL;
    const std::u16string name = textOf(slideshowName);
    if (name.empty() || sourceType < 1 || sourceType > 7) return E_FAIL;
    return addSlideShowRow(name, sourceType, textOf(path), slideshowID);
}

HRESULT CPCContentMgr6::removeSlideShow(LONG slideshowID) {
    if (!database_) return E_FAIL;
    // The source must be read before the row goes, because it decides whether the player's copy is
    // deleted too.
    std::int32_t source = 0;
    if (FAILED(database_->getLongFieldFromPK(u"SlideShows", u"SlideShowSourceTypeEnum", source,
                                             u"SlideShowID", slideshowID)))
        return E_FAIL;
    // Only a player's slideshow goes from its device; a document on the PC stays.
    if (source == 4 && deviceManager_) {
        // The path also has to come from the row while it exists. If it cannot be read, or the
        // player does not delete its copy, the row is still removed.
        std::u16string path;
        if (SUCCEEDED(database_->getStrFieldFromPK(u"SlideShows", u"SlideShowFilePath", path,
                                                   u"SlideShowID", slideshowID)))
            deviceManager_->deletePlaylist(com::Bstr(path));
    }
    const HRESULT hr = database_->deleteSlideShow(slideshowID);
    if (SUCCEEDED(hr)) fireContentChanged(7, 9, u"");
    return hr;
}

HRESULT CPCContentMgr6::renameSlideShow(LONG slideshowID, VARIANT slideshowName) {
    if (!database_) return S_OK;
    const std::u16string name = textOf(slideshowName);
    // The new name stays a file name in the slideshow's folder.
    if (!slideshowNameAllowed(name)) return E_FAIL;
    // The old name is kept so that the row can be put back if the file cannot be moved.
    std::u16string oldName;
    HRESULT hr = database_->getStrFieldFromPK(u"SlideShows", u"SlideShowName", oldName,
                                              u"SlideShowID", slideshowID);
    if (FAILED(hr)) return hr;
    std::u16string oldPath;
    hr = database_->getStrFieldFromPK(u"SlideShows", u"SlideShowFilePath", oldPath, u"SlideShowID",
                                      slideshowID);
    if (FAILED(hr)) return hr;
    // Everything up to and including the last backslash is kept. "C:\Shows\Old.qsl" has it at 8,
    // so the first 9 characters stay and the name "New" gives "C:\Shows\New.qsl".
    const std::size_t slash = oldPath.rfind(u'\\');
    const std::u16string fresh =
        (slash == std::u16string::npos ? std::u16string() : oldPath.substr(0, slash + 1)) + name +
        u".qsl";
    // The longest path let through has 259 characters, which leaves room for the closing null
    // within 260.
    if (fresh.size() >= kMaxPath) return E_FAIL;
    // The row is renamed before the file moves: a refusal by the database then leaves the file
    // untouched, and a failed move is answered by restoring the old name.
    hr = database_->renameSlideShow(slideshowID, name);
    if (FAILED(hr)) {
        fireContentChanged(7, 1, u"");
        return hr;
    }
    // An existing file of the new name is never replaced.
    if (!MoveFileExW(oldPath.c_str(), fresh.c_str(), 0)) {
        database_->renameSlideShow(slideshowID, oldName);
        return E_FAIL;
    }
    // The stored path changes only after the move, so until then the row points at the file's old
    // place.
    hr = database_->setSlideShowFilePath(slideshowID, fresh);
    fireContentChanged(7, 1, u"");
    return hr;
}

HRESULT CPCContentMgr6::updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) {
    if (metadataRecordset.vt != VT_DISPATCH || !metadataRecordset.pdispVal || !database_)
        return E_FAIL;
    // Songs get the VARIANT as it came, while images need the recordset interface taken out of it
    // first.
    if (metadataType == 0) return updateSongMetaData(metadataRecordset);
    if (metadataType != 1) return E_FAIL;
    com::ComPtr<_Recordset> recordset;
    if (FAILED(metadataRecordset.pdispVal->QueryInterface(IID__Recordset, recordset.putVoid())) ||
        !recordset)
        return E_FAIL;
    PCMetaDataChanges changes;
    return database_->updateImageMetaData(recordset.get(), changes);
}

HRESULT CPCContentMgr6::addImageItem(const std::u16string& path, LONG sourceType, LONG* mediaID) {
    if (!walker_ || !database_) {
        reportError(519);
        return E_FAIL;
    }
    // Only source type 1 requires the file to be found now; other source types go on without this
    // test.
    if (sourceType == 1 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        reportError(518);
        return E_FAIL;
    }
    std::vector<std::u16string> list;
    std::int32_t id = 0;
    // A path that already has a row is not put on the list. Its existing ID is returned, and no
    // second row is asked for.
    if (database_->getCountFromStrField(u"Images", u"FilePath", path) > 0) {
        if (SUCCEEDED(database_->getPKFromStrField(u"Images", u"FilePath", path, u"ImageID", id)))
            *mediaID = id;
    } else {
        list.push_back(path);
    }
    const bool adding = !list.empty();
    HRESULT hr = addFilesToLibrary(list);
    if (FAILED(hr)) {
        reportError(519);
        return hr;
    }
    // For a known picture the work ends here, without a notice, since nothing was added.
    if (!adding) return hr;
    // addFilesToLibrary gives back no ID, so the new row is looked up by its path. A missing row
    // or an ID of 0 or less counts as a failed add.
    hr = database_->getPKFromStrField(u"Images", u"FilePath", list.front(), u"ImageID", id);
    if (FAILED(hr) || id <= 0) {
        reportError(519);
        return FAILED(hr) ? hr : E_FAIL;
    }
    *mediaID = id;
    fireContentChanged(7, 4, u"");
    return S_OK;
}

HRESULT CPCContentMgr6::addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                                     LONG* mediaID) {
    if (!mediaID) return E_POINTER;
    const std::u16string path = textOf(filePath);
    const std::u16string kind = mediaKind(path);
    if (kind == u"Image") return addImageItem(path, sourceType, mediaID);
    if (kind == u"Audio") return addMusicItem(filePath, sourceType, fileMediaType, mediaID);
    // A file that is neither picture nor sound is no error: nothing is added.
    return S_OK;
}

HRESULT CPCContentMgr6::removeMediaItem(VARIANT filePath, LONG delCompl) {
    const std::u16string path = textOf(filePath);
    const std::u16string kind = mediaKind(path);
    std::int32_t id = 0;
    if (kind == u"Image") {
        // A failed lookup is passed on as ID 0, so removeImageItem decides the answer for a
        // picture the library does not have.
        if (!database_ || FAILED(database_->getImageIDFromPath(path, id))) id = 0;
        return removeImageItem(id, delCompl);
    }
    if (kind == u"Audio") {
        if (!database_ || FAILED(database_->getSongIDFromPath(path, id))) id = 0;
        return removeMusicItem(id, delCompl);
    }
    return S_OK;
}

HRESULT CPCContentMgr6::getMediaIDsFromTable(BSTR whereClause, LONG metadataType, BSTR* mediaIDs) {
    if (!mediaIDs) return E_POINTER;
    if (metadataType != 0 && metadataType != 1) {
        if (!database_) {
            *mediaIDs = SysAllocString(u"");
            return E_FAIL;
        }
        return S_OK;
    }
    // Both tables share the steps below: collect the matching IDs, then join them with commas, so
    // IDs 4 and 9 become "4,9".
    std::vector<std::int32_t> ids;
    std::u16string text;
    HRESULT hr = E_FAIL;
    if (database_) {
        hr = metadataType == 0 ? database_->getSongIDsWhere(textOf(whereClause), ids)
                               : database_->getImageIDsWhere(textOf(whereClause), ids);
        if (SUCCEEDED(hr)) {
            PCDatabaseUtils::formatIDList(ids, text, u',');
            // Any success code becomes plain S_OK and any failure E_FAIL, so callers see just
            // these two. The text is handed over in both cases, empty after a failure.
            hr = S_OK;
        } else {
            hr = E_FAIL;
        }
    }
    *mediaIDs = allocText(text);
    return hr;
}

HRESULT CPCContentMgr6::getFilePathForImage(LONG imageID, BSTR* filePath) {
    if (!filePath) return E_POINTER;
    std::u16string path;
    HRESULT hr = E_FAIL;
    // Only S_OK itself counts, other success codes do not. The path is then cleared, so that a
    // failed call hands back no leftover text.
    if (database_ && database_->getFilePathForImage(imageID, path) == S_OK)
        hr = S_OK;
    else
        path.clear();
    *filePath = allocText(path);
    return hr;
}

HRESULT CPCContentMgr6::getSourceForImage(LONG imageID, LONG* sourceType) {
    if (!sourceType) return E_POINTER;
    *sourceType = 0;
    std::int32_t n = 0;
    if (!database_ || database_->getSourceForImage(imageID, n) != S_OK) return E_FAIL;
    *sourceType = n;
    return S_OK;
}

HRESULT CPCContentMgr6::getMediaIDFromPath(BSTR filePath, LONG* mediaID) {
    if (!mediaID) return E_POINTER;
    *mediaID = 0;
    if (!database_) return E_FAIL;
    const std::u16string path = textOf(filePath);
    const std::u16string kind = mediaKind(path);
    std::int32_t id = 0;
    if (kind == u"Audio") {
        if (FAILED(database_->getSongIDFromPath(path, id))) return E_FAIL;
    } else if (kind == u"Image") {
        if (FAILED(database_->getImageIDFromPath(path, id))) return E_FAIL;
    } else {
        // An unsupported kind is a success with ID 0, while a picture or sound missing from the
        // library is E_FAIL.
        return S_OK;
    }
    *mediaID = id;
    return S_OK;
}

HRESULT CPCContentMgr6::removeImageItems(VARIANT imageIDs, LONG delCompl) {
    // The shared list routine is given deleteImageItem as the step for one image.
    return removeListedItems(imageIDs, delCompl, &CPCContentMgr6::deleteImageItem);
}

}  // namespace talmo::catalog
