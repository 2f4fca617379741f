// murmelo-test-player: a media player on the session bus for the media
// tests, speaking the MPRIS interfaces with a scripted state. Each method
// call is appended as one line (its name) to --log FILE (or printed).
//   --name NAME          bus name org.mpris.MediaPlayer2.NAME (default murmelotest)
//   --desktop-entry ID   its DesktopEntry (default murmelo-test-player)
//   --status S           Playing, Paused or Stopped (default Playing)
//   --rate R             its Rate (default: no Rate property)
//   --ignore-pause       Pause is logged but changes nothing
//   --delay-ms N         answers property reads N ms late
//   --slow-rate-ms N     answers reads of Rate alone N ms late
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMap>
#include <QTextStream>
#include <QThread>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ProgramOptions.hpp"

namespace {

// Acts as a scripted media player on the session bus so that tests can see what a client asks of
// it. main checks the arguments, fills a Player's public fields, registers it as the object and
// then claims the bus name, in that order. From then on each message arrives in handleMessage,
// which answers property calls from a map built by properties and logs the player and root method
// calls before acting on them. The status field is the one piece of state those calls change; a
// change goes through setStatus, which also signals it. The handlers run from the event loop, so a
// sleep in one holds up the messages behind it.
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// A virtual object receives every message for its path in handleMessage, so there are no slots or
// adaptors: interfaces, members and replies are matched by hand. Set the fields before the object
// is registered.
class Player final : public QDBusVirtualObject {
 public:
  QString desktopEntry = "murmelo-test-player";
  QString status = "Playing";
  // Empty means that Rate does not exist: GetAll leaves it out and Get answers with an error,
  // which a client sees differently from a rate of 0.
  std::optional<double> rate;
  bool ignorePause = false;
  int delayMs = 0;
  int slowRateMs = 0;
  QString logPath;

  void log(const QString& line) {
    if (logPath.isEmpty()) {
      std::printf("%s\n", line.toUtf8().constData());
      // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not
      // see the line until much later.
      std::fflush(stdout);
      return;
    }
    // Opened and closed for each line, so a test can read the file while the player runs. A file
    // that cannot be opened drops the line silently.
    QFile file(logPath);
    if (file.open(QIODevice::Append | QIODevice::Text)) QTextStream(&file) << line << "\n";
  }

  // Built anew for each request, so it carries the current status. An unknown interface gives an
  // empty map: GetAll then answers with no entries, and Get with an error.
  QVariantMap properties(const QString& interface) const {
    QVariantMap map;
    if (interface == kRoot) {
      map["Identity"] = "Murmelo Test Player";
      map["DesktopEntry"] = desktopEntry;
      map["CanQuit"] = false;
      map["CanRaise"] = false;
      map["HasTrackList"] = false;
      map["SupportedUriSchemes"] = QStringList();
      map["SupportedMimeTypes"] = QStringList();
    } else if (interface == kPlayer) {
      map["PlaybackStatus"] = status;
      if (rate) map["Rate"] = *rate;
      map["CanPlay"] = true;
      map["CanPause"] = true;
      map["CanControl"] = true;
      map["CanGoNext"] = false;
      map["CanGoPrevious"] = false;
      map["CanSeek"] = false;
      map["Volume"] = 1.0;
      // The D-Bus type follows the C++ type: qlonglong goes out as the "x" that introspect
      // declares, where a plain 0 would go out as "i".
      map["Position"] = qlonglong(0);
      map["MinimumRate"] = 1.0;
      map["MaximumRate"] = 1.0;
      // Wrapped as an object path, since a plain string would reach the client with type "s"
      // instead of "o".
      map["Metadata"] = QVariantMap{{"mpris:trackid", QVariant::fromValue(QDBusObjectPath("/murmelo/track/1"))}};
    }
    return map;
  }

  void setStatus(const QString& next, const QDBusConnection& bus) {
    // A call that changes nothing sends no signal, for example Play while already Playing.
    if (next == status) return;
    status = next;
    QDBusMessage changed =
        QDBusMessage::createSignal("/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The signal's three arguments are the interface, the changed values and the names of
    // invalidated properties; the last is empty but must be there to keep the signature.
    changed << QString(kPlayer) << QVariantMap{{"PlaybackStatus", status}} << QStringList();
    QDBusConnection(bus).send(changed);
  }

  // Fixed text, independent of the options: a member added to properties or handleMessage has to
  // be added here by hand.
  QString introspect(const QString&) const override {
    return R"(<interface name="org.mpris.MediaPlayer2">
  <method name="Raise"/><method name="Quit"/>
  <property name="Identity" type="s" access="read"/><property name="DesktopEntry" type="s" access="read"/>
  <property name="CanQuit" type="b" access="read"/><property name="CanRaise" type="b" access="read"/>
  <property name="HasTrackList" type="b" access="read"/>
  <property name="SupportedUriSchemes" type="as" access="read"/><property name="SupportedMimeTypes" type="as" access="read"/>
</interface>
<interface name="org.mpris.MediaPlayer2.Player">
  <method name="Play"/><method name="Pause"/><method name="PlayPause"/><method name="Stop"/>
  <method name="Next"/><method name="Previous"/>
  <property name="PlaybackStatus" type="s" access="read"/><property name="Rate" type="d" access="readwrite"/>
  <property name="CanPlay" type="b" access="read"/><property name="CanPause" type="b" access="read"/>
  <property name="CanControl" type="b" access="read"/><property name="CanGoNext" type="b" access="read"/>
  <property name="CanGoPrevious" type="b" access="read"/><property name="CanSeek" type="b" access="read"/>
  <property name="Volume" type="d" access="readwrite"/><property name="Position" type="x" access="read"/>
  <property name="MinimumRate" type="d" access="read"/><property name="MaximumRate" type="d" access="read"/>
  <property name="Metadata" type="a{sv}" access="read"/>
</interface>
)";
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString interface = message.interface();
    const QString member = message.member();
    if (interface == "org.freedesktop.DBus.Properties") {
      // Sleeps in the handler itself, so it delays any Properties call, Set included, and whatever
      // is queued behind it.
      if (delayMs > 0) QThread::msleep(static_cast<unsigned long>(delayMs));
      const QVariantMap map = properties(message.arguments().value(0).toString());
      if (member == "GetAll") {
        bus.send(message.createReply(QVariant::fromValue(map)));
        return true;
      }
      if (member == "Get") {
        const QString name = message.arguments().value(1).toString();
        // Only a Get of an existing Rate takes this path; GetAll returns Rate without this wait,
        // and a missing Rate falls through to the error below.
        if (name == "Rate" && slowRateMs > 0 && map.contains(name)) {
          // Late, without holding up the answers to other reads.
          message.setDelayedReply(true);
          // The reply is built before the thread starts, so it holds the value at the time of the
          // request. The thread owns copies of all it uses and never touches the Player.
          std::thread([bus, reply = message.createReply(QVariant::fromValue(QDBusVariant(map.value(name)))),
                       ms = slowRateMs] {
            QThread::msleep(static_cast<unsigned long>(ms));
            QDBusConnection(bus).send(reply);
          }).detach();
          return true;
        }
        if (!map.contains(name)) {
          bus.send(message.createErrorReply(QDBusError::InvalidArgs, "no such property " + name));
          return true;
        }
        // Get must return a variant, hence the QDBusVariant around the value; GetAll's map wraps
        // its own values.
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(map.value(name)))));
        return true;
      }
      if (member == "Set") {
        // Acknowledged but not stored: a later Get returns the old value.
        bus.send(message.createReply());
        return true;
      }
      return false;
    }
    // D-Bus allows a call without an interface; such a call is taken as one for the player.
    if (interface == kPlayer || interface.isEmpty()) {
      log(member);
      // ignorePause covers Pause alone; PlayPause still pauses.
      if (member == "Pause" && !ignorePause) setStatus("Paused", bus);
      if (member == "Play") setStatus("Playing", bus);
      // Anything but Playing starts playback, so Stopped becomes Playing.
      if (member == "PlayPause") setStatus(status == "Playing" ? "Paused" : "Playing", bus);
      if (member == "Stop") setStatus("Stopped", bus);
      // Sent after any PropertiesChanged signal. Members with no action, such as Next, are logged
      // and answered too.
      bus.send(message.createReply());
      return true;
    }
    if (interface == kRoot) {
      log(member);
      bus.send(message.createReply());
      return true;
    }
    // False tells QtDBus that the message was not handled here.
    return false;
  }
};

// The options it takes, checked before anything starts (ProgramOptions.hpp).
// None: go on, with the options given (a flag's value is empty); else the
// status to end with.
std::optional<int> checkArguments(int argc, char** argv, QMap<QString, QString>& options) {
  constexpr std::string_view kUsage =
      "usage: murmelo-test-player [OPTION...]\n"
      "  a media player on the session bus with a scripted state; each method call is appended\n"
      "  as one line to --log FILE (or printed)\n"
      "  --name NAME          bus name org.mpris.MediaPlayer2.NAME (default murmelotest)\n"
      "  --desktop-entry ID   its DesktopEntry (default murmelo-test-player)\n"
      "  --status S           Playing, Paused or Stopped (default Playing)\n"
      "  --rate R             its Rate (default: no Rate property)\n"
      "  --ignore-pause       Pause is logged but changes nothing\n"
      "  --delay-ms N         answers property reads N ms late\n"
      "  --slow-rate-ms N     answers reads of Rate alone N ms late\n";
  std::vector<murmelo::platform::testing::GivenOption> given;
  if (const auto status = murmelo::platform::testing::readOptions(argc, argv, "murmelo-test-player", kUsage,
                                                                  {{"--log", 1},
                                                                   {"--name", 1},
                                                                   {"--desktop-entry", 1},
                                                                   {"--status", 1},
                                                                   {"--rate", 1},
                                                                   {"--ignore-pause", 0},
                                                                   {"--delay-ms", 1},
                                                                   {"--slow-rate-ms", 1}},
                                                                  given)) {
    return status;
  }
  // Inserting a name again replaces its value, so the last one given counts.
  for (const auto& [name, values] : given) {
    options.insert(QString::fromUtf8(name.data(), name.size()),
                   values.empty() ? QString() : QString::fromLocal8Bit(values[0].data(), values[0].size()));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  QMap<QString, QString> args;
  if (const auto status = checkArguments(argc, argv, args)) return *status;
  // Qt sees the program's name alone: every argument is read above.
  int qtArgc = 1;
  // QCoreApplication keeps a reference to qtArgc, which therefore has to outlive app.
  QCoreApplication app(qtArgc, argv);
  auto value = [&](const QString& name, const QString& fallback = {}) { return args.value(name, fallback); };
  Player player;
  player.desktopEntry = value("--desktop-entry", player.desktopEntry);
  player.status = value("--status", player.status);
  // Text that is not a number converts to 0, and Rate is then published as 0.
  if (!value("--rate").isEmpty()) player.rate = value("--rate").toDouble();
  // A flag has an empty value, so its presence is what counts.
  player.ignorePause = args.contains("--ignore-pause");
  player.delayMs = value("--delay-ms", "0").toInt();
  player.slowRateMs = value("--slow-rate-ms", "0").toInt();
  player.logPath = value("--log");
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object comes first, so a client that sees the name appear finds it already answering. If
  // that fails, the name is not claimed.
  if (!bus.registerVirtualObject("/org/mpris/MediaPlayer2", &player) ||
      !bus.registerService("org.mpris.MediaPlayer2." + value("--name", "murmelotest"))) {
    std::fprintf(stderr, "murmelo-test-player: cannot register on the session bus\n");
    return 1;
  }
  // Written once both registrations succeeded, so a test can wait for this line before it calls;
  // it precedes the logged calls.
  player.log("ready");
  return app.exec();
}
