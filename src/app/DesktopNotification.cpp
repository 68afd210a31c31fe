/*
 * Sends a desktop notification over the session D-Bus to the freedesktop notification service. It
 * does nothing when the bus is not connected or the service is not registered.
 */
#include "app/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace DesktopNotification {

void Show(const QString& summary, const QString& body)
{
    static const QString service = QStringLiteral("org.freedesktop.Notifications");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Checked first, so a desktop without a notification service gets no call at all.
    if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(service))
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                       service, QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (server's choice)
    call << QStringLiteral("Quorvane") << 0u << QStringLiteral("quorvane") << summary << body << QStringList()
         << QVariantMap() << -1;
    // The call is sent without waiting for a reply, and the notification id it returns is not
    // kept.
    bus.asyncCall(call);
}

} // namespace DesktopNotification
