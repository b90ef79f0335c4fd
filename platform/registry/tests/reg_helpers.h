// Shared by the registry tests: a store file of each test's own, and short value helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "talmo/testkit/command.h"
#include "win/registry.h"
#include "win/utf.h"

namespace regtest {

// Every test case gets a fresh store in a folder of its own.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-reg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/registry.db";
        setenv("TALMO_REGISTRY", path_.c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_, path_;
};

inline LSTATUS setBytes(HKEY root, const std::u16string& path, const std::u16string& name,
                        DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    LSTATUS st =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (st != ERROR_SUCCESS) return st;
    st = RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
    return st;
}

inline LSTATUS setString(HKEY root, const std::u16string& path, const std::u16string& name,
                         const std::u16string& value) {
    return setBytes(root, path, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

inline LSTATUS setDword(HKEY root, const std::u16string& path, const std::u16string& name,
                        DWORD value) {
    return setBytes(root, path, name, REG_DWORD, &value, 4);
}

// The text of a string value, or nothing.
inline std::optional<std::u16string> getString(HKEY root, const std::u16string& path,
                                               const std::u16string& name) {
    char16_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(buf);
}

inline bool keyExists(HKEY root, const std::u16string& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// Names of the subkeys in enumeration order.
inline std::vector<std::u16string> subkeys(HKEY h) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

inline std::vector<std::u16string> valueNames(HKEY h) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[16384];
        DWORD cch = 16384;
        if (RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

// Output of a shell command (for the sqlite3 peer).
inline std::string run(const std::string& cmd) {
    std::string out = talmo::testkit::run(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace regtest
