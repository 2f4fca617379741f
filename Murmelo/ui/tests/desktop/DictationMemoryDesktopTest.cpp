// Many dictations with the app's icon in a system tray (trayer's) on the test
// desktop, over the real recognizer and the fixture models: the heap stays
// where it was after the first few. Each recording changed the icon twice,
// and each change drew a new microphone that Qt's tray painted through its
// process-wide pixmap cache, which kept every copy (and its key for good):
// over 5 KB a dictation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include "AsrFixture.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/HeapGrowth.hpp"
#include "murmelo/transcriber/VocalithRecognizer.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace murmelo::platform::testing;
namespace fx = vocalith::asrfixture;

namespace {

TEST(DictationMemoryDesktopTest, ManyDictationsWithTheIconInTheTrayKeepNothing) {
  MURMELO_REQUIRE_DESKTOP("trayer");
  uitest::x11Application();
  const auto trayer = uitest::startTrayer();
  ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  uitest::AppHome home;
  murmelo::testing::AppHarness app;
  app.paster.acceptPastes();
  app.workspace.bringToFront("org.gnome.TextEditor", 9);
  auto state = app.create(std::make_shared<VocalithRecognizerLoader>(home.models()));
  app.queue.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::seconds(60));
  ASSERT_TRUE(state->transcriber().isLoaded()) << state->statusText.get();
  TrayMenu tray(app.menuEnvironment());
  tray.showInTray();
  // Docked: the tray has given the icon its place.
  ASSERT_TRUE(waitFor([&] { return tray.trayIcon() && tray.trayIcon()->geometry().width() > 4; }));

  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  std::size_t pasted = 0;
  const double growth = murmelo::testing::heapGrowthPerRound(50, 200, [&] {
    app.recorder->samples = speech.samples;
    state->hotkeyToggled();
    QApplication::processEvents();  // the icon while recording
    state->hotkeyToggled();
    app.finishTranscribing();
    QApplication::processEvents();
    pasted += app.paster.pasted.size();
    app.paster.pasted.clear();
    app.media->waitForCalls(2);
    app.media->clear();
  });
  EXPECT_EQ(pasted, 250u) << "every dictation pasted";
  EXPECT_LT(growth, 1024) << "bytes kept per dictation";
}

}  // namespace
