// talmo-regsvr, run as the installer runs it.
#include <cstdio>
#include <filesystem>

#include "com_test_util.h"
#include "component/test_server.h"
#include "talmo/testkit/command.h"

using namespace talmo::com;
using comtest::keyExists;
using comtest::readString;

namespace {

class RegSvr : public comtest::RegistryFixture {
  protected:
    // Runs the tool with the test's own registry; answers its exit status and output.
    int run(const std::string& args, std::string* output = nullptr) {
        auto r = talmo::testkit::runCommand(installationRoot() + "/bin/talmo-regsvr " + args,
                                            {.withStderr = true});
        if (output) *output = r.out;
        talmo::registry::reopenStore();  // see what the other process wrote
        return r.exitCode;
    }
    std::string lib(const char* name) { return installationRoot() + "/lib/" + name; }
    const std::u16string plugin = u"\\Plugins\\MetaDataRW\\.cts\\ComTest";
};

}  // namespace

TEST_F(RegSvr, InstallRegistersClassesAndRunsDllInstallWithTheDefaults) {
    std::string out;
    ASSERT_EQ(run("--install --only-components " + lib("ComTestServer.so") + " " +
                      lib("libtalmo_base.so"),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("registered"), std::string::npos);
    EXPECT_EQ(out.find("libtalmo_base"), std::string::npos);  // skipped quietly
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT,
                          u"CLSID\\" + guidToString(CLSID_TestWidget) + u"\\InprocServer32"));
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company"), u"Talmo");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product"), u"Talmo Hub");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub" + plugin, u"ProgID"),
              u"ComTest.Widget.1");

    // Created by ProgID from what the tool registered.
    ComPtr<ITestWidget> w;
    ASSERT_EQ(w.createInstance(u"ComTest.Widget"), S_OK);
    w.reset();

    ASSERT_EQ(run("--uninstall " + lib("ComTestServer.so"), &out), 0) << out;
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + guidToString(CLSID_TestWidget)));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"ComTest.Widget"));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub" + plugin));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, u"CLSID"));  // NoRemove
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company"), u"Talmo");
}

TEST_F(RegSvr, UsesTheCompanyAndProductAlreadyInTheRegistry) {
    comtest::setString(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", u"Acme");
    comtest::setString(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", u"Box");
    ASSERT_EQ(run("--install " + lib("ComTestServer.so")), 0);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Acme\\Box" + plugin));
    ASSERT_EQ(run("--cmdline 'X;Y' --install " + lib("ComTestServer.so")), 0);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\X\\Y" + plugin));
}

TEST_F(RegSvr, RelativePathsAndRegisterOnly) {
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(installationRoot());
    std::string out;
    int rc = run("--register lib/ComTestServer.so", &out);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, u"ComTest.Widget"));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001"));  // no DllInstall
    ASSERT_EQ(run("--unregister " + lib("ComTestServer.so")), 0);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"ComTest.Widget"));
}

TEST_F(RegSvr, ModulesOutsideTheInstallationAndBadArgumentsFail) {
    std::string outside = dir_ + "/ComTestServer.so";
    std::filesystem::copy_file(lib("ComTestServer.so"), outside);
    std::string out;
    EXPECT_EQ(run("--install " + outside, &out), 1);
    EXPECT_NE(out.find("outside the installation"), std::string::npos) << out;
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"ComTest.Widget"));
    EXPECT_EQ(run("--install " + lib("NoSuchModule.so"), &out), 1);
    EXPECT_EQ(run("--bogus x", &out), 2);
    EXPECT_EQ(run("", &out), 2);
    EXPECT_EQ(run("--help", &out), 0);
    EXPECT_NE(out.find("usage: talmo-regsvr"), std::string::npos) << out;
}

// What a user may hand the tool by mistake gets one clear line and a failing status.
TEST_F(RegSvr, MissingPathsAndPlainLibrariesAreClearFailures) {
    const struct {
        std::string args, says;
    } cases[] = {
        {"/x.so", "/x.so: no module"},
        {"../elsewhere/x.so", "../elsewhere/x.so: no module"},
        {dir_ + "/missing.so", "missing.so: no module"},
        {lib("libtalmo_base.so"), "libtalmo_base.so: not a component"},
        {"--register " + lib("libtalmo_base.so"),
         "not a component (it exports no DllRegisterServer)"},
        {"--uninstall " + lib("libtalmo_base.so"), "not a component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run(c.args, &out), 1) << out;
        EXPECT_NE(out.find("talmo-regsvr: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}
