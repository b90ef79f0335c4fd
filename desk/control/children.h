// The control's other child objects: the portable object, the preferences and the content sync
// objects, with their identities, error info, connection points and the wiring the control
// does. Their interface members come with their own behaviour.
#pragma once

#include <string>

#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "win/window.h"

namespace talmo::desk {

class CPCPreferences : public com::ObjectRoot<CPCPreferences>,
                       public com::CoClass<CPCPreferences, CLSID_PCPreferences6_CE001>,
                       public com::SupportErrorInfoImpl<IPCPreferences6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCPreferences6_CE001> {
  public:
    using Interfaces =
        com::Interfaces<IPCPreferences6_CE001, com::As<IDispatch, IPCPreferences6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;
    com::ConnectionPoint events{*this, DIID__IPCPreferencesEvents6_CE001};
};

class CPCAppPortable : public com::ObjectRoot<CPCAppPortable>,
                       public com::CoClass<CPCAppPortable, CLSID_PCAppPortable6_CE001>,
                       public com::SupportErrorInfoImpl<IPCPortable6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCPortable6_CE001> {
  public:
    using Interfaces = com::Interfaces<IPCPortable6_CE001, com::As<IDispatch, IPCPortable6_CE001>,
                                       ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"QsDeskView.PCAppPortable6_CE001.1";

    void FinalRelease();
    void setContentManager(IPCContentMgr6_CE001* manager);
    void setPreferences(IPCPreferences6_CE001* preferences);
    void setCallbackWindow(HWND window);
    // The connect replay of the control's uiLoaded.
    HRESULT uiLoaded() { return S_OK; }
    // The attached player's volume root ("E:\"); false while none is attached.
    bool volumeRoot(std::u16string& root) const;
    // The messages of its range that the callback window passes on (WM_APP+5025 to +5047).
    void handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    com::ConnectionPoint events{*this, DIID__IPCPortableEvents6_CE001};

  private:
    com::ComPtr<IPCContentMgr6_CE001> manager_;
    com::ComPtr<IPCPreferences6_CE001> preferences_;
    HWND window_ = nullptr;
};

class CPCContentSync : public com::ObjectRoot<CPCContentSync>,
                       public com::CoClass<CPCContentSync, CLSID_PCContentSync6_CE001>,
                       public com::SupportErrorInfoImpl<IPCContentSync6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCContentSync6_CE001> {
  public:
    using Interfaces =
        com::Interfaces<IPCContentSync6_CE001, com::As<IDispatch, IPCContentSync6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;

    void FinalRelease();
    void setPortable(IPCPortable6_CE001* portable);
    void setPreferences(IPCPreferences6_CE001* preferences);
    void setContentManager(IPCContentMgr6_CE001* manager);

    com::ConnectionPoint events{*this, DIID__IPCContentSyncEvents6_CE001};

  private:
    com::ComPtr<IPCPortable6_CE001> portable_;
    com::ComPtr<IPCPreferences6_CE001> preferences_;
    com::ComPtr<IPCContentMgr6_CE001> manager_;
};

}  // namespace talmo::desk
