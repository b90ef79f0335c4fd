/*
 * Hands the content sync object its references to the portable, preferences and content manager
 * objects, and lets go of all three on final release.
 */
#include "children.h"

namespace talmo::desk {

void CPCContentSync::FinalRelease() {
    portable_ = nullptr;
    preferences_ = nullptr;
    manager_ = nullptr;
}
void CPCContentSync::setPortable(IPCPortable6_CE001* portable) {
    portable_ = portable;
}
void CPCContentSync::setPreferences(IPCPreferences6_CE001* preferences) {
    preferences_ = preferences;
}
void CPCContentSync::setContentManager(IPCContentMgr6_CE001* manager) {
    manager_ = manager;
}

}  // namespace talmo::desk
