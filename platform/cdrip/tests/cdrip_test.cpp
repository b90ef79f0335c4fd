// Audio CDs on disc images mapped as CD-ROM letters: tables of contents judged by cd-info, MCI
// open and close, and the CD ripper plug-in loaded as the tag server loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cdrip/disc.h"
#include "cdrip/drive.h"
#include "cdrip/ripper_plugin.h"
#include "disc_peer.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/mci.h"
#include "win/module.h"
#include "win/registry.h"

namespace talmo::cdrip {
namespace {

using talmo::testkit::run;
using talmo::testkit::shellQuote;

// The disc images of a test: D: a 3-track audio disc, F: a data disc, G: a CUE sheet that is
// missing, E: a removable drive.
class Discs : public ::testing::Test {
  protected:
    std::string folder;
    std::string audio, data, damaged;
    // Track lengths in sectors: 3 s + 10, 5 s + 40, 7 s + 74.
    std::vector<int> lengths = {235, 415, 599};

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/testhome/cdrip-scratch/" + info->name();
        run("rm -rf " + shellQuote(folder) + " && mkdir -p " + shellQuote(folder + "/player"));
        audio = folder + "/audio.cue";
        data = folder + "/data.cue";
        damaged = folder + "/damaged.cue";
        ASSERT_TRUE(cdtest::makeDisc(shellQuote(audio) + " 235 415 599"));
        ASSERT_TRUE(cdtest::makeDisc("--data " + shellQuote(data) + " 300"));
        run("printf 'FILE \"nothing.bin\" BINARY\\n  TRACK 01 AUDIO\\n' > " + shellQuote(damaged));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        std::string drives = "D=" + audio + ":cdrom;F=" + data + ":cdrom;G=" + folder +
                             "/missing.cue:cdrom;H=" + damaged + ":cdrom;E=" + folder +
                             "/player:removable";
        setenv("TALMO_DRIVES", drives.c_str(), 1);
        fs::refreshDrives();
    }
};

using cdtest::cdInfo;

TEST_F(Discs, TheTableOfContentsAgreesWithCdInfo) {
    std::map<int, long> judge = cdInfo(audio);
    ASSERT_EQ(judge.size(), 4u) << "three tracks and the lead-out";
    std::optional<Toc> toc = readToc(u'D');
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->tracks.size(), 3u);
    EXPECT_EQ(toc->leadoutLsn, judge[170]);
    for (int i = 1; i <= 3; ++i) {
        const Track& t = toc->tracks[static_cast<std::size_t>(i - 1)];
        long next = i < 3 ? judge[i + 1] : judge[170];
        EXPECT_EQ(t.number, i);
        EXPECT_TRUE(t.audio);
        EXPECT_EQ(t.startLsn, judge[i]);
        EXPECT_EQ(t.sectors, next - judge[i]);
        EXPECT_EQ(t.seconds(), (next - judge[i]) / 75);
        EXPECT_EQ(t.sectors, lengths[static_cast<std::size_t>(i - 1)]);
    }
    EXPECT_EQ(readToc(u'd')->tracks.size(), 3u) << "a lower-case letter names the same drive";
    std::optional<Toc> dataToc = readToc(u'F');
    ASSERT_TRUE(dataToc);
    EXPECT_TRUE(dataToc->audioTracks().empty());
    EXPECT_EQ(cdromLetters(), (std::vector<char16_t>{u'D', u'F', u'G', u'H'}));
}

TEST_F(Discs, DrivesWithoutAReadableAudioDisc) {
    struct Case {
        char16_t letter;
        DWORD error;
    } cases[] = {
        {u'E', ERROR_INVALID_DRIVE},  // removable, not a CD-ROM drive
        {u'Q', ERROR_INVALID_DRIVE},  // no such drive
        {u'G', ERROR_NOT_READY},      // the medium is missing
        {u'H', ERROR_NOT_READY},      // an image whose BIN file is missing
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_FALSE(readToc(c.letter, &error)) << static_cast<char>(c.letter);
        EXPECT_EQ(error, c.error) << static_cast<char>(c.letter);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// Disc images are outside input: a damaged CUE sheet gives no table or a sane one, never a crash.
// (libcdio reads the BIN file named after the sheet, whatever its FILE line says.)
TEST_F(Discs, DamagedCueSheets) {
    const std::string head = "FILE \"sheet.bin\" BINARY\n";
    auto track = [](int n, const char* mode, const char* msf) {
        char text[80];
        std::snprintf(text, sizeof text, "  TRACK %02d %s\n    INDEX 01 %s\n", n, mode, msf);
        return std::string(text);
    };
    const long full = 1249 * 2352;  // audio.bin
    struct Case {
        const char* what;
        std::string sheet;
        long binBytes;
        bool readable;
    } cases[] = {
        {"a sound sheet", head + track(1, "AUDIO", "00:00:00") + track(2, "AUDIO", "00:03:10"),
         full, true},
        {"an audio and a data track",
         head + track(1, "AUDIO", "00:00:00") + track(2, "MODE1/2352", "00:05:00"), full, true},
        {"tracks out of order",
         head + track(1, "AUDIO", "00:00:00") + track(2, "AUDIO", "00:05:00") +
             track(3, "AUDIO", "00:01:00"),
         full, false},
        {"a track beyond the data",
         head + track(1, "AUDIO", "00:00:00") + track(2, "AUDIO", "99:59:74"), full, false},
        {"data shorter than the first track", head + track(1, "AUDIO", "00:00:00"), 100, false},
        {"an empty BIN file", head + track(1, "AUDIO", "00:00:00"), 0, false},
        {"track numbers past 99", head + track(99, "AUDIO", "00:00:00") + "  TRACK 150 AUDIO\n",
         full, false},
        {"no tracks", head, full, false},
        {"a track without its index", head + "  TRACK 01 AUDIO\n", full, false},
        {"not a sheet", std::string(2000, '\x9c'), full, false},
    };
    std::string sheet = folder + "/sheet.cue", bin = folder + "/sheet.bin";
    setenv("TALMO_DRIVES", ("D=" + sheet + ":cdrom").c_str(), 1);
    fs::refreshDrives();
    for (const Case& c : cases) {
        run("printf '%s' " + shellQuote(c.sheet) + " > " + shellQuote(sheet) + " && head -c " +
            std::to_string(c.binBytes) + " " + shellQuote(folder + "/audio.bin") + " > " +
            shellQuote(bin));
        DWORD error = 0;
        std::optional<Toc> toc = readToc(u'D', &error);
        if (c.readable) {
            EXPECT_TRUE(toc) << c.what;
        }
        if (!toc) {
            EXPECT_TRUE(error == ERROR_NOT_READY || error == ERROR_READ_FAULT) << c.what;
            continue;
        }
        EXPECT_EQ(error, 0u) << c.what;
        EXPECT_FALSE(toc->tracks.empty()) << c.what;
        EXPECT_LE(toc->tracks.size(), 99u) << c.what;
        for (const Track& t : toc->tracks) {
            EXPECT_GE(t.startLsn, 0) << c.what;
            EXPECT_GE(t.sectors, 0) << c.what;
            EXPECT_LE(t.startLsn + t.sectors, toc->leadoutLsn) << c.what;
        }
    }
}

// ---- MCI ---------------------------------------------------------------------------------------

TEST_F(Discs, MciOpensAndClosesCdAudioDevices) {
    char16_t ret[64] = {};
    ASSERT_EQ(
        mciSendStringW(u"open D:\\ type cdaudio shareable wait alias CD1234", ret, 64, nullptr),
        0u);
    MCIDEVICEID id = static_cast<MCIDEVICEID>(std::stoul(std::string(ret, ret + 1)));
    EXPECT_GT(id, 0u);
    EXPECT_EQ(talmo::cdrip::mciDeviceLetter(id), u'D');
    EXPECT_EQ(mciSendStringW(u"open D:\\ type cdaudio alias CD1234", ret, 64, nullptr),
              MCIERR_DUPLICATE_ALIAS);
    EXPECT_EQ(mciSendCommandW(id, MCI_CLOSE, MCI_WAIT, 0), 0u);
    EXPECT_EQ(talmo::cdrip::mciDeviceLetter(id), 0);
    EXPECT_EQ(mciSendCommandW(id, MCI_CLOSE, MCI_WAIT, 0), MCIERR_INVALID_DEVICE_ID);

    ASSERT_EQ(mciSendStringW(u"open cdaudio alias first", ret, 64, nullptr), 0u);
    EXPECT_EQ(mciSendStringW(u"close FIRST", nullptr, 0, nullptr), 0u) << "aliases ignore case";
    EXPECT_EQ(mciSendStringW(u"close first", nullptr, 0, nullptr), MCIERR_INVALID_DEVICE_NAME);

    struct Case {
        const char16_t* command;
        MCIERROR error;
    } cases[] = {
        {u"open E:\\ type cdaudio alias a", MCIERR_INVALID_DEVICE_NAME},
        {u"open G:\\ type cdaudio alias b", MCIERR_DEVICE_NOT_READY},
        {u"open D:\\ type waveaudio alias c", MCIERR_INVALID_DEVICE_NAME},
        {u"open D:\\ type cdaudio loudly alias d", MCIERR_UNRECOGNIZED_KEYWORD},
        {u"play D:", MCIERR_UNRECOGNIZED_COMMAND},
        {u"", MCIERR_UNRECOGNIZED_COMMAND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mciSendStringW(c.command, ret, 64, nullptr), c.error);
    EXPECT_EQ(mciSendCommandW(1, MCI_OPEN, 0, 0), MCIERR_NULL_PARAMETER_BLOCK);
    EXPECT_EQ(mciSendCommandW(1, 0x0806 /* play */, 0, 0), MCIERR_UNRECOGNIZED_COMMAND);
    ASSERT_EQ(mciSendStringW(u"open D: type cdaudio alias x1", ret, 64, nullptr), 0u);
    ASSERT_EQ(mciSendStringW(u"open D: type cdaudio alias x2", ret, 64, nullptr), 0u);
    EXPECT_EQ(mciSendCommandW(MCI_ALL_DEVICE_ID, MCI_CLOSE, MCI_WAIT, 0), 0u);
    EXPECT_EQ(mciSendStringW(u"close x1", nullptr, 0, nullptr), MCIERR_INVALID_DEVICE_NAME);
}

// The message form of an open: the CD audio type by number and the drive's letter as element.
TEST_F(Discs, MciOpensByMessageWithTheTypeNumberAndTheLetter) {
    const auto cdAudio = reinterpret_cast<LPCWSTR>(static_cast<DWORD_PTR>(MCI_DEVTYPE_CD_AUDIO));
    const auto waveAudio = reinterpret_cast<LPCWSTR>(static_cast<DWORD_PTR>(522));
    constexpr DWORD_PTR kFlags =
        MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT | MCI_OPEN_SHAREABLE | MCI_WAIT;
    struct Case {
        const char* what;
        DWORD_PTR flags;
        LPCWSTR type;
        LPCWSTR element;
        MCIERROR error;
        char16_t letter;
    } cases[] = {
        {"bare letter", kFlags, cdAudio, u"D", 0, u'D'},
        {"lower-case letter", kFlags, cdAudio, u"d", 0, u'D'},
        {"drive root", kFlags, cdAudio, u"D:\\", 0, u'D'},
        {"type by name", MCI_OPEN_TYPE | MCI_OPEN_ELEMENT, u"cdaudio", u"D", 0, u'D'},
        {"first drive", MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID, cdAudio, nullptr, 0, u'D'},
        {"no such drive", kFlags, cdAudio, u"E", MCIERR_INVALID_DEVICE_NAME, 0},
        {"drive without a disc", kFlags, cdAudio, u"G", MCIERR_DEVICE_NOT_READY, 0},
        {"not a letter", kFlags, cdAudio, u"1", MCIERR_INVALID_DEVICE_NAME, 0},
        {"a path", kFlags, cdAudio, u"D:\\x.cda", MCIERR_INVALID_DEVICE_NAME, 0},
        {"another type", kFlags, waveAudio, u"D", MCIERR_INVALID_DEVICE_NAME, 0},
        {"neither type nor element", MCI_WAIT, nullptr, nullptr, MCIERR_INVALID_DEVICE_NAME, 0},
    };
    std::vector<MCIDEVICEID> opened;
    for (const Case& c : cases) {
        MCI_OPEN_PARMSW open{0, 0, c.type, c.element, nullptr};
        EXPECT_EQ(mciSendCommandW(0, MCI_OPEN, c.flags, reinterpret_cast<DWORD_PTR>(&open)),
                  c.error)
            << c.what;
        if (c.error) continue;
        EXPECT_EQ(talmo::cdrip::mciDeviceLetter(open.wDeviceID), c.letter) << c.what;
        for (MCIDEVICEID other : opened)
            EXPECT_NE(other, open.wDeviceID) << c.what << ": a new device each time";
        opened.push_back(open.wDeviceID);
    }
    for (MCIDEVICEID id : opened)
        EXPECT_EQ(mciSendCommandW(id, MCI_CLOSE, MCI_WAIT, 0), 0u);
}

// ---- the plug-in -------------------------------------------------------------------------------

struct Plugin {
    HMODULE module = nullptr;
    CreateCDRipperObjectFn create = nullptr;
    DestroyCDRipperObjectFn destroy = nullptr;
    Plugin() {
        module = LoadLibraryW(u"CDRipperPlugin");
        if (!module) return;
        create = reinterpret_cast<CreateCDRipperObjectFn>(
            GetProcAddress(module, "createCDRipperObject"));
        destroy = reinterpret_cast<DestroyCDRipperObjectFn>(
            GetProcAddress(module, "destroyCDRipperObject"));
    }
    ~Plugin() {
        if (module) FreeLibrary(module);
    }
};

TEST_F(Discs, ThePluginReadsTheTrackTable) {
    Plugin plugin;
    ASSERT_NE(plugin.create, nullptr);
    ASSERT_NE(plugin.destroy, nullptr);
    CDRipperObject* object = nullptr;
    ASSERT_EQ(plugin.create(&object), 0);
    ASSERT_NE(object, nullptr);
    const CDRipperFunctions* f = object->functions;
    EXPECT_EQ(f->version(object), 1);
    EXPECT_EQ(f->driveCount(object), 4);
    EXPECT_EQ(f->driveLetter(object, 0), 'D');
    EXPECT_EQ(f->driveLetter(object, 9), 0);
    EXPECT_EQ(f->selectedDrive(object), 0);
    EXPECT_EQ(f->trackCount(object), -1);

    std::int32_t status = 0;
    std::int32_t table[kCDRipperTableSize];
    EXPECT_EQ(f->prepare(object, &status), CDRIPPER_NO_SELECTION);
    EXPECT_EQ(f->readTrackTable(object, table, &status), CDRIPPER_NO_SELECTION);
    EXPECT_EQ(f->selectDrive(object, 'e'), CDRIPPER_NO_DRIVE);
    EXPECT_EQ(f->selectDrive(object, 'E'), CDRIPPER_NO_DRIVE);
    EXPECT_EQ(f->selectDrive(object, 'G'), CDRIPPER_OK);
    EXPECT_EQ(f->prepare(object, &status), CDRIPPER_NOT_READY);
    EXPECT_EQ(status, static_cast<std::int32_t>(ERROR_NOT_READY));
    EXPECT_EQ(f->selectDrive(object, 'F'), CDRIPPER_OK);
    EXPECT_EQ(f->prepare(object, &status), CDRIPPER_NOT_AUDIO);

    ASSERT_EQ(f->selectDrive(object, 'D'), CDRIPPER_OK);
    EXPECT_EQ(f->selectedDrive(object), 'D');
    status = -1;
    ASSERT_EQ(f->prepare(object, &status), CDRIPPER_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(f->trackCount(object), 3);
    std::fill(std::begin(table), std::end(table), -7);
    ASSERT_EQ(f->readTrackTable(object, table, &status), CDRIPPER_OK);
    EXPECT_EQ(table[0], 3);
    EXPECT_EQ(table[1], 3);
    EXPECT_EQ(table[2], 5);
    EXPECT_EQ(table[3], 7);
    EXPECT_EQ(table[4], 0);
    EXPECT_EQ(table[kCDRipperTableSize - 1], 0);
    EXPECT_EQ(f->readTrackTable(object, nullptr, &status), CDRIPPER_BAD_ARGUMENT);
    EXPECT_EQ(plugin.destroy(object), 0);
}

TEST_F(Discs, ThePluginInstallsItselfAsTheCurrentRipper) {
    Plugin plugin;
    using InstallFn = HRESULT (*)(BOOL, LPCWSTR);
    auto install = reinterpret_cast<InstallFn>(GetProcAddress(plugin.module, "DllInstall"));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install(TRUE, u"no semicolon"), E_FAIL);
    EXPECT_EQ(install(TRUE, nullptr), E_INVALIDARG);
    ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
    auto text = [](const std::u16string& key, const char16_t* name) {
        char16_t buffer[512] = {};
        DWORD size = sizeof buffer;
        if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer,
                         &size) != ERROR_SUCCESS)
            return std::u16string(u"<missing>");
        return std::u16string(buffer);
    };
    std::u16string root = u"Software\\Talmo\\Talmo Hub\\Plugins\\CDRipper";
    EXPECT_EQ(text(root, u"Current"), u"CDRipperPlugin");
    std::u16string module = text(root + u"\\CDRipperPlugin", u"Module");
    char16_t expected[MAX_PATH] = {};
    GetModuleFileNameW(plugin.module, expected, MAX_PATH);
    EXPECT_EQ(module, expected);
    // The recorded path loads the same module.
    HMODULE again = LoadLibraryW(module.c_str());
    EXPECT_EQ(again, plugin.module);
    if (again) FreeLibrary(again);
    ASSERT_EQ(install(FALSE, u"Talmo;Talmo Hub"), S_OK);
    EXPECT_EQ(text(root, u"Current"), u"<missing>");
    EXPECT_EQ(text(root + u"\\CDRipperPlugin", u"Module"), u"<missing>");
}

TEST_F(Discs, TracksPlayAsTheImageHoldsThemAndFailuresSayWhy) {
    const struct {
        char16_t letter;
        int track;
        DWORD error;
    } rows[] = {
        {u'D', 2, 0},
        {u'd', 3, 0},
        {u'D', 4, ERROR_INVALID_PARAMETER},
        {u'D', 0, ERROR_INVALID_PARAMETER},
        {u'F', 1, ERROR_NOT_SUPPORTED},  // a data track
        {u'G', 1, ERROR_NOT_READY},
        {u'E', 1, ERROR_INVALID_DRIVE},
        {u'Q', 1, ERROR_INVALID_DRIVE},
    };
    for (const auto& row : rows) {
        DWORD error = 12345;
        std::unique_ptr<audio::Source> source = openTrack(row.letter, row.track, &error);
        EXPECT_EQ(error, row.error) << static_cast<char>(row.letter) << row.track;
        EXPECT_EQ(source != nullptr, row.error == 0) << static_cast<char>(row.letter) << row.track;
    }
    // Track 2 from its start and from a place inside it, against the BIN file's bytes.
    DWORD error = 0;
    std::unique_ptr<audio::Source> track = openTrack(u'D', 2, &error);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->format().sampleRate, 44100u);
    EXPECT_EQ(track->format().channels, 2u);
    EXPECT_EQ(track->lengthFrames(), 415 * 588);
    auto all = [&] {
        std::string out;
        std::vector<std::uint8_t> block;
        while (track->next(block))
            out.append(block.begin(), block.end());
        EXPECT_FALSE(track->failed());
        return out;
    };
    const std::string bin = folder + "/audio.bin";
    auto slice = [&](long skipBytes, long bytes) {
        return run("tail -c +" + std::to_string(skipBytes + 1) + " " + shellQuote(bin) +
                   " | head -c " + std::to_string(bytes) + " | md5sum");
    };
    auto md5 = [&](const std::string& bytes) {
        const std::string file = folder + "/got.raw";
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return run("md5sum < " + shellQuote(file));
    };
    EXPECT_EQ(md5(all()), slice(235L * 2352, 415L * 2352));
    ASSERT_TRUE(track->seekFrame(1000));
    EXPECT_EQ(md5(all()), slice(235L * 2352 + 4000, 415L * 2352 - 4000));
    ASSERT_TRUE(track->seekFrame(415 * 588));
    EXPECT_EQ(all(), "");

    EXPECT_EQ(driveDescription(u'd'), u"audio.cue");
    EXPECT_EQ(driveDescription(u'E'), u"");
    EXPECT_TRUE(isReady(u'D'));
    EXPECT_FALSE(isReady(u'G'));
    const int before = doorRequests(u'D');
    EXPECT_FALSE(openDoor(u'D')) << "an image has no tray";
    EXPECT_FALSE(openDoor(u'd'));
    EXPECT_EQ(doorRequests(u'D') - before, 2) << "every request is counted, in either case";
    EXPECT_EQ(doorRequests(u'Q'), 0);
}

}  // namespace
}  // namespace talmo::cdrip
