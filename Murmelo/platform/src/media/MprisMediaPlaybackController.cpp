#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"

// Qt before anything that pulls in Xlib's macros.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "paste/SyntheticKeys.hpp"
#include "unilog/Log.hpp"

#include <X11/XF86keysym.h>

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "media");
  return log;
}

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";

struct PlayerInfo {
  QString service;
  std::optional<std::string> desktopEntry;
  std::optional<QString> status;  // none when the query failed
};

}  // namespace

// The session bus as the controller uses it: players by service name.
struct MprisMediaPlaybackController::Bus {
  QString name;
  std::optional<QDBusConnection> connection;
  int timeout;

  explicit Bus(int timeoutMs) : timeout(timeoutMs) {
    static std::atomic<int> counter{0};
    name = QString("murmelo-media-%1").arg(counter++);
  }
  ~Bus() {
    if (connection) QDBusConnection::disconnectFromBus(name);
  }

  // A connection made on first use to the session bus that
  // DBUS_SESSION_BUS_ADDRESS names; none without one (no bus is started).
  QDBusConnection* bus() {
    if (!connection) {
      const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      connection = QDBusConnection::connectToBus(QString(address ? address : ""), name);
    }
    return connection->isConnected() ? &*connection : nullptr;
  }

  std::optional<QVariant> property(const QString& service, const char* interface, const char* property) {
    QDBusConnection* b = bus();
    if (!b) return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(service, kObjectPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString(interface) << QString(property);
    const QDBusMessage reply = b->call(get, QDBus::Block, timeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().front().value<QDBusVariant>().variant();
  }

  std::vector<PlayerInfo> players() {
    std::vector<PlayerInfo> result;
    QDBusConnection* b = bus();
    if (!b) return result;
    QDBusMessage list = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "ListNames");
    const QDBusMessage reply = b->call(list, QDBus::Block, timeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return result;
    QStringList names = reply.arguments().front().toStringList();
    names.sort();
    for (const QString& service : names) {
      if (!service.startsWith("org.mpris.MediaPlayer2.")) continue;
      PlayerInfo info{service, std::nullopt, std::nullopt};
      if (const auto entry = property(service, kRootInterface, "DesktopEntry"); entry && !entry->toString().isEmpty()) {
        info.desktopEntry = entry->toString().toStdString();
      }
      if (const auto status = property(service, kPlayerInterface, "PlaybackStatus")) info.status = status->toString();
      result.push_back(std::move(info));
    }
    return result;
  }

  // The first player "Playing", else the first "Paused".
  std::optional<PlayerInfo> nowPlaying() {
    const auto all = players();
    for (const char* status : {"Playing", "Paused"}) {
      for (const PlayerInfo& player : all) {
        if (player.status == QString(status)) return player;
      }
    }
    return std::nullopt;
  }

  bool call(const QString& service, const char* method) {
    QDBusConnection* b = bus();
    if (!b) return false;
    const QDBusMessage message = QDBusMessage::createMethodCall(service, kObjectPath, kPlayerInterface, method);
    const QDBusMessage reply = b->call(message, QDBus::Block, std::max(timeout, 1000));
    return reply.type() == QDBusMessage::ReplyMessage;
  }
};

MprisMediaPlaybackController::MprisMediaPlaybackController() : MprisMediaPlaybackController(Options{}) {}

MprisMediaPlaybackController::MprisMediaPlaybackController(Options options)
    : options_(std::move(options)),
      bus_(std::make_unique<Bus>(static_cast<int>(options_.queryTimeout.count()))),
      keys_(std::make_unique<SyntheticKeys>()) {}

MprisMediaPlaybackController::~MprisMediaPlaybackController() = default;

void MprisMediaPlaybackController::settle() const { std::this_thread::sleep_for(options_.settleDelay); }

std::optional<std::string> MprisMediaPlaybackController::playingKnownPlayer() {
  if (options_.knownPlayers.empty()) return std::nullopt;
  const auto all = bus_->players();
  for (const std::string& id : options_.knownPlayers) {
    for (const PlayerInfo& player : all) {
      if (player.desktopEntry == id && player.status == QString("Playing")) return id;
    }
  }
  return std::nullopt;
}

bool MprisMediaPlaybackController::sendPlayerCommand(const char* method, const std::string& desktopID) {
  for (const PlayerInfo& player : bus_->players()) {
    if (player.desktopEntry == desktopID) return bus_->call(player.service, method);
  }
  return false;
}

bool MprisMediaPlaybackController::sendCommand(const char* method) {
  const auto player = bus_->nowPlaying();
  return player && bus_->call(player->service, method);
}

std::optional<std::string> MprisMediaPlaybackController::nowPlayingBundleID() {
  const auto player = bus_->nowPlaying();
  if (!player) return std::nullopt;
  return player->desktopEntry;
}

std::optional<double> MprisMediaPlaybackController::nowPlayingRate() {
  if (!bus_->bus()) return std::nullopt;
  const auto all = bus_->players();
  std::optional<PlayerInfo> now;
  for (const char* status : {"Playing", "Paused"}) {
    for (const PlayerInfo& player : all) {
      if (!now && player.status == QString(status)) now = player;
    }
  }
  if (!now) {
    // A player whose status could not be read leaves the rate unknown.
    const bool unreadable = std::any_of(all.begin(), all.end(), [](const PlayerInfo& p) { return !p.status; });
    return unreadable ? std::nullopt : std::optional<double>(0.0);
  }
  if (now->status != QString("Playing")) return 0.0;
  QDBusConnection* b = bus_->bus();
  QDBusMessage get =
      QDBusMessage::createMethodCall(now->service, kObjectPath, "org.freedesktop.DBus.Properties", "Get");
  get << QString(kPlayerInterface) << QString("Rate");
  const QDBusMessage reply = b->call(get, QDBus::Block, bus_->timeout);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    bool ok = false;
    const double rate = reply.arguments().front().value<QDBusVariant>().variant().toDouble(&ok);
    return ok ? rate : 1.0;
  }
  // A player without the property plays at the normal rate; one that does
  // not answer in time is unknown.
  if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() != "org.freedesktop.DBus.Error.NoReply" &&
      reply.errorName() != "org.freedesktop.DBus.Error.Timeout") {
    return 1.0;
  }
  return std::nullopt;
}

void MprisMediaPlaybackController::postPlayPauseKey() {
  if (!keys_->pressKeySym(XF86XK_AudioPlay)) logger().notice("the media key could not be pressed");
}

void MprisMediaPlaybackController::pauseIfPlaying() {
  if (didPauseMedia_) return;
  const std::optional<std::string> known = playingKnownPlayer();
  const std::optional<std::string> nowPlaying = nowPlayingBundleID();
  const std::optional<std::string> target = nowPlaying ? nowPlaying : known;
  const std::optional<double> rate = nowPlayingRate();
  bool verify = false;
  if (playing(rate) || known) {
    if (known && sendPlayerCommand("Pause", *known)) {
      pausedMediaBundleID_ = known;
      didPauseMedia_ = true;
      return;
    }
    sendCommand("Pause");
    verify = true;
  } else {
    if (!target) return;
    // A player that says it is paused or stopped is left alone; the key
    // is only for one whose state cannot be read.
    if (rate) return;
    postPlayPauseKey();
  }
  settle();
  if (verify && playing(nowPlayingRate())) {
    postPlayPauseKey();
    settle();
  }
  if (playing(nowPlayingRate()) && !target) return;
  pausedMediaBundleID_ = target;
  didPauseMedia_ = true;
}

void MprisMediaPlaybackController::resumeIfPaused() {
  if (!didPauseMedia_) return;
  didPauseMedia_ = false;
  if (playing(nowPlayingRate())) return;
  if (pausedMediaBundleID_ && sendPlayerCommand("Play", *pausedMediaBundleID_)) {
    pausedMediaBundleID_.reset();
    return;
  }
  pausedMediaBundleID_.reset();
  sendCommand("Play");
  settle();
  if (playing(nowPlayingRate())) return;
  postPlayPauseKey();
}

}  // namespace murmelo::platform
