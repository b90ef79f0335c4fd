// Registered window messages: the same number for the same name in every process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "win/utf.h"
#include "win/window.h"

using namespace talmo::thread;

namespace {

// Each case gets a runtime folder of its own (set before the first registration).
class RegisteredMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-regmsg-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The numbers another process gives the names, registered in this order.
    std::vector<UINT> inOtherProcess(const std::vector<std::string>& names) {
        std::string cmd = REGMSG_PROBE;
        for (const auto& n : names)
            cmd += " '" + n + "'";
        std::vector<UINT> out;
        std::istringstream numbers(talmo::testkit::run(cmd));
        unsigned v;
        while (numbers >> v)
            out.push_back(v);
        return out;
    }

    std::string dir_;
};

UINT reg(const std::string& name) {
    std::u16string n = talmo::toUtf16(name);
    return RegisterWindowMessageW(n.c_str());
}

TEST_F(RegisteredMessages, SameNameSameNumberWithoutRegardToCase) {
    const std::vector<std::string> names = {
        "PCPlugWatcherWnd6_Connect", "PCPlugWatcherWnd6_Disconnect",
        "WM_BEGINVERSIONCHECK",      "WM_ENDVERSIONCHECK",
        "WM_BEGINDOWNLOADVERSION",   "WM_ENDDOWNLOADVERSION",
        "WM_STEPUPPROGRESS",         "UWM_MOUSEMOVE_MSG-44E531B1_14D3_11d5_A025_006067718D04",
    };
    std::vector<UINT> mine;
    for (const auto& n : names) {
        UINT v = reg(n);
        EXPECT_GE(v, 0xC000u) << n;
        EXPECT_LE(v, 0xFFFFu) << n;
        EXPECT_EQ(reg(n), v) << n;
        std::string lower = n;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(reg(lower), v) << n;
        // Without a collision, the number is the one derived from the name.
        EXPECT_EQ(v, preferredWindowMessage(talmo::toUtf16(n))) << n;
        mine.push_back(v);
    }
    EXPECT_EQ(std::set<UINT>(mine.begin(), mine.end()).size(), names.size())
        << "the system's names do not collide";
    EXPECT_EQ(inOtherProcess(names), mine);
    // Another process that registers them in the opposite order agrees too.
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    std::vector<UINT> want(mine.rbegin(), mine.rend());
    EXPECT_EQ(inOtherProcess(reversed), want);
}

TEST_F(RegisteredMessages, CollisionsAreSettledAlikeInEveryProcess) {
    // Two names that derive the same number.
    std::map<UINT, std::string> byNumber;
    std::string a, b;
    for (int i = 0; a.empty(); ++i) {
        std::string n = "TalmoCollide" + std::to_string(i);
        UINT v = preferredWindowMessage(talmo::toUtf16(n));
        auto [it, fresh] = byNumber.emplace(v, n);
        if (!fresh) {
            a = it->second;
            b = n;
        }
    }
    // This process registers b first; the other process asks for a first, then b.
    UINT vb = reg(b);
    UINT va = reg(a);
    EXPECT_NE(va, vb);
    EXPECT_EQ(inOtherProcess({a, b}), (std::vector<UINT>{va, vb}));
    EXPECT_EQ(inOtherProcess({b, a}), (std::vector<UINT>{vb, va}));
    // The claims are kept in the user's runtime folder.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/talmo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegisteredMessages, DamagedTableLinesAreIgnored) {
    ASSERT_EQ(::mkdir((dir_ + "/talmo").c_str(), 0700), 0);
    FILE* f = std::fopen((dir_ + "/talmo/window-messages").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("garbage\nZZZZ 41\n0001 41\nC123 4\nC124 zz\nC1", f);  // and a torn last line
    std::fclose(f);
    UINT v = reg("Anything");
    EXPECT_EQ(v, preferredWindowMessage(u"Anything"));
    EXPECT_EQ(inOtherProcess({"Anything"}), std::vector<UINT>{v});
}

TEST_F(RegisteredMessages, BadNamesAndNoRuntimeFolder) {
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    std::u16string longName(256, u'x');
    EXPECT_EQ(RegisterWindowMessageW(longName.c_str()), 0u);
    std::u16string maxName(255, u'x');
    EXPECT_NE(RegisterWindowMessageW(maxName.c_str()), 0u);

    // A runtime folder that is someone else's (here: too open) is not used; names still work.
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/open").c_str(), 1);
    ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/open/talmo").c_str(), 0755), 0);
    ::chmod((dir_ + "/open/talmo").c_str(), 0755);
    UINT v = reg("StillWorks");
    EXPECT_EQ(v, preferredWindowMessage(u"StillWorks"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/open/talmo/window-messages"));
}

}  // namespace
