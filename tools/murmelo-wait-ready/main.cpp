// murmelo-wait-ready: waits until the Murmelo running on this session bus is
// ready for a dictation: its status is "Ready" (its models loaded, and the
// dictation under way, if any, delivered: its paste keys pressed and the
// clipboard given back) and it holds its hot key Alt+Space;
// meanwhile it prints the app's status as it changes.
//   murmelo-wait-ready [--timeout SECONDS]   (default 300)
// It waits for the app to take its bus name ("com.kelvra.murmelo"), then
// follows that process's lines in the app's log ($XDG_STATE_HOME/murmelo/log;
// the status lines are of the info level, which the log keeps by default).
// It reads no input, so it can stand in a block of commands pasted at once.
// Exit status: 0 ready; 1 the app says it failed ("Error: ...", "Mic
// error: ...", "Rewrite failed"), it ended, or the time ran out; 2 usage or
// no session bus.
#include <fmt/core.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AppLog.hpp"
#include "support/command_line.hpp"
#include "unilog/Log.hpp"

using murmelo::waitready::AppRun;
using murmelo::waitready::LogFollower;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo-wait-ready [--timeout SECONDS]\n"
    "  waits until the running Murmelo is ready for a dictation: its status is \"Ready\" and it holds\n"
    "  Alt+Space (at most SECONDS, 300 by default)\n";
const char* const kBusName = "com.kelvra.murmelo";
constexpr auto kPoll = std::chrono::milliseconds(100);

// Qt's bus thread may still be at work when the answer is known (it announces
// failed calls after waking the caller), and Qt torn down under it warns: the
// tool ends without the teardown.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 300;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (!args.is_with_value("--timeout")) return support::usage_error("murmelo-wait-ready", args.unknown(), kUsage);
    const std::optional<std::string_view> given = args.value();
    if (!given) return support::usage_error("murmelo-wait-ready", support::missing_value("--timeout"), kUsage);
    const std::string_view value = *given;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0)) {
      return support::usage_error("murmelo-wait-ready",
                                  "--timeout needs a number of seconds above 0, not '" + std::string(value) + "'",
                                  kUsage);
    }
  }

  // Qt sees the program's name alone: the arguments are the tool's.
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) {
    std::fprintf(stderr, "murmelo-wait-ready: no session bus: the app cannot be found\n");
    finish(2);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

  // The app's process, once it owns its bus name.
  std::optional<std::int64_t> pid;
  std::optional<AppRun> run;
  std::optional<LogFollower> follower;
  for (;; QThread::msleep(kPoll.count())) {
    const bool running = bus.interface()->isServiceRegistered(kBusName).value();
    if (!pid && running) {
      const auto owner = bus.interface()->servicePid(kBusName);
      if (owner.isValid()) {
        pid = owner.value();
        fmt::print("murmelo-wait-ready: Murmelo runs (process {}); waiting until it is ready\n", *pid);
        std::fflush(stdout);
        run.emplace(*pid);
        // A run that started before the tool may have said everything
        // already, maybe in files rotated since: the first read takes in
        // the whole log.
        follower.emplace(unilog::defaultConfig());
        run->setQuiet(true);
        follower->readNew([&](const unilog::Entry& entry) { run->take(entry); });
        run->setQuiet(false);
        run->show();
      }
    }
    if (run) follower->readNew([&](const unilog::Entry& entry) { run->take(entry); });
    if (run && run->ready()) {
      fmt::print("murmelo-wait-ready: ready: Alt+Space starts and stops a dictation\n");
      finish(0);
    }
    if (run && run->failed()) {
      std::fprintf(stderr, "murmelo-wait-ready: Murmelo says: %s\n", run->status().c_str());
      finish(1);
    }
    if (pid && !running) {
      std::fprintf(stderr, "murmelo-wait-ready: Murmelo (process %lld) ended before it was ready\n",
                   static_cast<long long>(*pid));
      finish(1);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!pid) {
        std::fprintf(stderr, "murmelo-wait-ready: no Murmelo started on this session bus within %g s\n", seconds);
      } else {
        std::fprintf(stderr, "murmelo-wait-ready: Murmelo was not ready within %g s; its status: %s\n", seconds,
                     run->status().empty() ? "(none in its log)" : run->status().c_str());
      }
      finish(1);
    }
  }
}
