// The clipboard around a paste: every format on the clipboard and on the
// primary selection is kept, the text put on both (terminals paste one or
// the other), and the kept formats put back 0.2 s after the paste keys by a
// main-queue timer (so the loop keeps answering the target's requests
// meanwhile). The keys are pressed only once another client has read the
// text back from both (a target that asks the new owner what it holds
// before it pastes would otherwise paste nothing), or after a second at most.
// Pastes go one at a time. A paste while a restore is pending keeps the first
// snapshot and waits the full delay again, so the user's clipboard never ends
// up holding dictated text.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{200};
// The longest wait for the text to be served before the keys are pressed.
inline constexpr std::chrono::milliseconds kClipboardServeWait{1000};

// Main thread only, with a Qt GUI application.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(MainQueue& mainQueue);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Puts `text` on the clipboard and the primary selection, calls `press`
  // once it is served, and restores both after the delay.
  void paste(const std::string& text, std::function<void()> press);
  // A paste or a restore is still to come.
  bool restorePending() const;

 private:
  struct Snapshot;
  struct ServeCheck;
  struct Paste {
    std::string text;
    std::function<void()> press;
  };
  void startNext();
  void placeText(const std::string& text);
  void pollServed();
  void pressAndRestoreLater();
  void restore();

  MainQueue& mainQueue_;
  std::deque<Paste> queue_;
  std::optional<Paste> current_;  // placed, waiting to be served
  std::unique_ptr<ServeCheck> check_;
  std::unique_ptr<Snapshot> pending_;
  std::optional<MainQueue::TimerId> timer_;
  std::shared_ptr<ClipboardKeeper*> self_;
};

}  // namespace murmelo::platform
