// QSObjectTransferLink: playlists as abstract playlist objects in the playlist folder, their items
// as ordered references to songs on the player.
#include <algorithm>
#include <cstring>

#include "common/registry_utils.h"
#include "object_transfer_link.h"

namespace talmo::devices {

namespace {

// Blocking mode makes Insert2 return only once the object exists, so the new storage can be used
// at once. The insert-into flag puts it inside the folder rather than beside it, and the overwrite
// flag lets a new playlist take the place of one with the same name.
constexpr UINT kCreateMode = WMDM_MODE_BLOCK | WMDM_CONTENT_FILE | WMDM_FILE_CREATE_OVERWRITE |
                             WMDM_STORAGECONTROL_INSERTINTO;
// Storages asked for in one Next call; it also sizes the local array that receives them.
constexpr ULONG kBatch = 100;

// The length comes from the BSTR's own prefix, not from a search for the terminator; a null BSTR,
// which stands for an empty string, gives empty text.
std::u16string textOf(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

// Only A to Z change (u'A' 65 becomes 97). Accented and other letters stay as they are, so two
// paths that differ only in the case of such a letter compare as different.
std::u16string lowered(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// Image albums and audio albums are listed next to true playlists; createPlaylist writes only the
// last of the three codes.
bool isListedKind(DWORD code) {
    return code == WMDM_FORMATCODE_ABSTRACTIMAGEALBUM ||
           code == WMDM_FORMATCODE_ABSTRACTAUDIOALBUM ||
           code == WMDM_FORMATCODE_ABSTRACTAUDIOVIDEOPLAYLIST;
}

// A list VARIANT's texts.
std::vector<std::u16string> textsOf(void* block) {
    // The result holds copies, so it stays valid after takeOver has freed the block it was read
    // from.
    std::vector<std::u16string> out;
    const ULONG n = listEntryCount<void*>(block);
    auto** texts = static_cast<const char16_t**>(block);
    // A null entry becomes an empty text, because a string must not be built from a null pointer
    // and the positions of the others should not shift.
    for (ULONG i = 0; i < n; ++i)
        out.emplace_back(texts[i] ? texts[i] : u"");
    return out;
}

// Hands out texts as a block of new BSTRs in a list VARIANT (left as it was when empty).
void giveTexts(const std::vector<std::u16string>& texts, VARIANT* out) {
    // With nothing to give, the caller's VARIANT keeps its old content, so a caller must set it to
    // empty beforehand to tell "no entries" from a stale list.
    if (texts.empty() || !out) return;
    // The block and each BSTR in it pass to the caller. The VARIANT carries no count: three texts
    // make a block of 3 * sizeof(BSTR) bytes, and its size is the only trace of the number.
    auto** block = static_cast<BSTR*>(CoTaskMemAlloc(texts.size() * sizeof(BSTR)));
    if (!block) return;
    for (std::size_t i = 0; i < texts.size(); ++i)
        block[i] = SysAllocStringLen(texts[i].data(), static_cast<UINT>(texts[i].size()));
    // The old value is cleared only now that the new block exists, so a failed allocation leaves
    // it intact. VariantClear does not free what a by-reference VARIANT points at.
    VariantClear(out);
    out->vt = VT_BYREF | VT_I1;
    out->byref = block;
}

// Frees a list of texts handed in: the contract gives the block and its texts (task allocator)
// to the manager.
void takeOver(VARIANT* list) {
    // Any other type is not a list of this contract and stays untouched, since its memory may not
    // be the manager's to free.
    if (!list || list->vt != (VT_BYREF | VT_I1)) return;
    const ULONG n = listEntryCount<void*>(list->byref);
    auto** texts = static_cast<void**>(list->byref);
    for (ULONG i = 0; i < n; ++i)
        CoTaskMemFree(texts[i]);
    CoTaskMemFree(list->byref);
    // The VARIANT is emptied so that neither a second call here nor the caller can free the same
    // block again.
    list->vt = VT_EMPTY;
    list->byref = nullptr;
}

}  // namespace

// Builds the prefix for names in a folder by climbing to the first storage and then putting the
// device key in place of that storage's name. A folder "Lists" in storage "Internal" gives
// "Internal\Lists\" and, with key K, "K\Lists\". The closing backslash lets a caller append a name
// directly.
std::u16string CQSObjectTransferLink::storagePathOf(IWMDMStorage* folder) {
    std::u16string text = storageName(folder) + u"\\";
    com::ComPtr<IWMDMStorage4> current = com::ComPtr<IWMDMStorage4>::from(folder);
    while (current) {
        com::ComPtr<IWMDMStorage> parent;
        // Any answer but S_OK, S_FALSE included, means there is no further parent and ends the
        // climb.
        if (current->GetParent(parent.put()) != S_OK || !parent) break;
        char16_t name[260] = {};
        if (SUCCEEDED(parent->GetName(name, 260))) text = std::u16string(name) + u"\\" + text;
        current = com::ComPtr<IWMDMStorage4>::from(parent.get());
    }
    // Everything before the first backslash is the topmost name reached. For the first storage
    // itself, "Internal\" turns into the key followed by "\".
    const std::size_t slash = text.find(u'\\');
    if (slash != std::u16string::npos) text = deviceKey_ + text.substr(slash);
    return text;
}

// Climbs from the item and leaves out the topmost name. For a.mp3 in Music in Internal, the first
// parent sets pending to "Music", the second makes the path "Music\a.mp3" and pending "Internal",
// and the third step finds no parent, so "Internal" is never added.
std::u16string CQSObjectTransferLink::itemPath(IWMDMStorage* item, bool& rooted) {
    rooted = false;
    char16_t name[260] = {};
    std::u16string path;
    if (SUCCEEDED(item->GetName(name, 260))) path = name;
    com::ComPtr<IWMDMStorage4> current = com::ComPtr<IWMDMStorage4>::from(item);
    std::u16string pending;  // a parent's name, put in front once a further parent is found
    bool havePending = false;
    for (;;) {
        com::ComPtr<IWMDMStorage> parent;
        if (!current || current->GetParent(parent.put()) != S_OK || !parent) {
            rooted = true;
            break;
        }
        char16_t parentName[260] = {};
        // A parent without a readable name stops the climb with rooted still false, which tells
        // the caller that the path is only a tail of the real one.
        if (FAILED(parent->GetName(parentName, 260))) break;
        if (havePending) path = pending + u"\\" + path;
        pending = parentName;
        havePending = true;
        current = com::ComPtr<IWMDMStorage4>::from(parent.get());
    }
    return path;
}

// Creates the object, marks it as a playlist through its metadata and then sets its references, in
// that order, because each step works on the result of the one before. The object already exists
// once Insert2 succeeds, so a later error return leaves it on the player.
HRESULT CQSObjectTransferLink::createPlaylist(BSTR playlistName, VARIANT* mediaList) {
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    if (!folder) return E_FAIL;
    auto control = com::ComPtr<IWMDMStorageControl3>::from(folder.get());
    if (!control) return reportFailure(E_FAIL, 958, u"NULL");
    // Only the last part of the name is used: "K\Lists\Mix" becomes "Mix", since the target folder
    // is already fixed by getPlaylistFolder. The string is not const because Insert2 takes a
    // writable pointer.
    std::u16string name = withoutDeviceKey(textOf(playlistName));
    const std::size_t slash = name.rfind(u'\\');
    if (slash != std::u16string::npos) name = name.substr(slash + 1);
    com::ComPtr<IWMDMStorage> made;
    HRESULT hr =
        control->Insert2(kCreateMode, nullptr, name.data(), nullptr, nullptr, nullptr, made.put());
    if (FAILED(hr) || !made) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 972,
                      u"pPlaylistCtrl2->Insert2(WMDM_MODE_BLOCK|WMDM_CONTENT_FILE|WMDM_FILE_CREATE_"
                      u"OVERWRITE |WMDM_STORAGECONTROL_INSERTINTO, NULL, "
                      u"const_cast<BSTR>((wsPlaylistName.substr(wsPlaylistName.rfind(L'\\\\') + "
                      u"1)).c_str()), NULL, NULL, NULL, &pNewPlaylist)");
        takeOver(mediaList);
        return E_FAIL;
    }
    auto playlist = com::ComPtr<IWMDMStorage4>::from(made.get());
    if (!playlist) {
        takeOver(mediaList);
        return reportFailure(E_FAIL, 980, u"NULL");
    }
    com::ComPtr<IWMDMMetaData> metadata;
    hr = playlist->CreateEmptyMetadataObject(metadata.put());
    if (FAILED(hr) || !metadata) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 985,
                      u"pNewPlaylist4->CreateEmptyMetadataObject(&pMetaData)");
        takeOver(mediaList);
        return E_FAIL;
    }
    // This code is what makes getDevicePlaylists list the object later; that method goes by the
    // format code and not by the file name.
    DWORD code = WMDM_FORMATCODE_ABSTRACTAUDIOVIDEOPLAYLIST;
    hr = metadata->AddItem(WMDM_TYPE_DWORD, g_wszWMDMFormatCode, reinterpret_cast<BYTE*>(&code),
                           sizeof code);
    if (FAILED(hr)) {
        reportFailure(hr, 992,
                      u"pMetaData->AddItem(WMDM_TYPE_DWORD, g_wszWMDMFormatCode, "
                      u"reinterpret_cast<BYTE *>(&dw), sizeof(dw))");
        takeOver(mediaList);
        return E_FAIL;
    }
    hr = playlist->SetMetadata(metadata.get());
    if (FAILED(hr)) {
        reportFailure(hr, 997, u"pNewPlaylist4->SetMetadata(pMetaData)");
        takeOver(mediaList);
        return E_FAIL;
    }
    void* block = listBlock(mediaList);
    // Without a list the new playlist stays empty, and that counts as success.
    if (!mediaList || mediaList->vt != (VT_BYREF | VT_I1)) return S_OK;
    std::vector<com::ComPtr<IWMDMStorage>> items;
    // All the items are looked up before any reference is written, so an unknown one ends the call
    // without a partial list. The loop runs over copies, which is why takeOver may free the
    // originals inside it.
    for (const std::u16string& text : textsOf(block)) {
        com::ComPtr<IWMDMStorage> s = findStorage(text);
        if (!s) {
            takeOver(mediaList);
            return E_INVALIDARG;
        }
        items.push_back(s);
    }
    takeOver(mediaList);
    // SetReferences wants plain pointers. They are borrowed from items, which must stay alive
    // until the call returns. The given order is kept, and an item named twice gets two
    // references.
    std::vector<IWMDMStorage*> raw;
    for (auto& s : items)
        raw.push_back(s.get());
    return reportFailure(playlist->SetReferences(static_cast<DWORD>(raw.size()), raw.data()), 1025,
                         u"pNewPlaylist4->SetReferences(iRefCount, ppStorageList)");
}

HRESULT CQSObjectTransferLink::getDevicePlaylists(VARIANT* playlists) {
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    if (!folder) return E_FAIL;
    com::ComPtr<IWMDMEnumStorage> e;
    HRESULT hr = folder->EnumStorage(e.put());
    if (FAILED(hr) || !e) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1047,
                      u"pPlaylistStorage->EnumStorage(&pEnumStorage)");
        return E_FAIL;
    }
    // The prefix is the same for all entries of the folder, so the climb to the first storage is
    // made once instead of per playlist.
    const std::u16string prefix = storagePathOf(folder.get());
    std::vector<std::u16string> names;
    for (;;) {
        IWMDMStorage* batch[kBatch] = {};
        ULONG got = 0;
        hr = e->Next(kBatch, batch, &got);
        // After a failure the count is not relied on, so no entry of the batch is touched.
        if (FAILED(hr)) got = 0;
        for (ULONG i = 0; i < got; ++i) {
            com::ComPtr<IWMDMStorage> item;
            // Next hands over one reference per storage; attach takes it without adding another,
            // so each continue below releases the storage.
            item.attach(batch[i]);
            auto s4 = com::ComPtr<IWMDMStorage4>::from(item.get());
            if (!s4) continue;
            // Asking for the format code alone spares the device from delivering the full metadata
            // of every object in the folder.
            LPCWSTR wanted[] = {g_wszWMDMFormatCode};
            com::ComPtr<IWMDMMetaData> m;
            if (s4->GetSpecifiedMetadata(1, wanted, m.put()) != S_OK || !m) continue;
            WMDM_TAG_DATATYPE type{};
            BYTE* value = nullptr;
            UINT length = 0;
            if (FAILED(m->QueryByName(g_wszWMDMFormatCode, &type, &value, &length))) continue;
            DWORD code = 0;
            // Both type and length are checked before the copy. A value of another shape leaves
            // code at 0, which is none of the listed kinds, and the entry is skipped.
            if (type == WMDM_TYPE_DWORD && length >= sizeof code)
                std::memcpy(&code, value, sizeof code);
            CoTaskMemFree(value);
            if (!isListedKind(code)) continue;
            names.push_back(prefix + storageName(item.get()));
        }
        // S_FALSE marks the last, short batch, so the test comes after the entries are handled.
        // With 130 objects the first call brings 100 with S_OK and the second 30 with S_FALSE, and
        // both are processed.
        if (hr != S_OK) break;
    }
    giveTexts(names, playlists);
    return S_OK;
}

// Answers each referenced song as its path below the first storage, for example "Music\a.mp3",
// with neither device key nor leading backslash, in the order the playlist holds them.
HRESULT CQSObjectTransferLink::readDevicePlaylist(BSTR playlistName, VARIANT* items) {
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    if (!folder) return E_FAIL;
    auto folder2 = com::ComPtr<IWMDMStorage2>::from(folder.get());
    if (!folder2) return reportFailure(E_FAIL, 1144, u"NULL");
    const std::u16string name = textOf(playlistName);
    com::ComPtr<IWMDMStorage> playlist;
    HRESULT hr = folder2->GetStorage(name.c_str(), playlist.put());
    if (FAILED(hr) || !playlist) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1149,
                      u"pPlaylistStorage2->GetStorage(playlistName, &pPlaylist)");
        return E_INVALIDARG;
    }
    auto playlist4 = com::ComPtr<IWMDMStorage4>::from(playlist.get());
    if (!playlist4) return reportFailure(E_FAIL, 1157, u"NULL");
    DWORD count = 0;
    IWMDMStorage** refs = nullptr;
    hr = playlist4->GetReferences(&count, &refs);
    // A playlist without references is no error; the caller's VARIANT is left as it was.
    if (hr == WMDM_E_EMPTY) return S_OK;
    if (FAILED(hr))
        return reportFailure(hr, 1163,
                             u"pPlaylist4->GetReferences(&dwRefs, reinterpret_cast<IWMDMStorage "
                             u"***>(&ppReferences))");
    std::vector<std::u16string> paths;
    for (DWORD i = 0; i < count; ++i) {
        bool rooted = false;
        // A null reference still takes its place as an empty text, so the result has as many
        // entries as the playlist has references.
        paths.push_back(refs[i] ? itemPath(refs[i], rooted) : std::u16string());
        if (refs[i]) refs[i]->Release();
    }
    // The array came from the task allocator and is freed after each storage in it was released;
    // paths no longer depends on either.
    CoTaskMemFree(refs);
    giveTexts(paths, items);
    return S_OK;
}

HRESULT CQSObjectTransferLink::deletePlaylist(BSTR playlistName) {
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    if (!folder) return E_FAIL;
    auto folder2 = com::ComPtr<IWMDMStorage2>::from(folder.get());
    if (!folder2) return reportFailure(E_FAIL, 1230, u"NULL");
    const std::u16string name = textOf(playlistName);
    com::ComPtr<IWMDMStorage> playlist;
    HRESULT hr = folder2->GetStorage(name.c_str(), playlist.put());
    if (FAILED(hr) || !playlist) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1235,
                      u"pPlaylistStorage2->GetStorage(playlistName, &pPlaylist)");
        return E_INVALIDARG;
    }
    // The control interface is taken from the playlist itself, not from the folder, so Delete acts
    // on that one object.
    auto control = com::ComPtr<IWMDMStorageControl>::from(playlist.get());
    if (!control) return reportFailure(E_FAIL, 1243, u"NULL");
    return reportFailure(control->Delete(WMDM_MODE_BLOCK, nullptr), 1247,
                         u"pCtrl->Delete(WMDM_MODE_BLOCK, NULL)");
}

HRESULT CQSObjectTransferLink::renameDevicePlaylist(BSTR oldName, BSTR newName) {
    // Both names lose a leading device key, since GetStorage and Rename work with names on the
    // player. The new name is not const because Rename takes a writable pointer.
    const std::u16string from = withoutDeviceKey(textOf(oldName));
    std::u16string to = withoutDeviceKey(textOf(newName));
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    if (!folder) return E_FAIL;
    auto folder2 = com::ComPtr<IWMDMStorage2>::from(folder.get());
    if (!folder2) return reportFailure(E_FAIL, 1850, u"NULL");
    com::ComPtr<IWMDMStorage> playlist;
    HRESULT hr = folder2->GetStorage(from.c_str(), playlist.put());
    if (FAILED(hr) || !playlist) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1855,
                      u"pPlaylistStorage2->GetStorage(const_cast<BSTR>(wsOldName.c_str()), "
                      u"&pPlaylist)");
        return E_INVALIDARG;
    }
    auto control = com::ComPtr<IWMDMStorageControl>::from(playlist.get());
    if (!control) return reportFailure(E_FAIL, 1863, u"NULL");
    hr = control->Rename(WMDM_MODE_BLOCK, to.data(), nullptr);
    if (FAILED(hr)) {
        reportFailure(
            hr, 1867,
            u"pPlaylistCtrl->Rename(WMDM_MODE_BLOCK, const_cast<BSTR>(wsNewName.c_str()), "
            u"NULL)");
        return E_FAIL;
    }
    return S_OK;
}

// Adding appends the given items that the playlist does not hold yet, in the order given;
// removing drops every reference to a given item. The playlist's own order and its duplicates
// stay. An item that cannot be found on the player answers E_INVALIDARG with nothing changed.
HRESULT CQSObjectTransferLink::changePlaylist(BSTR playlistName, VARIANT* mediaList, bool add) {
    com::ComPtr<IWMDMStorage> folder = getPlaylistFolder();
    // From here on the exits before the list is read must call takeOver themselves, because the
    // block belongs to the manager even when the call fails.
    if (!folder) {
        takeOver(mediaList);
        return E_FAIL;
    }
    auto folder2 = com::ComPtr<IWMDMStorage2>::from(folder.get());
    if (!folder2) {
        takeOver(mediaList);
        return reportFailure(E_FAIL, 1557, u"NULL");
    }
    const std::u16string name = textOf(playlistName);
    com::ComPtr<IWMDMStorage> playlist;
    HRESULT hr = folder2->GetStorage(name.c_str(), playlist.put());
    if (FAILED(hr) || !playlist) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1562,
                      u"pPlaylistStorage2->GetStorage(playlistName, &pPlaylist)");
        takeOver(mediaList);
        return E_INVALIDARG;
    }
    auto playlist4 = com::ComPtr<IWMDMStorage4>::from(playlist.get());
    if (!playlist4) {
        takeOver(mediaList);
        return reportFailure(E_FAIL, 1570, u"NULL");
    }
    DWORD count = 0;
    IWMDMStorage** refs = nullptr;
    hr = playlist4->GetReferences(&count, &refs);
    // An empty playlist is a valid start: adding then begins from zero references, and removing
    // finds nothing to change.
    if (hr == WMDM_E_EMPTY) {
        count = 0;
    } else if (FAILED(hr)) {
        takeOver(mediaList);
        return reportFailure(hr, 1576,
                             u"pPlaylist4->GetReferences(&dwRefs, reinterpret_cast<IWMDMStorage "
                             u"***>(&ppReferences))");
    }
    // Each reference with its key: "\" + its path below the first storage, lower-cased.
    std::vector<std::pair<std::u16string, com::ComPtr<IWMDMStorage>>> current;
    for (DWORD i = 0; i < count; ++i) {
        com::ComPtr<IWMDMStorage> r;
        r.attach(refs[i]);
        bool rooted = false;
        std::u16string path = r ? itemPath(r.get(), rooted) : std::u16string();
        // Items are matched by this key because the same song may come back as a different storage
        // object. "Music\A.mp3" gives "\music\a.mp3"; a path that could not be followed to the top
        // has no leading backslash and so does not match a complete one.
        current.emplace_back(lowered((rooted ? u"\\" : u"") + path), r);
    }
    CoTaskMemFree(refs);
    if (!mediaList || mediaList->vt != (VT_BYREF | VT_I1)) return E_INVALIDARG;
    // The texts must be copied before takeOver frees them; after that, the returns below have no
    // list left to release.
    const std::vector<std::u16string> texts = textsOf(listBlock(mediaList));
    takeOver(mediaList);
    std::vector<std::pair<std::u16string, com::ComPtr<IWMDMStorage>>> given;
    for (const std::u16string& text : texts) {
        com::ComPtr<IWMDMStorage> s = findStorage(text);
        if (!s) return E_INVALIDARG;
        bool rooted = false;
        const std::u16string path = itemPath(s.get(), rooted);
        given.emplace_back(lowered((rooted ? u"\\" : u"") + path), s);
    }
    auto holds = [](const auto& list, const std::u16string& key) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
    };
    bool changed = false;
    if (add) {
        for (auto& g : given) {
            // The test runs against the growing list, so repeats within the request are dropped
            // too: [a] with [b, b, a] added becomes [a, b].
            if (holds(current, g.first)) continue;
            current.push_back(g);
            changed = true;
        }
    } else {
        const std::size_t before = current.size();
        // Removal takes out repeats as well: [a, b, a] less [a] leaves [b].
        std::erase_if(current, [&](const auto& e) { return holds(given, e.first); });
        changed = current.size() != before;
    }
    // When nothing changed the device is not written to at all.
    if (!changed) return S_OK;
    // SetReferences replaces the whole list, so the references that stay are sent along with the
    // new ones. The pointers are borrowed from current, which outlives the call.
    std::vector<IWMDMStorage*> raw;
    for (auto& e : current)
        raw.push_back(e.second.get());
    return reportFailure(playlist4->SetReferences(static_cast<DWORD>(raw.size()), raw.data()),
                         add ? 1668 : 1726, u"pPlaylist4->SetReferences(iRefCount, ppStorageList)");
}

HRESULT CQSObjectTransferLink::addPlaylistItems(BSTR playlistName, VARIANT* mediaList) {
    return changePlaylist(playlistName, mediaList, true);
}

HRESULT CQSObjectTransferLink::removePlaylistItems(BSTR playlistName, VARIANT* mediaList) {
    return changePlaylist(playlistName, mediaList, false);
}

HRESULT CQSObjectTransferLink::playlistRoot(BSTR* out, bool voice) {
    if (!out) return E_POINTER;
    *out = SysAllocString(u"");
    std::u16string folder;
    PCRegistryUtils settings;
    const bool found = voice ? settings.getPlaylistVoiceFolder(nodeId_, folder)
                             : settings.getPlaylistFolder(nodeId_, folder);
    // The out text is already an empty BSTR at this point, so a failure still leaves the caller a
    // valid string to free. The key stays empty until setActiveDevice has been given a device
    // name.
    if (deviceKey_.empty() || !found) return E_FAIL;
    // The empty placeholder is released before the pointer is overwritten. Key and folder are
    // joined as they stand, so the separator has to come from one of them.
    SysFreeString(*out);
    const std::u16string text = deviceKey_ + folder;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

HRESULT CQSObjectTransferLink::getPortablePlaylistRoot(BSTR* out) {
    return playlistRoot(out, false);
}

HRESULT CQSObjectTransferLink::getPortableVoicePlaylistRoot(BSTR* out) {
    return playlistRoot(out, true);
}

}  // namespace talmo::devices
