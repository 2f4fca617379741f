// The program in a system tray (trayer's) on the test desktop, as a new
// user would go: a click on the microphone opens the menu, "File a Bug…"
// opens the "Report a Bug" window, a title and Return send the report to the
// loopback service named by MURMELO_BUG_REPORT_ENDPOINT; started again with
// that service gone, the report ends in the "Bug report not sent" box;
// "Settings…" opens one "Murmelo Settings" window in front, again and again;
// and Ctrl+Q in the menu ends the app. A menu opened from the tray stays open
// while the status changes under it, showing each new text. A tray that
// starts after the app (as at login) gets the icon: trayer's, or a
// status-notifier watcher that comes onto the bus.
// With MURMELO_UI_TEST_SHOTS=DIR the screen is saved at each step for review.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "support/AppHome.hpp"
#include "support/BugServer.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;

namespace {

void shot(const std::string& name) {
  const char* dir = std::getenv("MURMELO_UI_TEST_SHOTS");
  if (!dir || !*dir) return;
  waitFor([] { return false; }, 300ms);  // let the windows draw
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

class TrayAppDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "xwininfo", "trayer");
    x11Application();
    tray_ = startTrayer();
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  }

  // Starts the app with its bug reports going to `endpoint`; its process.
  std::unique_ptr<Child> start(const std::string& endpoint) {
    auto environment = home_.environment();
    environment["MURMELO_BUG_REPORT_ENDPOINT"] = endpoint;
    auto app = std::make_unique<Child>(
        std::vector<std::string>{programPath("murmelo"), "--models", home_.models().string()}, environment);
    return app;
  }

  // Clicks the tray icon, goes down the menu to "File a Bug…" (past the
  // status line, "Start Recording", "Settings…", "Transcribe Audio File…"),
  // types a title and sends.
  void fileABug(const std::string& title) {
    ASSERT_NO_FATAL_FAILURE(openTrayMenu());
    shot("tray-menu");
    ASSERT_TRUE(run("xdotool key Down Down Down Down Down Return"));
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = windowNamed("Report a Bug")).empty(); }));
    ASSERT_TRUE(waitFor([&] { return activeWindow() == window; }));
    ASSERT_TRUE(run("xdotool type --delay 20 '" + title + "'"));
    shot("report-a-bug");
    ASSERT_TRUE(run("xdotool key Return"));
  }

  void quit() {
    ASSERT_NO_FATAL_FAILURE(openTrayMenu());
    ASSERT_TRUE(run("xdotool key ctrl+q"));
  }

  // How often the app's log says "Ready", over every start.
  int readyCount() const {
    const std::string log = home_.log();
    int count = 0;
    for (auto at = log.find("status Ready"); at != std::string::npos; at = log.find("status Ready", at + 1)) ++count;
    return count;
  }

  AppHome home_;
  std::unique_ptr<Child> tray_;
};

TEST_F(TrayAppDesktopTest, FileABugFromTheTrayMenuSendsOrKeepsTheFormWithItsError) {
  std::string whyNot;
  auto* server = logcollector::testing::BugServer::shared(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  server->reset();

  auto app = start(server->url("/"));
  ASSERT_TRUE(home_.waitForLog("status Ready")) << home_.log();
  ASSERT_NO_FATAL_FAILURE(fileABug("Sent from the tray"));
  EXPECT_TRUE(waitFor([&] { return windowNamed("Report a Bug").empty(); }));
  const auto requests = server->waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].part("title"), nullptr);
  EXPECT_EQ(requests[0].part("title")->data, "Sent from the tray");
  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(app->wait(30s), 0);

  // Started again with nothing listening where the reports go.
  app = start("http://127.0.0.1:" + std::to_string(logcollector::testing::closedPort()) + "/");
  ASSERT_TRUE(waitFor([&] { return readyCount() == 2; }, 30s)) << home_.log();
  // The form stays with what was typed, and says in itself why it was not sent.
  ASSERT_NO_FATAL_FAILURE(fileABug("Nobody listens"));
  EXPECT_TRUE(home_.waitForLog("Bug report not sent, kept in the form")) << home_.log();
  EXPECT_FALSE(windowNamed("Report a Bug").empty());
  EXPECT_TRUE(windowNamed("Bug report not sent").empty());
  shot("bug-report-not-sent");
}

TEST_F(TrayAppDesktopTest, SettingsOpensOneWindowInFrontEachTime) {
  auto app = start("http://127.0.0.1:" + std::to_string(logcollector::testing::closedPort()) + "/");
  ASSERT_TRUE(home_.waitForLog("status Ready")) << home_.log();
  std::string first;
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    ASSERT_NO_FATAL_FAILURE(openTrayMenu());
    ASSERT_TRUE(run("xdotool key Down Down Down Return"));
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = windowNamed("Murmelo Settings")).empty(); }));
    EXPECT_TRUE(waitFor([&] { return activeWindow() == window; }));
    if (opening == 0) {
      first = window;
      shot("settings");
    } else {
      EXPECT_EQ(window, first) << "the same window, not a second one";
    }
    const std::string all = run("xdotool search --onlyvisible --name '^Murmelo Settings$'").value_or("");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  }
  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(app->wait(30s), 0);
}

// The menu of this process's tray icon, opened with a click in trayer, while
// the load reports, ends and an error arrives: the same menu stays up
// throughout, each status in its line and the rows following the state.
TEST_F(TrayAppDesktopTest, TheOpenMenuStaysOpenAndShowsEachNewStatus) {
  murmelo::testing::AppHarness app;
  app.loader->hold();
  auto state = app.create();
  app.queue.runPending();
  state->showModelLoadProgress({0.25, murmelo::ModelLoadProgress::Phase::compiling});
  murmelo::ui::TrayMenu tray(app.menuEnvironment());
  tray.showInTray();
  QMenu& menu = tray.menu();
  int hides = 0;
  QObject::connect(&menu, &QMenu::aboutToHide, [&] { ++hides; });
  ASSERT_TRUE(waitFor([&] { return tray.trayIcon() && tray.trayIcon()->geometry().width() > 4; }));
  waitFor([] { return false; }, 500ms);  // docked and drawn
  const QPoint icon = tray.trayIcon()->geometry().center();
  ASSERT_TRUE(run("xdotool mousemove " + std::to_string(icon.x()) + " " + std::to_string(icon.y()) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
  const WId window = menu.winId();
  auto statusLine = [&] { return menu.actions().at(2)->text(); };
  EXPECT_EQ(statusLine(), QStringLiteral("Compiling model\u2026 25%"));
  EXPECT_EQ(tray.action("Start Recording"), nullptr);
  shot("open-menu-loading");

  // Each change, as the app makes it, then time for the menu to follow; it
  // stays whole on the screen, by the tray.
  const QRect screen = menu.screen()->geometry();
  auto settle = [&] {
    waitFor([] { return false; }, 400ms);
    EXPECT_TRUE(screen.contains(menu.geometry())) << menu.geometry().x() << "," << menu.geometry().width();
  };
  state->showModelLoadProgress({0.75, murmelo::ModelLoadProgress::Phase::compiling});
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("Compiling model\u2026 75%"));
  shot("open-menu-progress");

  app.loader->release();
  app.finishLoading();
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("Ready"));
  EXPECT_NE(tray.action("Start Recording"), nullptr);
  ASSERT_NE(tray.action(QStringLiteral("Transcribe Audio File\u2026")), nullptr);
  EXPECT_TRUE(tray.action(QStringLiteral("Transcribe Audio File\u2026"))->isEnabled());
  shot("open-menu-ready");
  const int width = menu.width();

  const std::string error =
      "Handle trigger error: The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or "
      "turn off \"Use ting handle as walkie-talkie\" in Settings to record from the chosen microphone.";
  state->statusText = error;
  settle();
  EXPECT_TRUE(statusLine().startsWith(QStringLiteral("Handle trigger error: "))) << statusLine().toStdString();
  EXPECT_EQ(menu.actions().at(2)->toolTip(), QString::fromStdString(error));
  EXPECT_EQ(menu.width(), width) << "a long status widens the menu";
  shot("open-menu-error");

  EXPECT_TRUE(menu.isVisible());
  EXPECT_EQ(hides, 0) << "the menu closed under the status change";
  EXPECT_EQ(menu.winId(), window);
  // Still the person's menu: Escape closes it.
  ASSERT_TRUE(run("xdotool key Escape"));
  EXPECT_TRUE(waitFor([&] { return !menu.isVisible(); }));
}

// --- a tray that comes after the app -------------------------------------------

// The session bus's status-notifier watcher, as a panel would own it, with a
// host registered: it keeps the items that register with it.
class WatcherStandIn final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      if (member == QLatin1String("Get") && message.arguments().size() == 2) {
        connection.send(
            message.createReply(QVariant::fromValue(QDBusVariant(property(message.arguments()[1].toString())))));
        return true;
      }
      if (member == QLatin1String("GetAll")) {
        QVariantMap all;
        for (const char* name :
             {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
          all.insert(QString::fromLatin1(name), property(QString::fromLatin1(name)));
        }
        connection.send(message.createReply(all));
        return true;
      }
      return false;
    }
    if (member == QLatin1String("RegisterStatusNotifierItem") && !message.arguments().isEmpty()) {
      items << message.arguments().front().toString();
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

  QStringList items;

 private:
  QVariant property(const QString& name) const {
    if (name == QLatin1String("IsStatusNotifierHostRegistered")) return true;
    if (name == QLatin1String("ProtocolVersion")) return 0;
    if (name == QLatin1String("RegisteredStatusNotifierItems")) return items;
    return {};
  }
};

class LateTrayDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "xwininfo", "trayer");
    x11Application();
  }

  // Starts the app with no tray on the desktop, and waits until it is ready.
  void startWithoutTray() {
    const std::string line = "exec '" + programPath("murmelo") + "' --models '" + home_.models().string() + "' 2>'" +
                             (home_ / "stderr").string() + "'";
    app_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line}, home_.environment());
    ASSERT_TRUE(home_.waitForLog("status Ready")) << home_.log();
  }

  // How often the app has said on standard error that there is no tray.
  int noTrayLines() const {
    std::ifstream in(home_ / "stderr");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find("no system tray") != std::string::npos;
    return count;
  }

  AppHome home_;
  std::unique_ptr<Child> app_;
};

TEST_F(LateTrayDesktopTest, TheIconComesWithATrayStartedAfterTheApp) {
  ASSERT_NO_FATAL_FAILURE(startWithoutTray());
  waitFor([] { return false; }, 2s);  // a few rounds of the app's look for a tray
  EXPECT_FALSE(trayIconCentre());
  EXPECT_EQ(noTrayLines(), 1);

  const auto tray = startTrayer();
  ASSERT_TRUE(waitFor([] { return trayIconCentre().has_value(); }));
  waitFor([] { return false; }, 1s);  // docked and drawn, as a person would find it
  ASSERT_NO_FATAL_FAILURE(openTrayMenu());
  shot("late-tray-menu");
  EXPECT_EQ(noTrayLines(), 1);  // said once
  ASSERT_TRUE(run("xdotool key ctrl+q"));
  EXPECT_EQ(app_->wait(30s), 0);
}

TEST_F(LateTrayDesktopTest, AStatusNotifierWatcherThatComesOntoTheBusGetsTheItem) {
  ASSERT_NO_FATAL_FAILURE(startWithoutTray());
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  WatcherStandIn watcher;
  ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  EXPECT_TRUE(waitFor([&] { return !watcher.items.isEmpty(); })) << "no item registered";
  bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  EXPECT_EQ(noTrayLines(), 1);
}

}  // namespace
