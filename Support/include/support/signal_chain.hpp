// Handlers for the signals that end a process (SIGTERM, SIGINT, SIGHUP, ...)
// that several libraries of one process install, each for its own clean-up.
// Each puts its handler in front of whatever the signal had and, when done,
// passes the signal on to that: the handler of another library (a plain one or
// an SA_SIGINFO one, called the way it asked to be called), or the default
// action, which ends the process. A signal the process ignores stays ignored.
//
// Thread safety: install() and uninstall() of one link or chain are called one
// at a time (the owner serialises them); pass_on() may run in a signal handler
// on any thread at any time, and is async-signal-safe.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace support {

// One handler's place in front of one signal's earlier disposition.
class SignalLink {
 public:
  using Handler = void (*)(int, siginfo_t*, void*);

  constexpr SignalLink() noexcept = default;
  SignalLink(const SignalLink&) = delete;
  SignalLink& operator=(const SignalLink&) = delete;

  // Puts `handler` in front of the signal's present disposition, which is
  // kept to pass the signal on to. Nothing changes when the signal is ignored
  // (false), or while the handler is linked already (true): it may sit behind
  // another handler that passes the signal on to it.
  bool install(int sig, Handler handler) noexcept;

  // Puts the kept disposition back when `handler` is still the signal's
  // handler (true). When another one has been put in front since, that one
  // may pass the signal on to this one, so this one stays linked (false).
  bool uninstall(int sig, Handler handler) noexcept;

  // From the handler, once its own work is done: hands the signal to the kept
  // disposition. A one-shot handler (SA_RESETHAND) is called as the kernel
  // would have called it, with the default action put back first; for the
  // default action the signal is raised again, to take its course once the
  // handler returns. Either way this handler is no longer linked then.
  void pass_on(int sig, siginfo_t* info, void* context) noexcept;

  bool linked() const noexcept { return linked_.load(); }

 private:
  struct sigaction previous_ {};
  std::atomic<bool> linked_{false};
};

// One handler in front of each of a few signals.
template <std::size_t N>
class SignalChain {
 public:
  constexpr SignalChain(const int (&signals)[N], SignalLink::Handler handler) noexcept : handler_(handler) {
    for (std::size_t i = 0; i < N; ++i) signals_[i] = signals[i];
  }

  void install() noexcept {
    for (std::size_t i = 0; i < N; ++i) links_[i].install(signals_[i], handler_);
  }
  // Whether every signal has its earlier disposition back.
  bool uninstall() noexcept {
    bool all = true;
    for (std::size_t i = 0; i < N; ++i) all = links_[i].uninstall(signals_[i], handler_) && all;
    return all;
  }
  // From the handler: see SignalLink::pass_on. A signal not in the chain is left alone.
  void pass_on(int sig, siginfo_t* info, void* context) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (signals_[i] == sig) links_[i].pass_on(sig, info, context);
    }
  }

 private:
  int signals_[N] = {};
  SignalLink::Handler handler_;
  SignalLink links_[N];
};

}  // namespace support
