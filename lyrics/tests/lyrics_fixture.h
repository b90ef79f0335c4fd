// The lyrics tests run with the Korean configuration: ANSI code page 949, in a registry of the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win/registry.h"
#include "win/text.h"
#include "zip_test_support.h"

namespace talmo::lyrics::test {

class KoreanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ziptest::scratch(
            "lyrics-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        DWORD cp = 949;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"AnsiCodePage", REG_DWORD,
                        &cp, 4);
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"OemCodePage", REG_DWORD,
                        &cp, 4);
        text::refreshSettings();
        ASSERT_EQ(GetACP(), 949u);
    }
    // CP949 bytes of UTF-8 text.
    static std::string ansi(const std::string& utf8) { return text::toNarrow(toUtf16(utf8), 949); }
    std::string folder;
};

}  // namespace talmo::lyrics::test
