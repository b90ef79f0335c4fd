// The control's preferences and content sync objects, with their identities, error info, connection
// points and the wiring the control does. Their interface members come with their own behaviour.
#pragma once

#include <string>

#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "portable.h"
#include "preferences.h"
#include "win/window.h"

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
