// The setting every library test starts from: a folder, registry store and XDG folders of the
// case's own; company "Talmo", product "Talmo Hub"; DatabasePath in the case's folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "talmo/testkit/command.h"
#include "win/com.h"
#include "win/registry.h"
#include "win/text.h"

namespace catalogtest {

inline const char16_t kRoot[] = u"Software\\Talmo\\Talmo Hub";

class CatalogFolder : public testing::Test {
  protected:
    explicit CatalogFolder(const char* prefix) : prefix_(prefix) {}

    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = testing::TempDir() + prefix_ + std::to_string(::getpid()) + "_" + info->name();
        talmo::testkit::run("rm -rf '" + dir_ + "'");
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/config").c_str(), 0700);
        ::mkdir((dir_ + "/data").c_str(), 0700);
        ::setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        talmo::registry::reopenStore();
        setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
        setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
        dbFile_ = dir_ + "/library.mdb";
        setText(std::u16string(kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(dbFile_));
        SetThreadLocale(1033);
    }
    void TearDown() override {
        if (!HasFailure()) talmo::testkit::run("rm -rf '" + dir_ + "'");
    }

    static void setText(const std::u16string& key, const char16_t* name, const std::u16string& v) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }

    // sqlite3's answer to a statement (rows as lines, columns joined by '|').
    std::string sql(const std::string& statement) {
        return talmo::testkit::run("sqlite3 '" + dbFile_ + "' \"" + statement + "\" 2>&1");
    }

    std::string dir_, dbFile_;

  private:
    const char* prefix_;
};

}  // namespace catalogtest
