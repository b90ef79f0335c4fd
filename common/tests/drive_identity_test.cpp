// The drive identity query against canned device answers given through the SCSI transport seam.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/drive_identity.h"
#include "win/drives.h"
#include "win/ioctl.h"

namespace {

// 56 bytes of INQUIRY data with the given fields laid in (vendor at 8, product at 16, serial at
// 36), the rest zero.
std::vector<std::uint8_t> answer(const std::string& vendor, const std::string& product,
                                 const std::string& serial) {
    std::vector<std::uint8_t> data(56, 0);
    std::copy(vendor.begin(), vendor.end(), data.begin() + 8);
    std::copy(product.begin(), product.end(), data.begin() + 16);
    std::copy(serial.begin(), serial.end(), data.begin() + 36);
    return data;
}

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class DriveIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-identity-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_DRIVES", ("E=" + dir_ + ":removable").c_str(), 1);
        talmo::fs::refreshDrives();
        talmo::fs::setScsiTransport([this](const talmo::fs::DriveInfo& d,
                                           const talmo::fs::ScsiCommand& c,
                                           talmo::fs::ScsiAnswer& a) -> BOOL {
            ++calls_;
            letter_ = d.letter;
            command_ = c;
            if (!reply_) return FALSE;
            a = *reply_;
            return TRUE;
        });
    }
    void TearDown() override {
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    int calls_ = 0;
    char16_t letter_ = 0;
    talmo::fs::ScsiCommand command_;
    std::optional<talmo::fs::ScsiAnswer> reply_;
};

TEST_F(DriveIdentity, SendsTheFixedInquiryReadOnly) {
    reply_ = talmo::fs::ScsiAnswer{true, 0, answer("TALMO", "Q5", "1"), {}};
    std::vector<std::u16string> id;
    EXPECT_TRUE(queryDriveIdentity(u"E", id));
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(letter_, u'E');
    EXPECT_EQ(command_.cdb, (std::vector<std::uint8_t>{0x12, 0x20, 0xCD, 0x00, 0x38, 0x00}));
    EXPECT_EQ(command_.transferLength, 56u);
    EXPECT_EQ(command_.senseLength, 18);
    EXPECT_EQ(command_.timeoutSeconds, 20u);
}

struct Case {
    const char* name;
    bool sent;  // the transport delivered an answer
    bool completed;
    std::uint8_t status;
    std::vector<std::uint8_t> data;
    std::vector<std::u16string> expected;
};

TEST_F(DriveIdentity, CannedAnswersGiveTheThreeFieldsOrNone) {
    auto zeroInside = answer("TAL", "Q5 Player", "SN42");
    zeroInside[8 + 3] = 0;  // a zero byte inside the vendor field stays a character
    const std::vector<Case> cases = {
        {"blank padded",
         true,
         true,
         0,
         answer("TALMO   ", "Q5 Player       ", "SN0001              "),
         {u"TALMO   ", u"Q5 Player       ", u"SN0001              "}},
        {"zero bytes inside fields",
         true,
         true,
         0,
         zeroInside,
         {wide(std::string("TAL\0\0\0\0\0", 8)), wide(std::string("Q5 Player\0\0\0\0\0\0\0", 16)),
          wide(std::string("SN42\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20))}},
        {"longer answer is cut at 56",
         true,
         true,
         0,
         [] {
             auto d = answer("V", "P", "S");
             d.resize(96, 'z');
             return d;
         }(),
         {wide(std::string("V") + std::string(7, '\0')),
          wide(std::string("P") + std::string(15, '\0')),
          wide(std::string("S") + std::string(19, '\0'))}},
        {"short answer",
         true,
         true,
         0,
         [] {
             auto d = answer("TALMO", "Q5", "SN");
             d.resize(40);
             return d;
         }(),
         {}},
        {"check condition", true, true, 0x02, answer("TALMO", "Q5", "SN"), {}},
        {"not completed", true, false, 0, answer("TALMO", "Q5", "SN"), {}},
        {"transport failure", false, false, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sent)
            reply_ = talmo::fs::ScsiAnswer{c.completed, c.status, c.data, {}};
        else
            reply_.reset();
        std::vector<std::u16string> id{u"stale"};
        // An opened volume answers true whether or not the device gave its identity.
        EXPECT_TRUE(queryDriveIdentity(u"E", id));
        EXPECT_EQ(id, c.expected);
    }
}

TEST_F(DriveIdentity, AVolumeThatCannotBeOpenedAnswersFalse) {
    reply_ = talmo::fs::ScsiAnswer{true, 0, answer("TALMO", "Q5", "SN"), {}};
    std::vector<std::u16string> id{u"stale"};
    EXPECT_FALSE(queryDriveIdentity(u"Q", id));  // no such drive
    EXPECT_TRUE(id.empty());
    EXPECT_FALSE(queryDriveIdentity(u"", id));
    EXPECT_FALSE(queryDriveIdentity(u"EE", id));
    EXPECT_EQ(calls_, 0);
}

// Without the seam a test drive answers from its identity keys, as a device would.
TEST_F(DriveIdentity, ATestDriveAnswersFromItsKeys) {
    talmo::fs::setScsiTransport(nullptr);
    setenv("TALMO_DRIVES",
           ("E=" + dir_ + ":removable:vendor=TALMO:product=Q5 Player:serial=A1").c_str(), 1);
    talmo::fs::refreshDrives();
    std::vector<std::u16string> id;
    EXPECT_TRUE(queryDriveIdentity(u"E", id));
    EXPECT_EQ(id, (std::vector<std::u16string>{u"TALMO   ", u"Q5 Player       ",
                                               u"A1                  "}));
}

}  // namespace
