#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "settings.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

class DeviceSettings : public ::testing::Test {
  protected:
    ScratchFolder scratch_;
};

TEST_F(DeviceSettings, EmptyKeyReadsDev0) {
    useRegistry(scratch_, deviceSettings("Dev0", 100, 5000, {{"TIT2", 1, "C", 40, 1}}) +
                              deviceSettings("Dev1", 7, 9, {}));
    PCRegistryUtils reg;
    std::int32_t value = -1;
    EXPECT_TRUE(getMaxDatabaseRecords(reg, u"", &value));
    EXPECT_EQ(value, 100);
    EXPECT_TRUE(getMaxCacheMemory(reg, u"", &value));
    EXPECT_EQ(value, 5000);
    EXPECT_TRUE(getMaxDatabaseRecords(reg, u"Dev1", &value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(getColumnKeyCount(reg, u"", &value));
    EXPECT_EQ(value, 1);
    const auto limits = readDeviceLimits(u"");
    EXPECT_EQ(limits.maxRecords, 100);
    EXPECT_EQ(limits.cacheLimit, 5000);
    EXPECT_EQ(limits.columnSlots, 1);
}

TEST_F(DeviceSettings, MissingValuesCountAsZero) {
    useRegistry(scratch_, deviceSettings("Dev0", -1, -1, {}));
    PCRegistryUtils reg;
    std::int32_t value = 77;
    EXPECT_FALSE(getMaxDatabaseRecords(reg, u"Dev0", &value));
    EXPECT_EQ(value, 77);  // written only when read
    EXPECT_FALSE(getMaxCacheMemory(reg, u"Dev0", &value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(getColumnKeyCount(reg, u"Dev0", &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(getColumnKeyCount(reg, u"Dev9", &value));
    const auto limits = readDeviceLimits(u"Dev9");
    EXPECT_EQ(limits.maxRecords, 0);
    EXPECT_EQ(limits.cacheLimit, 0);
    EXPECT_EQ(limits.columnSlots, 0);
    std::u16string list = u"kept";
    EXPECT_FALSE(getColumnList(reg, u"Dev9", &list));
    EXPECT_EQ(list, u"kept");
}

TEST_F(DeviceSettings, ColumnListFollowsSerialNumbers) {
    struct Case {
        const char* what;
        std::vector<RegistryColumn> columns;
        std::u16string list;
    };
    const Case cases[] = {
        {"in order",
         {{"TALB", 3, "C", 8, 0}, {"TIT2", 1, "C", 8, 0}, {"TPE1", 2, "C", 8, 0}},
         u"TIT2;TPE1;TALB"},
        {"a gap",
         {{"AAAA", 1, "C", 8, 0}, {"BBBB", 2, "C", 8, 0}, {"CCCC", 4, "C", 8, 0}},
         u"AAAA;BBBB;"},
        {"a repeated number", {{"XA", 1, "C", 8, 0}, {"XB", 1, "C", 8, 0}}, u"XA;"},
        {"zero, missing and too large",
         {{"Z0", 0, "C", 8, 0}, {"ZM", -1, "C", 8, 0}, {"ZL", 9, "C", 8, 0}},
         u""},
    };
    int n = 0;
    for (const auto& k : cases) {
        ScratchFolder scratch(std::to_string(++n));
        useRegistry(scratch, deviceSettings("Dev0", 10, 10, k.columns));
        PCRegistryUtils reg;
        std::u16string list;
        EXPECT_TRUE(getColumnList(reg, u"", &list)) << k.what;
        EXPECT_EQ(list, k.list) << k.what;
    }
}

TEST_F(DeviceSettings, ColumnSettingsStopAtTheFirstMissingValue) {
    useRegistry(scratch_, deviceSettings("Dev0", 10, 10,
                                         {{"TRCK", 1, "Number", 4, 1},
                                          {"TIT2", 2, "", 40, 0},
                                          {"TPE1", 3, "-", 30, 1},
                                          {"TALB", 4, "C", -1, 1}}));
    PCRegistryUtils reg;
    std::u16string type;
    bool indexed = false;
    std::int32_t width = 0;
    EXPECT_TRUE(getColumnSettings(reg, u"", u"TRCK", &type, &indexed, &width));
    EXPECT_EQ(type, u"Number");
    EXPECT_TRUE(indexed);
    EXPECT_EQ(width, 4);
    EXPECT_TRUE(getColumnSettings(reg, u"", u"TIT2", &type, &indexed, &width));
    EXPECT_EQ(type, u"");
    EXPECT_FALSE(indexed);
    EXPECT_FALSE(getColumnSettings(reg, u"", u"TPE1", &type, &indexed, &width));
    EXPECT_TRUE(indexed);
    EXPECT_EQ(width, 30);
    width = 5;
    EXPECT_FALSE(getColumnSettings(reg, u"", u"TALB", &type, &indexed, &width));
    EXPECT_EQ(width, 5);
    EXPECT_FALSE(getColumnSettings(reg, u"", u"NOPE", &type, &indexed, &width));
}

}  // namespace
}  // namespace talmo::devicedb
