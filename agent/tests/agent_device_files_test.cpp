// The device-file flows of a running agent (a child process in an installation of its own, so
// that its Support folder is the test's): the loopback server publishes the descriptions and
// images, a folder is the player as drive E:, and the registry and the files are judged after
// each flow. Images come from make_firmware.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "loopback_server.h"
#include "qt_message_pump.h"
#include "talmo/testkit/command.h"
#include "talmo/testkit/read_only.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talmo::testkit::run;

// The Korean bundle's texts of strings 176, 179, 173, 659 and 175.
const std::string kPlaced = "AgentMessageBox: 새 펌웨어를 플레이어에 복사했습니다";
const std::string kFailed = "업데이트를 마치지 못했습니다";
const std::string kUpToDate = "최신 버전을 사용하고 있습니다";
const std::string kDamaged = "펌웨어 이미지가 손상되었거나 없습니다";
const std::string kOffer = "플레이어용 펌웨어";
// Strings 193, 194 and 195: no image size published, no player version known, a check running.
const std::string kNoSize = "업데이트 정보에 플레이어 펌웨어 이미지의 크기가 없어";
const std::string kNoVersion = "플레이어의 펌웨어 버전을 아직 알 수 없어";
const std::string kCheckRunning = "플레이어 펌웨어를 이미 확인하고 있습니다";
// String 797: the player's disk must be checked, nothing is written until it is repaired.
const std::string kMustBeChecked = "플레이어의 디스크를 검사해야 합니다";

constexpr UINT kCheckFirmware = WM_USER + 4002;
constexpr UINT kCheckBootloader = WM_USER + 4004;
constexpr UINT kRestore = WM_USER + 4005;
constexpr UINT kMainClose = WM_USER + 20001;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every file below a folder with its bytes' digest and its change time.
std::string listing(const std::string& root) {
    std::string out;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string line = fs::relative(e.path(), root).string();
        if (e.is_regular_file()) {
            line += " " + run("sha256sum '" + e.path().string() + "'").substr(0, 64);
            line += " " + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// The processor time a process has used so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 (utime, stime) of the line; the text after the name starts at field 3.
    for (int n = 3; n <= 15 && fields >> field; ++n)
        if (n >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a child is running and doing, for a failure's message.
std::string processState(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string command = readAll(proc + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    return "\nprocess " + std::to_string(pid) + ": " + command + "\n" + readAll(proc + "/stat") +
           "\n" + readAll(proc + "/stack");
}

class DeviceFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "agent_device_files_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        char tmpl[] = "/tmp/talmo-agentd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* folder : {"/run", "/cache", "/e/System", "/inst/bin/Support", "/src"})
            fs::create_directories(dir + folder);
        fs::permissions(dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        setenv("TALMO_TRACE", (dir + "/trace.txt").c_str(), 1);
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES", ("E=" + dir + "/e:removable").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
        const char* build = std::getenv("TALMO_BUILD_DIR");
        bin = std::string(build ? build : ".") + "/bin";
        fs::create_symlink(fs::canonical(bin + "/../lib"), dir + "/inst/lib");
        fs::copy_file(bin + "/tHubSentry", dir + "/inst/bin/tHubSentry");
        for (const char* b : {"tHubEng.lang", "tHubKor.lang"})
            fs::copy_file(bin + "/" + b, dir + "/inst/bin/" + b);
        server = std::make_unique<talmo::httptest::LoopbackServer>(dir + "/server");
        values(u"\"cache\"=\"" + escaped(win(dir + "/cache")) + u"\"\n",
               u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
        values(u"\"company\"=\"Talmo\"\n\"product\"=\"Q5\"\n", u"Software\\QS_CASCADE_001");
        values(u"\"ProductID\"=\"P3\"\n", u"Software\\Talmo\\Q5\\PortableDevice\\Devices\\Dev3");
        values(u"\"ProductID\"=\"P5\"\n", u"Software\\Talmo\\Q5\\PortableDevice\\Devices\\Dev5");
        values(u"\"firmwarehost\"=\"" + talmo::toUtf16(server->host()) +
               u"\"\n\"language\"=\"kor\"\n\"deviceletter\"=\"E:\\\\\"\n"
               u"\"devicelanguage\"=\"KOR\"\n\"devicemode\"=\"UMS\"\n"
               u"\"productID\"=\"TALMO Q5\"\n\"FirmwareVersion\"=\"1.10\"\n");
    }
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pump.reset();
        server.reset();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_DRIVES");
        unsetenv("TALMO_MESSAGE_ANSWER");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::u16string win(const std::string& native) { return *talmo::fs::toWindows(native); }
    static std::u16string escaped(const std::u16string& text) {
        std::u16string out;
        for (char16_t c : text) {
            if (c == u'\\' || c == u'"') out += u'\\';
            out += c;
        }
        return out;
    }
    void values(const std::u16string& lines,
                const std::u16string& key = u"Software\\Talmo\\Talmo Hub") const {
        ASSERT_EQ(talmo::registry::importText(
                      u"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + key +
                      u"]\n" + lines),
                  ERROR_SUCCESS);
    }
    std::string registryExport() const {
        return talmo::toUtf8(
            talmo::registry::exportText(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub"));
    }
    std::string trace() const { return readAll(dir + "/trace.txt"); }
    std::string url(const std::string& path) const { return "http://" + server->host() + path; }

    // An image by the independent maker: `identity` at 585, `size` bytes, `flip` a byte after.
    std::string image(const std::string& name, const std::string& identity, int size, int flip = -1,
                      const std::string& more = "") const {
        const std::string out = dir + "/src/" + name;
        std::string command = "/usr/bin/python3 " + std::string(std::getenv("TALMO_SOURCE_DIR")) +
                              "/devices/tests/make_firmware.py '" + out +
                              "' --offset 585 --version '" + identity + "' --size " +
                              std::to_string(size);
        if (flip >= 0) command += " --flip " + std::to_string(flip);
        run(command + " " + more + " >/dev/null");
        return readAll(out);
    }
    // A stub: a header whose checked area ends at the header itself (CRC 0), the identity at 585
    // and random bytes everywhere else.
    std::string stub(const std::string& name, const std::string& identity, int size) const {
        std::string bytes = image(name, identity, size, -1, "--end 32");
        std::mt19937 random(static_cast<unsigned>(size));
        for (std::size_t i = 32; i < bytes.size(); ++i)
            if (i < 585 || i >= 597) bytes[i] = static_cast<char>(random());
        std::ofstream(dir + "/src/" + name, std::ios::binary) << bytes;
        return bytes;
    }
    std::string digest(const std::string& bytes) const {
        std::ofstream(dir + "/digest.bin", std::ios::binary) << bytes;
        return run("sha256sum " + dir + "/digest.bin").substr(0, 64);
    }

    pid_t spawn() {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string program = dir + "/inst/bin/tHubSentry";
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            execv(program.c_str(), argv);
            _exit(127);
        }
        children.push_back(pid);
        return pid;
    }
    HWND agentWindow() const {
        for (int i = 0; i < 1500; ++i) {
            if (HWND w = FindWindowW(u"TalmoAgentWnd", nullptr)) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    bool waitTrace(const std::string& what, std::size_t times = 1, int seconds = 30) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (count(trace(), what) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Starts the agent (once) and posts one request; waits for its flow to end.
    void request(UINT message, LPARAM lParam = 0) {
        if (!agent) {
            const pid_t pid = spawn();
            agent = agentWindow();
            ASSERT_NE(agent, nullptr) << trace() << processState(pid);
        }
        const std::size_t done = count(trace(), "Device flow done");
        ASSERT_TRUE(PostMessageW(agent, message, 0, lParam));
        ASSERT_TRUE(waitTrace("Device flow done", done + 1)) << trace();
    }
    std::string firmwareInf(const std::string& version, std::size_t size,
                            const std::string& extra = "", const std::string& section = "P3") {
        return "[" + section + "]\nversion = " + version + "\ninfo = Q5\nname = new.img\n" +
               "font = font.fnt\nfirmware_size = " + std::to_string(size) +
               "\nurl_name = " + url("/dl/new.img") + "\nurl_font = " + url("/dl/font.fnt") +
               "\nkor_history = " + url("/dl/notes.txt") + "\n" + extra;
    }
    std::size_t imageRequests() const { return count(readAll(dir + "/server/requests"), "/dl/"); }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    std::unique_ptr<talmo::httptest::LoopbackServer> server;
    std::string dir, bin;
    std::vector<pid_t> children;
    HWND agent = nullptr;
};

// No player version known: nothing is asked of the server; a check the user asked for says why.
TEST_F(DeviceFiles, NoKnownFirmwareVersionAsksNothing) {
    values(u"\"FirmwareVersion\"=-\n");
    request(kCheckFirmware, 0x10000);
    values(u"\"FirmwareVersion\"=\"0.0\"\n");
    request(kCheckFirmware, 0x10000);
    request(kCheckFirmware, 0);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(count(trace(), kNoVersion), 2u) << trace();
}

// On a fresh installation, whose Support folder does not exist yet.
TEST_F(DeviceFiles, ANewerFirmwareIsVerifiedThenPlacedInSupportAndOnThePlayer) {
    fs::remove_all(dir + "/inst/bin/Support");
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    server->setRoutes({{"/q5/kor/firmware.inf",
                        firmwareInf("1,11", fresh.size(), "sha256_name = " + digest(fresh) + "\n")},
                       {"/dl/new.img", fresh},
                       {"/dl/notes.txt", "notes"}});
    std::ofstream(dir + "/e/System/Q5FW.img") << "old image";
    request(kCheckFirmware, 0);
    EXPECT_TRUE(readAll(dir + "/inst/bin/Support/new.img") == fresh);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == fresh);
    EXPECT_EQ(run("cmp " + dir + "/src/new.img " + dir + "/e/System/Q5FW.img && echo same"),
              "same\n");
    EXPECT_NE(registryExport().find("\"TALMO Q5\"=\"new.img\""), std::string::npos)
        << registryExport();
    EXPECT_NE(trace().find(kPlaced), std::string::npos) << trace();
    EXPECT_NE(trace().find("history(firmware).txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/cache/new.img"));
}

TEST_F(DeviceFiles, UpToDateOrRepairedWithoutAnOffer) {
    const std::string current = image("cur.img", "1.10-kor-um", 8192);
    // 1.9 is below 1.10: up to date, told only when asked.
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.9", current.size())}});
    request(kCheckFirmware, 0);
    EXPECT_EQ(count(trace(), kUpToDate), 0u);
    request(kCheckFirmware, 0x10000);
    EXPECT_EQ(count(trace(), kUpToDate), 1u);
    // Equal, with the right size on the player: up to date.
    std::ofstream(dir + "/e/System/Q5FW.img", std::ios::binary) << current;
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.10", current.size())}});
    request(kCheckFirmware, 0x10000);
    EXPECT_EQ(count(trace(), kUpToDate), 2u);
    EXPECT_EQ(imageRequests(), 0u);
    // Equal with no image on a Q5 20XB: 659, then a download without an offer.
    values(u"\"productID\"=\"Q5 20XB\"\n");
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.10", current.size(), "", "P5")},
                       {"/dl/new.img", current}});
    request(kCheckFirmware, 0);
    EXPECT_EQ(count(trace(), kDamaged), 1u);
    EXPECT_EQ(count(trace(), kOffer), 0u);
    EXPECT_TRUE(readAll(dir + "/e/System/Q520XBFW.img") == current);
}

TEST_F(DeviceFiles, AWrongSizedImageIsRepairedFromAMatchingSupportImageOnly) {
    values(u"\"devicemode\"=\"MTP\"\n");
    const int size = 8192;
    const std::string good = image("good.img", "1.10-kor-mt", size);
    std::ofstream(dir + "/inst/bin/Support/a-three.img", std::ios::binary)
        << image("three.img", "1.10-kor-mt-x", size);
    std::ofstream(dir + "/inst/bin/Support/b-crc.img", std::ios::binary)
        << image("crc.img", "1.10-kor-mt", size, 5000);
    std::ofstream(dir + "/inst/bin/Support/b-stub.img", std::ios::binary)
        << stub("stub.img", "1.10-kor-mt", size);
    std::ofstream(dir + "/e/System/Q5FW.img") << "short";
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.10", size, "", "P3_MTP")}});
    // Only the wrong ones in Support: 659 and a download (which fails here: 404).
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    request(kCheckFirmware, 0);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == "short");
    EXPECT_EQ(count(trace(), kDamaged), 1u);
    // The right image in Support: copied onto the player, nothing shown.
    std::ofstream(dir + "/inst/bin/Support/c-good.img", std::ios::binary) << good;
    request(kCheckFirmware, 0);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == good);
    EXPECT_EQ(count(trace(), kDamaged), 1u);
    // "mtp" in lower case is no mode: nothing matches and the section has no suffix.
    values(u"\"devicemode\"=\"mtp\"\n");
    std::ofstream(dir + "/e/System/Q5FW.img") << "short";
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.10", size, "", "P3")}});
    request(kCheckFirmware, 0);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == "short");
}

TEST_F(DeviceFiles, AnImageThatFailsItsChecksTouchesNothing) {
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    std::ofstream(dir + "/e/System/Q5FW.img") << "old image";
    std::ofstream(dir + "/inst/bin/Support/old.img") << "old support";
    values(u"\"TALMO Q5\"=\"old.img\"\n");
    std::string flipped = fresh;
    flipped[4000] ^= 0x55;
    const struct {
        const char* what;
        std::string body;
        std::string mode;
        std::size_t size;
        std::string digest;
    } rows[] = {
        {"flipped", flipped, "normal", fresh.size(), ""},
        {"a stub with a random body", stub("stub.img", "1.11-kor-um", 8192), "normal", 8192, ""},
        {"wrong size", fresh, "normal", fresh.size() + 1, ""},
        {"cut", fresh, "partial", fresh.size(), ""},
        {"wrong digest", fresh, "normal", fresh.size(), std::string(64, 'c')}};
    const std::string before = listing(dir + "/e") + listing(dir + "/inst/bin/Support");
    const std::string registry = registryExport();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        server->setRoutes(
            {{"/q5/kor/firmware.inf",
              firmwareInf("1.11", row.size,
                          row.digest.empty() ? "" : "sha256_name = " + row.digest + "\n")},
             {"/dl/new.img", row.body, row.mode}});
        const std::size_t failures = count(trace(), kFailed);
        request(kCheckFirmware, 0);
        EXPECT_EQ(count(trace(), kFailed), failures + 1);
        EXPECT_EQ(listing(dir + "/e") + listing(dir + "/inst/bin/Support"), before);
        EXPECT_EQ(registryExport(), registry);
        EXPECT_FALSE(fs::exists(dir + "/cache/new.img"));
    }
}

// A description without the image's size names an image no check can accept: nothing is offered
// or fetched, and the user is told once per published image (and whenever asking).
TEST_F(DeviceFiles, AnImageWithoutItsSizeIsRefusedBeforeAnythingIsFetched) {
    const auto inf = [&](const std::string& version) {
        return "[P3]\nversion = " + version +
               "\ninfo = Q5\nname = new.img\nurl_name = " + url("/dl/new.img") + "\n";
    };
    server->setRoutes({{"/q5/kor/firmware.inf", inf("1.11")},
                       {"/dl/new.img", image("new.img", "1.11-kor-um", 8192)}});
    std::ofstream(dir + "/e/System/Q5FW.img") << "old image";
    const std::string before = listing(dir + "/e") + listing(dir + "/inst/bin/Support");
    const struct {
        const char* what;
        UINT message;
        LPARAM lParam;
        std::size_t told;
    } rows[] = {
        {"automatic", kCheckFirmware, 0, 1},
        {"automatic again", kCheckFirmware, 0, 1},
        {"a restore", kRestore, 1, 1},
        {"asked by the user", kCheckFirmware, 0x10000, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        request(row.message, row.lParam);
        EXPECT_EQ(count(trace(), kNoSize), row.told) << trace();
    }
    // The same version as the player's, with no size to compare: refused too, not repaired.
    server->setRoutes({{"/q5/kor/firmware.inf", inf("1.10")}});
    request(kCheckFirmware, 0x10000);
    EXPECT_EQ(count(trace(), kNoSize), 3u);
    EXPECT_EQ(count(trace(), kOffer), 0u);
    EXPECT_EQ(count(trace(), kDamaged), 0u);
    EXPECT_EQ(imageRequests(), 0u);
    EXPECT_EQ(listing(dir + "/e") + listing(dir + "/inst/bin/Support"), before);
}

TEST_F(DeviceFiles, RestoreImageAndFont) {
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    const std::string font(3000, 'F');
    server->setRoutes(
        {{"/q5/kor/firmware.inf", firmwareInf("1.11", fresh.size(), "font_size = 3000\n")},
         {"/dl/new.img", fresh},
         {"/dl/font.fnt", font}});
    request(kRestore, 3);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == fresh);
    EXPECT_TRUE(readAll(dir + "/e/System/Font/font.fnt") == font);
    EXPECT_TRUE(readAll(dir + "/inst/bin/Support/font.fnt") == font);
    // The font alone, failing: 179, the image untouched.
    std::ofstream(dir + "/e/System/Q5FW.img") << "kept";
    server->setRoutes({{"/q5/kor/firmware.inf", firmwareInf("1.11", fresh.size())},
                       {"/dl/font.fnt", font, "partial"}});
    const std::size_t failures = count(trace(), kFailed);
    request(kRestore, 2);
    EXPECT_EQ(count(trace(), kFailed), failures + 1);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == "kept");
}

TEST_F(DeviceFiles, BootLoaderOnlyWithAMatchingDigest) {
    const std::string loader(5000, 'B');
    const auto inf = [&](const std::string& version, const std::string& extra) {
        return "[P3]\nversion = " + version + "\ntarget = boot.bin\nurl = " + url("/dl/boot.bin") +
               "\n" + extra;
    };
    // No value yet and 1.0 with its digest: placed, and the value is 1.0.
    server->setRoutes({{"/q5/kor/bootloader.inf", inf("1.0", "sha256 = " + digest(loader) + "\n")},
                       {"/dl/boot.bin", loader}});
    request(kCheckBootloader);
    EXPECT_TRUE(readAll(dir + "/e/boot.bin") == loader);
    EXPECT_NE(registryExport().find("\"TALMO Q5_Bootloader\"=\"1.0\""), std::string::npos);
    // 1.0 against 1.0: no image asked.
    const std::size_t asked = imageRequests();
    request(kCheckBootloader);
    EXPECT_EQ(imageRequests(), asked);
    // "1,3" with a wrong digest, a cut reply, or no digest: nothing changes.
    const std::string before = listing(dir + "/e");
    server->setRoutes(
        {{"/q5/kor/bootloader.inf", inf("1,3", "sha256 = " + std::string(64, 'd') + "\n")},
         {"/dl/boot.bin", std::string(5000, 'X')}});
    request(kCheckBootloader);
    server->setRoutes({{"/q5/kor/bootloader.inf",
                        inf("1,3", "sha256 = " + digest(std::string(5000, 'X')) + "\n")},
                       {"/dl/boot.bin", std::string(5000, 'X'), "partial"}});
    request(kCheckBootloader);
    const std::size_t beforeNoDigest = imageRequests();
    server->setRoutes(
        {{"/q5/kor/bootloader.inf", inf("1,3", "")}, {"/dl/boot.bin", std::string(5000, 'X')}});
    request(kCheckBootloader);
    EXPECT_EQ(imageRequests(), beforeNoDigest);
    EXPECT_EQ(listing(dir + "/e"), before);
    EXPECT_NE(registryExport().find("\"TALMO Q5_Bootloader\"=\"1.0\""), std::string::npos);
    // "1,3" whole and matching: placed, the value 1.3.
    server->setRoutes({{"/q5/kor/bootloader.inf",
                        inf("1,3", "sha256 = " + digest(std::string(5000, 'X')) + "\n")},
                       {"/dl/boot.bin", std::string(5000, 'X')}});
    request(kCheckBootloader);
    EXPECT_TRUE(readAll(dir + "/e/boot.bin") == std::string(5000, 'X'));
    EXPECT_NE(registryExport().find("\"TALMO Q5_Bootloader\"=\"1.3\""), std::string::npos);
}

TEST_F(DeviceFiles, TheAgentAnswersAndIdlesWhileABootLoaderDownloadStalls) {
    const std::string loader(400000, 'B');
    server->setRoutes({{"/q5/kor/bootloader.inf",
                        "[P3]\nversion = 2.0\ntarget = boot.bin\nurl = " + url("/dl/boot.bin") +
                            "\nsha256 = " + digest(loader) + "\n"},
                       {"/dl/boot.bin", loader, "stall"}});
    const pid_t agentPid = spawn();
    agent = agentWindow();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(PostMessageW(agent, kCheckBootloader, 0, 0));
    ASSERT_TRUE(waitTrace("Boot loader check"));
    for (int i = 0; i < 1500 && imageRequests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Waiting for the stalled download costs the agent next to no processor time (a wait that
    // polled its messages spent nearly all of it).
    const double cpuBefore = cpuSeconds(agentPid);
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpuSeconds(agentPid) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    EXPECT_LT(used, 0.15 * wall) << used << " s of processor time in " << wall << " s";
    // A request of another kind is taken while the download stalls (for the agent's 60 s stall
    // limit): before the download's end is traced.
    ASSERT_TRUE(PostMessageW(agent, kCheckFirmware, 0, 0));
    ASSERT_TRUE(waitTrace("Request 0x13A2"));
    const std::string t = trace();
    EXPECT_EQ(t.find("boot.bin:"), std::string::npos) << t;
    EXPECT_EQ(count(t, "Device flow done"), 0u);  // the boot loader still runs
}

// A description that drips in (2 bytes a second: it would run to the agent's 60 s stall limit) is
// fetched beside the agent's messages: a request posted meanwhile is taken while the fetch still
// runs, and the close request ends the agent with the fetch given up rather than run out.
TEST_F(DeviceFiles, TheAgentAnswersWhileADescriptionDripsIn) {
    server->setRoutes({{"/q5/kor/bootloader.inf",
                        "[P3]\nversion = 2.0\n;" + std::string(400, '-') + "\n", "drip"}});
    const pid_t agentPid = spawn();
    agent = agentWindow();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(PostMessageW(agent, kCheckBootloader, 0, 0));
    for (int i = 0; i < 1500 && server->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server->requests().size(), 1u);
    ASSERT_TRUE(PostMessageW(agent, kCheckFirmware, 0, 0));
    ASSERT_TRUE(waitTrace("Device flow queued")) << trace() << processState(agentPid);
    EXPECT_EQ(count(trace(), "Fetch "), 0u) << trace();  // taken while the fetch runs

    ASSERT_TRUE(PostMessageW(agent, kMainClose, 0, 0));
    ASSERT_TRUE(waitTrace("Fetch ")) << trace() << processState(agentPid);
    int status = -1;
    pid_t ended = 0;
    for (int i = 0; i < 1500 && (ended = waitpid(agentPid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ended, agentPid) << trace() << processState(agentPid);
    std::erase(children, agentPid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << trace();
    // Given up by the close (status 4: cancelled), not ended by the stall limit; the queued
    // firmware check never ran.
    EXPECT_NE(trace().find("bootloader.inf: 4 ("), std::string::npos) << trace();
    EXPECT_EQ(count(trace(), "Firmware check"), 0u) << trace();
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(DeviceFiles, NamesThatLeaveTheirFolderWriteNothing) {
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    const auto sandbox = [&] {
        return listing(dir + "/e") + listing(dir + "/inst/bin") + listing(dir + "/src");
    };
    const bool outsideBefore = fs::exists(dir + "/../x") || fs::exists(dir + "/x");
    const std::string before = sandbox();
    for (const char* name : {"..\\..\\x", "/etc/x"}) {
        server->setRoutes(
            {{"/q5/kor/firmware.inf", "[P3]\nversion = 1.11\nname = " + std::string(name) +
                                          "\nfirmware_size = 8192\n"
                                          "url_name = " +
                                          url("/dl/new.img") + "\n"},
             {"/q5/kor/bootloader.inf", "[P3]\nversion = 9.0\ntarget = " + std::string(name) +
                                            "\nurl = " + url("/dl/new.img") +
                                            "\nsha256 = " + digest(fresh) + "\n"},
             {"/dl/new.img", fresh}});
        request(kCheckFirmware, 0);
        request(kRestore, 1);
        request(kCheckBootloader);
    }
    EXPECT_EQ(imageRequests(), 0u);
    EXPECT_EQ(sandbox(), before);
    EXPECT_EQ(fs::exists(dir + "/../x") || fs::exists(dir + "/x"), outsideBefore);
    EXPECT_FALSE(fs::exists("/etc/x") && readAll("/etc/x") == fresh);
}

TEST_F(DeviceFiles, AKilledPlacementLeavesTheOldOrTheNewImage) {
    const std::string old = image("old.img", "1.10-kor-um", 3 * 1024 * 1024);
    const std::string fresh = image("new.img", "1.11-kor-um", 3 * 1024 * 1024 + 4096);
    server->setRoutes(
        {{"/q5/kor/firmware.inf", firmwareInf("1.11", fresh.size())}, {"/dl/new.img", fresh}});
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::ofstream(dir + "/e/System/Q5FW.img", std::ios::binary) << old;
        fs::remove(dir + "/trace.txt");
        const pid_t pid = spawn();
        agent = agentWindow();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(PostMessageW(agent, kCheckFirmware, 0, 0));
        ASSERT_TRUE(waitTrace("Download new.img"));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
        agent = nullptr;
        const std::string now = readAll(dir + "/e/System/Q5FW.img");
        EXPECT_TRUE(now == old || now == fresh) << now.size();
    }
}

TEST_F(DeviceFiles, RequestsWaitTheirTurnAndRepeatsAreDropped) {
    const std::string fresh = image("new.img", "1.11-kor-um", 400000);
    // Each flow's download holds half-way until the test lets it go on.
    talmo::httptest::Route check{"/dl/new.img", fresh, "hold"};
    check.release = "check";
    talmo::httptest::Route restore{"/dl/restore.img", fresh, "hold"};
    restore.release = "restore";
    std::string inf = firmwareInf("1.11", fresh.size());
    server->setRoutes({{"/q5/kor/firmware.inf", inf}, check});
    spawn();
    agent = agentWindow();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(PostMessageW(agent, kCheckFirmware, 0, 0));
    ASSERT_TRUE(waitTrace("Firmware check"));
    for (int i = 0; i < 1500 && imageRequests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // During the firmware download: a firmware check the user asks for is told one runs ...
    ASSERT_TRUE(PostMessageW(agent, kCheckFirmware, 0, 0x10000));
    ASSERT_TRUE(waitTrace(kCheckRunning));
    // ... a restore waits, a second one is dropped.
    ASSERT_TRUE(PostMessageW(agent, kRestore, 0, 1));
    ASSERT_TRUE(PostMessageW(agent, kRestore, 0, 1));
    ASSERT_TRUE(waitTrace("Request 0x13A5", 2));
    // The restore reads the description anew: its image comes from an address of its own.
    inf.replace(inf.find("/dl/new.img"), 11, "/dl/restore.img");
    server->setRoutes({{"/q5/kor/firmware.inf", inf}, check, restore});
    server->release("check");
    ASSERT_TRUE(waitTrace("Restore device files")) << trace();
    // During the restore's own download: another restore is dropped too.
    const auto restoreAsked = [&] {
        return count(readAll(dir + "/server/requests"), "/dl/restore.img");
    };
    for (int i = 0; i < 1500 && restoreAsked() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(restoreAsked(), 1u);
    ASSERT_TRUE(PostMessageW(agent, kRestore, 0, 1));
    ASSERT_TRUE(waitTrace("Request 0x13A5", 3));
    server->release("restore");
    ASSERT_TRUE(waitTrace("Device flow done", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string t = trace();
    EXPECT_EQ(count(t, "Restore device files"), 1u) << t;
    EXPECT_EQ(count(t, "Device flow done"), 2u) << t;
    EXPECT_LT(t.find("Device flow done"), t.find("Restore device files"));
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == fresh);
}

TEST_F(DeviceFiles, AReadOnlyPlayerKeepsItsImage) {
    std::ofstream(dir + "/e/System/Q5FW.img") << "old image";
    fs::permissions(dir + "/e/System/Q5FW.img", fs::perms::owner_read);
    talmo::testkit::ReadOnlyFolder readOnly(dir + "/e/System");
    if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    server->setRoutes(
        {{"/q5/kor/firmware.inf", firmwareInf("1.11", fresh.size())}, {"/dl/new.img", fresh}});
    request(kCheckFirmware, 0);
    EXPECT_EQ(count(trace(), kFailed), 1u);
    EXPECT_TRUE(readAll(dir + "/e/System/Q5FW.img") == "old image");
}

// A boot loader for a player that takes no files is not placed, leaves no download behind and
// is not taken for installed: the next check, on a writable player, places it.
TEST_F(DeviceFiles, ABootLoaderForAReadOnlyPlayerIsTriedAgainLater) {
    const std::string loader(5000, 'B');
    server->setRoutes({{"/q5/kor/bootloader.inf",
                        "[P3]\nversion = 1.0\ntarget = boot.bin\nurl = " + url("/dl/boot.bin") +
                            "\nsha256 = " + digest(loader) + "\n"},
                       {"/dl/boot.bin", loader}});
    {
        talmo::testkit::ReadOnlyFolder readOnly(dir + "/e");
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        request(kCheckBootloader);
        EXPECT_EQ(count(trace(), "Place E:\\boot.bin: failed"), 1u) << trace();
        EXPECT_FALSE(fs::exists(dir + "/e/boot.bin"));
        EXPECT_FALSE(fs::exists(dir + "/cache/boot.bin"));
        EXPECT_EQ(registryExport().find("_Bootloader"), std::string::npos);
    }
    request(kCheckBootloader);
    EXPECT_TRUE(readAll(dir + "/e/boot.bin") == loader);
    EXPECT_NE(registryExport().find("\"TALMO Q5_Bootloader\"=\"1.0\""), std::string::npos);
}

// A player whose disk must be checked (a second name of one of its database set's files stands
// beside it, as an unplug inside a rename leaves it) takes none of the agent's writes: each flow
// that would place a file on it says so (797) before it fetches anything, and the player stays
// byte for byte as it was, whichever way the flow was asked for.
TEST_F(DeviceFiles, APlayerThatMustBeCheckedTakesNothingFromTheAgent) {
    fs::create_directories(dir + "/e/System/Data");
    std::ofstream(dir + "/e/System/Data/DB.hdr", std::ios::binary) << std::string(512, 'H');
    std::ofstream(dir + "/e/System/Data/DB_FNAM.idx", std::ios::binary) << std::string(700, 'I');
    std::ofstream(dir + "/e/System/Data/DB_FNAM.idx.shared", std::ios::binary)
        << std::string(700, 'I');
    std::ofstream(dir + "/e/System/Q5FW.img") << "short";
    const std::string fresh = image("new.img", "1.11-kor-um", 8192);
    const std::string current = image("cur.img", "1.10-kor-um", 8192);
    std::ofstream(dir + "/inst/bin/Support/cur.img", std::ios::binary) << current;
    const std::string loader(5000, 'B');
    const std::string bootInf =
        "[P3]\nversion = 1.0\ntarget = boot.bin\nurl = " + url("/dl/boot.bin") +
        "\nsha256 = " + digest(loader) + "\n";
    const struct {
        const char* what;
        UINT message;
        LPARAM lParam;
        std::string firmwareVersion;
    } rows[] = {
        {"the boot loader at the player's root", kCheckBootloader, 0, "1.11"},
        {"a newer firmware image, checked automatically", kCheckFirmware, 0, "1.11"},
        {"the firmware image restored from Support", kCheckFirmware, 0, "1.10"},
        {"a firmware check the user asked for", kCheckFirmware, 0x10000, "1.11"},
        {"the firmware image and the font folder and font restored", kRestore, 3, "1.11"},
    };
    const std::string before = listing(dir + "/e");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        server->setRoutes(
            {{"/q5/kor/firmware.inf", firmwareInf(row.firmwareVersion, 8192, "font_size = 3000\n")},
             {"/q5/kor/bootloader.inf", bootInf},
             {"/dl/new.img", fresh},
             {"/dl/font.fnt", std::string(3000, 'F')},
             {"/dl/boot.bin", loader}});
        const std::size_t told = count(trace(), kMustBeChecked);
        request(row.message, row.lParam);
        EXPECT_EQ(count(trace(), kMustBeChecked), told + 1) << trace();
        EXPECT_EQ(listing(dir + "/e"), before);
    }
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(registryExport().find("_Bootloader"), std::string::npos);
}

}  // namespace
