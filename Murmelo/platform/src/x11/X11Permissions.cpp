/*
 * Answers the permission questions in X11 terms, where there is no grant to look up: listening
 * needs a display that opens, and accessibility needs the XTEST extension. Each check opens a
 * fresh connection, so the answer is the present one. Requests write to the log, and the one for
 * accessibility also tries to switch on the desktop's accessibility support over D-Bus.
 */
#include "murmelo/platform/x11/X11Permissions.hpp"

// Qt before X11: Xlib's macros (Bool, Status) break Qt's headers.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>

#include <X11/extensions/XTest.h>

#include "unilog/Log.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "permissions");
  return log;
}
}  // namespace

bool enableDesktopAccessibility() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage set =
      QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  // Set takes its value as a D-Bus variant; a bare true would go out as a boolean and not fit the
  // signature.
  set << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
  // Blocks the caller for up to a second; an error or a timeout gives a message of another type,
  // and so false.
  const QDBusMessage reply = bus.call(set, QDBus::Block, 1000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool X11Permissions::listenEventAccessGranted() { return static_cast<bool>(x11::openDisplay()); }

bool X11Permissions::accessibilityTrusted() {
  const x11::DisplayPtr display = x11::openDisplay();
  if (!display) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display.get(), &event, &error, &major, &minor);
}

void X11Permissions::requestListenEventAccess() {
  const char* name = std::getenv("DISPLAY");
  logger().notice(std::string("input monitoring needs an X display; DISPLAY=") + (name ? name : "(not set)"));
}

void X11Permissions::requestAccessibilityWithPrompt() {
  logger().notice("accessibility needs the X server's XTEST extension");
  // The result only chooses the log line; accessibilityTrusted does not look at it.
  const bool enabled = enableDesktopAccessibility();
  logger().notice(enabled ? "desktop accessibility switched on"
                          : "desktop accessibility could not be switched on (no accessibility bus)");
}

void X11Permissions::openSettings(Permission permission) {
  logger().notice(std::string("no settings page to open on this desktop for ") +
                  (permission == Permission::inputMonitoring ? "Input Monitoring" : "Accessibility"));
}

}  // namespace murmelo::platform
