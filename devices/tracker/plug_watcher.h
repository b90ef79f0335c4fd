// The device tracker (PlugWatcher): notices a registered player arriving as a removable volume
// or as an MTP device, creates the device manager that serves it and reports it with OnConnect;
// OnDisconnect when it leaves. One player at a time.
//
//   tracker.CoCreateInstance(CLSID_PCPlugWatcher6_CE001);   // scans at once
//   sink.advise(tracker);                                     // OnConnect(key), OnDisconnect(key)
//   tracker->triggerConnectEvent();   // a late subscriber hears OnConnect again
//   tracker->getPortableDevMgr(&unknown);                     // the connected player's manager
//
// The key of a mass-storage player is its drive root ("E:\"), that of an MTP player its
// canonical name less the last brace group, with a backslash. Events come on the thread that
// created the tracker, which must pump its messages.
#pragma once

#include "win/com.h"
#include "win/comserver.h"

struct IPCPlugWatcher6_CE001 : IDispatch {
    virtual HRESULT GetAttachedDeviceLetters(VARIANT* pDriveLetters) = 0;
    virtual HRESULT get_isDeviceConnected(LONG* pVal) = 0;
    virtual HRESULT triggerConnectEvent() = 0;
    virtual HRESULT triggerDisconnectEvent() = 0;
    virtual HRESULT getSerialNumber(BSTR* pVal) = 0;
    virtual HRESULT getPortableDevMgr(IUnknown** ppVal) = 0;
    virtual HRESULT getDeviceNodeID(BSTR* deviceNodeID) = 0;

  protected:
    ~IPCPlugWatcher6_CE001() = default;
};
TALMO_DECLARE_IID(IPCPlugWatcher6_CE001, "{E48499AA-6893-45CB-BAE4-F33730DA9C06}")
TALMO_DISPATCH_TABLE(
    IPCPlugWatcher6_CE001,
    talmo::com::method<&IPCPlugWatcher6_CE001::GetAttachedDeviceLetters>(
        1, u"GetAttachedDeviceLetters"),
    talmo::com::propGet<&IPCPlugWatcher6_CE001::get_isDeviceConnected>(2, u"isDeviceConnected"),
    talmo::com::method<&IPCPlugWatcher6_CE001::triggerConnectEvent>(3, u"triggerConnectEvent"),
    talmo::com::method<&IPCPlugWatcher6_CE001::triggerDisconnectEvent>(4,
                                                                       u"triggerDisconnectEvent"),
    talmo::com::method<&IPCPlugWatcher6_CE001::getSerialNumber>(5, u"getSerialNumber"),
    talmo::com::method<&IPCPlugWatcher6_CE001::getPortableDevMgr>(6, u"getPortableDevMgr"),
    talmo::com::method<&IPCPlugWatcher6_CE001::getDeviceNodeID>(7, u"getDeviceNodeID"))

TALMO_DEFINE_GUID(DIID__IPCPlugWatcherEvents6_CE001, "{18B0E999-6263-4E6A-97AD-2C45A2E28EE8}");
inline constexpr DISPID DISPID_OnConnect = 1;     // (BSTR key)
inline constexpr DISPID DISPID_OnDisconnect = 2;  // (BSTR key)

TALMO_DEFINE_GUID(CLSID_PCPlugWatcher6_CE001, "{D3748326-BCD0-49D3-9B68-30629E54905A}");
TALMO_DEFINE_GUID(LIBID_PlugWatcher, "{0D45B1EE-A34E-4F59-9CFC-1BC5B9ACF948}");

// The ProgIDs of the device managers the tracker creates.
inline constexpr const char16_t* kMassStorageManagerProgId = u"QsStorageLink.PCQsStorageLink";
inline constexpr const char16_t* kMtpManagerProgId = u"ObjectTransferLink.QSObjectTransferLink";
