// The WMA encoder behind the ripper: tracks of a make_disc.py image through CDRip.so and
// WMAConnect.so, judged by ffprobe and mutagen; the plug-in's statuses through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cd_ripper.h"
#include "disc_peer.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/text.h"
#include "wma_connect.h"
#include "wma_encoder.h"
#include "zip_test_support.h"

namespace talmo::ripping {
namespace {

namespace sfs = std::filesystem;

// Gives each test its own scratch folder with registry, cache, save folder, installation root and
// disc image, so no test sees the files of another. Everything is reached through environment
// variables, which have to be set before the code that reads them runs.
class WmaRip : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ziptest::scratch(
            "wma-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The store is reopened after the variable changes, so that the cache value below goes
        // into this test's registry.
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        sfs::create_directories(folder + "/save");
        sfs::create_directories(folder + "/cache");
        const std::u16string cache = ziptest::windows(folder + "/cache");
        // ripCacheFolder() reads this value, which puts the encoder's temporary files where the
        // tests can list them. The size is in bytes and includes the terminator, hence (length +
        // 1) * 2.
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        u"cache", REG_SZ, cache.c_str(),
                        static_cast<DWORD>((cache.size() + 1) * 2));
        install(true);
        // Track lengths are in disc frames of 1/75 second, so track 2 with 412 frames lasts about
        // 5.49 seconds.
        ASSERT_TRUE(cdtest::makeDisc(ziptest::quote(folder + "/disc.cue") + " 300 412 150"));
        // Maps drive D to the image; the refresh after it makes the drive list follow the new
        // value.
        setenv("TALMO_DRIVES", ("D=" + folder + "/disc.cue:cdrom").c_str(), 1);
        fs::refreshDrives();
        registerWmaEncoder();
        ripper = std::make_unique<CCDRipper>();
        ripper->setSaveFolder(ziptest::windows(folder + "/save"));
        ASSERT_TRUE(ripper->SetUp());
    }
    // Builds the installation root, and can be called again to take the plug-in away.
    // TALMO_BUILD_DIR must be set, because a std::string cannot be made from a null pointer.
    void install(bool withPlugin) {
        const std::string root = folder + "/root";
        sfs::create_directories(root + "/lib");
        const std::string lib = std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/";
        // A loaded library is never written over: it is replaced by a new file, or removed.
        if (!sfs::exists(root + "/lib/CDRip.so"))
            sfs::copy_file(lib + "CDRip.so", root + "/lib/CDRip.so");
        // Removing only unlinks the name: a copy that is already loaded stays mapped, and the new
        // file is a separate one.
        sfs::remove(root + "/lib/WMAConnect.so");
        if (withPlugin) sfs::copy_file(lib + "WMAConnect.so", root + "/lib/WMAConnect.so");
        setenv("TALMO_HOME", root.c_str(), 1);
    }
    // Rips one track to its end and returns the ripper's result, or -1 at once when StartRip gives
    // an empty path, since there is then no rip to wait for.
    int ripTrack(int track, const std::u16string& title, std::u16string* path = nullptr) {
        const std::u16string p =
            ripper->StartRip(0, track, title, u"Artist", u"", u"2001", u"", u"", u"");
        if (path) *path = p;
        if (p.empty()) return -1;
        WaitForSingleObject(ripper->finishedEvent(), INFINITE);
        // The finished event alone is not taken as the end: the loop waits until the ripper also
        // reports that it is idle, and only then is the result read.
        while (ripper->ripping())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ripper->Stop();
        return ripper->lastResult();
    }
    // Lists hidden files too, one name per line, so an empty string means that the folder holds
    // nothing at all.
    std::string files(const std::string& sub) {
        return ziptest::run("ls -A " + ziptest::quote(folder + "/" + sub));
    }
    // The output format drops the section wrappers and leaves plain "key=value" lines, which the
    // tests search for.
    std::string probe(const std::string& file, const std::string& entries) {
        std::string out = ziptest::run("ffprobe -v error -show_entries " + entries +
                                       " -of default=nw=1 " + ziptest::quote(file));
        return out;
    }
    std::string folder;
    std::unique_ptr<CCDRipper> ripper;
};

TEST_F(WmaRip, ATrackBecomesATaggedWmaFileAtTheReturnedPath) {
    ripper->setBitRate(64);
    std::u16string path;
    ASSERT_EQ(ripTrack(2, u"AC/DC Live", &path), kRipFinished);
    // The slash cannot stand in a file name and is dropped, and the track number becomes a
    // two-digit prefix.
    EXPECT_EQ(path, ziptest::windows(folder + "/save") + u"\\02 ACDC Live.wma");
    EXPECT_EQ(files("save"), "02 ACDC Live.wma\n");
    // The temporary file has been moved away, not copied and left behind.
    EXPECT_EQ(files("cache"), "");
    const std::string file = folder + "/save/02 ACDC Live.wma";
    const std::string info = probe(file, "stream=codec_name,sample_rate,channels,bit_rate");
    EXPECT_NE(info.find("codec_name=wmav2"), std::string::npos) << info;
    EXPECT_NE(info.find("sample_rate=44100"), std::string::npos) << info;
    EXPECT_NE(info.find("channels=2"), std::string::npos) << info;
    EXPECT_NE(info.find("bit_rate=64000"), std::string::npos) << info;
    const double seconds = std::stod(ziptest::run(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 " + ziptest::quote(file)));
    // 412 / 75 is about 5.493 seconds; the tolerance of 0.05 is less than four disc frames.
    EXPECT_NEAR(seconds, 412 / 75.0, 0.05);
    const std::string tags =
        ziptest::run("/usr/bin/python3 " +
                     ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                    "/platform/asf/tests/asf_peer.py") +
                     " dump " + ziptest::quote(file));
    EXPECT_NE(tags.find("WM/Track\tDWORD\t0\t" + std::string("31") + "\n"), std::string::npos)
        << tags;  // "1"
    // The dump shows a value as the hex of its text: 3032 is "02", and 417274697374 below is
    // "Artist".
    EXPECT_NE(tags.find("WM/TrackNumber\tSTRING\t0\t3032\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Author\tSTRING\t0\t417274697374\n"), std::string::npos) << tags;
    // An empty comment text leaves no attribute at all.
    EXPECT_EQ(tags.find("Description"), std::string::npos) << tags;

    // A second rip of the track replaces the file.
    const auto before = sfs::last_write_time(file);
    // Keeps the two write times apart even where the file system's time stamps are coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ripTrack(2, u"AC/DC Live"), kRipFinished);
    EXPECT_EQ(files("save"), "02 ACDC Live.wma\n");
    EXPECT_NE(sfs::last_write_time(file), before);
}

// With no title given, the default "AudioTrack 01" has to appear both in the file name and in the
// Title tag.
TEST_F(WmaRip, EmptyTextsLeaveOnlyTheDefaultTitle) {
    ASSERT_EQ(ripper->StartRip(0, 1, u"", u"", u"", u"", u"", u"", u"").empty(), false);
    WaitForSingleObject(ripper->finishedEvent(), INFINITE);
    while (ripper->ripping())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ripper->Stop();
    ASSERT_EQ(ripper->lastResult(), kRipFinished);
    EXPECT_EQ(files("save"), "01 AudioTrack 01.wma\n");
    const std::string tags =
        ziptest::run("/usr/bin/python3 " +
                     ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                    "/platform/asf/tests/asf_peer.py") +
                     " dump " + ziptest::quote(folder + "/save/01 AudioTrack 01.wma"));
    // Turns the expected text into the dump's form. The unsigned char keeps bytes above 7f from
    // being sign-extended, and the buffer holds two digits and the terminator.
    auto hex = [](std::string_view text) {
        std::string out;
        char b[3];
        for (unsigned char c : text) {
            std::snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    EXPECT_NE(tags.find(std::string("Title\tSTRING\t0\t") + hex("AudioTrack 01") + "\n"),
              std::string::npos)
        << tags;
    // Unknown fields are left out rather than filled with placeholders.
    for (const char* name : {"Author", "WM/AlbumTitle", "WM/Genre", "WM/Year"})
        EXPECT_EQ(tags.find(std::string(name) + "\t"), std::string::npos) << name << "\n" << tags;
}

// Breaks the rip at three different stages: creating the compression object, moving the finished
// file, and loading the plug-in. The folders are checked once at the end, so a leftover from any
// stage shows.
TEST_F(WmaRip, FailuresLeaveNoFileAnywhere) {
    ripper->setBitRate(8);  // refused by the encoder
    EXPECT_EQ(ripTrack(1, u"a"), kRipNotStarted);
    ripper->setBitRate(128);
    // The move fails: the save folder does not exist.
    ripper->setSaveFolder(ziptest::windows(folder + "/save") + u"\\absent");
    // Here the audio is encoded in full; Close() then fails to move it, and deletes the temporary
    // file.
    EXPECT_EQ(ripTrack(1, u"b"), kRipStopped);
    ripper->setSaveFolder(ziptest::windows(folder + "/save"));
    // No plug-in in the installation.
    install(false);
    // A new ripper knows nothing of the earlier settings, so the save folder and SetUp() are
    // needed again.
    ripper = std::make_unique<CCDRipper>();
    ripper->setSaveFolder(ziptest::windows(folder + "/save"));
    ASSERT_TRUE(ripper->SetUp());
    EXPECT_EQ(ripTrack(1, u"c"), kRipNotStarted);
    EXPECT_EQ(files("save"), "");
    EXPECT_EQ(files("cache"), "");
}

// Track 2 is the longest on the disc. The Stop has to arrive before it is finished, since a
// completed rip would leave its file in the save folder.
TEST_F(WmaRip, AStopLeavesNoFile) {
    ASSERT_FALSE(ripper->StartRip(0, 2, u"x", u"", u"", u"", u"", u"", u"").empty());
    ASSERT_TRUE(ripper->Stop(30000));
    EXPECT_EQ(ripper->lastResult(), kRipStopped);
    EXPECT_EQ(files("save"), "");
    EXPECT_EQ(files("cache"), "");
}

// Drives CWmaEncoder directly, without the ripper, so that the temporary file can be examined
// between the steps.
TEST_F(WmaRip, OnlyTheUserMayReadTheAudioOnItsWayButTheTrackIsShared) {
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // Keeps the permission bits and drops the file type, which st_mode also carries.
        return st.st_mode & 0777;
    };
    // The mask decides the final mode: 0666 with 022 taken away gives the 0644 expected below. It
    // applies to the whole process, so it is put back at the end.
    const mode_t mask = umask(022);
    CRipJob job;
    job.title = u"t";
    job.trackNumber = 1;
    CWmaEncoder encoder;
    // Init has to come first, because it binds the plug-in functions that Open calls.
    ASSERT_EQ(encoder.Init(job), 0);
    ASSERT_EQ(encoder.Open(ziptest::windows(folder + "/save") + u"\\01 t", 44100, 2), 0);
    std::vector<std::string> temporary;
    for (const auto& e : sfs::directory_iterator(folder + "/cache"))
        temporary.push_back(e.path().string());
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_EQ(modeOf(temporary[0]), 0600u);
    // A tenth of a second of stereo: 4410 frames of two samples. EncodeChunk takes the count of
    // samples, 8820, not of frames or bytes.
    const std::vector<std::int16_t> silence(2 * 4410, 0);
    ASSERT_EQ(encoder.EncodeChunk(silence.data(), static_cast<int>(silence.size())), 0);
    EXPECT_EQ(modeOf(temporary[0]), 0600u);  // the encoder writes into the file made for it
    ASSERT_EQ(encoder.Close(0), 0);
    EXPECT_EQ(modeOf(folder + "/save/01 t.wma"), 0644u);
    EXPECT_EQ(files("cache"), "");
    umask(mask);
}

// Calls the plug-in as a host would, by exported name only, and checks each status against the
// table in wma_connect.h.
TEST(WmaConnect, StatusesThroughTheExports) {
    const std::string folder = ziptest::scratch("wma-connect");
    void* h = dlopen((std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/WMAConnect.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto create =
        reinterpret_cast<WmaCreateNewCompressionObject>(dlsym(h, "CreateNewCompressionObject"));
    auto settings = reinterpret_cast<WmaSetSettings>(dlsym(h, "SetSettings"));
    auto data = reinterpret_cast<WmaNewDataBlockArrived>(dlsym(h, "ANewDataBlockArrived"));
    auto destroy =
        reinterpret_cast<WmaDeleteCompressionObject>(dlsym(h, "DeleteCompressionObject"));
    ASSERT_TRUE(create && settings && data && destroy);
    for (const char* name :
         {"GetExtensionYouCreate", "SetIDTagElement", "ShowConfigBit", "RemoveConfigBit"})
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    // The derived fields follow from the others: a block is 2 channels * 2 bytes = 4, and a second
    // is 44100 * 4 = 176400 bytes.
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    // Starts at a value that is no status, so a call that writes nothing cannot pass for a
    // success.
    std::int32_t status = -1;
    const std::string out = folder + "/out.wma";
    const std::string path = text::toNarrow(ziptest::windows(out), CP_UTF8);
    settings(8, -1, 44100, 0);
    create(path.c_str(), &status, &format);
    EXPECT_EQ(status, 1);  // refused bit rate
    settings(96, -1, 44100, -1);
    // The null path is refused as a bad argument before any encoder is made.
    create(nullptr, &status, &format);
    EXPECT_EQ(status, 3);
    const std::int32_t handle = create(path.c_str(), &status, &format);
    ASSERT_EQ(status, 0);
    // One second of stereo: 88200 samples, passed on as 176400 bytes.
    std::vector<std::int16_t> samples(44100 * 2, 1000);
    data(handle, samples.data(), static_cast<std::int32_t>(samples.size() * 2), 0, &status);
    EXPECT_EQ(status, 0);
    // No object has this handle, which is a bad argument (3) and not a write failure (2).
    data(handle + 100, samples.data(), 4, 0, &status);
    EXPECT_EQ(status, 3);
    // A null pointer is allowed with zero bytes; the final flag then finishes the file.
    data(handle, nullptr, 0, 1, &status);
    EXPECT_EQ(status, 0);
    // The object still exists until it is deleted, so the handle is good and the write itself
    // fails.
    data(handle, samples.data(), 4, 0, &status);
    EXPECT_EQ(status, 2);  // written after the end
    // Objects go before dlclose, since their code lives in the library.
    destroy(handle);
    EXPECT_NE(ziptest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           ziptest::quote(out))
                  .find("wmav2"),
              std::string::npos);
    dlclose(h);
}

}  // namespace
}  // namespace talmo::ripping
