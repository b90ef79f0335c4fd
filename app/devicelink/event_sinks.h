// The two dispatch sinks through which the application control's events reach the device client.
// They are plain objects owned by the client (AddRef and Release answer 1). An event fired on
// another thread is posted to the client's hidden window with its arguments copied, so every
// handler runs on the user-interface thread.
#pragma once

#include <vector>

#include "win/comutil.h"
#include "win/oleauto.h"

class CDeviceClient;

class CEventSink : public IDispatch {
  public:
    static constexpr DWORD kNotAdvised = 0xFEFEFEFE;

    CEventSink(CDeviceClient* owner, REFIID events);
    virtual ~CEventSink();
    CEventSink(const CEventSink&) = delete;
    CEventSink& operator=(const CEventSink&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;

    // Runs the handler of a DISPID on the calling thread; `args` in the event's order.
    void dispatch(DISPID id, const std::vector<talmo::com::Variant>& args);
    // The client's window procedure hands a posted event to the sink of its kind (null: gone).
    static void deliverPosted(CEventSink* content, CEventSink* portable, LPARAM lParam);
    // The message that carries a posted event.
    static constexpr UINT kPostedEvent = 0x8001;  // WM_APP + 1

    DWORD m_dwCookie = kNotAdvised;
    const IID& events() const { return m_iid; }
    // What the client advises on the control in the sink's place: a stand-in the connection
    // point holds by reference. The control may fire on a thread of its own (a listing's end)
    // and the connection point calls a sink after letting go of its lock, so a call can still
    // be under way when the client drops the sink; the stand-in outlives it, and once the sink
    // is gone it answers every call with nothing done.
    IDispatch* Advised();
    // Lets no call through the stand-in from now on; one under way on another thread has ended
    // when this returns. The client detaches a sink before deleting it.
    void Detach();

  protected:
    // Calls the handler; false for a DISPID without one or arguments of the wrong kind.
    virtual bool call(DISPID id, const std::vector<talmo::com::Variant>& args) = 0;
    // Whether the handler of the DISPID runs inside a wait cursor.
    virtual bool waits(DISPID id) const = 0;
    virtual bool isPortable() const = 0;

    CDeviceClient* m_pOwner;
    IID m_iid;

  private:
    class Stand;
    bool OnOwnersThread() const;
    Stand* m_pStand;
};

class CContentUtilsEventSink final : public CEventSink {
  public:
    explicit CContentUtilsEventSink(CDeviceClient* owner);

  protected:
    bool call(DISPID id, const std::vector<talmo::com::Variant>& args) override;
    bool waits(DISPID id) const override { return id >= 1 && id <= 6; }
    bool isPortable() const override { return false; }
};

class CPortableEventSink final : public CEventSink {
  public:
    explicit CPortableEventSink(CDeviceClient* owner);

  protected:
    bool call(DISPID id, const std::vector<talmo::com::Variant>& args) override;
    bool waits(DISPID id) const override { return id == 1 || id == 2; }
    bool isPortable() const override { return true; }
};
