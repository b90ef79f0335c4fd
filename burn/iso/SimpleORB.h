// A small registry of named objects: directories carry the image builder's per-directory
// objects in it, checked by an interface name on every lookup.
#pragma once

#include <map>
#include <string>

#include "Errors.h"

namespace talmo::iso {

class I_SimpleORB {
  public:
    virtual s32 AddObject(const std::string& name, const std::string& type, void* object,
                          s32 id = 0) = 0;
    virtual void* GetObject(const std::string& name, const std::string& type) = 0;
    virtual void* GetObject(s32 id) = 0;
    virtual s32 GetID(const std::string& name, const std::string& type) = 0;
    virtual void DeleteObject(const std::string& name, const std::string& type) = 0;
    virtual void DeleteObject(s32 id) = 0;
    virtual ~I_SimpleORB() = default;
};

class SimpleORB : public virtual I_SimpleORB {
  public:
    s32 AddObject(const std::string& name, const std::string& type, void* object,
                  s32 id = 0) override;
    void* GetObject(const std::string& name, const std::string& type) override;
    void* GetObject(s32 id) override;
    s32 GetID(const std::string& name, const std::string& type) override;
    void DeleteObject(const std::string& name, const std::string& type) override;
    void DeleteObject(s32 id) override;

  private:
    struct Entry {
        s32 id;
        std::string type;
        void* object;
    };
    std::map<std::string, Entry> objects_;
};

}  // namespace talmo::iso
