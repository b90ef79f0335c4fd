#include <gtest/gtest.h>

#include "common/resources.h"
#include "common/time_size_format.h"
#include "win/utf.h"

namespace {

class Formats : public ::testing::Test {
  protected:
    void SetUp() override {
        auto b = std::make_shared<talmo::resources::Bundle>();
        b->strings = {{604, u"hours"}, {605, u"min"}, {606, u"sec"}};
        talmo::resources::install(b);
    }
    void TearDown() override { talmo::resources::install(nullptr); }
};

}  // namespace

TEST_F(Formats, SizesInKilobytes) {
    const std::pair<DWORD, const char16_t*> cases[] = {
        {0, u"0 KB"},
        {1023, u"1023 KB"},
        {1024, u"1.00 MB"},
        {1536, u"1.50 MB"},
        {1048575, u"1024.00 MB"},
        {1048576, u"1.00 GB"},
        {4294967295u, u"4096.00 GB"},
    };
    for (const auto& [kb, text] : cases)
        EXPECT_EQ(FormatSizeKB(kb), text) << kb;
}

TEST_F(Formats, PlayTimesUseTheBundleWords) {
    const std::pair<DWORD, const char16_t*> cases[] = {
        {0, u"0 sec"},       {60, u"60 sec"},      {61, u"1.0 min"},     {90, u"1.5 min"},
        {3600, u"60.0 min"}, {3601, u"1.0 hours"}, {5400, u"1.5 hours"},
    };
    for (const auto& [s, text] : cases)
        EXPECT_EQ(FormatPlayTime(s), text) << s;
    talmo::resources::install(nullptr);
    EXPECT_EQ(FormatPlayTime(90), u"1.5 ");
}
