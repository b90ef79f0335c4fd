// PlugWatcher: the device tracker.
#include "plug_watcher.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/drive_identity.h"
#include "common/registry_utils.h"
#include "contract/portable_device_mgr.h"
#include "win/drives.h"
#include "win/mswmdm.h"
#include "win/window.h"

namespace talmo::devices {

namespace {

// The layout follows the ATL registrar syntax: NoRemove keeps the shared CLSID key when the class
// is unregistered, and ForceRemove clears the class's old subtree before it is written again. The
// GUID must stay equal to CLSID_PCPlugWatcher6_CE001. The Apartment model keeps an instance on a
// single-threaded apartment's thread, on which its window depends.
constexpr std::u16string_view kScript =
    uR"(HKCR
{
    PlugWatcher.PCPlugWatcher6_CE001.1 = s 'PCPlugWatcher6_CE001 Class'
    {
        CLSID = s '{D3748326-BCD0-49D3-9B68-30629E54905A}'
    }
    PlugWatcher.PCPlugWatcher6_CE001 = s 'PCPlugWatcher6_CE001 Class'
    {
        CLSID = s '{D3748326-BCD0-49D3-9B68-30629E54905A}'
        CurVer = s 'PlugWatcher.PCPlugWatcher6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {D3748326-BCD0-49D3-9B68-30629E54905A} = s 'PCPlugWatcher6_CE001 Class'
        {
            ProgID = s 'PlugWatcher.PCPlugWatcher6_CE001.1'
            VersionIndependentProgID = s 'PlugWatcher.PCPlugWatcher6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{0D45B1EE-A34E-4F59-9CFC-1BC5B9ACF948}'
        }
    }
})";

// The tests find the tracker's window by this title to send it device messages, so a change here
// must be made there too.
constexpr const char16_t* kWindowName = u"PCPlugWatcherWnd6";
constexpr const char16_t* kWindowClass = u"PCPlugWatcherWndClass6";
// A media device notification is waiting in the relay.
constexpr UINT kMsgMediaDevice = WM_APP + 1;

// The system picks these numbers at run time, so they are no compile-time constants and windowProc
// compares them with ifs instead of a switch.
const UINT g_msgConnect = RegisterWindowMessageW(u"PCPlugWatcherWnd6_Connect");
const UINT g_msgDisconnect = RegisterWindowMessageW(u"PCPlugWatcherWnd6_Disconnect");

// Media device notifications arrive on the layer's thread; they wait here until the watcher
// window's thread takes them, so that connects, disconnects and scans never overlap.
struct NotificationRelay {
    std::mutex mutex;
    HWND window = nullptr;  // null once the tracker is going
    std::deque<std::pair<DWORD, std::u16string>> waiting;
};

// Holds the relay and not the tracker, so a call that arrives while the tracker is going still
// finds a live mutex and queue. The reference count starts at 1, and createWindow takes that
// reference over with attach.
class NotificationSink final : public com::SimpleUnknown<NotificationSink, IWMDMNotification> {
  public:
    explicit NotificationSink(std::shared_ptr<NotificationRelay> relay)
        : SimpleUnknown(1), relay_(std::move(relay)) {}
    HRESULT WMDMMessage(DWORD type, LPCWSTR name) override {
        if (type != WMDM_MSG_DEVICE_ARRIVAL && type != WMDM_MSG_DEVICE_REMOVAL) return S_OK;
        std::lock_guard lock(relay_->mutex);
        // Read under the mutex that destroyWindow holds while it clears the handle, so nothing is
        // queued or posted after that point.
        if (!relay_->window) return S_OK;
        // The name is copied because it is used only later, on another thread. The message posted
        // next carries no data: the first one handled may empty the whole queue, and those after
        // it then find nothing to do.
        relay_->waiting.emplace_back(type, name ? name : u"");
        PostMessageW(relay_->window, kMsgMediaDevice, 0, 0);
        return S_OK;
    }

  private:
    friend class com::SimpleUnknown<NotificationSink, IWMDMNotification>;
    ~NotificationSink() = default;
    std::shared_ptr<NotificationRelay> relay_;
};

// The window class lives as long as a tracker window does (the procedure is this module's).
std::mutex g_classMutex;
// Guarded by g_classMutex. With two trackers the count is 2; releasing one leaves 1 and the class
// stays registered, and releasing the other reaches 0 and unregisters it.
int g_windows = 0;

}  // namespace

// Tracks one player at a time, either a removable drive or an MTP device. Volume messages, relayed
// media device notifications and the two trigger messages all reach windowProc on the creating
// thread, so the tracking state needs no lock. A non-empty key_ means connected: each connect path
// returns early on it, and each disconnect path releases the device before it fires OnDisconnect.
// Subscribers are told through the connection point `events`.
class CPCPlugWatcher : public com::ObjectRoot<CPCPlugWatcher>,
                       public com::CoClass<CPCPlugWatcher, CLSID_PCPlugWatcher6_CE001>,
                       public com::DispatchImpl<IPCPlugWatcher6_CE001>,
                       public com::SupportErrorInfoImpl<IPCPlugWatcher6_CE001>,
                       public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<IPCPlugWatcher6_CE001, com::As<IDispatch, IPCPlugWatcher6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"PlugWatcher.PCPlugWatcher6_CE001.1";
    static constexpr std::u16string_view registryScript = kScript;

    HRESULT FinalConstruct() {
        nodeId_.clear();
        // Must come before the scan, which does nothing without a window and hands the device
        // manager obtained here to the player's manager. If no window can be made, construction
        // still succeeds, but the tracker finds no player and its triggers do nothing.
        createWindow();
        // A player found here is announced before the creator has the object and can subscribe; a
        // late subscriber calls triggerConnectEvent to hear of it.
        rescanDevices();
        return S_OK;
    }

    void FinalRelease() {
        // Lets the player's manager go without firing OnDisconnect.
        releaseDevice();
        destroyWindow();
    }

    // ---- IPCPlugWatcher6_CE001 ----
    HRESULT GetAttachedDeviceLetters(VARIANT* letters) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!letters) return E_POINTER;
            VariantInit(letters);
            const bool connected = !key_.empty();
            // The array has one element or none, so having no player gives an empty array and
            // S_OK, not an error. For an MTP player the element is its device key, not a drive
            // root.
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, connected ? 1 : 0);
            if (!array) return E_OUTOFMEMORY;
            if (connected) {
                LONG index = 0;
                com::Variant key(key_);
                // Stores a copy of the variant, so the local one may free its string at the end of
                // the block.
                SafeArrayPutElement(array, &index, &key);
            }
            letters->vt = VT_ARRAY | VT_VARIANT;
            letters->parray = array;
            return S_OK;
        });
    }
    HRESULT get_isDeviceConnected(LONG* value) override {
        if (!value) return E_POINTER;
        *value = key_.empty() ? 0 : 1;
        return S_OK;
    }
    HRESULT triggerConnectEvent() override {
        // Posted, not sent: the call returns at once, and the event or rescan follows when the
        // creating thread next pumps its messages.
        if (window_ && IsWindow(window_)) PostMessageW(window_, g_msgConnect, 0, 0);
        return S_OK;
    }
    HRESULT triggerDisconnectEvent() override {
        if (window_ && IsWindow(window_)) PostMessageW(window_, g_msgDisconnect, 0, 0);
        return S_OK;
    }
    HRESULT getSerialNumber(BSTR* value) override {
        // The caller owns the returned string and frees it with SysFreeString.
        if (!value) return E_POINTER;
        *value = com::Bstr(serial_).detach();
        return S_OK;
    }
    HRESULT getPortableDevMgr(IUnknown** value) override {
        if (!value) return E_INVALIDARG;
        *value = nullptr;
        // With no player the result is a null pointer and still S_OK, so callers must check the
        // pointer. Otherwise QueryInterface adds the reference the caller has to release.
        if (manager_) manager_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(value));
        return S_OK;
    }
    HRESULT getDeviceNodeID(BSTR* value) override {
        if (!value) return E_POINTER;
        *value = com::Bstr(nodeId_).detach();
        return S_OK;
    }

    com::ConnectionPoint events{*this, DIID__IPCPlugWatcherEvents6_CE001};

  private:
    // ---- the watcher window ----
    static LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<CPCPlugWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // The pointer is unset while the window is being created and again once destroyWindow has
        // cleared it; messages in those spans get the default handling.
        if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
        if (msg == WM_DEVICECHANGE) {
            self->onDeviceChange(wParam, lParam);
            return TRUE;
        }
        if (msg == g_msgConnect) {
            // With a player connected only the event is repeated; its manager is not set up a
            // second time.
            if (self->key_.empty())
                self->rescanDevices();
            else
                self->fire(DISPID_OnConnect, self->key_);
            return 1;
        }
        if (msg == g_msgDisconnect) {
            if (!self->key_.empty()) {
                // Copied first because releaseDevice clears key_. The event comes after the
                // release, so a subscriber that asks during it sees no device connected. The
                // rescan then takes a player that is still plugged in again: OnDisconnect(E:\) is
                // followed by a fresh setup and OnConnect(E:\) for the same drive.
                const std::u16string key = self->key_;
                self->releaseDevice();
                self->fire(DISPID_OnDisconnect, key);
                self->rescanDevices();
            }
            return 1;
        }
        if (msg == kMsgMediaDevice) {
            self->takeNotifications();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    void createWindow() {
        {
            // Held across both registration and creation, so a tracker released on another thread
            // cannot unregister the class between the two steps.
            std::lock_guard lock(g_classMutex);
            if (g_windows == 0) {
                WNDCLASSW wc{};
                wc.lpfnWndProc = &CPCPlugWatcher::windowProc;
                wc.lpszClassName = kWindowClass;
                RegisterClassW(&wc);
            }
            // A hidden top-level window, not a message-only one, because message-only windows do
            // not receive broadcast messages such as WM_DEVICECHANGE.
            window_ = CreateWindowExW(0, kWindowClass, kWindowName, WS_POPUP, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
            if (window_) ++g_windows;
        }
        if (!window_) return;
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        relay_ = std::make_shared<NotificationRelay>();
        relay_->window = window_;

        // Without the media device manager mass-storage players are still tracked.
        if (FAILED(mediadev::getDeviceManager(wmdm_.put()))) return;
        sink_.attach(new (std::nothrow) NotificationSink(relay_));
        if (sink_ &&
            SUCCEEDED(com::adviseSink(wmdm_, sink_.get(), IID_IWMDMNotification, &cookie_)))
            advised_ = true;
    }

    void destroyWindow() {
        // Unsubscribing comes first, while wmdm_ is still held. Clearing the relay's window
        // afterwards stops a notification already under way on the other thread.
        if (advised_) com::unadviseSink(wmdm_, IID_IWMDMNotification, cookie_);
        advised_ = false;
        if (relay_) {
            std::lock_guard lock(relay_->mutex);
            relay_->window = nullptr;  // a notification still on its way goes nowhere
            relay_->waiting.clear();
        }
        sink_ = nullptr;
        wmdm_ = nullptr;
        if (!window_) return;
        // Cleared before DestroyWindow, so the messages sent during destruction no longer reach
        // this object.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        if (IsWindow(window_)) DestroyWindow(window_);
        window_ = nullptr;
        std::lock_guard lock(g_classMutex);
        // Reached only when this tracker had created a window, so the count matches the increment
        // in createWindow.
        if (--g_windows == 0) UnregisterClassW(kWindowClass, nullptr);
    }

    void onDeviceChange(WPARAM event, LPARAM data) {
        if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
        if (!header || header->dbch_devicetype != DBT_DEVTYP_VOLUME) return;
        const DWORD mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data)->dbcv_unitmask;
        // Without a set bit the search below would never end properly and would shift past the
        // width of the mask.
        if (mask == 0) return;
        int bit = 0;
        // Finds the lowest set bit. A mask of 0x30 names E: (bit 4) and F: (bit 5); the loop stops
        // at 4, the letter is E, and F: is not looked at.
        while (!(mask & (1u << bit)))
            ++bit;
        const char16_t letter = static_cast<char16_t>(u'A' + bit);
        if (event == DBT_DEVICEARRIVAL)
            connectStorageDevice(letter);
        else
            disconnectStorageDevice(letter);
    }

    void takeNotifications() {
        for (;;) {
            std::pair<DWORD, std::u16string> item;
            {
                // The lock covers only the removal from the queue. Connecting calls the manager
                // and the subscribers, and the layer's thread must be able to queue more
                // meanwhile.
                std::lock_guard lock(relay_->mutex);
                if (relay_->waiting.empty()) return;
                item = std::move(relay_->waiting.front());
                relay_->waiting.pop_front();
            }
            if (item.first == WMDM_MSG_DEVICE_ARRIVAL)
                connectMtpDevice(item.second);
            else
                disconnectMtpDevice(item.second);
        }
    }

    // ---- tracking ----
    void rescanDevices() {
        // Does nothing while a player is connected, so a rescan never replaces it.
        if (!window_ || !key_.empty()) return;
        if (wmdm_) {
            com::ComPtr<IWMDMEnumDevice> devices;
            if (SUCCEEDED(wmdm_->EnumDevices2(devices.put())) && devices) {
                for (;;) {
                    IWMDMDevice* device = nullptr;
                    ULONG fetched = 0;
                    devices->Next(1, &device, &fetched);
                    if (fetched != 1 || !device) break;
                    com::ComPtr<IWMDMDevice> held;
                    // Takes over the reference that Next returned, so it is released on each way
                    // out of the loop body.
                    held.attach(device);
                    auto device2 = com::ComPtr<IWMDMDevice2>::from(device);
                    char16_t name[260] = {};
                    if (device2 && SUCCEEDED(device2->GetCanonicalName(name, 260)))
                        connectMtpDevice(name);
                    // An MTP player was taken, so the drives are not probed: MTP players win over
                    // volumes in a scan.
                    if (!key_.empty()) return;
                }
            }
        }
        // Only removable drives are probed: a fixed disk is never taken for the player.
        for (char16_t letter = u'B'; letter <= u'Z' && key_.empty(); ++letter) {
            const char16_t root[] = {letter, u':', u'\\', 0};
            if (GetDriveTypeW(root) == DRIVE_REMOVABLE) connectStorageDevice(letter);
        }
    }

    void connectStorageDevice(char16_t letter) {
        if (!key_.empty()) return;
        const char16_t root[] = {letter, u':', u'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_REMOVABLE) return;
        // A drive without its medium holds no player: once the player's volume has left (even
        // lazily unmounted, with a file still open on it) its drive stays, and what is beneath
        // its folder is the computer's own disk.
        if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0)) return;
        std::vector<std::u16string> identity;
        queryDriveIdentity(std::u16string_view(&letter, 1), identity);
        // The three fields are used as vendor, product and serial; vendor and product are joined
        // without a separator for the match.
        if (identity.size() != 3) return;
        serial_ = identity[2];
        std::u16string node;
        if (!matchDeviceIdentity(identity[0] + identity[1], false, node)) return;
        com::ComPtr<IPortableDeviceMgr6> manager;
        if (!createManager(kMassStorageManagerProgId, manager)) return;
        const std::u16string key = root;
        manager->setWMDMDeviceManager(wmdm_.get());
        manager->setDeviceNodeID(com::Bstr(node));
        manager_ = manager;
        // Set before setActiveDevice, so if that call leads back into the tracker, it already
        // counts as connected and a nested connect returns at once.
        key_ = key;
        manager->setActiveDevice(com::Bstr(key));
        fire(DISPID_OnConnect, key);
    }

    void disconnectStorageDevice(char16_t letter) {
        const char16_t root[] = {letter, u':', u'\\', 0};
        // The departure of any drive other than the connected one is ignored.
        if (key_.empty() || key_ != root) return;
        const std::u16string key = key_;
        releaseDevice();
        fire(DISPID_OnDisconnect, key);
        // With key_ now empty the posted message leads to a rescan, which can take a second player
        // that was ignored until now. It runs after the current message is done.
        triggerConnectEvent();
    }

    void connectMtpDevice(const std::u16string& name) {
        if (!key_.empty()) return;
        std::u16string node;
        if (!matchDeviceIdentity(name, true, node)) return;
        if (getDeviceType(node) != 2) return;
        const std::u16string key = makeDeviceKey(name);
        if (key.empty()) return;  // a name without a brace group could never be told apart
        com::ComPtr<IPortableDeviceMgr6> manager;
        if (!createManager(kMtpManagerProgId, manager)) return;
        manager->setWMDMDeviceManager(wmdm_.get());
        manager->setDeviceNodeID(com::Bstr(node));
        // The manager gets the full canonical name, while key_ and the events carry the shortened
        // key.
        manager->setActiveDevice(com::Bstr(name));
        manager_ = manager;
        key_ = key;
        fire(DISPID_OnConnect, key);
    }

    void disconnectMtpDevice(const std::u16string& name) {
        const std::u16string key = makeDeviceKey(name);
        // The empty check matters when nothing is connected: a name without a brace group gives an
        // empty key, which would equal the empty key_ and fire a false OnDisconnect.
        if (key.empty() || key != key_) return;
        releaseDevice();
        fire(DISPID_OnDisconnect, key);
        triggerConnectEvent();
    }

    // The shared rule; the node found is also the tracker's.
    bool matchDeviceIdentity(const std::u16string& identity, bool guidRequired,
                             std::u16string& node) {
        // The leading :: selects the free function; without it this method would call itself. When
        // nothing matches, nodeId_ keeps its earlier value, as it does after a disconnect.
        if (!::matchDeviceIdentity(identity, guidRequired, node)) return false;
        nodeId_ = node;
        return true;
    }

    static DWORD getDeviceType(const std::u16string& node) {
        DWORD type = 0;
        DeviceRegistry().readDeviceType(node, type);
        // Values other than 1 and 2 count as 0, so a node with type 7 is turned down by
        // connectMtpDevice just as one with type 1 is.
        return (type == 1 || type == 2) ? type : 0;
    }

    // The canonical name with a backslash appended and its last brace group taken out; empty
    // when it has none.
    static std::u16string makeDeviceKey(const std::u16string& name) {
        const std::u16string text = name + u"\\";
        const std::size_t open = text.rfind(u'{');
        const std::size_t close = text.rfind(u'}');
        if (open == std::u16string::npos || close == std::u16string::npos) return {};
        return text.substr(0, open) + text.substr(close + 1);
    }

    static bool createManager(const char16_t* progIdText, com::ComPtr<IPortableDeviceMgr6>& out) {
        CLSID clsid;
        if (FAILED(CLSIDFromProgID(progIdText, &clsid))) return false;
        return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IPortableDeviceMgr6,
                                          out.putVoid())) &&
               out;
    }

    void releaseDevice() {
        // Fires nothing itself; callers that must announce the departure copy the key beforehand.
        // nodeId_ is left as it is on purpose of getDeviceNodeID, which still answers after a
        // disconnect.
        if (key_.empty()) return;
        manager_ = nullptr;
        key_.clear();
        serial_.clear();
    }

    void fire(DISPID id, const std::u16string& key) { fireEvent(events, id, key); }

    HWND window_ = nullptr;
    com::ComPtr<IWMDeviceManager2> wmdm_;
    com::ComPtr<NotificationSink> sink_;
    std::shared_ptr<NotificationRelay> relay_;
    // Meaningful only while advised_ is true.
    DWORD cookie_ = 0;
    bool advised_ = false;

    // Set when a player connects and dropped together with key_.
    com::ComPtr<IPortableDeviceMgr6> manager_;
    std::u16string key_;     // the connected player's key; empty when none
    std::u16string serial_;  // the serial field of the drive probed last
    std::u16string nodeId_;  // the node of the last match
};

}  // namespace talmo::devices

TALMO_COM_MODULE(talmo::com::classEntry<talmo::devices::CPCPlugWatcher>())
