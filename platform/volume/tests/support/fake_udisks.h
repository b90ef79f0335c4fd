// A stand-in UDisks2 daemon on a private bus of the test's own, for every test that reaches the
// volume layer's UDisks2 road: it answers as the daemon does from a small model of drives and
// block devices and keeps each call, so no real volume is ever touched. The layer's "system bus"
// becomes the private one (DBUS_SYSTEM_BUS_ADDRESS); each test runs in a process of its own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

extern char** environ;

namespace talmo::testkit {

// Answers as UDisks2 does, and keeps every call as "object interface.member args" (the interface's
// last part; a map argument as {key=value,...}).
class FakeUDisks : public QDBusVirtualObject {
  public:
    struct Drive {
        QString object;
        bool canPowerOff = true;
        bool ejectable = true;
    };
    struct Block {
        QString object;
        QString device;  // what ResolveDevice finds it by
        QString drive;   // the Drive object, "/" for none
        bool filesystem = true;
        QByteArrayList mountPoints;
        QString table;  // for a partition: the block object of its partition table
    };

    static constexpr const char* kRoot = "/org/freedesktop/UDisks2";

    // One player: drive Q5 holding /dev/sdz (the partition table, no file system) with its
    // partitions /dev/sdz1 and /dev/sdz2, both mounted; and another disk, drive Other with
    // /dev/sdy1 (a file system on the whole disk), mounted too.
    FakeUDisks() {
        const QString d = QStringLiteral("/org/freedesktop/UDisks2/drives/");
        const QString b = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
        drives = {{d + "Q5", true, true}, {d + "Other", true, true}};
        blocks = {
            {b + "sdz", "/dev/sdz", d + "Q5", false, {}, {}},
            {b + "sdz1", "/dev/sdz1", d + "Q5", true, {"/media/user/Q5"}, b + "sdz"},
            {b + "sdz2", "/dev/sdz2", d + "Q5", true, {"/media/user/Q5b"}, b + "sdz"},
            {b + "sdy1", "/dev/sdy1", d + "Other", true, {"/media/user/Other"}, {}},
        };
        qDBusRegisterMetaType<QByteArrayList>();
        qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
        qDBusRegisterMetaType<QMap<QDBusObjectPath, QMap<QString, QVariantMap>>>();
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        std::lock_guard lock(mu);
        calls << m.path() + " " + m.interface().section('.', -1) + "." + m.member() + " " +
                     describe(m.arguments());
        if (beforeAnswer) beforeAnswer(m.member());
        bus.send(answer(m));
        return true;
    }

    // The calls since the last look, then forgotten.
    QStringList taken() {
        std::lock_guard lock(mu);
        QStringList out = calls;
        calls.clear();
        return out;
    }

    std::mutex mu;
    QStringList calls;
    QList<Drive> drives;
    QList<Block> blocks;
    QString failWith;               // an error name every action answers with
    QMap<QString, QString> failOn;  // member -> error name, for that action alone
    // Runs on the stand-in's thread before each answer, while the caller waits for it: lets a test
    // change the world between a caller's steps.
    std::function<void(const QString& member)> beforeAnswer;

  private:
    static QString describe(const QList<QVariant>& arguments) {
        QStringList args;
        for (const QVariant& a : arguments) {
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
        return args.join(" ");
    }

    QMap<QString, QVariantMap> interfacesOf(const Block& b) const {
        QMap<QString, QVariantMap> out;
        QByteArray device = b.device.toUtf8();
        device.append('\0');  // the daemon's byte strings end with their zero
        out["org.freedesktop.UDisks2.Block"] = {
            {"Device", device}, {"Drive", QVariant::fromValue(QDBusObjectPath(b.drive))}};
        if (b.filesystem)
            out["org.freedesktop.UDisks2.Filesystem"] = {
                {"MountPoints", QVariant::fromValue(b.mountPoints)}};
        if (!b.table.isEmpty())
            out["org.freedesktop.UDisks2.Partition"] = {
                {"Table", QVariant::fromValue(QDBusObjectPath(b.table))}};
        for (const Block& other : blocks)
            if (other.table == b.object) out["org.freedesktop.UDisks2.PartitionTable"] = {};
        return out;
    }
    static QMap<QString, QVariantMap> interfacesOf(const Drive& d) {
        return {{"org.freedesktop.UDisks2.Drive",
                 {{"CanPowerOff", d.canPowerOff}, {"Ejectable", d.ejectable}}}};
    }

    QDBusMessage answer(const QDBusMessage& m) {
        const QString member = m.member();
        if (member == QLatin1String("ResolveDevice")) {
            const QVariantMap spec = qdbus_cast<QVariantMap>(m.arguments().value(0));
            QList<QDBusObjectPath> found;
            for (const Block& b : blocks)
                if (b.device == spec.value("path").toString()) found << QDBusObjectPath(b.object);
            return m.createReply(QVariant::fromValue(found));
        }
        if (member == QLatin1String("GetManagedObjects")) {
            QMap<QDBusObjectPath, QMap<QString, QVariantMap>> all;
            for (const Drive& d : drives)
                all[QDBusObjectPath(d.object)] = interfacesOf(d);
            for (const Block& b : blocks)
                all[QDBusObjectPath(b.object)] = interfacesOf(b);
            return m.createReply(QVariant::fromValue(all));
        }
        if (member == QLatin1String("Get")) {  // org.freedesktop.DBus.Properties
            QMap<QString, QVariantMap> ifaces;
            for (const Drive& d : drives)
                if (d.object == m.path()) ifaces = interfacesOf(d);
            for (const Block& b : blocks)
                if (b.object == m.path()) ifaces = interfacesOf(b);
            const QVariantMap props = ifaces.value(m.arguments().value(0).toString());
            const QString name = m.arguments().value(1).toString();
            if (!props.contains(name))
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                          QStringLiteral("no such property"));
            return m.createReply(QVariant::fromValue(QDBusVariant(props.value(name))));
        }
        if (const QString error = failOn.value(member, failWith); !error.isEmpty())
            return m.createErrorReply(error, QStringLiteral("refused"));
        if (member == QLatin1String("Unmount")) {
            for (Block& b : blocks) {
                if (b.object != m.path()) continue;
                if (b.mountPoints.isEmpty())
                    return m.createErrorReply(
                        QStringLiteral("org.freedesktop.UDisks2.Error.NotMounted"),
                        QStringLiteral("not mounted"));
                b.mountPoints.clear();
            }
            return m.createReply();
        }
        if (member == QLatin1String("Mount"))
            return m.createReply(QStringLiteral("/media/user/Q5"));
        return m.createReply();
    }
};

// A bus daemon of the test's own with the stand-in registered as org.freedesktop.UDisks2. The
// stand-in answers from a thread of its own, since the layer's calls block the test's thread.
class PrivateUDisksBus {
  public:
    // Starts everything; false (with nothing left running) when the bus could not be had.
    bool start() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "udisks_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        char tmpl[] = "/tmp/talmo-bus-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        startDaemon();
        if (daemonPid <= 0 || address.empty()) return false;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        thread.start();
        fake.moveToThread(&thread);
        auto service = QDBusConnection::connectToBus(QString::fromStdString(address), kConnection);
        return service.isConnected() &&
               service.registerVirtualObject(FakeUDisks::kRoot, &fake, QDBusConnection::SubPath) &&
               service.registerService(QStringLiteral("org.freedesktop.UDisks2"));
    }
    // The daemon goes away: the layer finds no UDisks2 on the bus.
    void dropService() { QDBusConnection::disconnectFromBus(kConnection); }

    ~PrivateUDisksBus() {
        dropService();
        thread.quit();
        thread.wait();
        if (daemonPid > 0) {
            kill(daemonPid, SIGTERM);
            waitpid(daemonPid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    FakeUDisks fake;

  private:
    static inline const QString kConnection = QStringLiteral("fake-udisks");

    // Its address is the daemon's first line of output.
    void startDaemon() {
        int out[2];
        if (pipe(out) != 0) return;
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
        while (daemonPid > 0 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        address = line;
    }

    QThread thread;
    std::string dir, address;
    pid_t daemonPid = -1;
};

}  // namespace talmo::testkit
