// Media pause and resume against the test player on the session bus, with
// playerctl as the independent client and another X client that grabs the
// media key to see it pressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <thread>

#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"
#include "support/DesktopTesting.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>

using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

std::string playerctlStatus() { return run("playerctl --player=murmelotest status").value_or("(failed)"); }

// Another client that holds the media key and counts its presses.
class MediaKeyWatcher {
 public:
  MediaKeyWatcher() : display_(XOpenDisplay(nullptr)) {
    code_ = XKeysymToKeycode(display_, XF86XK_AudioPlay);
    if (code_ != 0) {
      XGrabKey(display_, code_, AnyModifier, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
      XSync(display_, False);
    }
  }
  ~MediaKeyWatcher() { XCloseDisplay(display_); }
  bool available() const { return code_ != 0; }
  int presses() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress && event.xkey.keycode == code_) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  KeyCode code_ = 0;
  int presses_ = 0;
};

}  // namespace

TEST(MprisMediaPlayback, PausesThePlayingPlayerAndPlaysItAgain) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  TestPlayer player;
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  MprisMediaPlaybackController media;
  EXPECT_EQ(media.nowPlayingBundleID(), "murmelo-test-player");
  EXPECT_EQ(media.nowPlayingRate(), 1.0);  // no Rate property: the normal rate
  media.pauseIfPlaying({});
  EXPECT_EQ(playerctlStatus(), "Paused\n");
  EXPECT_TRUE(media.didPauseMedia());
  EXPECT_EQ(media.pausedMediaBundleID(), "murmelo-test-player");
  media.pauseIfPlaying({});  // two pauses pause once
  media.resumeIfPaused();
  media.resumeIfPaused();
  EXPECT_EQ(playerctlStatus(), "Playing\n");
  EXPECT_EQ(player.methodCalls(), (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(key.presses(), 0);
}

TEST(MprisMediaPlayback, APausedPlayerGetsNothing) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  TestPlayer player({"--status", "Paused", "--rate", "1.0"});
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  MprisMediaPlaybackController media;
  EXPECT_EQ(media.nowPlayingRate(), 0.0);
  media.pauseIfPlaying({});
  media.resumeIfPaused();
  EXPECT_FALSE(media.didPauseMedia());
  EXPECT_TRUE(player.methodCalls().empty());
  EXPECT_EQ(playerctlStatus(), "Paused\n");
  EXPECT_EQ(key.presses(), 0);
}

TEST(MprisMediaPlayback, APlayerThatIgnoresPauseGetsTheMediaKey) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  TestPlayer player({"--ignore-pause", "--rate", "1.0"});
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  ASSERT_TRUE(key.available()) << "the test desktop's keymap has no XF86AudioPlay";
  MprisMediaPlaybackController media;
  media.pauseIfPlaying({});
  EXPECT_EQ(player.methodCalls(), (std::vector<std::string>{"Pause"}));
  EXPECT_TRUE(waitFor([&] { return key.presses() == 1; }, 30s));
  EXPECT_TRUE(media.didPauseMedia());
}

// The key goes only to a player whose rate cannot be read, once.
TEST(MprisMediaPlayback, APlayerWhoseRateCannotBeReadGetsTheKeyAndIsRemembered) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  TestPlayer player({"--rate", "1.0", "--slow-rate-ms", "600"});
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  ASSERT_TRUE(key.available()) << "the test desktop's keymap has no XF86AudioPlay";
  MprisMediaPlaybackController media;
  EXPECT_EQ(media.nowPlayingRate(), std::nullopt);
  media.pauseIfPlaying({});
  EXPECT_TRUE(waitFor([&] { return key.presses() == 1; }, 30s));
  EXPECT_EQ(media.pausedMediaBundleID(), "murmelo-test-player");
  EXPECT_TRUE(player.methodCalls().empty());
}

TEST(MprisMediaPlayback, AKnownPlayerIsPausedWithoutChecking) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  TestPlayer player({"--ignore-pause", "--desktop-entry", "org.example.Music"});
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  MprisMediaPlaybackController media({{"org.example.Music"}});
  media.pauseIfPlaying({});
  EXPECT_EQ(media.pausedMediaBundleID(), "org.example.Music");
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(key.presses(), 0);
  media.resumeIfPaused();  // still playing: nothing to resume
  EXPECT_EQ(player.methodCalls(), (std::vector<std::string>{"Pause"}));
}

TEST(MprisMediaPlayback, SlowAnswersAndNoBusFallThroughSilently) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  {
    TestPlayer slow({"--delay-ms", "600", "--name", "murmeloslow"});
    ASSERT_TRUE(slow.ready());
    MprisMediaPlaybackController media;
    EXPECT_EQ(media.nowPlayingRate(), std::nullopt);
    EXPECT_EQ(media.nowPlayingBundleID(), std::nullopt);
  }
  TestPlayer player;
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  {
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmelo-bus");
    MprisMediaPlaybackController media;
    media.pauseIfPlaying({});
    media.resumeIfPaused();
    EXPECT_FALSE(media.didPauseMedia());
  }
  EXPECT_TRUE(player.methodCalls().empty());
  EXPECT_EQ(key.presses(), 0);
}

// --- players that hang or answer garbage ----------------------------------------

namespace {

std::vector<std::string> playerNames(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("org.mpris.MediaPlayer2." + stem + std::to_string(i));
  return names;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

}  // namespace

// Ten players that never answer, beside the one that plays: every player is
// asked at once, so they cost the answer bound once, not once each; the
// playing one is paused and played again.
TEST(MprisMediaPlayback, PlayersThatNeverAnswerCostTheAnswerBoundOnce) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  SilentBusService hung(playerNames("murmelohung", 10));
  ASSERT_TRUE(hung.ready());
  TestPlayer player;
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  // A bound of 2 s: the ten asked one after another would cost 20 s.
  MprisMediaPlaybackController::Options options;
  options.answerBound = 2s;
  MprisMediaPlaybackController media(options);
  auto begin = std::chrono::steady_clock::now();
  media.pauseIfPlaying({});
  const auto pausing = since(begin);
  EXPECT_EQ(playerctlStatus(), "Paused\n");
  EXPECT_TRUE(media.didPauseMedia());
  begin = std::chrono::steady_clock::now();
  media.resumeIfPaused();
  const auto resuming = since(begin);
  EXPECT_EQ(playerctlStatus(), "Playing\n");
  EXPECT_EQ(player.methodCalls(), (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(key.presses(), 0);
  EXPECT_LT(pausing, 10s) << pausing.count() << " ms";
  EXPECT_LT(resuming, 10s) << resuming.count() << " ms";
  EXPECT_FALSE(hung.calls().empty()) << "the hung players were asked too";
}

// Five hundred players answering garbage at once do not keep the one that
// plays (asked last) from being paused at once. (With two thousand, the bus
// daemon of a loaded machine had not passed the last call on within the
// answer bound.)
TEST(MprisMediaPlayback, FiveHundredPlayersAnsweringGarbageDoNotHideTheOneThatPlays) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  SilentBusService garbage(playerNames("murmelogarbage", 500), true);
  ASSERT_TRUE(garbage.ready());
  TestPlayer player({"--name", "murmelozzz"});
  ASSERT_TRUE(player.ready());
  MprisMediaPlaybackController media;
  const auto begin = std::chrono::steady_clock::now();
  media.pauseIfPlaying({});
  const auto pausing = since(begin);
  // Every wait of a pause together comes to under 2.5 s (seven answer
  // bounds and two settles); a call left to the bus's own time-out would
  // wait 25 s.
  EXPECT_LT(pausing, 10s) << pausing.count() << " ms";
  EXPECT_TRUE(media.didPauseMedia());
  // A call whose answer came after the bound still reaches the player, later.
  EXPECT_TRUE(waitFor([&] { return player.methodCalls() == std::vector<std::string>{"Pause"}; }))
      << ::testing::PrintToString(player.methodCalls());
  media.resumeIfPaused();
  EXPECT_TRUE(waitFor([&] {
    return player.methodCalls() == std::vector<std::string>{"Pause", "Play"};
  })) << ::testing::PrintToString(player.methodCalls());
}

// A pause whose recording ended before it could act (here while it waits
// for players that never answer) pauses nothing, and the resume after it
// plays nothing.
TEST(MprisMediaPlayback, APauseThatComesAfterTheRecordingIsDropped) {
  MURMELO_REQUIRE_DESKTOP("playerctl");
  ensureGuiApplication();
  SilentBusService hung(playerNames("murmelohung", 3));
  ASSERT_TRUE(hung.ready());
  TestPlayer player;
  ASSERT_TRUE(player.ready());
  MediaKeyWatcher key;
  // The recording ends while the pause waits for the hung players: a bound
  // long enough that a loaded machine sees them asked within it.
  MprisMediaPlaybackController::Options options;
  options.answerBound = 5s;
  MprisMediaPlaybackController media(options);
  {
    std::stop_source ended;
    ended.request_stop();
    media.pauseIfPlaying(ended.get_token());
  }
  {
    std::stop_source ended;
    const std::size_t asked = hung.calls().size();
    std::thread stopper([&] {
      // Once the hung players are asked. (Not waitFor: it would pump Qt's
      // events off the main thread.)
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (hung.calls().size() <= asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      ended.request_stop();
    });
    media.pauseIfPlaying(ended.get_token());
    stopper.join();
  }
  EXPECT_FALSE(media.didPauseMedia());
  media.resumeIfPaused();
  EXPECT_TRUE(player.methodCalls().empty());
  EXPECT_EQ(playerctlStatus(), "Playing\n");
  EXPECT_EQ(key.presses(), 0);
}
