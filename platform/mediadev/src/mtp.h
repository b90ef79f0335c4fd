// MTP players inside the media-device layer: the object store a backend offers (libmtp or the
// simulation), the device that runs every store call on a thread of its own, and the storage
// objects over them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace talmo::mediadev::detail {

using ObjectId = std::uint32_t;
// The first storage of a player (the root of every path).
inline constexpr ObjectId kRootObject = 0;

struct MetaItem {
    std::u16string name;
    WMDM_TAG_DATATYPE type = WMDM_TYPE_DWORD;
    std::vector<BYTE> value;
};
using MetaList = std::vector<MetaItem>;

struct ObjectInfo {
    ObjectId id = kRootObject;
    ObjectId parent = kRootObject;
    std::u16string name;
    bool folder = false;
    std::uint64_t size = 0;
};

// Progress of a copy: bytes done and the whole. A failure (WMDM_E_USER_CANCELLED among them)
// stops the copy with that result.
using ProgressFn = std::function<HRESULT(std::uint64_t done, std::uint64_t total)>;

// The objects of one player. Called on its device thread only. Names are single path
// components; a name with a separator, "." or ".." answers E_INVALIDARG.
class MtpStore {
  public:
    virtual ~MtpStore() = default;
    virtual HRESULT info(ObjectId id, ObjectInfo& out) = 0;
    // A folder's children in a stable order.
    virtual HRESULT children(ObjectId folder, std::vector<ObjectInfo>& out) = 0;
    virtual HRESULT findByUniqueId(std::u16string_view uniqueId, ObjectId& out) = 0;
    // Every item the object carries, "WMDM/FormatCode" and "WMDM/PersistentUniqueID" included.
    virtual HRESULT metadata(ObjectId id, MetaList& out) = 0;
    // Items replace those of the same name.
    virtual HRESULT setMetadata(ObjectId id, const MetaList& items) = 0;
    virtual HRESULT references(ObjectId id, std::vector<ObjectId>& out) = 0;
    virtual HRESULT setReferences(ObjectId id, const std::vector<ObjectId>& refs) = 0;
    virtual HRESULT createFolder(ObjectId parent, std::u16string_view name, ObjectId& out) = 0;
    // An object without data (a playlist, an album), replacing one of that name.
    virtual HRESULT createAbstract(ObjectId parent, std::u16string_view name, ObjectId& out) = 0;
    // A file copied in, replacing one of that name only when whole.
    virtual HRESULT sendFile(ObjectId parent, std::u16string_view name,
                             const std::u16string& source, const ProgressFn& progress,
                             ObjectId& out) = 0;
    // A file or a folder (with its contents) copied out to a computer path.
    virtual HRESULT receive(ObjectId id, const std::u16string& target,
                            const ProgressFn& progress) = 0;
    // An object; a folder with everything inside.
    virtual HRESULT remove(ObjectId id) = 0;
    virtual HRESULT rename(ObjectId id, std::u16string_view name) = 0;
    virtual HRESULT space(std::uint64_t& total, std::uint64_t& free) = 0;
    // Device properties (texts) by name, and the format codes the player plays.
    virtual std::u16string property(std::u16string_view name) = 0;
    virtual std::vector<DWORD> formats() = 0;
};

// Metadata values as bytes and back.
template <class T>
std::vector<BYTE> bytesOf(T v) {
    std::vector<BYTE> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}
template <class T>
T valueOf(const std::vector<BYTE>& b) {
    T v{};
    std::memcpy(&v, b.data(), std::min(sizeof v, b.size()));
    return v;
}
// A string item's value: UTF-16 with its terminator.
std::vector<BYTE> textBytes(const std::u16string& text);
// The text of a string item's value (up to its terminator).
std::u16string textOfBytes(const std::vector<BYTE>& value);

bool validObjectName(std::u16string_view name);
// The format code a file name implies (by its extension).
DWORD formatFromName(std::u16string_view name, bool folder);

// One open MTP player: its store, made on and used from the device's own thread.
class MtpDevice : public std::enable_shared_from_this<MtpDevice> {
  public:
    using Opener = std::function<std::unique_ptr<MtpStore>()>;
    MtpDevice(std::u16string canonicalName, Opener opener);
    ~MtpDevice();

    const std::u16string& canonicalName() const { return canonicalName_; }
    // Runs `work` on the device thread and waits for it (runs it at once when called from that
    // thread). WMDM_E_INTERFACEDEAD when the store cannot be opened.
    HRESULT call(const std::function<HRESULT(MtpStore&)>& work);
    // Queues `work` to the device thread (the store is null when it cannot be opened).
    void post(std::function<void(MtpStore*)> work);
    // The failure scripted for the next call of that name, if any (taken).
    bool scripted(std::u16string_view call, HRESULT& result) const;

  private:
    // What the thread uses; it outlives the device when the last holder lets go on the device
    // thread itself.
    struct Worker {
        Opener opener;
        std::unique_ptr<MtpStore> store;
        bool opened = false;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        bool stop = false;
        std::thread::id id;
        MtpStore* open();
    };
    static void run(std::shared_ptr<Worker> worker);

    const std::u16string canonicalName_;
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};
// Forgets an open device (it is closed when its last holder lets go).
void closeMtpDevice(const std::u16string& canonicalName);

// The open device of a record (made on first use, shared while anyone holds it).
std::shared_ptr<MtpDevice> openMtpDevice(const DeviceRecord& record);
// The first storage of an MTP player (one reference), or null.
IWMDMStorage4* newMtpStorage(std::shared_ptr<MtpDevice> device, const ObjectInfo& info);
// The storage of a persistent unique ID anywhere on the player.
HRESULT findMtpStorage(const std::shared_ptr<MtpDevice>& device, LPCWSTR uniqueId,
                       IWMDMStorage** out);
// A metadata object holding `items` (one reference).
IWMDMMetaData* newMetaData(MetaList items);
// The items of a metadata object made by this layer; false for a foreign one.
bool metaDataItems(IWMDMMetaData* object, MetaList& out);

// The simulation's store over a folder.
std::unique_ptr<MtpStore> openSimulatedStore(const std::string& folder, std::u16string name);

// Real players over USB: the records of those present (cached for two seconds) and their store.
std::vector<DeviceRecord> usbMtpDevices();
std::unique_ptr<MtpStore> openUsbStore(const DeviceRecord& record);

}  // namespace talmo::mediadev::detail
