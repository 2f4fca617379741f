// Media pause and resume over the players' session-bus interface (MPRIS).
// The now-playing player is the first one "Playing", else the first
// "Paused"; its rate is Rate while it plays (1.0 when it has none), 0 when
// it is paused or stopped, and unknown when a query fails or takes over
// 300 ms. A known or remembered player is the one whose DesktopEntry is the
// application's id; it is paused and played directly, without checking. The
// last resort is the keyboard's play/pause media key (XF86AudioPlay through
// XTest).
//
// Unlike a bare media-key toggle, a pause never presses the media key on a
// player that reports itself paused or stopped: only when the rate cannot
// be read (the key would otherwise start what the user had paused).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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
    // Desktop ids of players paused and played without checking, in the
    // order they are looked for. None by default: every player is checked.
    std::vector<std::string> knownPlayers;
    std::chrono::milliseconds queryTimeout{300};
    std::chrono::milliseconds settleDelay{150};
  };

  MprisMediaPlaybackController();
  explicit MprisMediaPlaybackController(Options options);
  ~MprisMediaPlaybackController() override;

  void pauseIfPlaying() override;
  void resumeIfPaused() override;

  bool didPauseMedia() const { return didPauseMedia_; }
  const std::optional<std::string>& pausedMediaBundleID() const { return pausedMediaBundleID_; }

  // Takes up a pause made by another process (the probe's resume).
  void assumePaused(std::optional<std::string> bundleID) {
    didPauseMedia_ = true;
    pausedMediaBundleID_ = std::move(bundleID);
  }
  // The pieces, for the probe.
  std::optional<std::string> nowPlayingBundleID();
  std::optional<double> nowPlayingRate();

 private:
  struct Bus;
  std::optional<std::string> playingKnownPlayer();
  bool sendPlayerCommand(const char* method, const std::string& desktopID);
  bool sendCommand(const char* method);
  void postPlayPauseKey();
  bool playing(const std::optional<double>& rate) const { return rate && *rate > 0; }
  void settle() const;

  Options options_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<SyntheticKeys> keys_;
  bool didPauseMedia_ = false;
  std::optional<std::string> pausedMediaBundleID_;
};

}  // namespace murmelo::platform
