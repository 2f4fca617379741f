// Pauses other applications' media while a recording runs and resumes
// exactly what it paused.
#pragma once

#include <stop_token>

namespace murmelo {

// Both operations block (player queries, short waits) and run one at a time
// on the app's media queue, never on the main thread.
class MediaPlaybackController {
 public:
  virtual ~MediaPlaybackController() = default;
  // `recordingEnded` is stopped once the recording the pause is for has
  // ended (or failed to start): a pause that has not acted by then does
  // nothing, so nothing is paused after the dictation, and what was not
  // paused is not resumed.
  virtual void pauseIfPlaying(std::stop_token recordingEnded) = 0;
  virtual void resumeIfPaused() = 0;
};

}  // namespace murmelo
