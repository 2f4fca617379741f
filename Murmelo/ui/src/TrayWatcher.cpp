#include "murmelo/ui/TrayWatcher.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include "X11Windows.hpp"

namespace murmelo::ui {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int kCheckIntervalMs = 1000;
constexpr int kBusTimeoutMs = 500;

// Whether the watcher has a host registered, that is a panel that shows items.
bool statusNotifierHostRegistered(const QDBusConnection& bus) {
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kWatcherService)) return false;
  QDBusMessage get =
      QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kBusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

}  // namespace

TrayWatcher::TrayWatcher(QDBusConnection bus) : bus_(std::move(bus)) {}

TrayWatcher::~TrayWatcher() = default;

bool TrayWatcher::trayPresent() const { return x11::systemTrayOwned() || statusNotifierHostRegistered(bus_); }

void TrayWatcher::waitForTray(std::function<void()> appeared) {
  appeared_ = std::move(appeared);
  if (bus_.isConnected() && !nameWatcher_) {
    nameWatcher_ =
        std::make_unique<QDBusServiceWatcher>(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(nameWatcher_.get(), &QDBusServiceWatcher::serviceRegistered, nameWatcher_.get(),
                     [this](const QString&) { check(); });
  }
  if (!poll_) {
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(kCheckIntervalMs);
    QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this] { check(); });
  }
  poll_->start();
  QTimer::singleShot(0, poll_.get(), [this] { check(); });
}

void TrayWatcher::check() {
  if (!appeared_ || !trayPresent()) return;
  poll_->stop();
  // Cleared first: the call may wait again.
  auto appeared = std::move(appeared_);
  appeared_ = nullptr;
  appeared();
}

}  // namespace murmelo::ui
