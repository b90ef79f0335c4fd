// The firmware image checks against images written by an independent Python script, and the
// whole-file replacement they are written with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware_image.h"
#include "safe_copy.h"
#include "talmo/testkit/command.h"
#include "win/path.h"

namespace {

using namespace talmo::devices;

class FirmwareImage : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-firmware-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    // An image made by the script; its output is the CRC it wrote.
    std::string make(const std::string& name, const std::string& options = "") {
        const std::string path = dir_ + "/" + name;
        int status = -1;
        const std::string out =
            talmo::testkit::run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                                    "/devices/tests/make_firmware.py' '" + path + "' " + options,
                                &status);
        EXPECT_EQ(status, 0) << out;
        return out.substr(0, out.find('\n'));
    }
    std::u16string win(const std::string& name) const {
        return *talmo::fs::toWindows(dir_ + "/" + name);
    }
    void raw(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir_;
};

TEST(FirmwareCrc, TheCheckedAreaHasNoInitialOrFinalInversion) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(firmwareCrc(abc, 3), 0xCA6598D0u);
    EXPECT_EQ(firmwareCrc(abc, 0), 0u);
}

TEST_F(FirmwareImage, VerificationTable) {
    struct Case {
        const char* name;
        std::string options;  // for the script; empty name of raw bytes below
        std::uint32_t result;
    };
    const Case cases[] = {
        {"good.img", "", kFirmwareVerified},
        {"flipped.img", "--flip 100", kFirmwareCrcMismatch},
        {"magic-only.img", "--no-header-version", kFirmwareVerified},
        {"version-only.img", "--no-magic", kFirmwareVerified},
        {"neither.img", "--no-magic --no-header-version", kFirmwareBadHeader},
        {"end-past-file.img", "--end 5000", kFirmwareBadHeader},
        {"end-inside-header.img", "--end 16", kFirmwareBadHeader},
        // The CRC covers the whole image after the header or the image is refused: stubs whose
        // checked area ends early verify nothing of what the player would run.
        {"header-alone.img", "--size 32 --end 32", kFirmwareBadHeader},
        {"empty-area.img", "--end 32", kFirmwareBadHeader},
        {"stub-52-bytes.img", "--size 52 --end 32", kFirmwareBadHeader},
        {"short-area.img", "--end 100", kFirmwareBadHeader},
        {"area-one-short.img", "--end 4095", kFirmwareBadHeader},
        {"smallest.img", "--size 52 --offset 33", kFirmwareVerified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, c.options);
        testing::internal::CaptureStdout();
        EXPECT_EQ(verifyFirmwareImage(win(c.name)), c.result);
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.result == kFirmwareVerified) {
            EXPECT_EQ(said.rfind("The file image is VERIFIED with CRC32 ", 0), 0u) << said;
        }
        if (c.result == kFirmwareCrcMismatch) {
            EXPECT_NE(said.find("The file image DOES NOT VERIFY!\n Calculated CRC32 is 0x"),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("  Value from Header file is 0x"), std::string::npos) << said;
        }
        if (c.result == kFirmwareBadHeader) {
            EXPECT_EQ(said, "");
        }
    }
    // The text names the CRC the script wrote.
    const std::string crc = make("named.img");
    testing::internal::CaptureStdout();
    verifyFirmwareImage(win("named.img"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The file image is VERIFIED with CRC32 " + crc + "\n");
}

TEST_F(FirmwareImage, ShortMissingAndReadOnlyFiles) {
    raw("ten.img", std::string("QSOS\x00\x02\x01\x00"
                               "ab",
                               10));  // the magic, but too short for the header
    raw("empty.img", "");
    EXPECT_EQ(verifyFirmwareImage(win("ten.img")), kFirmwareBadHeader);
    EXPECT_EQ(verifyFirmwareImage(win("empty.img")), kFirmwareBadHeader);
    // The release steps of the handles never obtained count as failed too.
    EXPECT_EQ(verifyFirmwareImage(win("missing.img")), kFirmwareOpenFailed | kFirmwareUnmapFailed |
                                                           kFirmwareCloseMappingFailed |
                                                           kFirmwareCloseFileFailed);
    make("locked.img");
    chmod((dir_ + "/locked.img").c_str(), 0444);
    testing::internal::CaptureStdout();
    EXPECT_EQ(verifyFirmwareImage(win("locked.img")), kFirmwareVerified);  // opened read-only
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(firmwareHeaderIsSound(win("ten.img"), 40));
    EXPECT_TRUE(firmwareHeaderIsSound(win("locked.img"), 40));
    EXPECT_FALSE(firmwareHeaderIsSound(win("locked.img"), 4090));  // version text past the end
}

// A file larger than any image of the family is refused before it is read: here a sound header
// over a sparse body.
TEST_F(FirmwareImage, AnImageLargerThanTheFamilyTakesIsRefused) {
    const std::uint64_t size = kLargestFirmwareImage + 1;
    std::string header(32, '\0');
    header.replace(0, 4, "QSOS");
    for (int i = 0; i < 4; ++i)
        header[20 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    raw("huge.img", header);
    std::filesystem::resize_file(dir_ + "/huge.img", size);
    testing::internal::CaptureStdout();
    EXPECT_EQ(verifyFirmwareImage(win("huge.img")), kFirmwareBadHeader);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(firmwareHeaderIsSound(win("huge.img"), 40));
}

TEST_F(FirmwareImage, TheVersionTextIsTwelveAnsiBytesAtTheOffset) {
    make("a.img", "--version 'V2.01 \xc3\xa9t\xc3\xa9' --offset 64");  // é in the ANSI page
    EXPECT_EQ(readFirmwareVersion(win("a.img"), 64), u"V2.01 \u00e9t\u00e9");
    make("full.img", "--version ABCDEFGHIJKLMNOP --offset 64");  // cut at 12, no terminator
    EXPECT_EQ(readFirmwareVersion(win("full.img"), 64), u"ABCDEFGHIJKL");
    EXPECT_EQ(readFirmwareVersion(win("a.img"), 4090), u"");  // fewer than 12 bytes there
    EXPECT_EQ(readFirmwareVersion(win("missing.img"), 0), u"");
    EXPECT_EQ(readFirmwareVersion(u"", 0), u"");
}

TEST_F(FirmwareImage, AReplacedFileIsTheSourceOrStaysAsItWas) {
    raw("old", "old contents");
    raw("new", "new contents, longer");
    ASSERT_TRUE(copyFileReplacing(win("new"), win("old")));
    std::ifstream in(dir_ + "/old", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new contents, longer");
    EXPECT_FALSE(copyFileReplacing(win("absent"), win("old")));
    std::ifstream again(dir_ + "/old", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new contents, longer");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/old.new"));
    ASSERT_TRUE(copyFileReplacing(win("new"), win("made")));  // a missing target is created
}

}  // namespace

// The lists a run writes on the player keep their size while it writes them: an append, a
// shorter rewrite and a longer one leave the file as long as it was (NULs after the text),
// unless the text needs more room, which the file then takes in one step with room to spare.
// A list of an earlier version (no room after its text) reads as it did and grows once.
TEST_F(FirmwareImage, AListIsWrittenInPlaceInTheRoomItWasMadeWith) {
    const std::uint64_t room = kListRoom;
    struct Case {
        const char* what;
        std::string before;  // the file's bytes
        std::string text;
        bool append;
        std::string read;     // its text afterwards
        std::uint64_t bytes;  // its size afterwards
    };
    const std::string big(room, 'x');
    const Case cases[] = {
        {"append", paddedListText("head\none\n"), "two\n", true, "head\none\ntwo\n", room},
        {"append after a line cut short", paddedListText("head\non"), "two\n", true,
         "head\non\ntwo\n", room},
        {"rewrite shorter", paddedListText("head\none\ntwo\n"), "head\n", false, "head\n", room},
        {"rewrite longer", paddedListText("head\n"), "head\none\ntwo\n", false, "head\none\ntwo\n",
         room},
        {"an earlier version's list", "head\none\n", "two\n", true, "head\none\ntwo\n", room},
        {"no room left", paddedListText("head\n"), big, true, "head\n" + big, 2 * room},
    };
    // Each case also with the file's bytes given, as a caller that keeps them does: nothing is
    // read (the handle cannot read), and the bytes given become the file's.
    for (const bool given : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (given ? ", its bytes given" : ""));
            raw("list", c.before);
            HANDLE h = CreateFileW(win("list").c_str(),
                                   given ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            std::string known = c.before;
            EXPECT_TRUE(writeListInPlace(h, c.text, c.append, true, given ? &known : nullptr));
            CloseHandle(h);
            std::ifstream in(dir_ + "/list", std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (given) EXPECT_EQ(known, bytes);
            EXPECT_EQ(listTextOf(bytes), c.read);
            EXPECT_EQ(bytes.size(), c.bytes);
            // Room to spare after the text, all NULs.
            EXPECT_GE(bytes.size(), c.read.size() + room / 8);
            EXPECT_EQ(bytes.find_first_not_of('\0', c.read.size()), std::string::npos);
        }
}
