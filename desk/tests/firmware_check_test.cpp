// The firmware image check as the application control uses it, against images whose CRC an
// independent Python script computed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "firmware_image.h"
#include "talmo/testkit/command.h"
#include "win/path.h"

namespace {

using namespace talmo::devices;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

// GoogleTest builds a new fixture object for each test, so every test works in its own temporary
// folder and no image carries over from another.
class FirmwareCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array rather than a literal, because mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/talmo-deskfw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The file name is quoted for the shell but the options are not, so "--size 4096 --end 100"
    // reaches the script as four arguments. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void make(const std::string& name, const std::string& options) {
        int status = -1;
        const std::string out = run("/usr/bin/python3 " +
                                        shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                                                   "/devices/tests/make_firmware.py") +
                                        " " + shellQuote(dir_ + "/" + name) + " " + options,
                                    &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::u16string win(const std::string& name) const {
        return *talmo::fs::toWindows(dir_ + "/" + name);
    }
    std::string dir_;
};

TEST_F(FirmwareCheck, ResultTable) {
    struct Case {
        const char* name;
        const char* options;
        std::uint32_t result;
        const char* said;  // what standard output starts with
    };
    // Either mark alone is enough to verify, while having neither gives 5. The length rows probe
    // the limits: an end of 4096 in a 4096-byte image passes, and 4097 is refused.
    const Case cases[] = {
        {"good.img", "", 0, "The file image is VERIFIED with CRC32 0x"},
        {"magic-only.img", "--no-header-version", 0, "The file image is VERIFIED"},
        {"word-only.img", "--no-magic", 0, "The file image is VERIFIED"},
        {"neither.img", "--no-magic --no-header-version", 5, ""},
        {"flipped.img", "--flip 2000", 7, "The file image DOES NOT VERIFY!\n Calculated CRC32 is"},
        // A checked area that stops short of the image's end leaves code unchecked: a stub.
        {"length32.img", "--end 32", 5, ""},
        {"stub-52-bytes.img", "--size 52 --end 32", 5, ""},
        {"length100.img", "--size 4096 --end 100", 5, ""},
        {"length31.img", "--end 31", 5, ""},
        {"past-end.img", "--size 4096 --end 4097", 5, ""},
        {"at-end.img", "--size 4096 --end 4096", 0, "The file image is VERIFIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, c.options);
        // Capturing starts after the image is made, so the text compared below comes from the
        // check alone.
        testing::internal::CaptureStdout();
        EXPECT_EQ(verifyFirmwareImage(win(c.name)), c.result);
        const std::string said = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only at the start. An empty expectation
        // matches any output, so the rows that give 5 fix the result and not the text.
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        if (c.result == 7) {
            EXPECT_NE(said.find("Value from Header file is 0x"), std::string::npos);
        }
    }
    std::ofstream(dir_ + "/ten.img", std::ios::binary) << "QSOS\x00\x02\x01\x00xy";
    EXPECT_EQ(verifyFirmwareImage(win("ten.img")), 5u);
    // A missing file has its own code, distinct from the 5 of an unusable image.
    EXPECT_EQ(verifyFirmwareImage(win("missing.img")), 0x71u);
    make("readonly.img", "");
    // For an ordinary user mode 0444 rules out opening for writing, so a pass shows that read
    // access is enough.
    chmod((dir_ + "/readonly.img").c_str(), 0444);
    testing::internal::CaptureStdout();
    EXPECT_EQ(verifyFirmwareImage(win("readonly.img")), 0u);
    testing::internal::GetCapturedStdout();
}

}  // namespace
