// Language bundles: what a good bundle gives, and that a bad one gives FALSE and leaves the
// resource source as it was. LangBundles are made with Info-ZIP's zip, as the build makes them.
#include "common/resource_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "talmo/testkit/command.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

class LangBundles : public ::testing::Test {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-resmod-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        talmo::resources::install(nullptr);
        fs::remove_all(root_);
    }
    void put(const std::string& rel, const std::string& bytes) {
        fs::path p = fs::path(root_) / "src" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Zips src/ into name and answers its Windows-form path.
    std::u16string zip(const std::string& name) {
        auto r = runCommand("cd " + shellQuote(root_ + "/src") + " && zip -X -r -q ../" +
                            shellQuote(name) + " .");
        EXPECT_TRUE(r.ok()) << r.out;
        return winPath(root_ + "/" + name);
    }
    static std::u16string winPath(const std::string& native) {
        return talmo::fs::toWindows(native).value_or(u"");
    }
    std::string root_;
};

TEST_F(LangBundles, StringsAndRawResourcesBecomeTheSource) {
    put("strings.txt",
        "\xEF\xBB\xBF# "
        "comment\r\n103\tplain\r\n\n587\tline\\none\\ttab\\\\slash\n104\t\xED\x95\x9C\n");
    put("#23/#104", "<html>x</html>");
    put("GIF/#105", std::string("GIF89a\0\1", 8));
    CResourceModule module;
    ASSERT_TRUE(module.Load(zip("b.lang")));
    EXPECT_TRUE(module.IsLoaded());
    EXPECT_EQ(talmo::resources::loadString(103), u"plain");
    EXPECT_EQ(talmo::resources::loadString(587), u"line\none\ttab\\slash");
    EXPECT_EQ(talmo::resources::loadString(104), u"\uD55C");
    std::string bytes;
    ASSERT_TRUE(talmo::resources::findRaw(u"#104", u"#23", bytes));
    EXPECT_EQ(bytes, "<html>x</html>");
    ASSERT_TRUE(talmo::resources::findRaw(u"#105", u"gif", bytes));
    EXPECT_EQ(bytes, std::string("GIF89a\0\1", 8));
    module.Free();
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(talmo::resources::loadString(103), u"");
}

TEST_F(LangBundles, ABadBundleGivesFalseAndKeepsTheSource) {
    auto own = std::make_shared<talmo::resources::Bundle>();
    own->strings = {{587, u"compiled in"}};
    talmo::resources::install(own);

    struct Case {
        const char* what;
        std::function<std::u16string(LangBundles&)> make;
    } cases[] = {
        {"missing file", [](LangBundles& b) { return winPath(b.root_ + "/none.lang"); }},
        {"not a zip",
         [](LangBundles& b) {
             std::ofstream(b.root_ + "/text.lang") << "just text, no archive";
             return winPath(b.root_ + "/text.lang");
         }},
        {"no strings.txt",
         [](LangBundles& b) {
             b.put("#2/#135", "BM");
             return b.zip("nostrings.lang");
         }},
        {"a line without a tab",
         [](LangBundles& b) {
             b.put("strings.txt", "103 no tab\n");
             return b.zip("notab.lang");
         }},
        {"a bad escape",
         [](LangBundles& b) {
             b.put("strings.txt", "103\tbad \\q\n");
             return b.zip("escape.lang");
         }},
        {"a number out of range",
         [](LangBundles& b) {
             b.put("strings.txt", "70000\ttoo big\n");
             return b.zip("range.lang");
         }},
        {"cut short",
         [](LangBundles& b) {
             b.put("strings.txt", "103\tok\n");
             b.put("#2/#135", std::string(100000, 'x'));
             std::u16string p = b.zip("cut.lang");
             fs::resize_file(b.root_ + "/cut.lang", fs::file_size(b.root_ + "/cut.lang") / 2);
             return p;
         }},
        {"damaged data",
         [](LangBundles& b) {
             b.put("strings.txt", "103\tok\n" + std::string(4000, 'a'));
             std::u16string p = b.zip("crc.lang");
             std::fstream f(b.root_ + "/crc.lang", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(60);
             f.put('\x55');
             return p;
         }},
    };
    for (auto& c : cases) {
        fs::remove_all(fs::path(root_) / "src");
        std::u16string path = c.make(*this);
        CResourceModule module;
        EXPECT_FALSE(module.Load(path)) << c.what;
        EXPECT_FALSE(module.IsLoaded()) << c.what;
        EXPECT_EQ(talmo::resources::loadString(587), u"compiled in") << c.what;
    }
}

TEST_F(LangBundles, ALaterLoadReplacesAndFreeingTheOldOneKeepsTheNew) {
    put("strings.txt", "104\tfirst\n");
    std::u16string first = zip("1.lang");
    fs::remove_all(fs::path(root_) / "src");
    put("strings.txt", "104\tsecond\n");
    std::u16string second = zip("2.lang");
    CResourceModule a, b;
    ASSERT_TRUE(a.Load(first));
    ASSERT_TRUE(b.Load(second));
    a.Free();
    EXPECT_EQ(talmo::resources::loadString(104), u"second");
}

}  // namespace
