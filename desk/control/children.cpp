#include "children.h"

namespace talmo::desk {

void CPCAppPortable::FinalRelease() {
    manager_ = nullptr;
    preferences_ = nullptr;
    window_ = nullptr;
}
void CPCAppPortable::setContentManager(IPCContentMgr6_CE001* manager) {
    manager_ = manager;
}
void CPCAppPortable::setPreferences(IPCPreferences6_CE001* preferences) {
    preferences_ = preferences;
}
void CPCAppPortable::setCallbackWindow(HWND window) {
    window_ = window;
}
bool CPCAppPortable::volumeRoot(std::u16string&) const {
    return false;
}
// A progress report handed over as WM_USER+102 carries no record this side reads.
void CPCAppPortable::handleMessage(UINT, WPARAM, LPARAM) {}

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
