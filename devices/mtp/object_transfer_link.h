// QSObjectTransferLink: the MTP device manager. IPortableDeviceMgr6 for a player that the media
// device manager presents as an MTP device; every operation goes through the platform's device,
// storage and storage-control interfaces, and the player keeps no database of ours.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "contract/portable_device_mgr.h"
#include "records.h"
#include "win/comserver.h"
#include "win/mswmdm.h"

TALMO_DEFINE_GUID(CLSID_QSObjectTransferLink, "{F1E742EA-A9CF-426C-82F7-BB0D74E52A6C}");
TALMO_DEFINE_GUID(LIBID_ObjectTransferLink, "{CFC32389-A4D0-490C-9952-8BC8EFD218E8}");

namespace talmo::devices {

class CQSObjectTransferLink
    : public com::ObjectRoot<CQSObjectTransferLink>,
      public com::CoClass<CQSObjectTransferLink, CLSID_QSObjectTransferLink>,
      public com::DispatchImpl<IPortableDeviceMgr6>,
      public com::ConnectionPointContainerImpl {
  public:
    using Interfaces = com::Interfaces<IPortableDeviceMgr6, com::As<IDispatch, IPortableDeviceMgr6>,
                                       IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"ObjectTransferLink.QSObjectTransferLink.1";
    static const std::u16string_view registryScript;

    void FinalRelease();

    // ---- session and parameters (session.cpp) ----
    HRESULT setActiveDevice(BSTR activeDevice) override;
    HRESULT setWMDMDeviceManager(IUnknown* manager) override;
    HRESULT setDeviceNodeID(BSTR deviceNodeID) override;
    HRESULT getDeviceName(BSTR* deviceName) override;
    HRESULT isDeviceConnected(LONG* status) override;
    HRESULT getConnectedDeviceCount(LONG* count) override;
    HRESULT queryDeviceStatus(LONG* status) override;
    HRESULT getDeviceParameters(_DeviceParameters* params) override;
    HRESULT getFormatSupport(VARIANT* formats, LONG* formatCount, VARIANT* mimes,
                             LONG* mimeCount) override;
    HRESULT recoverMBX() override;
    HRESULT cancelCurrentOperation() override;
    HRESULT getDeviceContentListFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getFirstContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getNextContentOnDeviceFromDB(VARIANT*) override { return E_NOTIMPL; }
    HRESULT sendCustomMTPCommand(VARIANT*) override { return S_OK; }
    HRESULT syncPCWithDevice() override { return S_OK; }
    HRESULT createDeviceDB() override { return S_OK; }
    // An MTP player keeps no database of ours; the record block handed over is still taken over
    // (the caller frees it only when no manager is there), and no record indexes are answered.
    HRESULT updateDeviceDB(VARIANT* musicItems, LONG, VARIANT* songIDList) override {
        if (void* block = listBlock(musicItems)) {
            CoTaskMemFree(block);
            musicItems->byref = nullptr;
        }
        if (songIDList) {
            songIDList->vt = VT_BYREF | VT_I1;
            songIDList->byref = nullptr;
        }
        return S_OK;
    }
    HRESULT refreshDeviceDB(LONG) override { return S_OK; }
    HRESULT cleanUp(LONG) override { return S_OK; }
    HRESULT reserved1() override { return S_OK; }
    HRESULT reserved2() override { return S_OK; }
    HRESULT reserved3() override { return S_OK; }
    HRESULT reserved4() override { return S_OK; }
    HRESULT reserved5() override { return S_OK; }

    // ---- listing and metadata (listing.cpp) ----
    HRESULT getDeviceContentList(BSTR startingPath, BSTR supportedFormat,
                                 VARIANT* musicItems) override;
    HRESULT getFirstContentOnDevice(BSTR startingPath, BSTR supportedFormats,
                                    VARIANT* musicItem) override;
    HRESULT getNextContentOnDevice(VARIANT* musicItem) override;
    HRESULT stopDeviceContentEnumeration() override;
    HRESULT getMetadataForContent(BSTR fileId, VARIANT* musicItem) override;
    HRESULT setMetadataForContent(BSTR filePath, VARIANT* mediaItem) override;

    // ---- transfer and deletion (transfer.cpp) ----
    HRESULT addContentToDevice(VARIANT* musicItem, BSTR sourceFile, BSTR destFile,
                               LONG updateDeviceDB) override;
    HRESULT syncDeviceWithPC(VARIANT* arrayMusicItems) override;
    HRESULT copyContentFromDevice(BSTR sourceFile, BSTR destFile) override;
    HRESULT deleteContentFromDevice(BSTR file, LONG updateDB) override;
    HRESULT deleteContentsFromDevice(VARIANT* FilePathsToDelete, LONG updateDBForEach) override;
    HRESULT updateFirmwareImage(BSTR imageFile, LONG validityCheck, LONG async) override;

    // ---- playlists (playlists.cpp) ----
    HRESULT createPlaylist(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT getDevicePlaylists(VARIANT* playlists) override;
    HRESULT readDevicePlaylist(BSTR playlistName, VARIANT* playlistItems) override;
    HRESULT deletePlaylist(BSTR playlistName) override;
    HRESULT renameDevicePlaylist(BSTR oldPlaylistName, BSTR newPlaylistName) override;
    HRESULT addPlaylistItems(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT removePlaylistItems(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT getPortablePlaylistRoot(BSTR* playlistFolder) override;
    HRESULT getPortableVoicePlaylistRoot(BSTR* voicePlaylistRoot) override;

    com::ConnectionPoint events{*this, DIID__IPortableDeviceMgr6Events};

    // ---- shared operations (session.cpp) ----
    // Error information for a failed platform call: the call's text, then ", Line n, hr=x..."
    // (lower-case hexadecimal). A success passes through untouched.
    HRESULT reportFailure(HRESULT hr, long line, std::u16string_view call);
    com::ComPtr<IWMDMStorage> rootStorage();
    com::ComPtr<IWMDMStorage> findStorageByPath(std::u16string_view path);
    com::ComPtr<IWMDMStorage> findStorage(std::u16string_view fileIdOrPath);
    com::ComPtr<IWMDMStorage> ensureFolderPath(std::u16string_view path);
    com::ComPtr<IWMDMStorage> ensureSubfolder(IWMDMStorage* parent, std::u16string_view name);
    com::ComPtr<IWMDMStorage> getPlaylistFolder();
    // The text without a leading device key.
    std::u16string withoutDeviceKey(std::u16string_view path) const;
    std::u16string storageName(IWMDMStorage* storage, UINT maxChars = 260);

    // ---- shared with the transfer path (listing.cpp) ----
    void fillSongRecordFromStorage(PCSongRecord& record, IWMDMStorage* storage);
    void buildMetadataFromRecord(IWMDMMetaData* metadata, const PCSongRecord& record);

    const std::u16string& deviceKey() const { return deviceKey_; }
    const std::u16string& deviceName() const { return deviceName_; }
    // The cancel flag: written by the client's thread, read on the device thread.
    std::atomic<bool> cancel{false};

  private:
    struct Listing {
        std::vector<PCSongRecord*> records;
        std::uint32_t units = 0;  // running size in 4096-byte units
        std::uint32_t used = 0;   // used space in the same units
        HRESULT failed = S_OK;    // the first folder the device could not list
    };
    void walkStorage(const std::u16string& path, IWMDMStorage* folder, Listing& listing);
    bool nextContentStep(VARIANT* out);
    void resetEnumeration();
    PCSongRecord* newRecord(const std::u16string& path);
    HRESULT changePlaylist(BSTR playlistName, VARIANT* mediaList, bool add);
    HRESULT playlistRoot(BSTR* out, bool voice);
    std::u16string storagePathOf(IWMDMStorage* folder);
    // The path of an item below the first storage ("Music\a.mp3"); `rooted` tells whether the
    // walk up reached the first storage.
    std::u16string itemPath(IWMDMStorage* item, bool& rooted);

    com::ComPtr<IWMDeviceManager2> platform_;
    com::ComPtr<IWMDMDevice3> device_;
    std::u16string deviceKey_;
    std::u16string deviceName_;
    std::u16string nodeId_;
    std::u16string musicFolder_;
    std::u16string playlistFolder_;
    std::vector<std::u16string> listingExtensions_;
    std::vector<std::u16string> enumerationExtensions_;
    std::vector<com::ComPtr<IWMDMStorage>> folderStack_;
    std::vector<com::ComPtr<IWMDMEnumStorage>> enumStack_;
    std::u16string currentPath_;

    friend class TransferProgress;
};

// Helpers with no state, shared by the source files of the manager.
// The ";"-separated list as an ordered set of lower-case entries (one leading "." dropped when
// more follows; a final ";" adds nothing).
std::vector<std::u16string> parseFormatList(std::u16string_view text);
bool isFormatWanted(std::u16string_view extension, const std::vector<std::u16string>& set);
// A tag text made safe as one folder name; empty when it cannot be one.
std::u16string sanitizeFolderName(std::u16string_view text);
// The device key of a canonical name: the name less its last "{...}" group.
std::u16string deviceKeyOf(std::u16string_view canonicalName);

}  // namespace talmo::devices
