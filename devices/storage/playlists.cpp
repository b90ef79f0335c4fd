// Playlists on the player: the ".plp" file format and the manager's nine playlist methods.
#include <cstring>

#include "playlist_file.h"
#include "safe_copy.h"
#include "storage_link.h"
#include "win/file.h"

namespace talmo::devices {

namespace {

// In write this bounds an entry's path before the drive root is cut off; in read it bounds a whole
// line, storage word and comma included, and further characters are dropped.
constexpr std::size_t kMaxPath = 260;
constexpr char16_t kDefaultWord[] = u"HDD";
constexpr char16_t kExtensions[] = u".plp;.qsl";

// Folds only A to Z, so within() ignores case for ASCII letters while any other letter must match
// exactly.
std::u16string lowerAscii(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// The drive letter itself is not examined. "E:\x" passes; "E:x" does not, and buildPlaylistPath
// then refuses it as a bare name because of its colon.
bool isFullPath(std::u16string_view p) {
    return p.size() >= 3 && p[1] == u':' && p[2] == u'\\';
}

// A full path folded: no ".", no ".." (a ".." above the drive fails).
bool foldPath(const std::u16string& path, std::u16string& out) {
    // The parts act as a stack: "E:\Lists\.\a\..\x.plp" pushes "Lists", skips ".", pushes "a",
    // pops it at "..", pushes "x.plp" and gives "E:\Lists\x.plp".
    std::vector<std::u16string> parts;
    // Starts behind the three characters of "E:\", so the caller must have checked the path with
    // isFullPath first.
    std::size_t pos = 3;
    while (pos <= path.size()) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string::npos) end = path.size();
        std::u16string part = path.substr(pos, end - pos);
        if (part == u"..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    out = path.substr(0, 3);
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? u"\\" : u"") + parts[i];
    return true;
}

// True only for something strictly below the folder; the folder itself is too short to pass. The
// separator is added before comparing so that "E:\Lists2\x.plp" does not count as inside
// "E:\Lists".
bool within(const std::u16string& path, std::u16string folder) {
    if (folder.empty()) return false;
    if (folder.back() != u'\\') folder += u'\\';
    return path.size() > folder.size() &&
           lowerAscii(path.substr(0, folder.size())) == lowerAscii(folder);
}

// The texts of a list handed in; the block and its strings are freed.
std::vector<std::u16string> takeList(VARIANT* list) {
    std::vector<std::u16string> out;
    void* block = listBlock(list);
    if (!block) return out;
    // The count is taken from the block itself, so it has to be read before the block is freed.
    const ULONG n = listEntryCount<void*>(block);
    auto** texts = static_cast<char16_t**>(block);
    for (ULONG i = 0; i < n; ++i) {
        // Null and empty texts give no item but still go through the free below. The text is
        // copied into the vector first, as its memory is gone one line later.
        if (texts[i] && texts[i][0]) out.emplace_back(texts[i]);
        CoTaskMemFree(texts[i]);
    }
    CoTaskMemFree(block);
    // The variant stays with the caller: a pointer left here would lead to freed memory.
    list->byref = nullptr;
    return out;
}

// A block of BSTRs handed out.
void giveList(const std::vector<std::u16string>& texts, VARIANT* out) {
    // With nothing to hand out, byref keeps the null its callers stored beforehand; an empty list
    // and a null pointer are the same answer.
    if (texts.empty()) return;
    auto** block = static_cast<BSTR*>(CoTaskMemAlloc(texts.size() * sizeof(void*)));
    if (!block) return;
    for (std::size_t i = 0; i < texts.size(); ++i)
        block[i] = com::Bstr(texts[i]).detach();
    out->byref = block;
}

}  // namespace

// ---- the file format -----------------------------------------------------------------------

HRESULT PlpPlaylistFile::write(const std::u16string& path, const std::vector<Entry>& entries) {
    // The whole text is built in memory before any file is touched. The third line is the empty
    // one, which is why read takes entries from index 3.
    std::u16string text = u"PLP PLAYLIST\r\nVERSION 1.20\r\n\r\n";
    for (const Entry& e : entries) {
        std::u16string p = e.path.substr(0, kMaxPath);
        // Stored paths already lack the drive, and cutting them again would lose their first
        // folder: "Music\a.mp3" would become "a.mp3". An entry not marked stored must therefore be
        // a full path if it holds a backslash.
        if (!e.stored) {
            // A caller's full path loses its drive root (a doubled backslash is one separator).
            const std::size_t slash = p.find(u'\\');
            if (slash != std::u16string::npos) {
                // Both "E:\Music\a.mp3" and "E:\\Music\a.mp3" come out as "Music\a.mp3".
                std::size_t from = slash + 1;
                if (from < p.size() && p[from] == u'\\') ++from;
                p = p.substr(from);
            }
        }
        // A bare drive root such as "E:\" leaves nothing and gets no line.
        if (p.empty()) continue;
        text += (e.word.empty() ? std::u16string(kDefaultWord) : e.word) + u", " + p + u"\r\n";
    }
    text += u"\r\n";
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first, whatever the byte order of the machine: "P" (0x50) becomes 50 00.
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    // Written whole beside the old file, then renamed over it.
    const std::u16string fresh = path + u".new";
    // CREATE_ALWAYS empties a ".new" file left by an earlier run. Such a leftover does not show up
    // as a playlist, since ".new" is not among kExtensions.
    HANDLE h = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    DWORD written = 0;
    // The data are flushed before the rename, so that the playlist's name does not pass to a file
    // whose content is not yet on the disk.
    const bool ok =
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(h);
    CloseHandle(h);
    // A read-only old file would make the replacing rename fail. Its attributes are touched only
    // once the new file is complete; when there is no old file the call fails without consequence.
    if (ok) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // If the writing failed the rename is not tried. Either way the half-done file goes and the
    // old playlist keeps its content.
    if (!ok || !MoveFileExW(fresh.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(fresh.c_str());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT PlpPlaylistFile::read(const std::u16string& path, std::vector<Entry>& entries) {
    // Cleared before anything can fail, so a caller never sees entries of an earlier read.
    entries.clear();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(h);
    // Two bytes a character; a last odd byte is no character.
    std::vector<std::u16string> lines;
    std::u16string line;
    bool cut = false;  // a CR was met: the rest of the line is not kept
    char16_t previous = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
        // Only the pair CR LF ends a line. A lone LF is kept as a character, while a lone CR hides
        // what follows it: "AB", CR, "CD", CR LF gives the line "AB".
        if (c == u'\n' && previous == u'\r') {
            lines.push_back(line);
            line.clear();
            cut = false;
            // Zero marks that nothing has followed the line end yet; the test after the loop
            // relies on it to add no extra line for a file that ends in CR LF.
            previous = 0;
            continue;
        }
        if (c == u'\r') cut = true;
        if (!cut && line.size() < kMaxPath) line += c;
        previous = c;
    }
    if (!line.empty() || lines.empty() || previous != 0) lines.push_back(line);
    // The first line is not compared, so a byte-order mark there does no harm. The version line
    // must match exactly.
    if (lines.size() < 2 || lines[1] != u"VERSION 1.20") return E_FAIL;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::u16string& l = lines[i];
        if (l.empty()) continue;
        // Only the first comma separates, so a path may contain more: in "HDD, Music\a, b.mp3" the
        // comma is at 3, the path starts at 5 and reads "Music\a, b.mp3".
        const std::size_t comma = l.find(u',');
        if (comma == std::u16string::npos || comma == 0) continue;
        std::size_t start = comma;
        while (start < l.size() && (l[start] == u',' || l[start] == u' '))
            ++start;
        if (start >= l.size()) continue;
        // Marked stored, so that a later write puts the word and path back without cutting a drive
        // root.
        entries.push_back({l.substr(0, comma), l.substr(start), true});
    }
    return S_OK;
}

bool PlpPlaylistFile::listFiles(std::u16string folder, std::vector<std::u16string>& out) const {
    // Brings "E:\Lists\" and "E:\Lists" to one form, so that the pattern and the prefix below get
    // a single separator.
    if (folder.size() > 2 && folder.back() == u'\\') folder.pop_back();
    WIN32_FIND_DATAW found;
    const std::u16string pattern = folder + u"\\*.*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::u16string prefix = folder.back() == u'\\' ? folder : folder + u"\\";
    do {
        const std::u16string name = found.cFileName;
        // Following these two entries would make the recursion walk the same folders again without
        // end.
        if (name == u"." || name == u"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The result is dropped on purpose of the contract: a subfolder that cannot be
            // searched adds nothing, and false speaks of the folder asked for alone.
            listFiles(prefix + name, out);
        } else if (name.size() >= 5 && extensionListed(name, extensions_)) {
            // Five characters are the least for a name plus a four-character extension, so a file
            // called just ".plp" is left out.
            out.push_back(prefix + name);
        }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

// ---- the manager's playlist methods ---------------------------------------------------------

HRESULT CPCQsStorageLink7::buildPlaylistPath(std::u16string_view name, std::u16string& path) {
    if (name.empty()) return E_INVALIDARG;
    PCRegistryUtils settings;
    std::u16string folder, voice;
    const bool hasFolder = settings.getPlaylistFolder(nodeId_, folder);
    settings.getPlaylistVoiceFolder(nodeId_, voice);
    if (isFullPath(name)) {
        // A full path must lie inside one of the player's playlist folders.
        std::u16string folded;
        // Folding comes before the folder test; otherwise "E:\Lists\..\Music\a.plp" would pass by
        // its beginning alone. The folded path is also the one returned, so what was tested is
        // what gets opened.
        if (!foldPath(std::u16string(name), folded)) return E_INVALIDARG;
        if ((hasFolder && within(folded, root_ + folder)) ||
            (!voice.empty() && within(folded, root_ + voice))) {
            path = folded;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    // A bare name: no separators, no "..".
    if (name.find_first_of(u"\\/:") != std::u16string_view::npos || name == u"." || name == u"..")
        return E_INVALIDARG;
    if (!hasFolder || root_.empty()) return E_FAIL;
    // Nothing is put between folder and name, so the configured folder must bring its trailing
    // backslash.
    path = root_ + folder + std::u16string(name);
    return S_OK;
}

HRESULT CPCQsStorageLink7::createPlaylist(BSTR playlistName, VARIANT* mediaList) {
    return com::comBoundary([&]() -> HRESULT {
        auto lock = lockObject();
        // Taken before any check, so the caller's block is freed even when the call is refused.
        std::vector<std::u16string> items = takeList(mediaList);
        if (SysStringLen(playlistName) == 0) return E_INVALIDARG;
        // A player whose volume must be checked takes no playlist file either: a write there
        // could land on a chain another file's name still holds.
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        std::u16string path;
        if (HRESULT hr = buildPlaylistPath(playlistName, path); FAILED(hr)) return hr;
        // A fresh player has none of its configured folders yet: the playlist's is made, as a
        // copy makes the music folder.
        if (!createFoldersOf(path)) return E_FAIL;
        std::vector<PlpPlaylistFile::Entry> entries;
        // The empty word becomes "HDD" in write, and stored being false makes write cut the drive
        // root. An existing playlist of that name is replaced.
        for (auto& item : items)
            entries.push_back({u"", std::move(item), false});
        return PlpPlaylistFile().write(path, entries);
    });
}

HRESULT CPCQsStorageLink7::getDevicePlaylists(VARIANT* playlists) {
    return com::comBoundary([&]() -> HRESULT {
        if (!playlists) return E_POINTER;
        playlists->vt = VT_BYREF | VT_I1;
        playlists->byref = nullptr;
        auto lock = lockObject();
        PCRegistryUtils settings;
        std::u16string folder;
        // No configured folder is answered with S_FALSE and a null list, as is a folder that
        // cannot be searched, for example one not made yet.
        if (!settings.getPlaylistFolder(nodeId_, folder)) return S_FALSE;
        PlpPlaylistFile file;
        file.setExtensions(kExtensions);
        std::vector<std::u16string> found;
        // The results are full paths, a form buildPlaylistPath also takes. The voice playlist
        // folder is not searched.
        const bool searched = file.listFiles(root_ + folder, found);
        giveList(found, playlists);
        return searched ? S_OK : S_FALSE;
    });
}

HRESULT CPCQsStorageLink7::readDevicePlaylist(BSTR playlistName, VARIANT* playlistItems) {
    return com::comBoundary([&]() -> HRESULT {
        if (!playlistItems) return E_POINTER;
        playlistItems->vt = VT_BYREF | VT_I1;
        playlistItems->byref = nullptr;
        if (SysStringLen(playlistName) == 0) return E_INVALIDARG;
        auto lock = lockObject();
        std::u16string path;
        if (HRESULT hr = buildPlaylistPath(playlistName, path); FAILED(hr)) return hr;
        std::vector<PlpPlaylistFile::Entry> entries;
        const HRESULT hr = PlpPlaylistFile().read(path, entries);
        if (SUCCEEDED(hr)) {
            std::vector<std::u16string> texts;
            // Only the paths go out, without drive root or storage word; removePlaylistItems
            // matches this same form.
            for (const auto& e : entries)
                texts.push_back(e.path);
            giveList(texts, playlistItems);
        }
        return hr;
    });
}

HRESULT CPCQsStorageLink7::deletePlaylist(BSTR playlistName) {
    return com::comBoundary([&]() -> HRESULT {
        if (SysStringLen(playlistName) == 0) return E_INVALIDARG;
        auto lock = lockObject();
        std::u16string path;
        if (HRESULT hr = buildPlaylistPath(playlistName, path); FAILED(hr)) return hr;
        // Asked before the volume check, so a playlist that does not exist gives S_FALSE whatever
        // the state of the volume.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return S_FALSE;
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        // DeleteFileW refuses a read-only file.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(path.c_str()) ? S_OK : S_FALSE;
    });
}

HRESULT CPCQsStorageLink7::changePlaylist(BSTR playlistName, VARIANT* mediaList, bool add) {
    return com::comBoundary([&]() -> HRESULT {
        // Tested before takeList, which returns the same empty vector for a missing block as for a
        // block without texts.
        if (!listBlock(mediaList)) return E_INVALIDARG;
        std::vector<std::u16string> items = takeList(mediaList);
        if (SysStringLen(playlistName) == 0) return E_INVALIDARG;
        auto lock = lockObject();
        std::u16string path;
        if (HRESULT hr = buildPlaylistPath(playlistName, path); FAILED(hr)) return hr;
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        std::vector<PlpPlaylistFile::Entry> entries;
        // The playlist must exist and be readable: neither adding nor removing creates one.
        const HRESULT read = PlpPlaylistFile().read(path, entries);
        if (FAILED(read)) return add ? E_FAIL : read;
        if (add) {
            // New items go to the end with no look for duplicates; the entries read keep their own
            // storage words.
            for (auto& item : items)
                entries.push_back({u"", std::move(item), false});
        } else {
            for (const auto& item : items) {
                // Entries hold no drive root, so "E:\Music\a.mp3" is compared as "Music\a.mp3".
                // The match is exact, case included, and takes out every entry with that path.
                const std::u16string stored = isFullPath(item) ? item.substr(3) : item;
                std::erase_if(entries, [&](const auto& e) { return e.path == stored; });
            }
        }
        return PlpPlaylistFile().write(path, entries);
    });
}

HRESULT CPCQsStorageLink7::addPlaylistItems(BSTR playlistName, VARIANT* mediaList) {
    return changePlaylist(playlistName, mediaList, true);
}

HRESULT CPCQsStorageLink7::removePlaylistItems(BSTR playlistName, VARIANT* mediaList) {
    return changePlaylist(playlistName, mediaList, false);
}

HRESULT CPCQsStorageLink7::renameDevicePlaylist(BSTR oldPlaylistName, BSTR newPlaylistName) {
    return com::comBoundary([&]() -> HRESULT {
        if (SysStringLen(oldPlaylistName) == 0 || SysStringLen(newPlaylistName) == 0)
            return E_INVALIDARG;
        auto lock = lockObject();
        std::u16string from, to;
        if (HRESULT hr = buildPlaylistPath(oldPlaylistName, from); FAILED(hr)) return hr;
        // Each name is resolved on its own: a bare new name lands in the playlist folder even when
        // the old one lay in the voice folder.
        if (HRESULT hr = buildPlaylistPath(newPlaylistName, to); FAILED(hr)) return hr;
        if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) return S_FALSE;
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Without MOVEFILE_REPLACE_EXISTING a playlist already bearing the new name is left alone,
        // and the call answers S_FALSE.
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)
                   ? S_OK
                   : S_FALSE;
    });
}

// The output gets an empty string first, so a caller that passed a valid pointer has a string to
// free on the failure paths too.
HRESULT CPCQsStorageLink7::playlistRoot(BSTR* out, bool voice) {
    if (!out) return E_POINTER;
    *out = SysAllocString(u"");
    auto lock = lockObject();
    if (root_.empty()) return E_FAIL;
    PCRegistryUtils settings;
    std::u16string folder;
    if (!(voice ? settings.getPlaylistVoiceFolder(nodeId_, folder)
                : settings.getPlaylistFolder(nodeId_, folder)))
        return E_FAIL;
    // The placeholder is freed before the real path takes its place, or it would leak.
    SysFreeString(*out);
    *out = com::Bstr(root_ + folder).detach();
    return S_OK;
}

HRESULT CPCQsStorageLink7::getPortablePlaylistRoot(BSTR* playlistFolder) {
    return playlistRoot(playlistFolder, false);
}

// Fails with E_FAIL when no voice folder is configured; the ordinary playlist folder is not used
// in its stead.
HRESULT CPCQsStorageLink7::getPortableVoicePlaylistRoot(BSTR* voicePlaylistRoot) {
    return playlistRoot(voicePlaylistRoot, true);
}

}  // namespace talmo::devices
