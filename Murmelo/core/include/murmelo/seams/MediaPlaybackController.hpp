// Pauses other applications' media while a recording runs and resumes
// exactly what it paused.
#pragma once

namespace murmelo {

// Both operations block (player queries, short waits) and run one at a time
// on the app's media queue, never on the main thread.
class MediaPlaybackController {
 public:
  virtual ~MediaPlaybackController() = default;
  virtual void pauseIfPlaying() = 0;
  virtual void resumeIfPaused() = 0;
};

}  // namespace murmelo
