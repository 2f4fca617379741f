// The clipboard around a paste: every format on it is kept, the text put
// in its place, and the kept formats put back 0.2 s later by a main-queue
// timer (so the loop keeps answering the target's requests meanwhile). A
// paste while a restore is pending keeps the first snapshot and waits the
// full delay again, so the user's clipboard never ends up holding dictated
// text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{200};

// Main thread only, with a Qt GUI application.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(MainQueue& mainQueue);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Keeps what the clipboard holds (unless a restore is pending) and puts
  // `text` there as plain text.
  void placeText(const std::string& text);
  // Puts the kept contents back after the delay (counted from now).
  void restoreLater();
  bool restorePending() const;

 private:
  struct Snapshot;
  void restore();

  MainQueue& mainQueue_;
  std::unique_ptr<Snapshot> pending_;
  std::optional<MainQueue::TimerId> timer_;
  std::shared_ptr<ClipboardKeeper*> self_;
};

}  // namespace murmelo::platform
