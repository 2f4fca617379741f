// The application's presence on a Linux desktop: no main window and no
// taskbar entry of its own, running on when its last window closes; and its
// end: the menu's Quit, a session manager's quit and the ending signals all
// leave the event loop, after which main lets prompt mode's rewrites and
// agents go, lets the pastes begun finish (the clipboard then goes to a
// clipboard manager) and ends the process without the rest of the teardown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "murmelo/seams/ApplicationPolicy.hpp"

class QSocketNotifier;

namespace murmelo::ui {

// Main thread only, with a Qt GUI application.
class QtApplicationPolicy final : public ApplicationPolicy {
 public:
  void makeAccessory() override;
  // Leaves the event loop; main then ends the program (see endProcess).
  void terminate() override;
};

// SIGTERM (the session's end, `kill`), SIGINT (Ctrl-C) and SIGHUP (the
// terminal closed) leave the event loop as the menu's Quit does, so that the
// app's end runs for them too, and the process then ends by that signal (see
// endProcess). Another one while the app ends changes nothing: the end goes
// on to remove what a rewrite left in the temporary folder (SIGKILL still
// ends it at once, and the next start sweeps what that leaves).
//
// Make it on the main thread once the Qt application exists, before anything
// of the conversation library is used: the library puts its own handlers in
// front of these later (they end the agents, then pass the signal on), and
// its exit handlers must run before the one made here. One per process.
class QuitOnSignals {
 public:
  QuitOnSignals();
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Whether QuitOnSignals has taken an ending signal: true from the moment its
// handler ran, before the event loop hears of it. Any thread.
bool endingSignalReceived() noexcept;
// When it took it, or none.
std::optional<std::chrono::steady_clock::time_point> endingSignalTime() noexcept;

// How main ends the process once the loop has returned and prompt mode's
// agents are let go: nothing else is torn down (threads of the recorder, the
// transcriber and the bus stay as they are), but the conversation library's
// exit handlers run (std::quick_exit), which end agents still running and
// remove the temporary folders still held. After a signal that QuitOnSignals
// took, the process ends by that signal, as it would have without the app's
// handler; `status` otherwise.
[[noreturn]] void endProcess(int status);

// Has exit() called on this thread run `end` first, before any exit handler
// or static destructor, and `end` ends the process (with endProcess): Qt's
// X11 plugin calls exit(1) on the main thread when its connection to the X
// server breaks (the X server went away, as at a logout where it goes
// first), while the app's other threads go on. Main thread, once the app is
// made; every other end of the process is endProcess's, which does not run it.
void endInsteadOfExit(std::function<void()> end);

}  // namespace murmelo::ui
