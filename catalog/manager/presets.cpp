// Equaliser presets and genre links: thin calls of the library database, and the genre-link
// file that other components read (the user name, four presets with their band values, every
// built-in genre with its preset).
#include <cstdio>

#include "bstr_text.h"
#include "content_manager.h"
#include "win/file.h"

namespace talmo::catalog {

namespace {

// Turns calls on the library database into HRESULTs and out-parameters, and writes a binary file
// from the same data. The methods that answer through a pointer check it first, then fill it on
// failure too, with 0 or empty text, so a caller never reads a stale value. Lists of keys leave as
// comma-separated text. The link file is gathered from the database while it is being written,
// goes through one writer that remembers a failed write, and takes the old file's place only after
// it has been closed without error.
std::u16string idList(const std::vector<std::int32_t>& ids) {
    std::u16string text;
    PCDatabaseUtils::formatIDList(ids, text, u',');
    return text;
}

// A value as the C library's wide conversion reads it: leading white space, a sign, digits up to
// the first other character; 0 without digits.
std::int32_t valueOf(std::u16string_view piece) {
    // Example: " -12dB" skips the space, notes the sign, reads 12, stops at 'd' and gives -12.
    std::size_t i = 0;
    while (i < piece.size() && (piece[i] == u' ' || (piece[i] >= u'\t' && piece[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-')) negative = piece[i++] == u'-';
    long long n = 0;
    for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i) {
        n = n * 10 + (piece[i] - u'0');
        // Holding n at 2147483648 keeps the next n * 10 far inside long long however many digits
        // follow. The limit is one above INT32_MAX so that -2147483648 still comes out exactly;
        // the clamp at the end brings a positive 2147483648 down to 2147483647.
        if (n > 0x80000000LL) n = 0x80000000LL;
    }
    if (negative) n = -n;
    return static_cast<std::int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

// The fields of the genre-link file, little-endian.
class LinkWriter {
  public:
    explicit LinkWriter(FILE* f) : file_(f) {}
    void number(std::int32_t n) {
        unsigned char b[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                              static_cast<unsigned char>(n >> 16),
                              static_cast<unsigned char>(n >> 24)};
        // Once a write has failed, the short circuit skips the later ones, so callers can write on
        // and ask ok() once at the end.
        ok_ = ok_ && std::fwrite(b, 1, 4, file_) == 4;
    }
    // The length in front counts UTF-16 units, not bytes, and no terminator follows: "Rock" takes
    // 4 + 8 = 12 bytes, and an empty text is just a zero length.
    void text(std::u16string_view t) {
        number(static_cast<std::int32_t>(t.size()));
        for (char16_t c : t) {
            unsigned char b[2] = {static_cast<unsigned char>(c),
                                  static_cast<unsigned char>(c >> 8)};
            ok_ = ok_ && std::fwrite(b, 1, 2, file_) == 2;
        }
    }
    bool ok() const { return ok_; }

  private:
    FILE* file_;
    bool ok_ = true;
};

}  // namespace

HRESULT CPCContentMgr6::getAllEQPresets(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::vector<std::int32_t> ids;
    const bool ok = database_ && SUCCEEDED(database_->getAllEQPresets(ids));
    *pVal = allocText(ok ? idList(ids) : std::u16string());
    return ok ? S_OK : E_FAIL;
}

HRESULT CPCContentMgr6::getEQPresetValues(LONG primaryKey, BSTR* pValues) {
    if (!pValues) return E_POINTER;
    std::u16string values;
    const bool ok = database_ && SUCCEEDED(database_->getEQPresetValues(primaryKey, values));
    *pValues = allocText(ok ? values : std::u16string());
    return ok ? S_OK : E_FAIL;
}

// Passes the database's own HRESULT through, where the neighbouring methods reduce a failure to
// E_FAIL.
HRESULT CPCContentMgr6::saveEQPresetValues(LONG primaryKey, BSTR pValues) {
    if (!database_) return E_FAIL;
    return database_->saveEQPresetValues(primaryKey, textOf(pValues));
}

HRESULT CPCContentMgr6::renameEQPreset(LONG primaryKey, BSTR newPresetName, LONG* bSuccess) {
    if (!bSuccess) return E_POINTER;
    const bool ok =
        database_ && SUCCEEDED(database_->renameEQPreset(primaryKey, textOf(newPresetName)));
    *bSuccess = ok ? 1 : 0;
    return ok ? S_OK : E_FAIL;
}

HRESULT CPCContentMgr6::deleteEQPreset(LONG primaryKey, LONG* bSuccess) {
    if (!bSuccess) return E_POINTER;
    const bool ok = database_ && SUCCEEDED(database_->deleteEQPreset(primaryKey));
    *bSuccess = ok ? 1 : 0;
    return ok ? S_OK : E_FAIL;
}

// S_OK alone does not prove that a preset was added: when the name is taken the key stays 0, so
// callers have to look at primaryKey as well.
HRESULT CPCContentMgr6::addCustomEQPreset(BSTR presetName, BSTR presetValues, LONG* primaryKey) {
    if (!primaryKey) return E_POINTER;
    *primaryKey = 0;
    if (!database_) return E_FAIL;
    std::int32_t id = 0;
    const HRESULT hr = database_->addCustomEQPreset(textOf(presetName), textOf(presetValues), id);
    // A preset of that name already there: nothing added, and no failure.
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) return S_OK;
    if (FAILED(hr)) return E_FAIL;
    *primaryKey = id;
    return S_OK;
}

HRESULT CPCContentMgr6::getEQPresetPrimaryKeyByName(BSTR presetName, LONG* pPrimaryKey) {
    if (!pPrimaryKey) return E_POINTER;
    *pPrimaryKey = 0;
    std::int32_t id = 0;
    if (!database_ || FAILED(database_->getEQPresetPrimaryKeyByName(textOf(presetName), id)))
        return E_FAIL;
    *pPrimaryKey = id;
    return S_OK;
}

HRESULT CPCContentMgr6::getEQPresetNameByPrimaryKey(LONG primaryKey, BSTR* pPresetName) {
    if (!pPresetName) return E_POINTER;
    std::u16string name;
    const bool ok =
        database_ && SUCCEEDED(database_->getEQPresetNameByPrimaryKey(primaryKey, name));
    *pPresetName = allocText(ok ? name : std::u16string());
    return ok ? S_OK : E_FAIL;
}

HRESULT CPCContentMgr6::getAssociatedEQPresetForGenre(LONG genrePrimaryKey,
                                                      LONG* eqPresetPrimaryKey) {
    if (!eqPresetPrimaryKey) return E_POINTER;
    *eqPresetPrimaryKey = 0;
    // The database answers into a local, which is copied out only on success; a failed lookup
    // therefore leaves the caller's 0 in place.
    std::int32_t id = 0;
    if (!database_ || FAILED(database_->getAssociatedEQPresetForGenre(genrePrimaryKey, id)))
        return E_FAIL;
    *eqPresetPrimaryKey = id;
    return S_OK;
}

HRESULT CPCContentMgr6::setAssociatedEQPresetForGenre(LONG genrePrimaryKey,
                                                      LONG eqPresetPrimaryKey) {
    if (!database_) return E_FAIL;
    return SUCCEEDED(database_->setAssociatedEQPresetForGenre(genrePrimaryKey, eqPresetPrimaryKey))
               ? S_OK
               : E_FAIL;
}

HRESULT CPCContentMgr6::getGenresForEQPreset(LONG eqPresetID, BSTR* pGenreIDs) {
    if (!pGenreIDs) return E_POINTER;
    std::vector<std::int32_t> ids;
    const bool ok = database_ && SUCCEEDED(database_->getGenresForEQPreset(eqPresetID, ids));
    *pGenreIDs = allocText(ok ? idList(ids) : std::u16string());
    return ok ? S_OK : E_FAIL;
}

HRESULT CPCContentMgr6::saveEQGenreLinks(BSTR userName) {
    std::u16string names[4];
    // Reads the names stored under keys 2 to 5. The results are not checked, so a name may stay
    // empty; it is still written below as a zero length, which keeps four name fields in the file.
    for (int i = 0; i < 4; ++i)
        if (database_) database_->getEQPresetNameByPrimaryKey(2 + i, names[i]);
    if (!database_) return E_FAIL;
    std::int32_t genreCount = 0;
    // Asked before the file is opened, so a failure here has nothing to clean up.
    if (FAILED(database_->getGenreCount(genreCount))) return E_FAIL;
    std::u16string path;
    settings_.getEQDeviceSettingsLnkFile(path);
    if (path.size() > 260) path.resize(260);
    if (path.empty()) return E_FAIL;
    // The file is written beside the old one and renamed over it once complete: a failure
    // leaves the old file whole.
    const std::u16string fresh = path + u".new";
    FILE* file = openFile(fresh.c_str(), u"wb+");
    if (!file) return E_FAIL;
    LinkWriter out(file);
    // For failures while the file is still open: it closes before deleting. After the fclose
    // further down it must not be used, as it would close the file twice.
    auto abandon = [&] {
        std::fclose(file);
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    };
    const std::u16string user = textOf(userName);
    if (!user.empty()) out.text(user);
    for (const std::u16string& name : names)
        out.text(name);
    for (const std::u16string& name : names) {
        std::int32_t id = 0;
        // A preset without a name or key adds no band values and the loop goes on, whereas a known
        // preset whose values can't be read gives up the whole file.
        if (name.empty() || FAILED(database_->getEQPresetPrimaryKeyByName(name, id))) continue;
        std::u16string values;
        if (FAILED(database_->getEQPresetValues(id, values))) return abandon();
        // Splits at commas and drops empty pieces: "3,,-2" writes 3 and -2. For the last piece end
        // is values.size(), so pos moves past it and the loop ends.
        for (std::size_t pos = 0; pos < values.size();) {
            std::size_t end = values.find(u',', pos);
            if (end == std::u16string::npos) end = values.size();
            if (end > pos) out.number(valueOf(std::u16string_view(values).substr(pos, end - pos)));
            pos = end + 1;
        }
    }
    out.number(genreCount);
    std::vector<std::int32_t> genres;
    if (SUCCEEDED(database_->getAllGenreIDs(genres))) {
        // The count is already in the file, so the loop stops there even if the list of IDs has
        // turned out longer.
        for (std::size_t i = 0; i < genres.size() && i < static_cast<std::size_t>(genreCount);
             ++i) {
            std::u16string genre;
            std::int32_t preset = 0;
            // A failed lookup falls back to an empty name or preset 0 instead of skipping the
            // genre, so the records still match the count in front of them.
            if (FAILED(database_->getGenreFromGenreID(genres[i], genre))) genre.clear();
            if (FAILED(database_->getAssociatedEQPresetForGenre(genres[i], preset))) preset = 0;
            out.text(genre);
            out.number(preset);
        }
    }
    const bool written = out.ok() && std::fflush(file) == 0;
    // fclose stands first so that it runs even when a write has failed; its own result counts too,
    // since closing can report an error.
    if (std::fclose(file) != 0 || !written) {
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    }
    if (!MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace talmo::catalog
