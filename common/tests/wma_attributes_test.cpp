// The Windows Media attribute writer judged by mutagen (through the ASF layer's peer script).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "common/wma_attributes.h"
#include "zip_test_support.h"

namespace talmo::common {
namespace {

class WmaAttributes : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ziptest::scratch(
            "wma-attributes-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        path = folder + "/song.wma";
        int status = 0;
        ziptest::run(peer() + " make " + ziptest::quote(path) + " 1 2 44100 64k", &status);
        ASSERT_EQ(status, 0);
    }
    static std::string peer() {
        return "/usr/bin/python3 " + ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                                    "/platform/asf/tests/asf_peer.py");
    }
    // name -> "TYPE value" as mutagen reads it (values as text).
    std::map<std::string, std::string> dump() {
        std::map<std::string, std::string> out;
        std::istringstream in(ziptest::run(peer() + " dump " + ziptest::quote(path)));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string name, type, stream, hex;
            std::getline(f, name, '\t');
            std::getline(f, type, '\t');
            std::getline(f, stream, '\t');
            std::getline(f, hex, '\t');
            std::string text;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            out[name] = type + " " + text;
        }
        return out;
    }
    std::u16string win() { return ziptest::windows(path); }
    std::string folder, path;
};

TEST_F(WmaAttributes, TagsOfARippedTrack) {
    CWmaTagWriter writer;
    ASSERT_EQ(
        writer.WriteTags(win(), u"Title", u"Artist", u"Album", u"Rock", u"2001", 5, u"", u"ID-1"),
        1);
    auto tags = dump();
    EXPECT_EQ(tags["Title"], "STRING Title");
    EXPECT_EQ(tags["Author"], "STRING Artist");
    EXPECT_EQ(tags["WM/AlbumTitle"], "STRING Album");
    EXPECT_EQ(tags["WM/Genre"], "STRING Rock");
    EXPECT_EQ(tags["WM/Year"], "STRING 2001");
    EXPECT_EQ(tags["WM/Track"], "DWORD 4");
    EXPECT_EQ(tags["WM/TrackNumber"], "STRING 05");
    EXPECT_EQ(tags.count("Description"), 0u);
    EXPECT_EQ(tags["GN/UniqueFileIdentifier"], "STRING ID-1");

    // Track 0 writes neither track attribute.
    SetUp();
    ASSERT_EQ(writer.WriteTags(win(), u"T", u"", u"", u"", u"", 0, u"c", u""), 1);
    tags = dump();
    EXPECT_EQ(tags.count("WM/Track"), 0u);
    EXPECT_EQ(tags.count("WM/TrackNumber"), 0u);
    EXPECT_EQ(tags["Description"], "STRING c");

    EXPECT_EQ(writer.WriteTags(u"", u"T", u"", u"", u"", u"", 1, u"", u""), 0);
}

TEST_F(WmaAttributes, OneAttributeByType) {
    struct Row {
        const char16_t* name;
        int type;
        const char16_t* value;
        const char* read;
    } rows[] = {
        {u"WM/A", 0, u"4000000000", "DWORD 4000000000"},
        {u"WM/B", 1, u"Text", "STRING Text"},
        {u"WM/C", 3, u"1", "BOOL 1"},
        {u"WM/D", 4, u"5000000000", "QWORD 5000000000"},
        {u"WM/E", 5, u"65537", "WORD 1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SetWmaAttribute(win().c_str(), 0, row.name, row.type, row.value), S_OK);
    const auto tags = dump();
    for (const Row& row : rows) {
        std::string name;
        for (const char16_t* p = row.name; *p; ++p)
            name += static_cast<char>(*p);
        EXPECT_EQ(tags.at(name), row.read);
    }

    // Binary (type 2) has no text form: the message, and no value handed over.
    ::testing::internal::CaptureStdout();
    SetWmaAttribute(win().c_str(), 0, u"WM/F", 2, u"x");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Unsupported data type for SetAttribute\n"), std::string::npos);

    ziptest::writeText(folder + "/text.wma", "not a media file");
    ::testing::internal::CaptureStdout();
    const HRESULT hr =
        SetWmaAttribute(ziptest::windows(folder + "/text.wma").c_str(), 0, u"WM/G", 1, u"x");
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(line.rfind("Could not open the file ", 0), 0u) << line;
    EXPECT_EQ(ziptest::readText(folder + "/text.wma"), "not a media file");
    CWmaTagWriter writer;
    EXPECT_EQ(writer.WriteTags(ziptest::windows(folder + "/text.wma"), u"T", u"", u"", u"", u"", 1,
                               u"", u""),
              0);
    EXPECT_EQ(SetWmaAttribute(nullptr, 0, u"WM/A", 1, u"x"), E_INVALIDARG);
}

}  // namespace
}  // namespace talmo::common
