// The control's preferences and content sync objects, with their identities, error info, connection
// points and the wiring the control does. Their interface members come with their own behaviour.
#pragma once

#include <string>

#include "content_manager_api.h"
#include "content_sync.h"
#include "desk/desk_api.h"
#include "portable.h"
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

}  // namespace talmo::desk
