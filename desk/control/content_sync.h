// The content sync object (PCContentSync6_CE001): compares the media of the PC sync folder with
// the media on the player, lists either side or what only one side holds, and queues copies
// between the two on the portable object's transfer queue. It reads the library database through
// a connection of its own and matches pictures to the sync folders by their folder columns.
//
//   sync->setPortable(portable); sync->setPreferences(prefs); sync->setContentManager(cm);
//   VARIANT stat; sync->getMediaOnlyInPCSyncDir(0, 0, &stat);   // songs the player lacks
//   sync->syncPortableFromPC(0, 0, ids, ids, 1);                 // queue them, start the queue
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "desk_settings.h"
#include "win/ado.h"

namespace talmo::desk {

class CPCContentSync : public com::ObjectRoot<CPCContentSync>,
                       public com::CoClass<CPCContentSync, CLSID_PCContentSync6_CE001>,
                       public com::SupportErrorInfoImpl<IPCContentSync6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCContentSync6_CE001> {
  public:
    using Interfaces =
        com::Interfaces<IPCContentSync6_CE001, com::As<IDispatch, IPCContentSync6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;

    HRESULT FinalConstruct();
    void FinalRelease();

    // ---- Wiring by the control ----
    void setPortable(IPCPortable6_CE001* portable);
    // The preference read's result; the PC sync folder preference exists afterwards.
    HRESULT setPreferences(IPCPreferences6_CE001* preferences);
    void setContentManager(IPCContentMgr6_CE001* manager);

    // ---- IPCContentSync6_CE001 ----
    HRESULT getAllMediaInPCSyncDir(LONG mediaType, LONG includeSubDir, VARIANT* statInfo) override;
    HRESULT getAllMediaInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                         VARIANT* statInfo) override;
    HRESULT getMediaOnlyInPCSyncDir(LONG mediaType, LONG includeSubDir, VARIANT* statInfo) override;
    HRESULT getMediaOnlyInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                          VARIANT* statInfo) override;
    HRESULT syncPCFromPortable(LONG mediaType, LONG includeSubDir, BSTR photoIDs, BSTR songids,
                               LONG overWrite) override;
    HRESULT syncPortableFromPC(LONG mediaType, LONG includeSubDir, BSTR photoIDs, BSTR songids,
                               LONG overWrite) override;
    HRESULT cancelAllSyncOperations() override;
    HRESULT enableEQSync(LONG overWrite, BSTR userName) override;

    com::ConnectionPoint events{*this, DIID__IPCContentSyncEvents6_CE001};

    // ---- Folder texts (no state) ----
    // "C:\My SyncDirectory\Holiday\" gives "\My SyncDirectory\Holiday\" and "C:"; "E:\" gives
    // "" and "E:". Paths are cut to 259 characters first.
    static void splitVolumeAndFolder(std::u16string_view path, std::u16string& folder,
                                     std::u16string& volume);
    // Parses "12,7,3" (decimal identifiers apart by ","); false for anything else, "" included.
    static bool parseIdList(std::u16string_view text, std::vector<std::int32_t>& ids);

    // ---- Internal operations (the tests reach them too) ----
    enum Side { kPC = 0, kPlayer = 1 };
    // The folders of one side whose pictures it syncs, with their volume: the PC sync folder
    // (and its subfolders, depth first, siblings in name order), or the player's picture
    // folders (or every player folder holding "\" + the player's sync folder).
    HRESULT buildSyncFolderList(Side side, LONG includeSubDir, std::u16string& volume,
                                std::vector<std::u16string>& folders);
    // FileSizeBytes of the song (0 when there is no row): S_OK when the query ran to its end.
    HRESULT getSongFileSize(std::int32_t songID, std::uint64_t& size);

    // The PC sync folder text as last read (tests).
    const std::u16string& pcSyncFolder() const { return pcSyncFolder_; }

  private:
    // One comparison entry: its key, its identifier, its size in bytes.
    struct SyncEntry {
        std::u16string key;
        std::int32_t id = 0;
        std::uint64_t size = 0;
    };
    struct SideEntries {
        std::vector<SyncEntry> songs, pictures;
    };

    // ---- The database (content_sync_db.cpp) ----
    // A query with bound values, walked forward once; null on failure (the connection that
    // could not be opened is dropped, so that the next query tries again).
    _RecordsetPtr query(const std::u16string& sql, const std::vector<com::Variant>& values);
    HRESULT openDatabase();
    // A column of the current row by its name (VT_BSTR) or its place in the statement (VT_I4).
    static HRESULT readTextField(_Recordset* rs, const com::Variant& column, std::u16string& out);
    static HRESULT readLongField(_Recordset* rs, const com::Variant& column, std::int32_t& out);
    // The same checks on a value a block walk fetched: VT_BSTR only, VT_I4 only.
    static HRESULT readTextField(const VARIANT& value, std::u16string& out);
    static HRESULT readLongField(const VARIANT& value, std::int32_t& out);
    HRESULT findSongIDByPath(const std::u16string& path, std::int32_t& songID);
    // Walks a query's rows once: `row` reads each and answers S_OK to go on. A failing row
    // ends the walk with its result; a failed query or an error of the layer with E_FAIL.
    template <class Row>
    static HRESULT walkRows(const _RecordsetPtr& rs, Row row) {
        if (!rs) return E_FAIL;
        try {
            while (!rs->GetEndOfFile()) {
                const HRESULT hr = row(rs.get());
                if (FAILED(hr)) return hr;
                rs->MoveNext();
            }
        } catch (const com::ComError&) {
            return E_FAIL;
        }
        return S_OK;
    }
    // Walks a query's rows once, fetched in blocks (GetRows): one call of the layer per block
    // instead of several per row, where a loop reads many rows. `row` gets the row's values in
    // the statement's column order and answers S_OK to go on; failures end the walk as above.
    template <class Row>
    static HRESULT walkRowBlocks(const _RecordsetPtr& rs, Row row) {
        if (!rs) return E_FAIL;
        try {
            while (!rs->GetEndOfFile()) {
                VARIANT fetched;
                VariantInit(&fetched);
                if (FAILED(rs->raw_GetRows(kRowBlock, vtMissing, vtMissing, &fetched)))
                    return E_FAIL;
                const com::Variant block = com::Variant::adopt(fetched);
                if (block.vt != (VT_ARRAY | VT_VARIANT) || !block.parray) return E_FAIL;
                LONG lastField = -1, lastRow = -1;
                SafeArrayGetUBound(block.parray, 1, &lastField);
                SafeArrayGetUBound(block.parray, 2, &lastRow);
                if (lastRow < 0) break;
                const com::SafeArrayAccess<VARIANT> cells(block.parray);
                if (!cells) return E_FAIL;
                // The fields of a row stand together: the first index varies fastest.
                const std::size_t width = static_cast<std::size_t>(lastField + 1);
                for (std::size_t at = 0; at + width <= cells.size(); at += width) {
                    const HRESULT hr = row(cells.data() + at);
                    if (FAILED(hr)) return hr;
                }
            }
        } catch (const com::ComError&) {
            return E_FAIL;
        }
        return S_OK;
    }
    static constexpr LONG kRowBlock = 1024;
    // Walks the rows of `sql` for the identifiers, in chunks within SQLite's parameter limit:
    // `row` reads each; a failing row ends the walk with its result.
    template <class Row>
    HRESULT forEachIdRow(const std::u16string& sql, const std::vector<std::int32_t>& ids, Row row);

    // ---- Folder lists (content_sync_folders.cpp) ----
    HRESULT collectPCSubfolders(std::vector<std::u16string>& folders, std::u16string folder);
    HRESULT walkPCSubfolders(std::vector<std::u16string>& folders, const std::u16string& folder,
                             int depth);
    // The PC sync folder preference into pcSyncFolder_, the default written when unreadable.
    void readPCSyncFolder();

    // ---- Preferences and the player ----
    HRESULT pcPreference(std::u16string& out);      // PCContentSyncDefaultDir
    HRESULT playerPreference(std::u16string& out);  // PortableContentSyncDefaultDir
    HRESULT writePCPreference(const std::u16string& text);
    HRESULT contentSyncText(const char16_t* name, std::u16string& out);
    // The player's volume root; empty text (and false) when it cannot be read.
    bool volumeRoot(std::u16string& root);
    HRESULT deviceNode(std::u16string& node);
    bool playerConnected();
    // The user's default sync folder: "My SyncDirectory\" in the music folder.
    static std::u16string defaultSyncFolder();

    // ---- Listings (content_sync.cpp) ----
    HRESULT collectAllMedia(LONG kind, Side side, LONG includeSubDir,
                            std::vector<std::int32_t>& songs, std::vector<std::int32_t>& pictures,
                            std::uint64_t& bytes);
    HRESULT collectSyncEntries(LONG kind, Side side, LONG includeSubDir, SideEntries& out);
    HRESULT listAll(Side side, LONG mediaType, LONG includeSubDir, VARIANT* statInfo);
    HRESULT listOnly(Side side, LONG mediaType, LONG includeSubDir, VARIANT* statInfo);
    // Elements 2, 3, 4 and 7 of the statistics: the listed side's disk, the other side's free
    // space. A failing preference read is answered.
    struct DiskFigures {
        std::uint64_t total = 0, free = 0, otherFree = 0;
    };
    HRESULT diskFigures(Side side, DiskFigures& out);
    HRESULT copyEQSettingsToPortable();

    // ---- Sync operations (content_sync_ops.cpp) ----
    // The checks every sync makes first: their answer when the call ends there, nothing when
    // it goes on (the identifier lists then parsed).
    std::optional<HRESULT> syncPreamble(bool toPlayer, LONG mediaType, BSTR photoIDs, BSTR songids,
                                        std::vector<std::int32_t>& pictures,
                                        std::vector<std::int32_t>& songs);
    HRESULT computeDestinationFolder(int direction, const std::u16string& source,
                                     std::u16string& destination);
    // Creates the missing folders of the path, but only below one of `roots`.
    HRESULT createFolderChain(const std::u16string& path, const std::vector<std::u16string>& roots);
    void queue(const std::u16string& source, LONG sourceType, const std::u16string& destination,
               LONG destinationType, std::uint64_t size, LONG overWrite);
    HRESULT eqStep(bool& called);

    com::ComPtr<IPCPortable6_CE001> portable_;
    com::ComPtr<IPCPreferences6_CE001> preferences_;
    com::ComPtr<IPCContentMgr6_CE001> manager_;
    _ConnectionPtr connection_;
    LONG eqSync_ = 0;
    std::u16string eqUser_;
    PreferencePaths settings_;
    std::u16string pcSyncFolder_;
};

}  // namespace talmo::desk
