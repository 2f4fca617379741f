// The accessibility bus (AT-SPI over D-Bus), asked from a thread of its
// own. Every question goes out as an asynchronous call with the time left of
// the question's budget; calls that do not depend on each other go out
// together (a few hundred at a time), so a question costs a few round trips,
// not one per object, and none goes out once the budget is spent. An
// application that never answers, or has more objects than the budget lets
// it be asked about, costs the budget, never more, and never
// the caller's thread: answers come back through a callback on the bus's
// thread. So does a bus daemon that takes the connection and never answers:
// the connection is made asynchronously, a try is given up after a few
// seconds, and a later question tries again. The focused object is known from focus events where the
// application sent one, else asked of the window's collection, else found
// by a bounded walk of its tree.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murmelo::platform {

// What one question found out about one application.
struct AccessibleFindings {
  bool onBus = false;     // the application is on the accessibility bus
  bool answered = false;  // every call got its answer within the budget
  // Whether the Paste item (found by its key binding) is enabled; none
  // without one.
  std::optional<bool> pasteItemEnabled;
  bool focusedFound = false;
  bool focusedCanTakeText = false;
  bool focusedIsTerminal = false;
  // The focused object's extents in screen coordinates (origin top left).
  std::optional<std::array<int, 4>> focusedExtents;
  // For the diagnostic line.
  std::string role = "nil";
  std::string roleDescription = "nil";
  std::string editable = "err(-1)";
  std::string editableText = "false";
  std::string focusFoundBy;  // "event", "collection" or "walk"
  int calls = 0;
};

struct AccessibleQuestion {
  std::int64_t processID = 0;
  // Whether the application is known to be a terminal already (by its
  // window class): its Paste item is Control+Shift+V.
  bool terminal = false;
  std::chrono::milliseconds budget{1000};
};

// Thread-safe: `ask` may be called from any thread.
class AccessibilityBus {
 public:
  AccessibilityBus();
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Answers on the bus's thread, one question at a time, in order.
  void ask(AccessibleQuestion question, std::function<void(AccessibleFindings)> done);

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace murmelo::platform
