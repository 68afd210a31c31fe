#pragma once

#include <QString>

// A notice through the desktop's notification service (org.freedesktop.Notifications on the
// session bus), for desktops that show no tray icon. Sent without waiting for an answer; where no
// service runs nothing is shown and nothing waits.
namespace DesktopNotification {

void Show(const QString& summary, const QString& body);

} // namespace DesktopNotification
