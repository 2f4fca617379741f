#include "murmelo/platform/paste/ClipboardHandover.hpp"

#include <QEventLoop>
#include <QTimer>
#include <optional>
#include <string>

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

}  // namespace

ClipboardHandover handClipboardToManager(SelectionServer* server, std::chrono::milliseconds bound) {
  if (!server) {
    logger().error("no connection to the display; the clipboard goes with the app");
    return ClipboardHandover::noDisplay;
  }
  std::optional<std::pair<ClipboardHandover, std::size_t>> answer;
  server->handOver(Clock::now() + bound,
                   [&answer](ClipboardHandover result, std::size_t formats) { answer.emplace(result, formats); });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (answer) loop.quit();
  });
  poll.start(kPoll);
  QTimer::singleShot(bound + kGrace, &loop, &QEventLoop::quit);
  loop.exec();
  const auto [result, formats] = answer.value_or(std::pair{ClipboardHandover::timedOut, std::size_t{0}});
  switch (result) {
    case ClipboardHandover::notOwned: break;
    case ClipboardHandover::noDisplay: break;
    case ClipboardHandover::noManager: logger().info("no clipboard manager; the clipboard goes with the app"); break;
    case ClipboardHandover::timedOut:
      logger().notice("the clipboard manager did not keep the clipboard within " + std::to_string(bound.count()) +
                      " ms; it goes with the app");
      break;
    case ClipboardHandover::refused:
      logger().notice("the clipboard manager could not keep the clipboard; it goes with the app");
      break;
    case ClipboardHandover::saved:
      logger().info("the clipboard manager keeps the clipboard (" + std::to_string(formats) + " formats)");
      break;
  }
  return result;
}

}  // namespace murmelo::platform
