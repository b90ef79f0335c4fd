#include "desk_ui.h"

#include <mutex>

namespace talmo::desk {

namespace {
std::mutex g_uiMutex;
std::shared_ptr<DeskUi>& current() {
    static std::shared_ptr<DeskUi> ui = std::make_shared<DeskUi>();
    return ui;
}
}  // namespace

DeskUi& deskUi() {
    std::lock_guard lock(g_uiMutex);
    return *current();
}

std::shared_ptr<DeskUi> installDeskUi(std::shared_ptr<DeskUi> ui) {
    std::lock_guard lock(g_uiMutex);
    auto old = current();
    current() = ui ? std::move(ui) : std::make_shared<DeskUi>();
    return old;
}

}  // namespace talmo::desk
