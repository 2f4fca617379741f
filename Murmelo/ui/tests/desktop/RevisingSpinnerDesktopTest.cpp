// The "Revising…" panel on the test desktop, over the paste target's window:
// showing it leaves the active window as it was, and a click on it reaches
// the field beneath.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <map>
#include <sstream>

#include "murmelo/ui/RevisingSpinner.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo;
using namespace murmelo::platform::testing;

namespace {

// The widgets' application on the test desktop's X server.
void ensureWidgetApplication() {
  static int argc = 1;
  static char name[] = "murmelo_ui_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return new QApplication(argc, argv);
  }();
  (void)app;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." of the active window.
std::map<std::string, int> activeGeometry() {
  std::map<std::string, int> values;
  std::istringstream lines(run("xdotool getactivewindow getwindowgeometry --shell").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) != "WINDOW")
      values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  return values;
}

TEST(RevisingSpinnerDesktop, KeepsTheActiveWindowAndLetsClicksThrough) {
  MURMELO_REQUIRE_DESKTOP("xdotool");
  ensureWidgetApplication();
  PasteTarget target({"--no-menu", "--focus-button"});
  ASSERT_TRUE(target.ready());
  const std::string active = trimmed(run("xdotool getactivewindow").value_or(""));
  ASSERT_FALSE(active.empty());
  auto g = activeGeometry();
  ASSERT_TRUE(g.count("X") && g.count("Y") && g.count("WIDTH"));

  // An anchor just above the window, so the panel covers the window's top,
  // where its field is.
  const QRect first = QGuiApplication::screens().front()->geometry();
  const QRectF anchor(g["X"] + g["WIDTH"] / 2.0 - 10, g["Y"] - 16, 20, 10);
  ui::QtPromptModeSpinner spinner;
  spinner.show("Revising\u2026", ui::fromQtGeometry(anchor, first));
  ASSERT_TRUE(waitFor([&] { return spinner.panel()->isVisible(); }));
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(trimmed(run("xdotool getactivewindow").value_or("")), active);

  const QPoint click(g["X"] + g["WIDTH"] / 2, g["Y"] + 22);
  ASSERT_TRUE(spinner.panel()->frameGeometry().contains(click))
      << "the panel is not over the field: " << spinner.panel()->frameGeometry().x() << ","
      << spinner.panel()->frameGeometry().y();
  run("xdotool mousemove " + std::to_string(click.x()) + " " + std::to_string(click.y()) + " click 1");
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  run("xdotool type --delay 30 hi");
  EXPECT_TRUE(target.waitForText("hi")) << "the click did not reach the field (text: " << target.text() << ")";
  EXPECT_EQ(trimmed(run("xdotool getactivewindow").value_or("")), active);
  spinner.hide();
}

}  // namespace
