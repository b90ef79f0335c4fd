// What the tests of the tag-server modules share: loading a module of the build tree with its
// classes registered in a registry of the test's own, and reading the positions of an item.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "win/com.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::tags::test {

// A registry of the test's own in `folder`, the build tree as the installation, COM initialised,
// and `moduleName` loaded with its classes registered.
class ServerModuleTest : public ::testing::Test {
  protected:
    void loadServer(const std::string& folderPrefix, const char16_t* moduleName) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = scratchFolder(folderPrefix + name);
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(moduleName);
        ASSERT_NE(module, nullptr);
        using DllRegisterServerFn = HRESULT (*)();
        auto reg =
            reinterpret_cast<DllRegisterServerFn>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    HMODULE module = nullptr;
    std::string folder;
};

// Element `i` of an item, and its value checked for the type it must have.
inline const VARIANT& at(const VARIANT& item, LONG i) {
    return static_cast<VARIANT*>(item.parray->pvData)[i];
}
inline std::string text(const VARIANT& item, LONG i) {
    EXPECT_EQ(at(item, i).vt, VT_BSTR) << i;
    return at(item, i).vt == VT_BSTR ? toUtf8(com::bstrText(at(item, i).bstrVal)) : "";
}
inline ULONG ui4(const VARIANT& item, LONG i) {
    EXPECT_EQ(at(item, i).vt, VT_UI4) << i;
    return at(item, i).ulVal;
}
inline LONG i4(const VARIANT& item, LONG i) {
    EXPECT_EQ(at(item, i).vt, VT_I4) << i;
    return at(item, i).lVal;
}

}  // namespace talmo::tags::test
