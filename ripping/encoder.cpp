/*
 * Keeps encoder factories in a map by type; a later registration replaces an earlier one. A
 * factory runs with the lock held, so it must not call createEncoder or registerEncoder itself.
 */
#include "encoder.h"

#include <map>
#include <mutex>

namespace talmo::ripping {

namespace {
std::mutex& factoryLock() {
    static std::mutex m;
    return m;
}
std::map<int, EncoderFactory>& factories() {
    static std::map<int, EncoderFactory> f;
    return f;
}
}  // namespace

std::unique_ptr<CEncoder> createEncoder(int type) {
    std::lock_guard<std::mutex> hold(factoryLock());
    const auto it = factories().find(type);
    return it == factories().end() ? nullptr : it->second();
}

void registerEncoder(int type, EncoderFactory factory) {
    std::lock_guard<std::mutex> hold(factoryLock());
    factories()[type] = std::move(factory);
}

}  // namespace talmo::ripping
