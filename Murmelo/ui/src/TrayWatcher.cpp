#include "murmelo/ui/TrayWatcher.hpp"

#include <fmt/format.h>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSystemTrayIcon>
#include <QTimer>

#include <thread>
#include <vector>

#include "X11Windows.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "tray");
  return log;
}

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int kCheckIntervalMs = 1000;
// Qt's own questions to the watcher wait the bus's default 25 seconds each:
// a first look that took this long ended in a time-out, and Qt then uses
// the XEmbed tray, which never asks the watcher.
constexpr auto kQtGaveUp = std::chrono::seconds(24);

// Qt's choice between the two kinds of tray, made once per process the
// first time a tray icon is made. Main thread only.
struct QtTrayChoice {
  bool started = false;
  bool settled = false;
  // The icon will not talk to the watcher: it had no name on the bus when
  // Qt looked, or Qt gave up on it.
  bool watcherRuledOut = false;
  std::vector<std::function<void()>> waiters;
};

QtTrayChoice& qtTrayChoice() {
  static QtTrayChoice choice;
  return choice;
}

// Has Qt make its choice on a thread of its own (a tray icon made and let
// go there: Qt asks the watcher, blocking, and keeps the answer), then calls
// `done` on the main thread. `watcherOwned`: whether the watcher had its
// name on the bus when this began.
void settleQtTrayChoice(bool watcherOwned, std::function<void()> done) {
  QtTrayChoice& choice = qtTrayChoice();
  if (choice.settled) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(done));
    return;
  }
  choice.waiters.push_back(std::move(done));
  if (choice.started) return;
  choice.started = true;
  // Not joined: a watcher that never answers holds it for the bus's time-outs.
  std::thread([watcherOwned] {
    const auto begin = std::chrono::steady_clock::now();
    { QSystemTrayIcon probe; }
    const auto took = std::chrono::steady_clock::now() - begin;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [watcherOwned, took] {
          QtTrayChoice& choice = qtTrayChoice();
          choice.settled = true;
          choice.watcherRuledOut = !watcherOwned || took >= kQtGaveUp;
          logger().info(fmt::format("tray kind settled after {} ms",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
          for (auto& waiter : std::exchange(choice.waiters, {})) waiter();
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace

// What the calls in flight need of the watcher, which may be gone when they end.
struct TrayWatcher::Shared {
  TrayWatcher* owner = nullptr;
  enum class Phase { looking, settling, confirming } phase = Phase::looking;
  bool asking = false;          // a question to the watcher is out
  bool hostRegistered = false;  // its last answer in time
  bool lookedOnce = false;
  bool late = false;  // its last answer did not come in time
};

TrayWatcher::TrayWatcher(QDBusConnection bus) : bus_(std::move(bus)), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

TrayWatcher::~TrayWatcher() { shared_->owner = nullptr; }

void TrayWatcher::waitForTray(std::function<void()> ready, std::function<void()> none) {
  ready_ = std::move(ready);
  none_ = std::move(none);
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
  if (!ready_) return;
  switch (shared_->phase) {
    case Shared::Phase::settling: return;
    case Shared::Phase::confirming: ask(); return;
    case Shared::Phase::looking: break;
  }
  if (x11::systemTrayOwned() || shared_->hostRegistered) {
    shared_->phase = Shared::Phase::settling;
    // The bus daemon's own answer, not the watcher's.
    const bool owned =
        bus_.isConnected() && bus_.interface() && bus_.interface()->isServiceRegistered(kWatcherService).value();
    settleQtTrayChoice(owned, [weak = std::weak_ptr<Shared>(shared_)] {
      if (auto shared = weak.lock(); shared && shared->owner) shared->owner->settled();
    });
    return;
  }
  ask();
}

void TrayWatcher::ask() {
  if (shared_->asking) return;
  if (!bus_.isConnected()) {
    answered(false, true);
    return;
  }
  QDBusMessage get =
      QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  shared_->asking = true;
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get, static_cast<int>(kWatcherAnswerBound.count())));
  QObject::connect(call, &QDBusPendingCallWatcher::finished, call, [call, weak = std::weak_ptr<Shared>(shared_)] {
    call->deleteLater();
    const auto shared = weak.lock();
    if (!shared) return;
    shared->asking = false;
    if (!shared->owner) return;
    const QDBusMessage reply = call->reply();
    const QString error = reply.errorName();
    const bool inTime =
        reply.type() == QDBusMessage::ReplyMessage || (error != QStringLiteral("org.freedesktop.DBus.Error.NoReply") &&
                                                       error != QStringLiteral("org.freedesktop.DBus.Error.Timeout"));
    const bool host = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                      reply.arguments().front().value<QDBusVariant>().variant().toBool();
    shared->owner->answered(host, inTime);
  });
}

void TrayWatcher::answered(bool hostRegistered, bool inTime) {
  if (!ready_) return;
  if (shared_->phase == Shared::Phase::confirming) {
    // Any answer in time, or no watcher at all: making the icon will not
    // wait on it. Otherwise the next look asks again.
    if (!inTime) return;
    poll_->stop();
    auto ready = std::exchange(ready_, nullptr);
    ready();
    return;
  }
  // Said when it stops answering, not at every question after that.
  if (!inTime && !std::exchange(shared_->late, true)) {
    logger().info("the tray watcher does not answer within a second; asking it again each second");
  }
  if (inTime) shared_->late = false;
  shared_->hostRegistered = hostRegistered;
  if (hostRegistered) {
    check();
    return;
  }
  if (!std::exchange(shared_->lookedOnce, true) && !x11::systemTrayOwned() && none_) none_();
}

void TrayWatcher::settled() {
  if (!ready_) return;
  if (qtTrayChoice().watcherRuledOut) {
    poll_->stop();
    auto ready = std::exchange(ready_, nullptr);
    ready();
    return;
  }
  // Qt's icon asks the watcher, blocking, as it is made: only once the
  // watcher has just answered in time.
  shared_->phase = Shared::Phase::confirming;
  ask();
}

}  // namespace murmelo::ui
