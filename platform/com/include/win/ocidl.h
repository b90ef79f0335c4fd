// Connection points: the interfaces through which an object hands events to its clients' sinks.
// See "win/objbase.h" for the conventions of this layer; servers implement these interfaces with
// talmo::com::ConnectionPointContainerImpl and talmo::com::ConnectionPoint ("win/comserver.h").
//
// - Advise queries the sink for the point's interface (CONNECT_E_CANNOTCONNECT when it lacks it),
//   keeps that reference and answers a cookie; cookies name slots (slot + 1) and the first free
//   slot is reused. Unadvise of an unknown cookie gives CONNECT_E_NOCONNECTION.
// - Firing calls every connected sink in slot order with AddRef/Release around each call and
//   ignores the results. It runs on the firing thread; a sink may unadvise (itself or another)
//   during the call, and other threads may advise and unadvise while events are fired.
#pragma once

#include "win/oleauto.h"

struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

  protected:
    ~IEnumConnections() = default;
};
TALMO_DECLARE_IID(IEnumConnections, "{B196B287-BAB4-101A-B69C-00AA00341D07}")

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

  protected:
    ~IConnectionPoint() = default;
};
TALMO_DECLARE_IID(IConnectionPoint, "{B196B286-BAB4-101A-B69C-00AA00341D07}")

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};
TALMO_DECLARE_IID(IEnumConnectionPoints, "{B196B285-BAB4-101A-B69C-00AA00341D07}")

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};
TALMO_DECLARE_IID(IConnectionPointContainer, "{B196B284-BAB4-101A-B69C-00AA00341D07}")
