#include "support/signal_chain.hpp"

#include <pthread.h>

namespace support {

namespace {

bool is_function(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool is_handler(const struct sigaction& action, SignalLink::Handler handler) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == handler;
}

void to_default(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

bool SignalLink::install(int sig, Handler handler) noexcept {
  if (linked_.load()) return true;
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0 || is_ignored(current)) return false;
  if (is_handler(current, handler)) {
    // Put back by whoever had it in front of them: keeping that as the one to
    // pass on to would loop.
    linked_.store(true);
    return true;
  }
  previous_ = current;
  linked_.store(true);
  struct sigaction action {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (::sigaction(sig, &action, nullptr) != 0) {
    linked_.store(false);
    return false;
  }
  return true;
}

bool SignalLink::uninstall(int sig, Handler handler) noexcept {
  if (!linked_.load()) return true;
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0 || !is_handler(current, handler)) return false;
  if (::sigaction(sig, &previous_, nullptr) != 0) return false;
  linked_.store(false);
  return true;
}

void SignalLink::pass_on(int sig, siginfo_t* info, void* context) noexcept {
  const struct sigaction& previous = previous_;
  if (!is_function(previous)) {
    if (is_ignored(previous)) return;
    to_default(sig);
    linked_.store(false);
    // Blocked while a handler runs: it ends the process once the handlers return.
    ::raise(sig);
    return;
  }
  if ((previous.sa_flags & SA_RESETHAND) != 0) {
    to_default(sig);
    linked_.store(false);
  }
  // What the earlier handler asked to have blocked while it runs.
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &saved);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(sig, info, context);
  } else {
    previous.sa_handler(sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace support
