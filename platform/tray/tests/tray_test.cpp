// The desktop's tray on Qt's offscreen platform: which picture an icon record shows, and that a
// desktop without a tray host refuses the icon so that its program can try again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QSystemTrayIcon>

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

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
