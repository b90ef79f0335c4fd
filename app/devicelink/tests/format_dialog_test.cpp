// The player format dialog: a real format of an image file standing for the player's volume
// (judged by fsck.fat and fatlabel), and the restoration on the folder-player behind a stand-in
// format that empties the folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "device_format_dlg.h"
#include "device_link_ui_host.h"
#include "disk_formatter.h"
#include "link_fixture.h"
#include "qt_message_pump.h"
#include "registry_access.h"
#include "talmo/testkit/gate.h"
#include "ui_support.h"
#include "utils.h"
#include "win/ioctl.h"
#include "win/path.h"

using namespace devicelinktest;
using shelltest::quote;
using shelltest::run;

namespace {

// What the stand-in format does: empty this folder (the fresh volume) and report the outcome.
std::string g_volumeFolder;
// Atomic because the test's thread sets it while the format reads it on a thread of its own.
std::atomic<bool> g_formatWorks{true};
// A gate the stand-in format waits at when set.
std::atomic<talmo::testkit::Gate*> g_formatGate{nullptr};

// Has the signature of the real format call but ignores the drive, file system and label it is
// given and works on g_volumeFolder. The gate comes first, so a held format has not deleted
// anything yet. The folder is emptied even when the outcome to report is a failure.
void standInFormat(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, BOOL, DWORD, PFMIFSCALLBACK callback) {
    if (talmo::testkit::Gate* gate = g_formatGate) gate->pass();
    for (const auto& e : fs::directory_iterator(g_volumeFolder))
        fs::remove_all(e.path());
    // FMIFS_DONE passes its outcome as a pointer to a BOOLEAN. A local is enough, as it is read
    // during the callback.
    BOOLEAN ok = g_formatWorks ? TRUE : FALSE;
    callback(FMIFS_DONE, 0, &ok);
}

class Format : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        // Replaces the whole script, so the recovery hook has to be set after this call or it
        // would be lost.
        LinkFixture::SetUp();
        client.SetHost(&uiHost);
        // One known device. Its id is the vendor padded to eight characters followed by the
        // product, "TALMO", three spaces, "Q5", which is what the transport below answers once the
        // product's trailing blanks are dropped.
        reg.import(
            u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices]\r\n"
            u"\"MaxDeviceCount\"=dword:00000001\r\n"
            u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0]\r\n"
            u"\"DeviceID\"=\"TALMO   Q5\"\r\n");
        // The drive E: answers the player's identity; any other drive none.
        talmo::fs::setScsiTransport([this](const talmo::fs::DriveInfo& d,
                                           const talmo::fs::ScsiCommand& c,
                                           talmo::fs::ScsiAnswer& a) -> BOOL {
            // playerAnswers is read on each command, so a test can make the drive stop answering
            // as the player without installing another transport.
            if (d.letter != u'E' || !playerAnswers) return FALSE;
            // Laid out like a SCSI inquiry answer: eight characters of vendor from byte 8 and
            // sixteen of product from byte 16. The blanks in both strings matter, as they fill the
            // fields to those widths.
            std::vector<std::uint8_t> data(56, ' ');
            const std::string vendor = "TALMO   ", product = "Q5              ";
            std::copy(vendor.begin(), vendor.end(), data.begin() + 8);
            std::copy(product.begin(), product.end(), data.begin() + 16);
            // No more than the caller asked for: a request for 36 bytes gets 36, one for 96 gets
            // the 56 there are.
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });
        g_volumeFolder = player();
        g_formatWorks = true;
        g_formatGate = nullptr;
        // The recovery server recreates the system folders.
        g_desk.onRecover = [this](const std::u16string&) {
            for (const char* f :
                 {"System/Data", "System/Font", "Media/Music", "Media/Photo", "Media/Text",
                  "Media/Playlist", "Service/Audible", "Service/Parms"})
                fs::create_directories(player(f));
        };
        // A file that has to be gone after a format, which shows that the folder really was
        // emptied.
        dir.write("player/Media/Music/old.mp3", "old");
    }
    void TearDown() override {
        // The transport captures this fixture, so it is taken out before anything is torn down.
        // The pump goes last because the base still destroys the control after this.
        talmo::fs::setScsiTransport(nullptr);
        LinkFixture::TearDown();
        pump.reset();
    }
    // Runs the dialog on the folder-player with the stand-in format; `meanwhile` runs on the
    // window thread once the format is held at `gate`, which it opens afterwards.
    int runDialog(const std::function<void(CDeviceFormatDlg&)>& meanwhile = nullptr,
                  talmo::testkit::Gate* gate = nullptr) {
        CDeviceFormatDlg dialog(client);
        dialog.m_pszLabel = nullptr;
        // Swaps the format call in the dialog's formatter, so the thread and the steps around it
        // are the dialog's own while no volume is formatted.
        dialog.m_prepareFormatter = [](CDiskFormatter& f) { f.m_pfnFormatEx = &standInFormat; };
        QTimer held;
        // Without both arguments nothing is held and the dialog runs straight through.
        if (meanwhile && gate) {
            g_formatGate = gate;
            QObject::connect(&held, &QTimer::timeout, [&] {
                // Polls every 10 ms until the format thread has arrived at the gate. exec below
                // blocks this function, so a timer is the way to get code run on the window thread
                // meanwhile.
                if (!gate->held()) return;
                // Stopped first, so that meanwhile runs once even if it lets further events be
                // handled.
                held.stop();
                meanwhile(dialog);
                gate->open();
            });
            held.start(10);
        }
        const int code = dialog.exec();
        // The gate belongs to the calling test and ends with it, so the pointer must not outlive
        // this run.
        g_formatGate = nullptr;
        // Copied out because the dialog ends with this function and the tests check these values
        // later.
        progress = dialog.ProgressSeen();
        refused = dialog.RefusedCloses();
        return code;
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    CDeviceLinkUiHost uiHost;
    bool playerAnswers = true;
    std::vector<int> progress;
    int refused = 0;
};

TEST_F(Format, TheFolderPlayerIsRestoredAfterTheFormat) {
    const int code = runDialog();
    EXPECT_EQ(code, IDOK);
    EXPECT_EQ(progress, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(fs::exists(player("Media/Music/old.mp3")));  // the stand-in emptied it
    EXPECT_EQ(calls("RecoverMBX").size(), 1u);
    EXPECT_EQ(calls("refreshMBX"), std::vector<std::string>{"refreshMBX 3"});
    // guid.dat holds the PC's identity.
    std::u16string local, device;
    ASSERT_TRUE(GetLocalGUID(local));
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(client.GetDeviceGUID(device), 1);
    // The player holds only the first 43 characters of the PC's identity, so the comparison cuts
    // the local one to that length.
    EXPECT_EQ(device, local.substr(0, 43));
}

// The progress tells the two failures apart. A failed format stops at step 1 and nothing is
// restored; a failed refreshMBX comes after all the steps have been shown, and still the dialog
// ends with Cancel.
TEST_F(Format, FailuresEndWithCancel) {
    const struct {
        const char* what;
        bool formatWorks;
        HRESULT refresh;
        std::vector<int> progress;
    } cases[] = {
        {"the format fails", false, S_OK, {0, 1}},
        {"refreshMBX fails", true, E_FAIL, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_formatWorks = c.formatWorks;
        g_desk.refreshResult = c.refresh;
        EXPECT_EQ(runDialog(), IDCANCEL);
        EXPECT_EQ(progress, c.progress);
    }
}

// Tries Escape, close() and WM_CLOSE while the format is held at the gate. The dialog must still
// be visible and not done afterwards, and must end with OK once the gate opens, so none of the
// attempts may linger and cancel it later.
TEST_F(Format, NothingClosesTheDialogWhileAThreadRuns) {
    talmo::testkit::Gate gate;
    bool running = false;
    const int code = runDialog(
        [&](CDeviceFormatDlg& dialog) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&dialog, &escape);
            dialog.close();
            SendMessageW(dialog.GetSafeHwnd(), WM_CLOSE, 0, 0);
            running = dialog.isVisible() && !dialog.IsDone();
        },
        &gate);
    EXPECT_FALSE(gate.timedOut());
    EXPECT_TRUE(running);
    // A lower bound, as the test does not depend on each of the three ways being counted
    // separately.
    EXPECT_GE(refused, 2);
    EXPECT_EQ(code, IDOK);
}

// Leaves m_prepareFormatter unset, so the dialog's own formatter works on the image. Only the
// format is judged here: the code exec returns is not looked at.
TEST_F(Format, AnImageOfThePlayersVolumeIsFormattedAndLabelled) {
    const std::string image = dir.path("volume.img");
    ASSERT_EQ(run("truncate -s 64M " + quote(image)).status, 0);
    // F: is named again because the call gives the complete set of drives, and the library lies on
    // F:.
    shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + image + ":removable");
    {
        CDeviceFormatDlg dialog(client);
        dialog.exec();
        EXPECT_EQ(dialog.m_bFormatFailed, 0);
    }
    // With -n fsck.fat changes nothing. Its output is thrown away so that the exit code is all
    // that is compared, and 0 means no errors were found.
    EXPECT_EQ(run("fsck.fat -n " + quote(image) + " >/dev/null 2>&1; echo $?").out, "0\n");
    EXPECT_EQ(run("fatlabel " + quote(image) + " 2>/dev/null").out, "Q5\n");
}

// Each case has to end at step 1 with Cancel and leave the image byte for byte as it was. The
// image starts with a file system labelled KEEP, so there is something to lose, and a copy is kept
// to compare with.
TEST_F(Format, AnEmptyRootOrAnotherDriveFormatsNothing) {
    const std::string image = dir.path("volume.img");
    ASSERT_EQ(run("truncate -s 64M " + quote(image) + " && mkfs.fat -n KEEP " + quote(image) +
                  " >/dev/null && cp " + quote(image) + " " + quote(image + ".before"))
                  .status,
              0);
    shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + image + ":removable");
    const struct {
        const char* what;
        std::u16string root;
        bool answers;
    } cases[] = {{"empty root", u"", true},
                 {"not the player", u"E:\\", false},
                 {"the fixed drive", u"F:\\", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_desk.root = c.root;
        playerAnswers = c.answers;
        CDeviceFormatDlg dialog(client);
        EXPECT_EQ(dialog.exec(), IDCANCEL);
        EXPECT_EQ(dialog.ProgressSeen(), (std::vector<int>{0, 1}));
        // cmp prints nothing when the files match, so the output is exactly "same"; a difference
        // prints other text and the echo is skipped.
        EXPECT_EQ(run("cmp " + quote(image) + " " + quote(image + ".before") + " && echo same").out,
                  "same\n");
    }
}

// The finishing copies run off the window thread: while a copy is held (here at the player's
// free space, a gate of the test), the window thread's 10 ms timer fires again and again, and
// the copy lands on the player once the gate opens.
TEST_F(Format, TheFinishingCopiesLeaveTheWindowThreadFree) {
    // The font goes into the program's Support folder, outside the temporary one. The temporary
    // folder's own name makes the file name distinct, and the test removes the file itself at the
    // end.
    const std::string tag = fs::path(dir.path()).filename().string();
    const std::string support = talmo::fs::toNative(GetProgramFolder()).value_or("") + "/Support";
    fs::create_directories(support);
    const std::string font = support + "/" + tag + ".fnt";
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // dialog looks for it.
    std::ofstream(font, std::ios::binary) << std::string(5000, 'f');
    shelltest::Strings strings({{407, u"No room: %s"}, {632, shelltest::u(tag + ".fnt")}});
    // Room enough for the 5000 byte font, so the copy is not turned away for lack of space.
    g_desk.freeKB = 100;
    talmo::testkit::Gate gate;
    g_desk.onFreeSpace = [&] { gate.pass(); };
    int ticksWhileHeld = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The fifth tick opens the gate. After that held() is false and the count stays at 5. If
        // the copy ran on the window thread, the timer could not fire while it waited and the gate
        // would time out instead.
        if (gate.held() && ++ticksWhileHeld == 5) gate.open();
    });
    timer.start(10);
    const int code = runDialog();
    timer.stop();
    // The hook refers to the gate on this test's stack, so it is removed before the gate goes.
    g_desk.onFreeSpace = nullptr;
    EXPECT_FALSE(gate.timedOut()) << "the copy held the window thread";
    EXPECT_EQ(ticksWhileHeld, 5);
    EXPECT_EQ(code, IDOK);
    // The copy arrives under a fixed name, whatever the source file is called.
    EXPECT_TRUE(shelltest::same(font, player("System/Font/CJK12.fnt")));
    fs::remove(font);
}

}  // namespace
