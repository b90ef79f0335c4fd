// The installation data as talmo-install-data lays it down: every player node complete and
// consistent with the player layout, only missing values written, the language from the locale.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::testkit::run;
using talmo::testkit::shellQuote;

const std::u16string kProduct = u"Software\\Talmo\\Talmo Hub";
const std::u16string kDevices = kProduct + u"\\PortableDevice\\Devices";

std::string sourceFile(const std::string& relative) {
    return std::string(std::getenv("TALMO_SOURCE_DIR")) + "/" + relative;
}

std::optional<std::u16string> text(const std::u16string& key, const char16_t* name) {
    char16_t buf[600];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(buf);
}

std::optional<DWORD> number(const std::u16string& key, const char16_t* name) {
    DWORD v = 0, size = 4;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return v;
}

LSTATUS deleteValue(const std::u16string& key, const char16_t* name) {
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &h);
    if (st != ERROR_SUCCESS) return st;
    st = RegDeleteValueW(h, name);
    RegCloseKey(h);
    return st;
}

class InstallData : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "installdata_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        run("rm -rf " + shellQuote(dir_) + " && mkdir -p " + shellQuote(dir_));
        store_ = dir_ + "/registry.db";
        setenv("TALMO_REGISTRY", store_.c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        if (!HasFailure()) run("rm -rf " + shellQuote(dir_));
    }

    // talmo-install-data on the given files, with the locale variables given (the others unset).
    int install(const std::string& locale = "LANG=en_US.UTF-8", const std::string& files = "") {
        int status = -1;
        output_ =
            run("env -u LC_ALL -u LC_MESSAGES -u LANG " + locale + " " +
                    shellQuote(std::string(std::getenv("TALMO_BUILD_DIR")) +
                               "/bin/talmo-install-data") +
                    " " + (files.empty() ? shellQuote(sourceFile("data/talmo-hub.reg")) : files) +
                    " 2>&1",
                &status);
        talmo::registry::reopenStore();
        return status;
    }

    std::string dir_, store_, output_;
};

TEST_F(InstallData, EveryNodeHasEveryValueAndFoldersEndInABackslash) {
    ASSERT_EQ(install(), 0) << output_;
    const auto count = number(kDevices, u"MaxDeviceCount");
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 7u);
    const char16_t* folders[] = {u"DBFolder",       u"MusicFolder",     u"RecordingsFolder",
                                 u"AudibleFolder",  u"PlaylistFolder",  u"PlaylistVoiceFolder",
                                 u"PhotosFolder",   u"TextFolder",      u"VoiceRecFolder",
                                 u"TunerRecFolder", u"LineInRecFolder", u"ActivationRecFolder",
                                 u"SystemFolder",   u"MediaCardFolder", u"DigiCamFolder",
                                 u"VoiceFolder",    u"ParmsFolder"};
    const char16_t* files[] = {u"FirmwareImagePath", u"FontPath", u"SplashFilePath"};
    std::map<std::string, std::string> identities;  // DeviceID -> the model it stands for
    for (DWORD n = 0; n < *count; ++n) {
        const std::u16string node = kDevices + u"\\Dev" + talmo::toUtf16(std::to_string(n));
        SCOPED_TRACE(talmo::toUtf8(node));
        for (const char16_t* name :
             {u"DeviceID", u"VendorID", u"ProductID", u"DBName", u"CanonicalName"})
            EXPECT_TRUE(text(node, name)) << talmo::toUtf8(name);
        EXPECT_EQ(number(node, u"DeviceType"), 1u);
        EXPECT_TRUE(number(node, u"FirmwareOffset"));
        for (const char16_t* name : folders) {
            const auto v = text(node, name);
            ASSERT_TRUE(v) << talmo::toUtf8(name);
            EXPECT_TRUE(!v->empty() && v->back() == u'\\' && v->front() != u'\\')
                << talmo::toUtf8(name) << " = " << talmo::toUtf8(*v);
        }
        for (const char16_t* name : files) {
            const auto v = text(node, name);
            ASSERT_TRUE(v) << talmo::toUtf8(name);
            EXPECT_TRUE(!v->empty() && v->back() != u'\\' && v->front() != u'\\')
                << talmo::toUtf8(name);
        }
        EXPECT_EQ(number(node + u"\\DB", u"MAX_DATABASE_RECORDS"), 20000u);
        EXPECT_TRUE(number(node + u"\\DB", u"MAX_CACHE_MEMORY"));
        EXPECT_EQ(number(node + u"\\DB\\Columns\\FNAM", u"SerNum"), 2u);
        EXPECT_EQ(number(node + u"\\DB\\Columns\\TRCK", u"ColumnIndexed"), 1u);
        const std::string id = talmo::toUtf8(text(node, u"DeviceID").value_or(u""));
        const std::string model = talmo::toUtf8(text(node, u"ProductID").value_or(u""));
        auto [it, fresh] = identities.emplace(id, model);
        EXPECT_EQ(it->second, model) << "one identity, two models";
    }
    // The tracker takes the first identity (in text order) that the player's lower-cased identity
    // contains: no model's identity may contain another's.
    for (const auto& [a, ma] : identities)
        for (const auto& [b, mb] : identities) {
            if (a == b) continue;
            std::string la = a, lb = b;
            std::transform(la.begin(), la.end(), la.begin(), ::tolower);
            std::transform(lb.begin(), lb.end(), lb.begin(), ::tolower);
            EXPECT_EQ(la.find(lb), std::string::npos) << ma << " would be taken for " << mb;
        }
    // The folders that the program also uses directly, and the main program's model keys.
    const std::u16string dev3 = kDevices + u"\\Dev3";
    EXPECT_EQ(text(dev3, u"MusicFolder"), u"Media\\Music\\");
    EXPECT_EQ(text(dev3, u"PlaylistFolder"), u"Media\\Playlist\\");
    EXPECT_EQ(text(dev3, u"SystemFolder"), u"System\\");
    EXPECT_EQ(text(dev3, u"DBFolder"), u"System\\Data\\");
    EXPECT_EQ(text(dev3, u"FontPath"), u"System\\Font\\CJK12.fnt");
    const struct {
        const char16_t* node;
        const char* model;
    } keys[] = {
        {u"Dev3", "TALMO Q5"}, {u"Dev4", "Q5 20XA"}, {u"Dev5", "Q5 20XB"}, {u"Dev6", "Q5 6X lite"}};
    for (const auto& k : keys)
        EXPECT_EQ(talmo::toUtf8(text(kDevices + u"\\" + k.node, u"ProductID").value_or(u"")),
                  k.model);
    // Every model of the family the lyrics service knows has its node.
    std::ifstream ini(sourceFile("lyrics/PlayerInfos.ini"));
    for (std::string line; std::getline(ini, line);) {
        if (line.rfind("Name=", 0) != 0) continue;
        // Names read "family-model": the family's code, a dash, then the model.
        const std::string name = line.substr(5, line.find_last_not_of("\r") - 4);
        const std::string model = name.substr(name.find('-') + 1);
        EXPECT_TRUE(std::any_of(identities.begin(), identities.end(), [&](const auto& e) {
            return e.second == model;
        })) << name;
    }
}

TEST_F(InstallData, AValueTheUserChangedSurvivesASecondInstallation) {
    ASSERT_EQ(install(), 0) << output_;
    const std::u16string db = kDevices + u"\\Dev3\\DB";
    DWORD mine = 500;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, db.c_str(), u"MAX_DATABASE_RECORDS", REG_DWORD,
                              &mine, 4),
              ERROR_SUCCESS);
    ASSERT_EQ(deleteValue(kDevices + u"\\Dev4", u"MusicFolder"), ERROR_SUCCESS);
    ASSERT_EQ(install(), 0) << output_;
    EXPECT_EQ(number(db, u"MAX_DATABASE_RECORDS"), 500u);
    EXPECT_EQ(text(kDevices + u"\\Dev4", u"MusicFolder"), u"Media\\Music\\");
}

TEST_F(InstallData, TheLanguageComesFromTheLocaleAndAChoiceIsKept) {
    const struct {
        const char* env;
        const char16_t* language;
    } cases[] = {
        {"LANG=ko_KR.UTF-8", u"kor"},
        {"LANG=en_US.UTF-8", u"eng"},
        {"LANG=ko_KR.UTF-8 LC_MESSAGES=ja_JP.UTF-8", u"jpn"},
        {"LANG=ko_KR.UTF-8 LC_ALL=zh_TW.UTF-8", u"cht"},
        {"LC_ALL=fr_FR.UTF-8", u"fre"},
        {"", u"eng"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        deleteValue(kProduct, u"language");
        ASSERT_EQ(install(c.env), 0) << output_;
        EXPECT_EQ(text(kProduct, u"language"), c.language);
    }
    // A language already set is the user's: a later installation under another locale keeps it.
    ASSERT_EQ(install("LANG=de_DE.UTF-8"), 0) << output_;
    EXPECT_EQ(text(kProduct, u"language"), u"eng");
}

TEST_F(InstallData, ProgramPathsAreWrittenWhenMissingAndKeptOtherwise) {
    const std::string bin = dir_ + "/bin";
    run("mkdir -p " + shellQuote(bin));
    ASSERT_EQ(install("LANG=en_US.UTF-8", "--programs " + shellQuote(bin) + " " +
                                              shellQuote(sourceFile("data/talmo-hub.reg"))),
              0)
        << output_;
    const std::optional<std::u16string> program = text(kProduct, u"ProgramPath");
    const std::optional<std::u16string> agent = text(kProduct, u"AgentPath");
    ASSERT_TRUE(program && agent);
    EXPECT_TRUE(program->ends_with(u"\\bin\\tHub")) << talmo::toUtf8(*program);
    EXPECT_TRUE(agent->ends_with(u"\\bin\\tHubSentry")) << talmo::toUtf8(*agent);
    EXPECT_EQ(program->find(u'/'), std::u16string::npos);
    const std::u16string kOther = u"C:\\Other\\tHub";
    // A path the user (or another installation) set stays; without the option nothing is added.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProduct.c_str(), u"ProgramPath", REG_SZ,
                              kOther.c_str(), static_cast<DWORD>(2 * (kOther.size() + 1))),
              ERROR_SUCCESS);
    ASSERT_EQ(deleteValue(kProduct, u"AgentPath"), ERROR_SUCCESS);
    ASSERT_EQ(install("LANG=en_US.UTF-8", "--programs " + shellQuote(bin) + " " +
                                              shellQuote(sourceFile("data/talmo-hub.reg"))),
              0);
    EXPECT_EQ(text(kProduct, u"ProgramPath"), kOther);
    EXPECT_EQ(text(kProduct, u"AgentPath"), agent);
    ASSERT_EQ(deleteValue(kProduct, u"AgentPath"), ERROR_SUCCESS);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(text(kProduct, u"AgentPath"), std::nullopt);
}

// An installation whose lib/ is a link into another installation (here the build tree, as an
// installation of copied programs beside the build's modules): register-components registers the
// modules the link leads to, as the installation's programs will load them.
TEST_F(InstallData, AnInstallationWhoseLibLeadsIntoAnotherRegistersItsComponents) {
    const std::string build = std::getenv("TALMO_BUILD_DIR");
    const std::string inst = dir_ + "/inst";
    run("mkdir -p " + shellQuote(inst + "/bin"));
    for (const char* tool : {"talmo-regsvr", "talmo-install-data"})
        run("cp " + shellQuote(build + "/bin/" + tool) + " " + shellQuote(inst + "/bin/"));
    run("ln -s " + shellQuote(build + "/lib") + " " + shellQuote(inst + "/lib"));
    int status = -1;
    const std::string out =
        run(shellQuote(sourceFile("tools/register-components")) + " " + shellQuote(inst) + " 2>&1",
            &status);
    talmo::registry::reopenStore();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("outside the installation"), std::string::npos) << out;
    char mirror[PATH_MAX];
    ASSERT_TRUE(realpath((build + "/lib/MirrorBook6.so").c_str(), mirror));
    EXPECT_NE(out.find(std::string("registered ") + mirror + "\n"), std::string::npos) << out;
}

// The device database engine installs settings of its own for Dev0 (its tests and its callers'
// tests install the engine alone); they must be the installation data's, or a re-registration
// of the engine would change the player's database layout.
TEST_F(InstallData, TheEnginesOwnDefaultsAreTheInstallationData) {
    const std::u16string db = kDevices + u"\\Dev0\\DB";
    const std::string regsvr =
        shellQuote(std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/talmo-regsvr");
    int status = -1;
    const std::string out =
        run(regsvr + " --quiet --cmdline 'Talmo;Talmo Hub' --install " +
                shellQuote(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/MirrorBook6.so") +
                " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << out;
    talmo::registry::reopenStore();
    const std::u16string engine = talmo::registry::exportText(HKEY_CURRENT_USER, db);
    ASSERT_FALSE(engine.empty());

    setenv("TALMO_REGISTRY", (dir_ + "/second.db").c_str(), 1);
    talmo::registry::reopenStore();
    ASSERT_EQ(install(), 0) << output_;
    EXPECT_EQ(talmo::toUtf8(talmo::registry::exportText(HKEY_CURRENT_USER, db)),
              talmo::toUtf8(engine));
}

TEST_F(InstallData, DamagedOrMissingDataIsRefusedWithAClearLine) {
    std::ofstream(dir_ + "/damaged.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                            "[HKEY_CURRENT_USER\\Software\\Talmo\\X]\r\n"
                                            "\"v\"=dword:nothex\r\n";
    EXPECT_EQ(install("LANG=C", shellQuote(dir_ + "/damaged.reg")), 1);
    EXPECT_NE(output_.find("damaged.reg: not registry text; nothing was written"),
              std::string::npos)
        << output_;
    HKEY h = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\X", 0, KEY_READ, &h),
              ERROR_SUCCESS);
    EXPECT_EQ(install("LANG=C", shellQuote(dir_ + "/missing.reg")), 1);
    EXPECT_NE(output_.find("missing.reg: cannot be read"), std::string::npos) << output_;
    EXPECT_EQ(install("LANG=C", "--help"), 0);
    EXPECT_NE(output_.find("usage: talmo-install-data"), std::string::npos) << output_;
}

}  // namespace
