// The desktop's tray on Qt's offscreen platform: which picture an icon record shows, and that a
// desktop without a tray host refuses the icon so that its program can try again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <string>

#include "win/tray.h"

namespace {

using namespace talmo::tray;

std::string pngOf(const QColor& colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

QRgb centreOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().pixel(8, 8);
}

TEST(Tray, TheRecordsImageIsShownAndAnUnreadableOneFallsBackToTheSystemIcon) {
    NotifyIconRecord record;
    record.icon = IDI_INFORMATION;
    const QRgb system = centreOf(recordIcon(record));

    record.iconImage = pngOf(Qt::red);
    EXPECT_EQ(centreOf(recordIcon(record)), QColor(Qt::red).rgb());

    record.iconImage = "not a picture";
    const QIcon fallback = recordIcon(record);
    EXPECT_FALSE(fallback.isNull());
    EXPECT_EQ(centreOf(fallback), system);
}

TEST(Tray, WithoutAHostTheIconIsRefused) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host is running here";
    QtTrayHost host;
    NotifyIconRecord record;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.iconImage = pngOf(Qt::blue);
    record.tip = u"tip";
    EXPECT_FALSE(host.NotifyIcon(NIM_ADD, record));
    EXPECT_FALSE(host.NotifyIcon(NIM_DELETE, record));
}

// The session bus named for the tray check: a bus the environment names is kept; otherwise the
// per-user one (bytes an address cannot carry escaped), or an address that fails at once.
TEST(Tray, TheSessionBusIsNamedSoThatNoneIsStarted) {
    const struct {
        const char* named;    // null: unset
        const char* runtime;  // null: unset
        const char* address;
    } rows[] = {
        {"unix:path=/run/user/7/bus", "/tmp/x", "unix:path=/run/user/7/bus"},
        {nullptr, "/run/user/7", "unix:path=/run/user/7/bus"},
        {"", "/tmp/a b%,c\\d", "unix:path=/tmp/a%20b%25%2cc\\d/bus"},
        {nullptr, nullptr, "disabled:"},
        {nullptr, "relative", "disabled:"},
    };
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    const std::string busBefore = bus ? bus : "", runBefore = run ? run : "";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        if (row.named)
            setenv("DBUS_SESSION_BUS_ADDRESS", row.named, 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (row.runtime)
            setenv("XDG_RUNTIME_DIR", row.runtime, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        NameSessionBusWithoutAutolaunch();
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_STREQ(now ? now : "(unset)", row.address);
    }
    if (bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", busBefore.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (run)
        setenv("XDG_RUNTIME_DIR", runBefore.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
