// "File a Bug…" from the tray menu on the test desktop, as a new user would
// go: the "Report a Bug" window comes up in front, a title typed and Return
// send the report to the loopback service named by
// MURMELO_BUG_REPORT_ENDPOINT and close the window; with the service gone,
// the window stays with the title typed and the error in it, and Return sends
// it once the service is back.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>

#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "support/BugServer.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

std::string activeWindow() {
  std::string id = run("xdotool getactivewindow").value_or("");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

QMessageBox* notSentBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible() && box->windowTitle() == "Bug report not sent") return box;
  }
  return nullptr;
}

TEST(BugReportDesktop, FileABugSendsTheReportOrKeepsItWithItsError) {
  MURMELO_REQUIRE_DESKTOP("xdotool");
  std::string whyNot;
  auto* server = logcollector::testing::BugServer::shared(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  server->reset();
  // Read once, on the collector's first use: this test is the first.
  ::setenv("MURMELO_BUG_REPORT_ENDPOINT", server->url("/").c_str(), 1);
  uitest::x11Application();
  configureBugReporting(*logcollector::LogCollector::shared());

  platform::QtMainQueue queue;
  murmelo::testing::AppHarness app;
  auto state = app.create();
  QtBugReportWindow window(queue);
  const MenuEnvironment fakes = app.menuEnvironment();
  TrayMenu tray(MenuEnvironment{fakes.appState, fakes.appInfo, fakes.permissions, fakes.notes, fakes.settingsWindow,
                                fakes.audioFilePanel, window, fakes.updater, fakes.applicationPolicy});

  auto fileABug = [&] {
    tray.refresh();
    QAction* item = tray.action(QStringLiteral("File a Bug\u2026"));
    ASSERT_NE(item, nullptr);
    item->trigger();
    ASSERT_TRUE(waitFor([&] { return window.window() && window.window()->isVisible(); }));
    ASSERT_TRUE(waitFor([&] { return activeWindow() == std::to_string(window.window()->winId()); }));
  };

  fileABug();
  ASSERT_TRUE(run("xdotool type --delay 20 'Menu path works'"));
  ASSERT_TRUE(waitFor([&] { return window.form() != nullptr; }));
  ASSERT_TRUE(run("xdotool key Return"));
  EXPECT_TRUE(waitFor([&] { return window.window() == nullptr; }));
  const auto requests = server->waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/bugs");
  ASSERT_NE(requests[0].part("title"), nullptr);
  EXPECT_EQ(requests[0].part("title")->data, "Menu path works");
  EXPECT_EQ(notSentBox(), nullptr);

  // The service is gone: nothing listens where the reports go. The window
  // stays, with what was typed and why it was not sent.
  logcollector::Configuration configuration = logcollector::LogCollector::shared()->configuration();
  const std::string endpoint = configuration.endpoint;
  configuration.endpoint = "http://127.0.0.1:" + std::to_string(logcollector::testing::closedPort()) + "/";
  logcollector::LogCollector::shared()->configure(configuration);
  fileABug();
  ASSERT_TRUE(run("xdotool type --delay 20 'Nobody listens'"));
  ASSERT_TRUE(run("xdotool key Return"));
  auto* form = static_cast<logcollector::ui::BugReportView*>(window.form());
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(waitFor([&] { return form->sendError().has_value(); }, 20s));
  ASSERT_NE(window.window(), nullptr);
  EXPECT_TRUE(window.window()->isVisible());
  EXPECT_EQ(form->title(), "Nobody listens");
  EXPECT_EQ(notSentBox(), nullptr);

  // Back again: Return sends what is still there, and the window closes.
  configuration.endpoint = endpoint;
  logcollector::LogCollector::shared()->configure(configuration);
  ASSERT_TRUE(run("xdotool key Return"));
  EXPECT_TRUE(waitFor([&] { return window.window() == nullptr; }, 20s));
  const auto again = server->waitForRequests(2);
  ASSERT_EQ(again.size(), 2u);
  ASSERT_NE(again[1].part("title"), nullptr);
  EXPECT_EQ(again[1].part("title")->data, "Nobody listens");
}

}  // namespace
