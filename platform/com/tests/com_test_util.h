// Shared by the COM runtime tests: a registry store of each test's own, and small helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "win/com.h"
#include "win/registry.h"
#include "win/utf.h"

namespace comtest {

// Every test case gets a fresh registry store in a folder of its own.
class RegistryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-com-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

inline std::u16string readString(HKEY root, const std::u16string& path, const std::u16string& name,
                                 bool* found = nullptr) {
    HKEY key = nullptr;
    if (found) *found = false;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    DWORD type = 0, size = 0;
    std::u16string out;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::u16string buf(size / 2 + 1, u'\0');
        DWORD got = static_cast<DWORD>(buf.size() * 2);
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &got) == ERROR_SUCCESS) {
            buf.resize(got / 2);
            while (!buf.empty() && buf.back() == u'\0')
                buf.pop_back();
            out = buf;
            if (found) *found = true;
        }
    }
    RegCloseKey(key);
    return out;
}

inline bool keyExists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

inline void setString(HKEY root, const std::u16string& path, const std::u16string& name,
                      const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2)),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// The reference count of an object, read by AddRef/Release.
inline ULONG refCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

inline std::string hr(HRESULT h) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(h));
    return b;
}

}  // namespace comtest
