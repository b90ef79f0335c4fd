// The MTP device manager over a simulated MTP player: listing and metadata, threaded transfers
// with their status records, sync into safe folders, deletion, playlists, parameters. Files are
// judged with cmp and ls, metadata by reading the simulation's side file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "contract/portable_device_mgr.h"
#include "manager_events.h"
#include "object_transfer_link.h"
#include "records.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::testkit::run;
namespace fsys = std::filesystem;

using devtest::Recorder;
using devtest::Status;

// The records of a list VARIANT (freed here: block and records).
std::vector<PCSongRecord> takeRecords(VARIANT& v) {
    std::vector<PCSongRecord> out;
    // Anything but a filled list gives an empty result and leaves the VARIANT as it was, so a call
    // that answered with VT_EMPTY needs no special case.
    if (v.vt != (VT_BYREF | VT_I1) || !v.byref) return out;
    // The VARIANT carries no length; the number of entries is worked out from the block itself.
    const ULONG n = talmo::devices::listEntryCount<void*>(v.byref);
    auto** block = static_cast<PCSongRecord**>(v.byref);
    for (ULONG i = 0; i < n; ++i) {
        // The record is copied by value before its memory goes, so the result does not depend on
        // the block.
        out.push_back(*block[i]);
        CoTaskMemFree(block[i]);
    }
    CoTaskMemFree(v.byref);
    // Marked empty so that a second take of the same VARIANT does not free the block again.
    v.vt = VT_EMPTY;
    return out;
}

// The texts of a list VARIANT of BSTRs (freed here).
std::vector<std::u16string> takeTexts(VARIANT& v) {
    std::vector<std::u16string> out;
    if (v.vt != (VT_BYREF | VT_I1) || !v.byref) return out;
    const ULONG n = talmo::devices::listEntryCount<void*>(v.byref);
    auto** block = static_cast<BSTR*>(v.byref);
    for (ULONG i = 0; i < n; ++i) {
        // The entries are BSTRs: the length comes from the string's own prefix, and each is freed
        // with SysFreeString, while the block around them belongs to the task allocator.
        out.emplace_back(block[i], SysStringLen(block[i]));
        SysFreeString(block[i]);
    }
    CoTaskMemFree(v.byref);
    v.vt = VT_EMPTY;
    return out;
}

// A list of texts handed to the manager (task-allocator block and texts, which it takes over).
VARIANT textList(const std::vector<std::u16string>& texts) {
    auto** block = static_cast<char16_t**>(CoTaskMemAlloc(texts.size() * sizeof(char16_t*)));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // One more character for the closing zero, two bytes each: a text of 3 characters takes 8
        // bytes. These are plain zero-ended strings, not BSTRs.
        block[i] = static_cast<char16_t*>(CoTaskMemAlloc((texts[i].size() + 1) * 2));
        std::copy(texts[i].begin(), texts[i].end(), block[i]);
        block[i][texts[i].size()] = 0;
    }
    VARIANT v;
    v.vt = VT_BYREF | VT_I1;
    v.byref = block;
    return v;
}

// The block holds pointers to the caller's records, not copies. The records must outlive the call
// that gets the list; what the manager takes over is the block alone, as the tests pass records
// that live on their stack.
VARIANT recordList(const std::vector<const PCSongRecord*>& records) {
    auto** block = static_cast<const void**>(CoTaskMemAlloc(records.size() * sizeof(void*)));
    std::copy(records.begin(), records.end(), block);
    VARIANT v;
    v.vt = VT_BYREF | VT_I1;
    v.byref = block;
    return v;
}

std::string errorDescription() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return "<none>";
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string out = talmo::toUtf8(std::u16string(text ? text : u""));
    SysFreeString(text);
    return out;
}

// Each test gets a temporary folder of its own: "player" is what the simulated device serves, "pc"
// is the computer's drive D:. Tests change the player through mgr_ and judge the result directly
// in the folder.
class MtpLink : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-mtp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        player_ = dir_ + "/player";
        fsys::create_directories(player_ + "/Music");
        fsys::create_directories(dir_ + "/pc");
        // The computer's files are on D:, as clients name them.
        setenv("TALMO_DRIVES", ("D=" + dir_ + "/pc:fixed").c_str(), 1);
        // The drive map is read again here and the registry store reopened below, so that both
        // follow the variables just set and not those of an earlier test.
        talmo::fs::refreshDrives();
        setenv("TALMO_MTP_USB", "0", 1);
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        // Comes after reopenStore, so the settings land in this test's registry file.
        installSettings();
        HMODULE module = LoadLibraryW(u"ObjectTransferLink");
        ASSERT_NE(module, nullptr);
        // The registry file is new for each test, so the module has to register its class again
        // before CoCreateInstance can find it.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(module);

        static int counter = 0;
        // Process id and counter keep serials apart, both between tests of one run and between
        // processes running side by side: the second test of process 4711 gets "t4711n2".
        const std::string serial =
            "t" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
        talmo::mediadev::SimulatedDevice d;
        d.folder = player_;
        d.vid = 0x1234;
        d.pid = 0x5678;
        d.serial = talmo::toUtf16(serial);
        d.name = u"Q5 Test";
        name_ = talmo::mediadev::addSimulatedDevice(d);
        // The device key is the name up to its last "{", the brace left out: "abc{def}" would give
        // "abc". The paths the manager returns begin with this key.
        key_ = name_.substr(0, name_.rfind(u'{'));
        ASSERT_EQ(CoCreateInstance(CLSID_QSObjectTransferLink, nullptr, CLSCTX_ALL,
                                   IID_IPortableDeviceMgr6, mgr_.putVoid()),
                  S_OK);
        ComPtr<IWMDeviceManager2> platform;
        ASSERT_EQ(talmo::mediadev::getDeviceManager(platform.put()), S_OK);
        ASSERT_EQ(mgr_->setWMDMDeviceManager(platform.get()), S_OK);
        // The node must be the one installSettings writes its folders under.
        ASSERT_EQ(mgr_->setDeviceNodeID(Bstr(u"Dev0")), S_OK);
        ASSERT_EQ(mgr_->setActiveDevice(Bstr(name_)), S_OK);
    }
    void TearDown() override {
        // The test's own reference goes first; while it is held, the wait below could not succeed.
        mgr_ = nullptr;
        // A send's last step releases its progress object on the device's thread after the
        // client was told it ended: the test ends only once no object of the link is left, so
        // that none is released while the process is tearing the link's module down.
        if (HMODULE link = LoadLibraryW(u"ObjectTransferLink")) {
            // The module is loaded once more just to ask it whether objects remain; FreeLibrary
            // below balances this load.
            auto canUnload =
                reinterpret_cast<HRESULT (*)()>(GetProcAddress(link, "DllCanUnloadNow"));
            // If the export is not there, nothing can be asked and the wait is skipped.
            bool released = !canUnload;
            // Polls up to 3000 times with 10 ms between, about 30 seconds, before the test is
            // failed.
            for (int i = 0; i < 3000 && !released; ++i) {
                released = canUnload() == S_OK;
                if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(released) << "an object of the transfer link outlived its test";
            FreeLibrary(link);
        }
        talmo::mediadev::removeSimulatedDevice(name_);
        talmo::mediadev::drainNotifications();
        CoUninitialize();
        // The mapping is dropped before the folder behind D: is deleted.
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        // With an error code the removal does not throw, so a leftover file cannot abort the
        // teardown.
        std::error_code ec;
        fsys::remove_all(dir_, ec);
    }

    void installSettings(bool withMusic = true) {
        const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
        // Backslashes are escaped twice, once for C++ and once for the registry text: four in the
        // source are two in the text and one in the stored value, so the music folder is "Music\".
        std::u16string text =
            u"Windows Registry Editor Version 5.00\r\n\r\n"
            u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
            u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub\"\r\n\r\n[" +
            root + u"\\PortableDevice\\Devices\\Dev0]\r\n" +
            (withMusic ? u"\"MusicFolder\"=\"Music\\\\\"\r\n" : u"") +
            u"\"PlaylistFolder\"=\"Playlists\\\\\"\r\n"
            u"\"PlaylistVoiceFolder\"=\"Voice\\\\\"\r\n"
            u"\"TextFolder\"=\"Text\\\\\"\r\n"
            u"\"PhotosFolder\"=\"Photos\\\\\"\r\n\r\n[" +
            root +
            u"\\PortableDevice\\Devices\\Dev0\\DB]\r\n\"MAX_DATABASE_RECORDS\"=dword:00000028\r\n";
        ASSERT_EQ(talmo::registry::importText(text), ERROR_SUCCESS);
    }

    // Puts a file straight into the player's folder without going through the manager, making the
    // parent folders it needs. No metadata line is written for it.
    void write(const std::string& rel, std::size_t bytes, char fill = 'x') {
        fsys::create_directories(fsys::path(player_ + "/" + rel).parent_path());
        std::ofstream(player_ + "/" + rel, std::ios::binary) << std::string(bytes, fill);
    }
    // A file of the computer: its Linux path (for cmp) and its name as clients give it.
    std::string computerFile(const std::string& name, std::size_t bytes) {
        const std::string path = dir_ + "/pc/" + name;
        std::ofstream out(path, std::ios::binary);
        // The pattern runs 3, 10, 17 and so on, and repeats after 251 bytes. As 251 is prime, no
        // power-of-two block size is a multiple of the period, so cmp notices a block written
        // twice or in the wrong place.
        for (std::size_t i = 0; i < bytes; ++i)
            out.put(static_cast<char>((i * 7 + 3) % 251));
        return path;
    }
    static std::u16string windows(const std::string& name) {
        return u"D:\\" + talmo::toUtf16(name);
    }
    // Replaces the whole side file. A line holds, parted by tabs, "meta", the path with forward
    // slashes relative to the player, the attribute, a type number and the value.
    void sideFile(const std::string& lines) { std::ofstream(player_ + "/.mtp-metadata") << lines; }
    // The side file as it stands now; an empty string if there is none yet.
    std::string side() {
        std::ifstream in(player_ + "/.mtp-metadata");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The paths stand in single quotes for the shell, so blanks in folder names are fine but a
    // single quote would break the command. The code starts at -1, so a command that sets no
    // status counts as a difference.
    bool same(const std::string& a, const std::string& b) {
        int code = -1;
        run("cmp -s '" + a + "' '" + b + "'", &code);
        return code == 0;
    }
    // Checks the answer and takes the records. When the call fails and leaves the VARIANT empty,
    // the result is an empty list, so failing cases can ignore it.
    std::vector<PCSongRecord> list(const std::u16string& start, const std::u16string& formats,
                                   HRESULT expected = S_OK) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(mgr_->getDeviceContentList(Bstr(start), Bstr(formats), &v), expected);
        return takeRecords(v);
    }
    std::u16string uniqueIdOf(const std::u16string& path) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(mgr_->getMetadataForContent(Bstr(path), &v), S_OK);
        std::u16string id;
        if (v.vt == (VT_BYREF | VT_I1)) {
            // Here byref is the record itself and not a block of pointers, so takeRecords would
            // misread it. The id is taken out before the record is freed.
            id = static_cast<PCSongRecord*>(v.byref)->getExternalSongID();
            CoTaskMemFree(v.byref);
        }
        return id;
    }

    std::string dir_, player_;
    std::u16string name_, key_;
    ComPtr<IPortableDeviceMgr6> mgr_;
};

TEST_F(MtpLink, TheListingGivesPathsCodecsAndTheMetadataTable) {
    // The files cover a plain extension, an upper-case one in a subfolder, none at all, a name
    // ending in a dot, and one that the first filter leaves out.
    write("Music/a.mp3", 5000);
    write("Music/Sub/b.WMA", 9000);
    write("Music/noext", 10);
    write("Music/dot.", 10);
    write("Music/e.ogg", 10);
    // Year and the second Track are given as texts with more than the number in them, to show that
    // the leading digits are what counts.
    sideFile(
        "meta\tMusic/a.mp3\tWMDM/Author\t1\tArtist A\n"
        "meta\tMusic/a.mp3\tWMDM/Title\t1\tTitle A\n"
        "meta\tMusic/a.mp3\tWMDM/AlbumTitle\t1\tAlbum A\n"
        "meta\tMusic/a.mp3\tWMDM/Year\t1\t1999 (remaster)\n"
        "meta\tMusic/a.mp3\tWMDM/Duration\t4\t1234567890\n"
        "meta\tMusic/a.mp3\tWMDM/Track\t0\t7\n"
        "meta\tMusic/a.mp3\tWMDM/Bitrate\t0\t128000\n"
        "meta\tMusic/a.mp3\tWMDM/FileCreationDate\t7\t2004-05-06 07:08:09\n"
        "meta\tMusic/a.mp3\tWMDM/IsProtected\t3\t1\n"
        "meta\tMusic/Sub/b.WMA\tWMDM/Track\t1\t12th\n"
        "meta\tMusic/Sub/b.WMA\tWMDM/IsProtected\t3\t0\n");
    Recorder events(mgr_.get());
    // ".WMA" and "mp3" name the same formats as "wma" and "mp3"; a final ";" adds nothing.
    auto records = list(u"", u"mp3;.WMA;");
    ASSERT_EQ(records.size(), 2u);
    // Children come in name order: "Sub" before "a.mp3".
    const PCSongRecord& a = records[1];
    EXPECT_EQ(a.getFilePath(), key_ + u"\\Music\\a.mp3");
    EXPECT_EQ(a.getFileVolume(), key_);
    EXPECT_EQ(a.getString(kSongCodecType), u"mp3");
    EXPECT_EQ(a.getArtist(), u"Artist A");
    EXPECT_EQ(a.getTitle(), u"Title A");
    EXPECT_EQ(a.getAlbum(), u"Album A");
    EXPECT_EQ(a.getYear(), 1999);
    // 1234567890 divided by the 10000000 units of a second is 123.46, which becomes 123.
    EXPECT_EQ(a.getDurationSeconds(), 123);  // 100 ns units, rounded down
    EXPECT_EQ(a.getTrackNumber(), 7);
    EXPECT_EQ(a.getBitRate(), 128000);
    // Whether the rate varies is not known: that column stays empty.
    EXPECT_TRUE(rowops::isNull(a.getBuffer(), kSongsTable, kSongVariableBitRate));
    EXPECT_EQ(a.getFileSizeBytes(), 5000);
    EXPECT_EQ(a.getSourceTypeEnum(), 4);
    EXPECT_EQ(a.getString(kSongDRM), u"TRUE");
    // The third field of SYSTEMTIME is the weekday, so the 0 is no part of the date: this is
    // 2004-05-06 07:08:09, as in the side file.
    SYSTEMTIME st{2004, 5, 0, 6, 7, 8, 9, 0};
    double expected = 0;
    SystemTimeToVariantTime(&st, &expected);
    EXPECT_DOUBLE_EQ(rowops::getDate(a.getBuffer(), kSongsTable, kSongDateCreated), expected);
    EXPECT_FALSE(a.getExternalSongID().empty());

    const PCSongRecord& b = records[0];
    EXPECT_EQ(b.getFilePath(), key_ + u"\\Music\\Sub\\b.WMA");
    // The path keeps the file's own spelling, while the codec is the extension in lower case.
    EXPECT_EQ(b.getString(kSongCodecType), u"wma");
    EXPECT_EQ(b.getTrackNumber(), 12);  // a text track number is read as its number
    EXPECT_EQ(b.getString(kSongDRM), u"FALSE");

    // An empty entry between two ";" matches the files without an extension, the dotted one
    // included.
    auto bare = list(u"\\Music", u"ogg;;x");
    ASSERT_EQ(bare.size(), 3u);
    // Paths are given relative to the start folder: the file lies in Music, but a listing started
    // at \Music answers without that folder.
    EXPECT_EQ(bare[0].getFilePath(), key_ + u"\\dot.");
    EXPECT_EQ(bare[1].getFilePath(), key_ + u"\\e.ogg");
    EXPECT_EQ(bare[2].getFilePath(), key_ + u"\\noext");

    EXPECT_TRUE(events.crawl().empty());  // fewer than 20 items
    // One end per successful listing, the one for "mp3" and the one for "ogg".
    EXPECT_EQ(events.crawlDone(), 2);
    list(u"\\NoSuchFolder", u"*", E_INVALIDARG);
}

TEST_F(MtpLink, CrawlStatusComesEveryTwentyItems) {
    // Counting from 100 keeps the numbers at three digits, f100 to f144.
    for (int i = 0; i < 45; ++i)
        write("Music/f" + std::to_string(100 + i) + ".mp3", 100);
    Recorder events(mgr_.get());
    EXPECT_EQ(list(key_ + u"\\Music", u"*").size(), 45u);
    auto crawl = events.crawl();
    // Reports come at items 20 and 40; the last 5 items do not fill another step.
    ASSERT_EQ(crawl.size(), 2u);
    for (const auto& c : crawl) {
        EXPECT_EQ(c.phase, 0);
        EXPECT_EQ(c.text, u"Q5 Test");
        EXPECT_GE(c.percent, 0);
        EXPECT_LE(c.percent, 100);
    }
    EXPECT_EQ(events.crawlDone(), 1);
}

TEST_F(MtpLink, StepWiseListingPutsEachFolderBeforeItsContents) {
    write("Music/A/one.mp3", 10);
    write("Music/A/B/two.mp3", 10);
    write("Music/z.mp3", 10);
    write("Music/skip.txt", 10);
    Recorder events(mgr_.get());
    std::vector<std::u16string> paths;
    VARIANT v;
    VariantInit(&v);
    // skip.txt matches no entry of the filter and must not turn up among the paths.
    ASSERT_EQ(mgr_->getFirstContentOnDevice(Bstr(u"\\Music"), Bstr(u".;mp3"), &v), S_OK);
    while (v.vt == (VT_BYREF | VT_I1)) {
        auto* r = static_cast<PCSongRecord*>(v.byref);
        // The key is cut off, which leaves the path with its leading backslash.
        paths.push_back(r->getFilePath().substr(key_.size()));
        // A folder is recognised by the backslash at the end of its path, and its record has no
        // artist.
        if (r->getFilePath().back() == u'\\') {
            EXPECT_TRUE(r->getArtist().empty());
        }
        // Each step hands over a single record, freed here. The VARIANT is emptied before the next
        // call, because a step that finds nothing more may leave it as it is; the loop would then
        // read and free the same record again.
        CoTaskMemFree(r);
        v.vt = VT_EMPTY;
        ASSERT_EQ(mgr_->getNextContentOnDevice(&v), S_OK);
    }
    // The walk goes into a folder before it moves on to the next sibling, in name order: B and its
    // file come before one.mp3, and everything in A before z.mp3.
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"\\A\\", u"\\A\\B\\", u"\\A\\B\\two.mp3",
                                                  u"\\A\\one.mp3", u"\\z.mp3"}));
    EXPECT_EQ(events.crawlDone(), 1);
    // Once the end has been reported the listing is over, and a further step is an error, not
    // another empty item.
    EXPECT_EQ(mgr_->getNextContentOnDevice(&v), E_FAIL);

    // An empty start folder: an empty item, the end reported, S_OK.
    fsys::create_directories(player_ + "/Empty");
    ASSERT_EQ(mgr_->getFirstContentOnDevice(Bstr(u"\\Empty"), Bstr(u"*"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(events.crawlDone(), 2);
    EXPECT_EQ(mgr_->getNextContentOnDevice(&v), E_FAIL);
}

TEST_F(MtpLink, FailedPlatformCallsAreReportedThroughErrorInfo) {
    write("Music/Sub/x.mp3", 10);
    // Each case makes one platform call fail with hr and gives the start folder whose listing
    // meets that call. The answer is the manager's own code, which can differ from hr: a refused
    // GetStorageGlobals is answered with E_FAIL, a refused GetStorage with E_INVALIDARG. The
    // description still names the platform's code.
    struct Case {
        const char16_t* call;
        HRESULT hr;
        std::u16string start;
        HRESULT answer;
        std::string description;
    } cases[] = {
        {u"GetTotalSize", static_cast<HRESULT>(0x80045003u), u"", E_FAIL,
         "pGlobals->GetTotalSize(&dwSizeLow, &dwSizeHigh), Line 105, hr=x80045003"},
        {u"GetStorageGlobals", E_ACCESSDENIED, u"\\Music", E_FAIL,
         "pRoot->GetStorageGlobals(&pGlobals), Line 100, hr=x80070005"},
        {u"GetStorage", static_cast<HRESULT>(0x8004500Cu), u"\\Music\\Sub", E_INVALIDARG,
         "pPrevStorage->GetStorage(directoryName.c_str(), &pNextStorage), Line 1951, "
         "hr=x8004500c"},
        {u"EnumStorage", E_FAIL, u"\\Music", E_INVALIDARG,
         "m_pCurrentDevice->EnumStorage(&pEnumStorage), Line 1897, hr=x80004005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.call));
        talmo::mediadev::scriptMtpFailure(name_, c.call, c.hr);
        list(c.start, u"*", c.answer);
        // The text is compared whole, with the call, the line number and hr in lower-case hex, so
        // the numbers in it are part of what callers see. E_ACCESSDENIED, for example, appears as
        // x80070005.
        EXPECT_EQ(errorDescription(), c.description);
    }
    // The source is the ProgID.
    talmo::mediadev::scriptMtpFailure(name_, u"GetTotalFree", E_FAIL);
    // A new failure is needed here, since errorDescription has already taken the error object of
    // the last case.
    list(u"", u"*", E_FAIL);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    BSTR source = nullptr;
    info->GetSource(&source);
    EXPECT_EQ(std::u16string(source), u"ObjectTransferLink.QSObjectTransferLink.1");
    SysFreeString(source);
}

TEST_F(MtpLink, AThreadedAddReportsFromTheDeviceThreadAndWritesTheTags) {
    // 300 KiB, which the Begin record must show as a total of 300: sizes in the records count in
    // units of 1024 bytes.
    const std::string source = computerFile("song.mp3", 300 * 1024);
    PCSongRecord song;
    song.setArtist(u"Artist");
    song.setTitle(u"Title");
    song.setYear(2001);
    song.setDurationSeconds(61);
    song.setTrackNumber(3);
    song.setDRM(u"");  // an empty DRM text is no protection
    Recorder events(mgr_.get());
    VARIANT item;
    item.vt = VT_BYREF | VT_I1;
    // A single record is passed by its address, without a pointer block. It lives on the stack and
    // stays the caller's.
    item.byref = &song;
    ASSERT_EQ(mgr_->addContentToDevice(&item, Bstr(windows("song.mp3")),
                                       Bstr(key_ + u"\\Music\\x.mp3"), 1),
              S_OK);
    // The copy runs on another thread, so the file, the records and the side file are read after
    // the end event.
    ASSERT_TRUE(events.waitDone());
    EXPECT_TRUE(same(source, player_ + "/Music/x.mp3"));
    auto records = events.records();
    // At least a begin, one progress and an end.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().kind, kOperationBegin);
    EXPECT_EQ(records.front().total, 300u);
    EXPECT_EQ(records.back().kind, kOperationEnd);
    EXPECT_EQ(records.back().status, 0u);
    // The record names the file alone, without key or folder.
    EXPECT_EQ(records.back().destination, u"x.mp3");
    for (const Status& s : records) {
        EXPECT_EQ(s.index, -1);
        EXPECT_EQ(s.operation, kOperationTransferToDevice);
        // The events arrive on a thread other than the one that asked for the transfer.
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
    // The end event follows the last status record.
    EXPECT_EQ(events.log().back(), u"done");
    const std::string meta = side();
    EXPECT_NE(meta.find("meta\tMusic/x.mp3\tWMDM/Author\t1\tArtist\n"), std::string::npos);
    EXPECT_NE(meta.find("meta\tMusic/x.mp3\tWMDM/Year\t1\t2001\n"), std::string::npos);
    // The 61 seconds are written in units of 100 ns: 61 times 10000000 is 610000000.
    EXPECT_NE(meta.find("meta\tMusic/x.mp3\tWMDM/Duration\t4\t610000000\n"), std::string::npos);
    EXPECT_NE(meta.find("meta\tMusic/x.mp3\tWMDM/Track\t0\t3\n"), std::string::npos);
    EXPECT_EQ(meta.find("IsProtected"), std::string::npos);

    // Without a backslash the file lands in the first storage; a missing folder is refused.
    ASSERT_EQ(mgr_->addContentToDevice(nullptr, Bstr(windows("song.mp3")), Bstr(u"top.mp3"), 0),
              S_OK);
    // The recorder adds up the ends, so the second transfer is awaited as the second end.
    ASSERT_TRUE(events.waitDone(2));
    EXPECT_TRUE(same(source, player_ + "/top.mp3"));
    EXPECT_EQ(
        mgr_->addContentToDevice(nullptr, Bstr(windows("song.mp3")), Bstr(u"\\Missing\\y.mp3"), 0),
        E_INVALIDARG);
    // The key alone names the player and no file on it, so there is no name to write to.
    EXPECT_EQ(mgr_->addContentToDevice(nullptr, Bstr(windows("song.mp3")), Bstr(key_), 0),
              E_INVALIDARG);
}

TEST_F(MtpLink, ACancelStopsTheTransferAtItsNextProgress) {
    const std::string source = computerFile("big.mp3", 512 * 1024);
    // The target already exists with 10 bytes, which shows later whether the stopped copy has
    // touched it.
    write("Music/keep.mp3", 10, 'k');
    Recorder events(mgr_.get());
    // Cancelling from inside the begin event fixes the moment: the request is in place before the
    // first progress, so the number of records does not depend on how fast the copy runs.
    events.onRecord([this](const Status& s) {
        if (s.kind == kOperationBegin) mgr_->cancelCurrentOperation();
    });
    ASSERT_EQ(
        mgr_->addContentToDevice(nullptr, Bstr(windows("big.mp3")), Bstr(u"\\Music\\keep.mp3"), 0),
        S_OK);
    ASSERT_TRUE(events.waitDone());
    // Give the device thread time to finish the stopped copy.
    for (int i = 0; i < 3000 && fsys::exists(player_ + "/Music/keep.mp3.part"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto records = events.records();
    // The begin and the one progress that carries the cancel status. A cancelled transfer sends no
    // end record, just the end event.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].kind, kOperationProgress);
    EXPECT_EQ(records[1].status, 0x8004500Bu);
    EXPECT_EQ(events.log(), (std::vector<std::u16string>{u"status", u"status", u"done"}));
    // The old file stays whole.
    EXPECT_EQ(fsys::file_size(player_ + "/Music/keep.mp3"), 10u);
    // Looked at again after the wait for the partial file, to show that the stopped copy does not
    // send a second end event.
    EXPECT_EQ(events.done(), 1);
}

TEST_F(MtpLink, AnInsertThatFailsAtOnceEndsWithTheMappedCode) {
    const std::string source = computerFile("s.mp3", 1000);
    // On the left the code the platform call fails with, on the right the status expected in the
    // end record. Several failures share one status: 0x80004005 and 0x80045003 both give
    // 0xCFF9000D.
    const std::pair<std::uint32_t, std::uint32_t> table[] = {
        {0x80004005, 0xCFF9000D},
        {0x80045003, 0xCFF9000D},
        {0x80045001, 0xCFF90025},
        {0x80045002, 0xCFF90024},
        {0x80045004, 0xCFF90019},
        {0x80045005, 0xCFF90023},
        {0x80045006, 0xCFF90018},
        {0x8004500C, 0xCFF9001B},
        {0x8004500D, 0xCFF9001A},
        {0x8004500F, 0xCFF9001E},
        {0x80045010, 0xCFF90027},
        {0x80045011, 0xCFF9001C},
        {0x80045012, 0xCFF9001D},
        {0x80045013, 0xCFF90026},
        // A failure the table does not list still ends as a failure.
        {0x80070005, 0xCFF9000D},
    };
    Recorder events(mgr_.get());
    int n = 0;
    for (auto [platform, code] : table) {
        SCOPED_TRACE(platform);
        // The caller gets the platform's code back unchanged; the mapped one appears in the record
        // alone.
        talmo::mediadev::scriptMtpFailure(name_, u"Insert2", static_cast<HRESULT>(platform));
        EXPECT_EQ(
            mgr_->addContentToDevice(nullptr, Bstr(windows("s.mp3")), Bstr(u"\\Music\\s.mp3"), 0),
            static_cast<HRESULT>(platform));
        // Ends add up over the cases: the first waits for 1, the fifteenth for 15.
        ASSERT_TRUE(events.waitDone(++n));
        const Status end = events.records().back();
        EXPECT_EQ(end.kind, kOperationEnd);
        EXPECT_EQ(end.status, code);
    }
    EXPECT_FALSE(fsys::exists(player_ + "/Music/s.mp3"));
}

TEST_F(MtpLink, SyncPutsFilesIntoSafeArtistAndAlbumFolders) {
    // The control character has a literal of its own because a hex escape takes every hex digit
    // that follows: written together, "Bad" would be read as part of the number.
    struct Song {
        std::u16string artist, album;
        std::string file;
    } songs[] = {
        {u"Left/Right", u"Alb", "one.mp3"},
        {u"..", u"Alb", "two.mp3"},
        {u"", u"", "three.mp3"},
        {u"\x01"
         u"Bad",
         u"Alb.", "four.mp3"},
        {u"Name ", u"A:b", "five.mp3"},
    };
    // Sized once up front, since the list points at the elements and a growing vector would move
    // them.
    std::vector<PCSongRecord> records(std::size(songs));
    std::vector<const PCSongRecord*> pointers;
    for (std::size_t i = 0; i < std::size(songs); ++i) {
        // Sizes from 2000 to 2004 bytes, so that files put in each other's place cannot compare
        // equal.
        computerFile(songs[i].file, 2000 + i);
        records[i].setFilePath(windows(songs[i].file).c_str());
        // An empty text is not set at all, which leaves the field of three.mp3 without a value.
        if (!songs[i].artist.empty()) records[i].setArtist(songs[i].artist.c_str());
        if (!songs[i].album.empty()) records[i].setAlbum(songs[i].album.c_str());
        records[i].setTitle(u"T");
        pointers.push_back(&records[i]);
    }
    Recorder events(mgr_.get());
    VARIANT list = recordList(pointers);
    EXPECT_EQ(mgr_->syncDeviceWithPC(&list), S_OK);
    // Read without waiting: sync returns after the transfers have ended, one end event for each
    // file.
    EXPECT_EQ(events.done(), 5);
    // The C locale sorts by byte, so " Bad" with its leading blank comes first on any machine.
    const std::string tree = run("cd '" + player_ + "/Music' && find . -type f | LC_ALL=C sort");
    // A slash, a colon and a control character become blanks; "..", and names ending in a dot
    // or a blank, fall back to the folder above.
    EXPECT_EQ(tree,
              "./ Bad/four.mp3\n"
              "./A b/five.mp3\n"
              "./Alb/two.mp3\n"
              "./Left Right/Alb/one.mp3\n"
              "./three.mp3\n");
    EXPECT_TRUE(same(dir_ + "/pc/one.mp3", player_ + "/Music/Left Right/Alb/one.mp3"));
    EXPECT_TRUE(same(dir_ + "/pc/four.mp3", player_ + "/Music/ Bad/four.mp3"));
    EXPECT_TRUE(same(dir_ + "/pc/three.mp3", player_ + "/Music/three.mp3"));
    // The tag keeps the artist as given, even ".."; cleaning applies to the folder name alone.
    EXPECT_NE(side().find("meta\tMusic/Alb/two.mp3\tWMDM/Author\t1\t..\n"), std::string::npos);
    EXPECT_EQ(list.vt, VT_EMPTY);  // the block was taken over
}

TEST_F(MtpLink, SyncWithoutAMusicFolderFails) {
    // A node without a MusicFolder value.
    ASSERT_EQ(mgr_->setDeviceNodeID(Bstr(u"Dev1")), S_OK);
    VARIANT list = recordList({});
    EXPECT_EQ(mgr_->syncDeviceWithPC(&list), E_FAIL);
    EXPECT_EQ(errorDescription(), "NULL, Line 724, hr=x80004005");
}

TEST_F(MtpLink, DeletionNeverTakesTheWholePlayer) {
    write("Music/a.mp3", 10);
    write("Music/Sub/b.mp3", 10);
    write("Music/c.mp3", 10);
    // Four ways to name the root: nothing, a backslash, the key, and the key with a backslash.
    for (const std::u16string& root :
         {std::u16string(), std::u16string(u"\\"), key_, key_ + u"\\"}) {
        EXPECT_EQ(mgr_->deleteContentFromDevice(Bstr(root), 0), E_INVALIDARG);
    }
    EXPECT_TRUE(fsys::exists(player_ + "/Music/a.mp3"));
    // A folder goes with everything inside.
    EXPECT_EQ(mgr_->deleteContentFromDevice(Bstr(key_ + u"\\Music\\Sub"), 0), S_OK);
    EXPECT_FALSE(fsys::exists(player_ + "/Music/Sub"));
    // One missing path among several: the others go, the first failure is answered.
    std::vector<BSTR> paths{SysAllocString(u"\\Music\\a.mp3"), SysAllocString(u"\\Music\\gone.mp3"),
                            SysAllocString(u"\\Music\\c.mp3")};
    // Unlike the lists made by textList, this block holds BSTRs and is not taken over by the call,
    // so the test frees both.
    auto** block = static_cast<BSTR*>(CoTaskMemAlloc(paths.size() * sizeof(BSTR)));
    std::copy(paths.begin(), paths.end(), block);
    VARIANT v;
    v.vt = VT_BYREF | VT_I1;
    v.byref = block;
    // The missing path stands in the middle, so the removal of c.mp3 shows that the loop goes on
    // after a failure.
    EXPECT_EQ(mgr_->deleteContentsFromDevice(&v, 0), E_INVALIDARG);
    EXPECT_FALSE(fsys::exists(player_ + "/Music/a.mp3"));
    EXPECT_FALSE(fsys::exists(player_ + "/Music/c.mp3"));
    // A folder stays even when its last files are deleted from it.
    EXPECT_TRUE(fsys::exists(player_ + "/Music"));
    for (BSTR b : paths)
        SysFreeString(b);
    CoTaskMemFree(block);  // the caller's
}

TEST_F(MtpLink, PlaylistsKeepTheirOrderAndDuplicates) {
    for (const char* f : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
        write(std::string("Music/") + f, 10);
    // The unique id is a third way to name an item, next to the path with and without the device
    // key.
    const std::u16string idOfC = uniqueIdOf(u"\\Music\\c.mp3");
    ASSERT_FALSE(idOfC.empty());
    // Reads a playlist by name, expects success and frees what comes back. An empty playlist gives
    // an empty vector.
    auto read = [&](const std::u16string& name) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(mgr_->readDevicePlaylist(Bstr(name), &v), S_OK);
        return takeTexts(v);
    };
    using Paths = std::vector<std::u16string>;

    // A list is used up by the call it is given to, so each call below gets a new one.
    VARIANT items =
        textList({u"\\Music\\b.mp3", key_ + u"\\Music\\a.mp3", u"\\Music\\b.mp3", idOfC});
    ASSERT_EQ(mgr_->createPlaylist(Bstr(key_ + u"\\Playlists\\Mix"), &items), S_OK);
    // Items are read back as paths without key or leading backslash, whichever way they were
    // given, and b.mp3 keeps both its places.
    EXPECT_EQ(read(u"Mix"),
              (Paths{u"Music\\b.mp3", u"Music\\a.mp3", u"Music\\b.mp3", u"Music\\c.mp3"}));
    EXPECT_NE(side().find("meta\tPlaylists/Mix\tWMDM/FormatCode\t0\t47621\n"), std::string::npos);

    // Adding appends what is new in the order given; what the playlist holds is not added again.
    items = textList({u"\\MUSIC\\D.MP3", u"\\music\\a.mp3", idOfC});
    // Paths are matched without regard to case: "\music\a.mp3" is found in the playlist and
    // skipped, as is the id of c.mp3. D.MP3 is new and appended under the name it has on the
    // player.
    ASSERT_EQ(mgr_->addPlaylistItems(Bstr(u"Mix"), &items), S_OK);
    EXPECT_EQ(read(u"Mix"), (Paths{u"Music\\b.mp3", u"Music\\a.mp3", u"Music\\b.mp3",
                                   u"Music\\c.mp3", u"Music\\d.mp3"}));
    // An item not on the player changes nothing.
    items = textList({u"\\Music\\a.mp3", u"\\Music\\none.mp3"});
    // The first item exists and the second does not; the reading after the removal below shows
    // that neither this call nor the next changed the list.
    EXPECT_EQ(mgr_->addPlaylistItems(Bstr(u"Mix"), &items), E_INVALIDARG);
    items = textList({u"\\Music\\none.mp3"});
    EXPECT_EQ(mgr_->removePlaylistItems(Bstr(u"Mix"), &items), E_INVALIDARG);
    // Removing drops every reference to the item; the rest keep their order.
    items = textList({u"\\Music\\B.mp3"});
    ASSERT_EQ(mgr_->removePlaylistItems(Bstr(u"Mix"), &items), S_OK);
    // Five entries less the two references to b.mp3 leave three.
    EXPECT_EQ(read(u"Mix"), (Paths{u"Music\\a.mp3", u"Music\\c.mp3", u"Music\\d.mp3"}));

    // An empty playlist reads as S_OK with nothing; names carry the device key.
    ASSERT_EQ(mgr_->createPlaylist(Bstr(u"Empty"), nullptr), S_OK);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(mgr_->readDevicePlaylist(Bstr(u"Empty"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    // An ordinary file in the playlist folder must not be listed as a playlist.
    write("Playlists/notes.txt", 4);
    EXPECT_EQ(mgr_->getDevicePlaylists(&v), S_OK);
    // In name order, not in the order of creation: Empty was made after Mix.
    EXPECT_EQ(takeTexts(v), (Paths{key_ + u"\\Playlists\\Empty", key_ + u"\\Playlists\\Mix"}));

    // A new item that is not there leaves the new playlist without items.
    items = textList({u"\\Music\\a.mp3", u"\\Music\\none.mp3"});
    EXPECT_EQ(mgr_->createPlaylist(Bstr(u"Broken"), &items), E_INVALIDARG);
    // The failed call still leaves the playlist itself behind, so reading it succeeds.
    EXPECT_TRUE(read(u"Broken").empty());

    // The key directly before the name, without backslash or folder, is accepted too. The new name
    // is given bare.
    EXPECT_EQ(mgr_->renameDevicePlaylist(Bstr(key_ + u"Mix"), Bstr(u"Best")), S_OK);
    EXPECT_EQ(read(u"Best").size(), 3u);
    EXPECT_EQ(mgr_->readDevicePlaylist(Bstr(u"Mix"), &v), E_INVALIDARG);
    EXPECT_EQ(mgr_->deletePlaylist(Bstr(u"Best")), S_OK);
    EXPECT_FALSE(fsys::exists(player_ + "/Playlists/Best"));
    EXPECT_TRUE(fsys::exists(player_ + "/Music/a.mp3"));  // the songs stay
    EXPECT_EQ(mgr_->deletePlaylist(Bstr(u"Best")), E_INVALIDARG);

    BSTR root = nullptr;
    EXPECT_EQ(mgr_->getPortablePlaylistRoot(&root), S_OK);
    // The roots join key and folder without a backslash between them and end in one, as the
    // folder's setting does.
    EXPECT_EQ(std::u16string(root), key_ + u"Playlists\\");
    SysFreeString(root);
    EXPECT_EQ(mgr_->getPortableVoicePlaylistRoot(&root), S_OK);
    EXPECT_EQ(std::u16string(root), key_ + u"Voice\\");
    SysFreeString(root);
}

TEST_F(MtpLink, ParametersMetadataAndTheQuietMethods) {
    write("Music/a.mp3", 10);
    _DeviceParameters p{};
    p.deviceModelName = SysAllocString(u"caller's");
    // The call overwrites the pointer without freeing the old string, so the test keeps it to free
    // it itself.
    BSTR callers = p.deviceModelName;
    ASSERT_EQ(mgr_->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(std::u16string(p.friendlyName), u"Q5 Test");
    const auto space = fsys::space(player_);
    // Disk sizes are in KiB.
    EXPECT_EQ(p.totalDiskSpace, static_cast<UINT>(space.capacity / 1024));
    // Other processes may use the same disk between the two readings, so the free space may differ
    // by 64 MiB.
    EXPECT_NEAR(static_cast<double>(p.totalDiskFreeSpace),
                static_cast<double>(space.available / 1024), 64.0 * 1024);
    ASSERT_NE(p.pformatsSupported, nullptr);
    const ULONG codes = talmo::devices::listEntryCount<std::uint32_t>(p.pformatsSupported);
    EXPECT_EQ(codes, 5u);
    EXPECT_NE(std::find(p.pformatsSupported, p.pformatsSupported + codes, 0xB901u),
              p.pformatsSupported + codes);
    // The setting is hexadecimal: dword 00000028 is 40.
    EXPECT_EQ(p.MaxDBRecordCount, 40u);
    EXPECT_EQ(p.usedDBRecordCount, 0u);
    SysFreeString(callers);
    for (BSTR b :
         {p.friendlyName, p.deviceModelName, p.deviceFirmwareVersion, p.deviceVendorExtension})
        SysFreeString(b);
    CoTaskMemFree(p.pformatsSupported);

    // Metadata written from a record list: only the fields the record holds, and protection only
    // for "TRUE".
    PCSongRecord song, marked;
    // Just a title and an empty DRM text are set: the title is written, and no protection line
    // appears.
    song.setTitle(u"New title");
    song.setDRM(u"");
    marked.setDRM(u"TRUE");
    VARIANT one = recordList({&song});
    ASSERT_EQ(mgr_->setMetadataForContent(Bstr(u"\\Music\\a.mp3"), &one), S_OK);
    EXPECT_EQ(one.vt, VT_EMPTY);
    std::string meta = side();
    EXPECT_NE(meta.find("meta\tMusic/a.mp3\tWMDM/Title\t1\tNew title\n"), std::string::npos);
    EXPECT_EQ(meta.find("IsProtected"), std::string::npos);
    VARIANT two = recordList({&marked});
    ASSERT_EQ(mgr_->setMetadataForContent(Bstr(u"\\Music\\a.mp3"), &two), S_OK);
    EXPECT_NE(side().find("meta\tMusic/a.mp3\tWMDM/IsProtected\t3\t1\n"), std::string::npos);
    VARIANT read;
    VariantInit(&read);
    ASSERT_EQ(mgr_->getMetadataForContent(Bstr(u"\\Music\\a.mp3"), &read), S_OK);
    // A single record again, freed as such below. It carries the tags but no path.
    auto* r = static_cast<PCSongRecord*>(read.byref);
    EXPECT_EQ(r->getTitle(), u"New title");
    EXPECT_TRUE(r->getFilePath().empty());
    CoTaskMemFree(r);
    EXPECT_EQ(mgr_->getMetadataForContent(Bstr(u"\\Music"), &read), E_INVALIDARG);

    // Starts at a value that is neither answer, so a call that sets nothing is noticed.
    LONG n = -1;
    EXPECT_EQ(mgr_->getDeviceContentListFromDB(&read), E_NOTIMPL);
    EXPECT_EQ(mgr_->getFirstContentOnDeviceFromDB(&read), E_NOTIMPL);
    EXPECT_EQ(mgr_->createDeviceDB(), S_OK);
    EXPECT_EQ(mgr_->syncPCWithDevice(), S_OK);
    // The record block of a batch's end is taken over (the leak check sees it freed); no record
    // indexes come back.
    VARIANT batch = recordList({&song});
    VARIANT indexes;
    VariantInit(&indexes);
    EXPECT_EQ(mgr_->updateDeviceDB(&batch, 1, &indexes), S_OK);
    // The batch's block is gone from the VARIANT, so the test must not free it.
    EXPECT_EQ(talmo::devices::listBlock(&batch), nullptr);
    EXPECT_EQ(talmo::devices::listBlock(&indexes), nullptr);
    EXPECT_EQ(mgr_->isDeviceConnected(&n), S_OK);
    EXPECT_EQ(n, 1);
    BSTR name = nullptr;
    EXPECT_EQ(mgr_->getDeviceName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Q5 Test");
    SysFreeString(name);
    // An empty name gives up the active device. This succeeds, but afterwards the player counts as
    // not connected and its parameters cannot be read.
    EXPECT_EQ(mgr_->setActiveDevice(Bstr(u"")), S_OK);
    EXPECT_EQ(mgr_->isDeviceConnected(&n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(mgr_->getDeviceParameters(&p), E_FAIL);
}

TEST_F(MtpLink, FoldersFirmwareAndCopiesOffThePlayer) {
    // recoverMBX makes what is missing and passes over a file standing in a folder's place.
    write("Text", 3);
    // The file named Text blocks one of the folders, yet the call succeeds and makes the others.
    EXPECT_EQ(mgr_->recoverMBX(), S_OK);
    for (const char* f : {"Music", "Playlists", "Voice", "Photos"})
        EXPECT_TRUE(fsys::is_directory(player_ + "/" + f)) << f;
    EXPECT_TRUE(fsys::is_regular_file(player_ + "/Text"));

    const std::string image = computerFile("FW.img", 70000);
    EXPECT_EQ(mgr_->updateFirmwareImage(Bstr(windows("FW.img")), 1, 0), S_OK);
    // The image lands in the player's root under its own name and is complete when the call
    // returns.
    EXPECT_TRUE(same(image, player_ + "/FW.img"));

    // Created after the firmware update, so the first end it counts is that of the copy back.
    Recorder events(mgr_.get());
    EXPECT_EQ(mgr_->copyContentFromDevice(Bstr(u"\\FW.img"), Bstr(windows("back.img"))), S_OK);
    ASSERT_TRUE(events.waitDone());
    EXPECT_TRUE(same(image, dir_ + "/pc/back.img"));
    EXPECT_EQ(events.records().front().operation, kOperationCopyFromDevice);
    EXPECT_EQ(mgr_->copyContentFromDevice(Bstr(u"\\nothing"), Bstr(windows("x"))), E_INVALIDARG);
}

}  // namespace
