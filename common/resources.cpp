#include "common/resources.h"

#include <mutex>

#include "win/utf.h"

namespace talmo::resources {

namespace {

std::mutex g_mu;
std::shared_ptr<const Bundle>& current() {
    static auto* b = new std::shared_ptr<const Bundle>;
    return *b;
}

std::shared_ptr<const Bundle> snapshot() {
    std::lock_guard lock(g_mu);
    return current();
}

}  // namespace

void install(std::shared_ptr<const Bundle> bundle) {
    std::lock_guard lock(g_mu);
    current() = std::move(bundle);
}

void uninstallIf(const std::shared_ptr<const Bundle>& bundle) {
    std::lock_guard lock(g_mu);
    if (current() == bundle) current().reset();
}

std::u16string loadString(UINT id) {
    auto b = snapshot();
    if (!b) return {};
    for (const auto& [n, text] : b->strings)
        if (n == id) return text;
    return {};
}

bool findRaw(std::u16string_view name, std::u16string_view type, std::string& bytes) {
    auto b = snapshot();
    if (!b) return false;
    for (const auto& r : b->raw) {
        if (equalNoCase(r.name, name) && equalNoCase(r.type, type)) {
            bytes = r.bytes;
            return true;
        }
    }
    return false;
}

}  // namespace talmo::resources
