// The windows the menu opens besides the settings: the file-transcription
// panel and the bug-report window. Each is one per process.
#pragma once

namespace murmelo {

// Main thread only.
class AudioFilePanel {
 public:
  virtual ~AudioFilePanel() = default;
  // Shows the panel, creating it on first use; later calls bring it to the front.
  virtual void show() = 0;
};

// Main thread only.
class BugReportWindow {
 public:
  virtual ~BugReportWindow() = default;
  // Brings the window up with an empty form, or to the front with its contents.
  virtual void show() = 0;
};

}  // namespace murmelo
