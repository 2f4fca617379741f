/*
 * Asks the selection server to pass the clipboard to a clipboard manager, and holds the caller
 * until the outcome arrives or the time is up. The server's callback fills a shared slot, which a
 * timer checks from a nested event loop. The formats offered are then compared with those
 * delivered, so a manager's claim to have saved the clipboard is believed only if it read at least
 * one format whole, or none was offered.
 */
#include "murmelo/platform/paste/ClipboardHandover.hpp"

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/platform/paste/SelectionServer.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPoll{5};
// What the main thread waits beyond the bound for the server's word.
constexpr std::chrono::milliseconds kGrace{500};

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

ClipboardHandover handClipboardToManager(SelectionServer* server, std::chrono::milliseconds bound) {
  if (!server) {
    logger().error("no connection to the display; the clipboard goes with the app");
    return ClipboardHandover::noDisplay;
  }
  // The owner's thread may answer after this has returned (a busy display):
  // the answer is held by the job that brings it as much as by this frame.
  const auto answer = std::make_shared<std::optional<HandoverOutcome>>();
  server->handOver(Clock::now() + bound, [answer](HandoverOutcome outcome) { answer->emplace(std::move(outcome)); });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, answer] {
    if (*answer) loop.quit();
  });
  // The callback only fills the slot and does not end the loop, so an answer is noticed at the
  // next tick, about 5 ms later at most on an idle thread.
  poll.start(kPoll);
  QTimer::singleShot(bound + kGrace, &loop, &QEventLoop::quit);
  // Other events of this thread run in here, so what the caller relies on may have changed by the
  // time this returns.
  loop.exec();
  // Without an answer in time, a default-constructed outcome is what gets judged below.
  HandoverOutcome outcome = answer->value_or(HandoverOutcome{});
  // What the manager did not read whole it does not keep, whatever it says.
  std::vector<std::string> missing;
  // Offered A, B and C with A and C delivered leaves B missing, logged as 2 of 3 formats.
  for (const std::string& format : outcome.offered) {
    if (std::find(outcome.delivered.begin(), outcome.delivered.end(), format) == outcome.delivered.end()) {
      missing.push_back(format);
    }
  }
  const std::string offered = std::to_string(outcome.offered.size());
  const std::string delivered = std::to_string(outcome.delivered.size());
  switch (outcome.result) {
    case ClipboardHandover::notOwned: break;
    case ClipboardHandover::noDisplay: break;
    case ClipboardHandover::noManager: logger().info("no clipboard manager; the clipboard goes with the app"); break;
    case ClipboardHandover::timedOut:
      logger().notice("the clipboard manager did not keep the clipboard within " + std::to_string(bound.count()) +
                      " ms (it read " + delivered + " of " + offered + " formats whole); it goes with the app");
      break;
    case ClipboardHandover::refused:
      logger().notice("the clipboard manager could not keep the clipboard; it goes with the app");
      break;
    case ClipboardHandover::saved:
      if (missing.empty()) {
        logger().info("the clipboard manager keeps the clipboard (" + offered + " formats)");
      } else if (outcome.delivered.empty()) {
        logger().notice("the clipboard manager said it keeps the clipboard but read none of its " + offered +
                        " formats whole; it goes with the app");
        // The caller must not take this for a success; a partial read, below, still returns saved.
        outcome.result = ClipboardHandover::refused;
      } else {
        logger().notice("the clipboard manager keeps " + delivered + " of the clipboard's " + offered +
                        " formats; not read whole: " + join(missing));
      }
      break;
  }
  return outcome.result;
}

}  // namespace murmelo::platform
