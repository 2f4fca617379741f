// The clipboard around a paste: every format on the clipboard and on the
// primary selection is kept, the text put on both (terminals paste one or
// the other), and the kept formats put back once the application in front
// has read the text, by main-queue timers (so the loop keeps answering the
// target's requests meanwhile). The text carries the marks clipboard
// managers honour for contents not to keep, so their histories pass over
// the dictated words; what goes back is the person's own, as it was.
//
// Nothing here waits on another client on the main thread. What another
// client owns is read on a worker thread through a connection of its own,
// each request bounded and the whole of one owner within 3 s: an owner that
// does not say what it holds within a second is passed over (what it holds
// cannot be kept), and one that stops answering midway or goes on past its
// budget keeps what it gave until then. The keys are pressed only
// once another client has read the text back from both selections (a target
// that asks the new owner what it holds before it pastes would otherwise
// paste nothing), or after a second at most; and the kept formats go back
// 0.2 s after the keys and after the last request for the text, or 2 s after
// the keys when no request comes (a slow target would otherwise paste what
// was put back), at once when no keys were pressed. A selection that
// changed since the text went on it (the person copied something, here or
// in another application) is theirs: it is left as it is.
//
// A read is a request for the text's data (not only for what is offered)
// of either selection, by the client that made the window the keys went
// to: a clipboard manager that reads every new clip, or this process's own
// check, is not the target pasting. When none came within the read wait the
// paste's `unread` runs once the selections are back, so that the words can
// go elsewhere; a read never gives both.
//
// Pastes go one at a time, each once the one before was read. A paste while
// a restore is pending keeps the first snapshot, so the user's clipboard
// never ends up holding dictated text.
#pragma once

#include <chrono>
#include <cstdint>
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
// The longest wait for another owner's answer to one request.
inline constexpr std::chrono::milliseconds kClipboardOwnerWait{1000};
// The longest the reading of all one owner holds takes.
inline constexpr std::chrono::milliseconds kClipboardOwnerBudget{3000};
// The most bytes kept of all one owner holds: far above what people copy
// (a large image with its formats), and a hostile owner cannot fill memory.
inline constexpr std::size_t kClipboardOwnerBytes = std::size_t{256} << 20;
// The longest the text stays for an application that does not read it.
inline constexpr std::chrono::milliseconds kClipboardReadWait{2000};

// Main thread only, with a Qt GUI application.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(MainQueue& mainQueue, std::size_t ownerBytes = kClipboardOwnerBytes);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Puts `text` on the clipboard and the primary selection, calls `press`
  // once it is served, and restores both once it was read. `press` returns
  // whether it pressed the keys. `reader`: the window the keys go to (none:
  // any other client's read counts); `unread` runs when it read neither
  // selection within the read wait.
  void paste(const std::string& text, std::function<bool()> press, std::optional<std::uint32_t> reader = std::nullopt,
             std::function<void()> unread = {});
  // A paste or a restore is still to come.
  bool restorePending() const;
  // For the app's end, once its event loop has returned: runs the loop until
  // the pastes begun are over and the person's contents are back, each
  // within its own bounds. True when they were.
  bool finishPastes();

 private:
  struct Snapshot;
  struct Reader;
  struct ServeCheck;
  struct ReadWatch;
  struct Placed;
  struct Paste {
    std::string text;
    std::function<bool()> press;
    std::optional<std::uint32_t> reader;
    std::function<void()> unread;
  };
  void later(std::chrono::milliseconds delay, void (ClipboardKeeper::*step)());
  void startNext();
  void snapshotTaken(std::unique_ptr<Snapshot> snapshot);
  void placeText();
  void pollServed();
  void pressAndWaitForRead();
  void checkRead();
  void finishPaste(std::function<void()> unread = {});
  void restore();
  // Selection `i` (clipboard, primary) still holds the text this keeper put there.
  bool stillPlaced(int i) const;

  MainQueue& mainQueue_;
  std::size_t ownerBytes_;
  std::deque<Paste> queue_;
  std::optional<Paste> current_;  // being placed, waiting to be served
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<ServeCheck> check_;
  std::unique_ptr<ReadWatch> watch_;
  bool awaitingRead_ = false;     // the keys were pressed, the text not read yet
  std::function<void()> unread_;  // of the paste awaiting its read
  std::chrono::steady_clock::time_point pressedAt_;
  std::unique_ptr<Snapshot> pending_;
  std::unique_ptr<Placed> placed_;
  std::optional<MainQueue::TimerId> timer_;
  std::shared_ptr<ClipboardKeeper*> self_;
};

}  // namespace murmelo::platform
