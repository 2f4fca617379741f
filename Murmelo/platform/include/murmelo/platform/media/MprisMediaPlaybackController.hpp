// Media pause and resume over the players' session-bus interface (MPRIS).
// The now-playing player is the first one "Playing", else the first
// "Paused"; its rate is Rate while it plays (1.0 when it has none), 0 when
// it is paused or stopped, and unknown when it does not answer in time. A
// known player is the one whose DesktopEntry is the application's id; it is
// paused directly, without checking. The last resort is the keyboard's
// play/pause media key (XF86AudioPlay through XTest).
//
// Every player is asked at once, and each has the answer bound (0.3 s)
// from the moment it was asked: players that hang or answer garbage cost
// that bound once, whatever their number, and never hide the one that
// plays. The check after a pause is made only while the pause is within its
// bound (0.5 s). A pause whose recording ended before it acted does
// nothing, and a resume plays only the player that was paused.
//
// Unlike a bare media-key toggle, a pause never presses the media key on a
// player that reports itself paused or stopped: only when the rate cannot
// be read (the key would otherwise start what the user had paused).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murmelo/seams/MediaPlaybackController.hpp"

namespace murmelo::platform {

class SyntheticKeys;

// Not thread safe: pause and resume run one at a time on the app's media
// queue (any one thread at a time).
class MprisMediaPlaybackController final : public MediaPlaybackController {
 public:
  struct Options {
    // Desktop ids of players paused without checking, in the order they are
    // looked for. None by default: every player is checked.
    std::vector<std::string> knownPlayers;
    // How long each player has to answer a question (all are asked at once).
    std::chrono::milliseconds answerBound{300};
    // A pause checks whether it took only while within this bound.
    std::chrono::milliseconds operationBound{500};
    std::chrono::milliseconds settleDelay{150};
  };

  MprisMediaPlaybackController();
  explicit MprisMediaPlaybackController(Options options);
  ~MprisMediaPlaybackController() override;

  void pauseIfPlaying(std::stop_token recordingEnded) override;
  void resumeIfPaused() override;

  bool didPauseMedia() const { return didPauseMedia_; }
  const std::optional<std::string>& pausedMediaBundleID() const { return pausedMediaBundleID_; }

  // Takes up a pause made by another process (the probe's resume).
  void assumePaused(std::optional<std::string> bundleID) {
    didPauseMedia_ = true;
    pausedMediaBundleID_ = std::move(bundleID);
    pausedService_.reset();
    pausedByKey_ = true;  // how is not known: every means is tried
  }
  // The pieces, for the probe: one look at every player each.
  std::optional<std::string> nowPlayingBundleID();
  std::optional<double> nowPlayingRate();

  struct Player;

 private:
  struct Bus;
  using Clock = std::chrono::steady_clock;
  // Every player, asked at once; with `allEntries` every desktop entry, else
  // the now-playing player's alone.
  std::vector<Player> survey(bool allEntries);
  bool command(const std::string& service, const char* method);
  void postPlayPauseKey();
  void settle() const;

  Options options_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<SyntheticKeys> keys_;
  bool didPauseMedia_ = false;
  std::optional<std::string> pausedMediaBundleID_;
  std::optional<std::string> pausedService_;  // the bus name it was paused at
  bool pausedByKey_ = false;
};

}  // namespace murmelo::platform
