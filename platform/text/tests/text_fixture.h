// Shared by the text tests: a registry store of each test's own (the code pages are settings).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "talmo/testkit/command.h"
#include "win/registry.h"
#include "win/text.h"

namespace texttest {

class TextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-text-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        talmo::text::refreshSettings();
        SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs the iconv command on the bytes given; its standard output.
    std::string iconv(const std::string& input, const std::string& args) {
        std::string in = dir_ + "/iconv-in";
        {
            FILE* f = std::fopen(in.c_str(), "wb");
            std::fwrite(input.data(), 1, input.size(), f);
            std::fclose(f);
        }
        return talmo::testkit::runCommand("iconv " + args + " '" + in + "'", {.quietStderr = true})
            .out;
    }

    std::string dir_;
};

inline std::string bytesOf(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

inline std::u16string wideOf(const std::string& b) {
    std::u16string s(b.size() / 2, u'\0');
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

}  // namespace texttest
