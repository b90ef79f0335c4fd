// The UDisks2 road against a stand-in daemon on a private bus of the test's own: the calls, their
// order and arguments, and how the daemon's errors come back. No real volume is involved.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVirtualObject>
#include <filesystem>
#include <mutex>

#include "internal.h"

using namespace talmo::volume::detail;

extern char** environ;

namespace {

const QString kBlockObject = QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdz1");

// Answers as UDisks2 does, and keeps every call as "interface.member args".
class FakeUDisks : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        QStringList args;
        for (const QVariant& a : m.arguments()) {
            if (a.canConvert<QDBusArgument>()) {
                const QVariantMap map = qdbus_cast<QVariantMap>(a.value<QDBusArgument>());
                QStringList pairs;
                for (auto it = map.begin(); it != map.end(); ++it)
                    pairs << it.key() + "=" + it.value().toString();
                args << "{" + pairs.join(",") + "}";
            } else {
                args << a.toString();
            }
        }
        {
            std::lock_guard lock(mu);
            calls << m.path() + " " + m.interface().section('.', -1) + "." + m.member() + " " +
                         args.join(" ");
        }
        QDBusMessage reply;
        if (m.member() == QLatin1String("ResolveDevice")) {
            reply = m.createReply(
                QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kBlockObject)}));
        } else if (m.member() == QLatin1String("Unmount")) {
            reply = m.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotMounted"),
                                       QStringLiteral("not mounted"));
        } else if (!failWith.isEmpty()) {
            reply = m.createErrorReply(failWith, QStringLiteral("refused"));
        } else if (m.member() == QLatin1String("Mount")) {
            reply = m.createReply(QStringLiteral("/media/user/Q5"));
        } else {
            reply = m.createReply();
        }
        bus.send(reply);
        return true;
    }
    QStringList taken() {
        std::lock_guard lock(mu);
        QStringList out = calls;
        calls.clear();
        return out;
    }

    std::mutex mu;
    QStringList calls;
    QString failWith;
};

class UDisks : public ::testing::Test {
  protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "volume_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

        char tmpl[] = "/tmp/talmo-bus-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        startDaemon();
        ASSERT_GT(daemonPid, 0);
        ASSERT_FALSE(address.empty());
        // The layer's "system bus" is this one (each test runs in a process of its own).
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

        // The daemon answers from a thread of its own: the layer's calls block the test's thread.
        daemonThread.start();
        fake.moveToThread(&daemonThread);
        auto service = QDBusConnection::connectToBus(QString::fromStdString(address),
                                                     QStringLiteral("fake-udisks"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/UDisks2"), &fake,
                                                  QDBusConnection::SubPath));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.UDisks2")));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-udisks"));
        daemonThread.quit();
        daemonThread.wait();
        if (daemonPid > 0) {
            kill(daemonPid, SIGTERM);
            waitpid(daemonPid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A bus daemon of the test's own, a child it waits for; its address is its first line.
    void startDaemon() {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string listen = "--address=unix:path=" + dir + "/bus";
        const char* argv[] = {"/usr/bin/dbus-daemon", "--session",    "--nofork", "--nosyslog",
                              "--print-address=1",    listen.c_str(), nullptr};
        const int rc = posix_spawn(&daemonPid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) daemonPid = -1;
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        address = line;
    }

    QThread daemonThread;
    FakeUDisks fake;
    std::string dir, address;
    pid_t daemonPid = -1;
};

TEST_F(UDisks, AFormatUnmountsFormatsVfatWithTheLabelAndMountsAgain) {
    DWORD error = 0;
    ASSERT_TRUE(udisksFormat("/dev/sdz1", "Q5", error));
    const QStringList want = {
        "/org/freedesktop/UDisks2/Manager Manager.ResolveDevice {path=/dev/sdz1} {}",
        kBlockObject + " Filesystem.Unmount {}",
        kBlockObject + " Block.Format vfat {label=Q5}",
        kBlockObject + " Filesystem.Mount {}",
    };
    EXPECT_EQ(fake.taken(), want);

    ASSERT_TRUE(udisksFormat("/dev/sdz1", "", error));  // no label: the option is left out
    EXPECT_EQ(fake.taken().at(2), kBlockObject + " Block.Format vfat {}");

    ASSERT_TRUE(udisksSetLabel("/dev/sdz1", "Q5", error));
    EXPECT_EQ(fake.taken().at(1), kBlockObject + " Filesystem.SetLabel Q5 {}");
}

TEST_F(UDisks, TheDaemonsErrorsComeBack) {
    struct Case {
        const char* name;
        DWORD error;
    };
    const Case cases[] = {
        {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", ERROR_ACCESS_DENIED},
        {"org.freedesktop.UDisks2.Error.DeviceBusy", ERROR_BUSY},
        {"org.freedesktop.UDisks2.Error.Failed", ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.failWith = QString::fromLatin1(c.name);
        DWORD error = 0;
        EXPECT_FALSE(udisksFormat("/dev/sdz1", "Q5", error));
        EXPECT_EQ(error, c.error);
        // A failed format is not followed by a mount.
        for (const QString& call : fake.taken())
            EXPECT_FALSE(call.contains("Mount {}") && !call.contains("Unmount"));
        error = 0;
        EXPECT_FALSE(udisksSetLabel("/dev/sdz1", "Q5", error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(UDisks, NoDaemonIsNotSupported) {
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-udisks"));
    DWORD error = 0;
    EXPECT_FALSE(udisksFormat("/dev/sdz1", "Q5", error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
