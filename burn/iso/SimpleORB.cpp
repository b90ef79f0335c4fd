#include "SimpleORB.h"

#include <atomic>

namespace talmo::iso {

namespace {
// Shared by every registry of the process; data-disc writers on two drives build on two threads.
std::atomic<s32> g_nextId{65536};
constexpr const char* kUnit = "Interface.cpp";

std::string WrongType(const std::string& name, const std::string& stored,
                      const std::string& asked) {
    return "Found: " + name + "(" + stored + ") while requested type was " + asked;
}
}  // namespace

s32 SimpleORB::AddObject(const std::string& name, const std::string& type, void* object, s32 id) {
    auto it = objects_.find(name);
    if (it != objects_.end())
        Raise<E_DuplicateObject>(
            "SimpleORB::AddObject", kUnit, 52,
            name + " already present (type: " + it->second.type + ", new type: " + type + ")");
    if (id == 0) id = g_nextId.fetch_add(1);
    objects_.emplace(name, Entry{id, type, object});
    return id;
}

void* SimpleORB::GetObject(const std::string& name, const std::string& type) {
    auto it = objects_.find(name);
    if (it == objects_.end())
        Raise<E_NoSuchObject>("SimpleORB::GetObjectA", kUnit, 82, name + " of type: " + type);
    if (it->second.type != type)
        Raise<E_InvalidRequest>("SimpleORB::GetObjectA", kUnit, 88,
                                WrongType(name, it->second.type, type));
    return it->second.object;
}

s32 SimpleORB::GetID(const std::string& name, const std::string& type) {
    auto it = objects_.find(name);
    if (it == objects_.end())
        Raise<E_NoSuchObject>("SimpleORB::GetID", kUnit, 116, name + " of type: " + type);
    if (it->second.type != type)
        Raise<E_InvalidRequest>("SimpleORB::GetID", kUnit, 122,
                                WrongType(name, it->second.type, type));
    return it->second.id;
}

void* SimpleORB::GetObject(s32 id) {
    for (auto& [name, e] : objects_)
        if (e.id == id) return e.object;
    Raise<E_NoSuchObject>("SimpleORB::GetObjectA", kUnit, 154, "Id: " + std::to_string(id));
}

void SimpleORB::DeleteObject(const std::string& name, const std::string& type) {
    auto it = objects_.find(name);
    if (it == objects_.end())
        Raise<E_NoSuchObject>("SimpleORB::DeleteObject", kUnit, 184, name + " of type: " + type);
    if (it->second.type != type)
        Raise<E_InvalidRequest>("SimpleORB::DeleteObject", kUnit, 190,
                                WrongType(name, it->second.type, type));
    objects_.erase(it);
}

void SimpleORB::DeleteObject(s32 id) {
    for (auto it = objects_.begin(); it != objects_.end(); ++it) {
        if (it->second.id == id) {
            objects_.erase(it);
            return;
        }
    }
    Raise<E_NoSuchObject>("SimpleORB::DeleteObject", kUnit, 222, "Id: " + std::to_string(id));
}

}  // namespace talmo::iso
