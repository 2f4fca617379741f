// The program beside peers that are alive but never answer, as a desktop
// with a crashed panel plugin, a hung media player or a stopped sound server
// has them: a tray watcher that never answers holds up neither the start
// (nor Alt+Space meanwhile), and with no tray at all the look for one never
// holds the main loop; media players that never answer delay neither the
// pause of the one that plays nor outlast the dictation; a sound server that
// never answers holds nothing while Alt+Space waits for it, and is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <fstream>

#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "murmelo/ui/TrayWatcher.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin);
}

// How long this thread has waited, runnable, for a processor (the kernel's
// schedstat); 0 where the kernel does not keep it.
std::chrono::nanoseconds waitedForProcessor() {
  std::ifstream in("/proc/thread-self/schedstat");
  std::int64_t running = 0, waiting = 0;
  if (!(in >> running >> waiting)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(waiting);
}

// A clock of this thread that stands still while it waits for a processor:
// on a loaded machine that wait is the load's, not the code's, while time
// blocked (on a peer's answer, say) still counts.
class HeldClock {
 public:
  HeldClock() : start_(now()) {}
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_);
  }

 private:
  static std::chrono::nanoseconds now() { return SteadyClock::now().time_since_epoch() - waitedForProcessor(); }
  std::chrono::nanoseconds start_;
};

// The longest the event loop went without running a timer of 10 ms, over
// `span`, by the thread's held clock.
std::chrono::milliseconds longestStall(std::chrono::milliseconds span) {
  HeldClock clock;
  auto last = clock.elapsed();
  std::chrono::milliseconds longest{0};
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start();
  waitFor([] { return false; }, span);
  return std::max(longest, clock.elapsed() - last);
}

// The XEmbed tray's selection has an owner (not asked through Qt, whose
// first look would wait on the watcher in this process).
bool xembedTrayUp() { return run("xwininfo -root -tree 2>/dev/null | grep -qi '\"trayer\"'").has_value(); }

}  // namespace

// Qt's own look at the watcher waits the bus's 25 s; it is made on a thread
// of its own, so the app is ready and dictates at once, and the icon comes to
// trayer once Qt has given up on the watcher.
TEST(HungPeersDesktop, AHungTrayWatcherHoldsUpNeitherTheStartNorAltSpace) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "xwininfo", "trayer");
  SilentBusService watcher({"org.kde.StatusNotifierWatcher"});
  ASSERT_TRUE(watcher.ready());
  const auto tray = startTrayer();
  ASSERT_TRUE(waitFor(xembedTrayUp));
  AppHome home;
  const auto begin = SteadyClock::now();
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready", 60s)) << home.log();
  const auto ready = since(begin);
  // Without the hung watcher the start takes half a second; held by it, 25 s.
  EXPECT_LT(ready, 15s) << ready.count() << " ms";

  const auto pressed = SteadyClock::now();
  ASSERT_TRUE(run("xdotool key alt+space"));
  ASSERT_TRUE(home.waitForLog("status Recording...", 60s)) << home.log();
  const auto recording = since(pressed);
  // Held by Qt's look at the watcher, it would wait the bus's 25 s.
  EXPECT_LT(recording, 15s) << recording.count() << " ms";
  ASSERT_TRUE(run("xdotool key alt+space"));

  EXPECT_TRUE(waitFor([] { return trayIconCentre().has_value(); }, 90s)) << home.log();
  ASSERT_NO_FATAL_FAILURE(openTrayMenu());
  ASSERT_TRUE(run("xdotool key ctrl+q"));
  EXPECT_EQ(app.wait(30s), 0);
  EXPECT_FALSE(watcher.calls().empty()) << "the watcher was never asked";
}

// No tray at all, and a watcher that never answers: it is asked each second
// without the main loop waiting for its answer.
TEST(HungPeersDesktop, WithoutATrayAHungWatcherNeverHoldsTheMainLoop) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "xwininfo");
  x11Application();
  ASSERT_FALSE(xembedTrayUp());
  SilentBusService watcher({"org.kde.StatusNotifierWatcher"});
  ASSERT_TRUE(watcher.ready());
  murmelo::testing::AppHarness app;
  auto state = app.create();
  app.queue.runPending();
  murmelo::ui::TrayMenu tray(app.menuEnvironment());
  const HeldClock begin;
  tray.showInTray();
  const auto showing = begin.elapsed();
  const auto stall = longestStall(3500ms);
  // A loop that waited on the watcher would stand still for its whole
  // answer bound each second.
  EXPECT_LT(showing, murmelo::ui::kWatcherAnswerBound / 2) << showing.count() << " ms";
  EXPECT_LT(stall, murmelo::ui::kWatcherAnswerBound * 3 / 4) << stall.count() << " ms";
  EXPECT_EQ(tray.trayIcon(), nullptr);
  EXPECT_GE(watcher.calls().size(), 2u) << "asked again each second";
}

// A player that plays among sixty that never answer: paused soon after
// Alt+Space, and played again as soon as the dictation ends. Asked one after
// another, the hung players would cost the answer bound (0.3 s) each, 18 s
// for the pause and again for the play.
TEST(HungPeersDesktop, HungMediaPlayersNeitherDelayThePauseNorOutlastTheDictation) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "playerctl");
  const auto answerBound = murmelo::platform::MprisMediaPlaybackController::Options{}.answerBound;
  std::vector<std::string> names;
  for (int i = 0; i < 18s / answerBound; ++i) names.push_back("org.mpris.MediaPlayer2.murmelohung" + std::to_string(i));
  SilentBusService hung(names);
  ASSERT_TRUE(hung.ready());
  TestPlayer player;
  ASSERT_TRUE(player.ready());
  AppHome home;
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready", 60s)) << home.log();

  auto called = [&](const std::string& method) {
    const auto calls = player.methodCalls();
    return std::find(calls.begin(), calls.end(), method) != calls.end();
  };
  const auto pressed = SteadyClock::now();
  ASSERT_TRUE(run("xdotool key alt+space"));
  ASSERT_TRUE(waitFor([&] { return called("Pause"); }, 60s)) << "not paused within 60 s";
  const auto pausing = since(pressed);
  EXPECT_LT(pausing, 10s) << pausing.count() << " ms";
  // A short dictation.
  waitFor([&] { return since(pressed) >= 1s; }, 5s);
  const auto stopped = SteadyClock::now();
  ASSERT_TRUE(run("xdotool key alt+space"));
  ASSERT_TRUE(waitFor([&] { return called("Play"); }, 60s)) << "not played again within 60 s";
  const auto playing = since(stopped);
  EXPECT_LT(playing, 10s) << playing.count() << " ms";
  waitFor([] { return false; }, 1s);  // nothing comes after
  EXPECT_EQ(player.methodCalls(), (std::vector<std::string>{"Pause", "Play"}));
}

// Alt+Space while the sound server is stopped: the tray menu still opens
// while the start waits for the server (5 s at most), before the status says
// that the sound server does not answer, and with the server back the next
// Alt+Space records.
TEST(HungPeersDesktop, ASoundServerThatDoesNotAnswerHoldsNothingAndIsNamed) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "xwininfo", "trayer", "pulseaudio", "pactl");
  PrivateSoundServer server;
  ASSERT_TRUE(server.answers());
  const auto tray = startTrayer();
  ASSERT_TRUE(waitFor(xembedTrayUp));
  AppHome home;
  auto environment = home.environment();
  environment["PULSE_SERVER"] = server.address();
  Child app({programPath("murmelo"), "--models", home.models().string()}, environment);
  ASSERT_TRUE(home.waitForLog("status Ready", 60s)) << home.log();
  ASSERT_TRUE(waitFor([] { return trayIconCentre().has_value(); }, 60s));

  server.pause();
  ASSERT_TRUE(run("xdotool key alt+space"));
  waitFor([] { return false; }, 300ms);  // the press has reached the app
  ASSERT_NO_FATAL_FAILURE(openTrayMenu());
  // A start that held the main thread let the menu open only once it had
  // given up on the server, after the status said so.
  const bool saidBeforeTheMenu = home.log().find("status Mic error") != std::string::npos;
  ASSERT_TRUE(run("xdotool key Escape"));
  EXPECT_FALSE(saidBeforeTheMenu) << home.log();
  EXPECT_TRUE(home.waitForLog("status Mic error: The sound server does not answer.", 30s)) << home.log();

  server.resume();
  auto blocks = [&] {
    const std::string log = home.log();
    int count = 0;
    for (auto at = log.find("recording input peak="); at != std::string::npos;
         at = log.find("recording input peak=", at + 1))
      ++count;
    return count;
  };
  const int blocksBefore = blocks();
  const auto pressed = SteadyClock::now();
  ASSERT_TRUE(run("xdotool key alt+space"));
  EXPECT_TRUE(home.waitForLog("status Recording...", 30s)) << home.log();
  // Audio has come (an empty recording is not transcribed), and the hot
  // key's debounce (0.3 s) is past.
  EXPECT_TRUE(waitFor([&] { return blocks() > blocksBefore; }, 30s)) << home.log();
  waitFor([&] { return since(pressed) >= 400ms; }, 400ms);
  ASSERT_TRUE(run("xdotool key alt+space"));
  EXPECT_TRUE(home.waitForLog("status Transcribing...", 30s)) << home.log();
}
