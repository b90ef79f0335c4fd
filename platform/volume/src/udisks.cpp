// Real removable volumes through UDisks2 on the system bus: the daemon unmounts, formats and
// labels on the user's behalf, and polkit asks for consent where the system wants it.
#include <QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>

#include "internal.h"

namespace talmo::volume::detail {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kDrive = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString kPartition = QStringLiteral("org.freedesktop.UDisks2.Partition");
// A format waits for the user's consent and for the disk.
constexpr int kLongCall = 30 * 60 * 1000;

QDBusMessage call(const QString& object, const QString& interface, const QString& method,
                  const QList<QVariant>& args, int timeoutMs = -1) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, object, interface, method);
    m.setArguments(args);
    return QDBusConnection::systemBus().call(m, QDBus::Block, timeoutMs);
}

DWORD errorOf(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    if (name.contains(QStringLiteral("NotAuthorized"))) return ERROR_ACCESS_DENIED;
    if (name.contains(QStringLiteral("ServiceUnknown")) || name.contains(QStringLiteral("NoReply")))
        return ERROR_NOT_SUPPORTED;
    if (name.contains(QStringLiteral("DeviceBusy"))) return ERROR_BUSY;
    return ERROR_GEN_FAILURE;
}

// The daemon's object of the block device.
QString objectOf(const std::string& device) {
    QVariantMap spec;
    spec.insert(QStringLiteral("path"), QString::fromStdString(device));
    QDBusMessage reply = call(QStringLiteral("/org/freedesktop/UDisks2/Manager"),
                              QStringLiteral("org.freedesktop.UDisks2.Manager"),
                              QStringLiteral("ResolveDevice"), {spec, QVariantMap{}});
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().first());
        if (!paths.isEmpty()) return paths.first().path();
    }
    // Daemons older than ResolveDevice name the object after the device, other bytes escaped.
    std::string name = device.substr(device.rfind('/') + 1), escaped;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            escaped += hex;
        }
    }
    return QStringLiteral("/org/freedesktop/UDisks2/block_devices/") +
           QString::fromStdString(escaped);
}

bool connected(DWORD& error) {
    if (QDBusConnection::systemBus().isConnected()) return true;
    error = ERROR_NOT_SUPPORTED;
    return false;
}

bool failed(const QDBusMessage& reply, DWORD& error) {
    if (reply.type() == QDBusMessage::ReplyMessage) return false;
    error = errorOf(reply);
    return true;
}

using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;

}  // namespace

bool udisksEject(const std::string& device, DWORD& error) {
    if (!connected(error)) return false;
    const QString block = objectOf(device);
    QDBusMessage reply = call(QStringLiteral("/org/freedesktop/UDisks2"),
                              QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                              QStringLiteral("GetManagedObjects"), {});
    if (failed(reply, error)) return false;
    ManagedObjects objects;
    if (!reply.arguments().isEmpty() && reply.arguments().first().canConvert<QDBusArgument>())
        reply.arguments().first().value<QDBusArgument>() >> objects;
    const QString drive = objects.value(QDBusObjectPath(block))
                              .value(kBlock)
                              .value(QStringLiteral("Drive"))
                              .value<QDBusObjectPath>()
                              .path();
    // A block device without a drive (a loop or mapped device) has nothing to power off.
    if (drive.isEmpty() || drive == QLatin1String("/") ||
        !objects.contains(QDBusObjectPath(drive))) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }

    // Every mounted file system of the drive, not only the one of the letter: powering off under
    // a mounted one would lose what it has not written yet.
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const Interfaces& ifaces = it.value();
        if (ifaces.value(kBlock).value(QStringLiteral("Drive")).value<QDBusObjectPath>().path() !=
                drive ||
            !ifaces.contains(kFilesystem))
            continue;
        const QVariant points = ifaces.value(kFilesystem).value(QStringLiteral("MountPoints"));
        const QByteArrayList mounted = points.canConvert<QDBusArgument>()
                                           ? qdbus_cast<QByteArrayList>(points)
                                           : points.value<QByteArrayList>();
        if (mounted.isEmpty()) continue;
        reply = call(it.key().path(), kFilesystem, QStringLiteral("Unmount"), {QVariantMap{}},
                     kLongCall);
        // Unmounted meanwhile by someone else: nothing is lost.
        if (reply.errorName().endsWith(QLatin1String(".NotMounted"))) continue;
        if (failed(reply, error)) return false;
    }

    const QVariantMap props = objects.value(QDBusObjectPath(drive)).value(kDrive);
    QString stop;
    if (props.value(QStringLiteral("CanPowerOff")).toBool())
        stop = QStringLiteral("PowerOff");
    else if (props.value(QStringLiteral("Ejectable")).toBool())
        stop = QStringLiteral("Eject");
    if (stop.isEmpty()) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }
    return !failed(call(drive, kDrive, stop, {QVariantMap{}}, kLongCall), error);
}

bool udisksWholeDisk(const std::string& device, std::string& node, DWORD& error) {
    if (!connected(error)) return false;
    const QString block = objectOf(device);
    const QDBusMessage reply = call(QStringLiteral("/org/freedesktop/UDisks2"),
                                    QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                    QStringLiteral("GetManagedObjects"), {});
    if (failed(reply, error)) return false;
    ManagedObjects objects;
    if (!reply.arguments().isEmpty() && reply.arguments().first().canConvert<QDBusArgument>())
        reply.arguments().first().value<QDBusArgument>() >> objects;
    if (!objects.contains(QDBusObjectPath(block))) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    QString disk = block;
    const QVariantMap partition = objects.value(QDBusObjectPath(block)).value(kPartition);
    if (!partition.isEmpty())
        disk = partition.value(QStringLiteral("Table")).value<QDBusObjectPath>().path();
    // The daemon's Device is a byte string with its terminating zero.
    QByteArray bytes = objects.value(QDBusObjectPath(disk))
                           .value(kBlock)
                           .value(QStringLiteral("Device"))
                           .toByteArray();
    while (!bytes.isEmpty() && bytes.back() == '\0')
        bytes.chop(1);
    if (bytes.isEmpty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    node = bytes.toStdString();
    return true;
}

bool udisksFormat(const std::string& device, const std::string& label, DWORD& error) {
    if (!connected(error)) return false;
    const QString object = objectOf(device);
    // A mounted volume cannot be formatted; one that is not mounted answers with an error that
    // changes nothing.
    call(object, kFilesystem, QStringLiteral("Unmount"), {QVariantMap{}}, kLongCall);
    QVariantMap options;
    if (!label.empty()) options.insert(QStringLiteral("label"), QString::fromStdString(label));
    QDBusMessage reply = call(object, kBlock, QStringLiteral("Format"),
                              {QStringLiteral("vfat"), options}, kLongCall);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error = errorOf(reply);
        return false;
    }
    // Mounted again, the player comes back under its letter.
    call(object, kFilesystem, QStringLiteral("Mount"), {QVariantMap{}}, kLongCall);
    return true;
}

bool udisksSetLabel(const std::string& device, const std::string& label, DWORD& error) {
    if (!connected(error)) return false;
    QDBusMessage reply = call(objectOf(device), kFilesystem, QStringLiteral("SetLabel"),
                              {QString::fromStdString(label), QVariantMap{}}, kLongCall);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error = errorOf(reply);
        return false;
    }
    return true;
}

}  // namespace talmo::volume::detail
