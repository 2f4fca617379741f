#include "murmelo/ui/QtApplicationPolicy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "murmelo/ui/BuildInfo.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

void QtApplicationPolicy::makeAccessory() {
  // Windows come and go; the app stays in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileID));
}

void QtApplicationPolicy::terminate() { QCoreApplication::exit(0); }

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Read and written by the signal handler.
std::atomic<int> g_received{0};
std::atomic<std::chrono::steady_clock::rep> g_receivedAt{0};
int g_wake[2] = {-1, -1};  // the self-pipe: read end, write end

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void onEndingSignal(int sig) {
  const int saved = errno;
  int none = 0;
  // A signal that comes again while the app ends (Ctrl+C pressed twice) changes nothing: the end
  // under way is bounded, and ending at once would leave the dictated words in the temporary
  // folder, which only the exit handlers remove. (The agents' groups are killed by the
  // conversation library's handler, in front of this one, at every signal: the mark set here is
  // what tells their rewrites, whose ends the loop may see before the self-pipe, that the end
  // cut them off.)
  if (g_received.compare_exchange_strong(none, sig)) {
    // The monotonic clock is read with clock_gettime, which a handler may call.
    g_receivedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    const char byte = 1;
    (void)!::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

// Runs after the library's exit handlers, which were registered later.
void endByReceivedSignal() {
  const int sig = g_received.load();
  if (sig == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    unilog::Logger("com.kelvra.murmelo", "app").error("cannot take the ending signals: no pipe");
    return;
  }
  static const bool registered = std::at_quick_exit(endByReceivedSignal) == 0;
  (void)registered;
  notifier_ = std::make_unique<QSocketNotifier>(g_wake[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    char bytes[16];
    while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
    }
    unilog::Logger("com.kelvra.murmelo", "app").notice(std::string("quitting on ") + signalName(g_received.load()));
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : kEndingSignals) {
    struct sigaction before {};
    // One the process was started with ignored (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

QuitOnSignals::~QuitOnSignals() {
  for (const int sig : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == onEndingSignal) ::signal(sig, SIG_DFL);
  }
  notifier_.reset();
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool endingSignalReceived() noexcept { return g_received.load() != 0; }

std::optional<std::chrono::steady_clock::time_point> endingSignalTime() noexcept {
  if (!endingSignalReceived()) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_receivedAt.load()));
}

void endProcess(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

namespace {

// exit() runs the destructors of its thread's thread_local objects before
// anything else.
struct EndAtExit {
  std::function<void()> end;
  ~EndAtExit() {
    if (auto run = std::exchange(end, {})) run();
  }
};
thread_local EndAtExit t_endAtExit;

}  // namespace

void endInsteadOfExit(std::function<void()> end) { t_endAtExit.end = std::move(end); }

}  // namespace murmelo::ui
