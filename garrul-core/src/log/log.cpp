/*
 * Sends each record to an optional observer and, once init_logging has run, to the unilog process
 * log. enabled lets a caller skip building a message that neither would take, and write_record
 * applies the same conditions again for each destination. The observer sits behind a mutex, with
 * an atomic flag beside it so that logging without an observer takes no lock.
 */
#include "garrul/core/log/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unilog/Log.hpp>

namespace garrul::core::log {
namespace {

std::atomic<bool> g_initialised{false};
std::mutex g_observer_mutex;
std::shared_ptr<const Observer> g_observer;
std::atomic<bool> g_has_observer{false};

unilog::Level to_unilog(Level level) {
  switch (level) {
    case Level::Error: return unilog::Level::Fault;
    case Level::Warn: return unilog::Level::Error;
    case Level::Info: return unilog::Level::Default;
    case Level::Debug:
    case Level::Trace: break;
  }
  return unilog::Level::Debug;
}

// Debug records hold every line the agent prints, the person's words among them: the process log
// keeps them only when the person asked for debug, not by default.
bool kept(Level level) {
  const unilog::Level mapped = to_unilog(level);
  return unilog::isLevelEnabled(mapped) && (level != Level::Debug || unilog::isLevelRequested(mapped));
}

}  // namespace

void init_logging() { g_initialised.store(true, std::memory_order_release); }

bool logging_initialised() { return g_initialised.load(std::memory_order_acquire); }

bool enabled(Level level) {
  if (level == Level::Trace) return false;
  // An observer gets all levels but Trace, even before init_logging and whatever the process log
  // keeps.
  if (g_has_observer.load(std::memory_order_acquire)) return true;
  return g_initialised.load(std::memory_order_acquire) && kept(level);
}

namespace {

template <class Text>
void write_record(Level level, std::string_view category, const Text& message, std::string_view text) {
  if (level == Level::Trace) return;
  if (g_has_observer.load(std::memory_order_acquire)) {
    std::shared_ptr<const Observer> obs;
    {
      std::lock_guard lock(g_observer_mutex);
      // Only the pointer is copied under the lock. The observer runs unlocked, so it can call
      // set_observer without deadlock, and the copy keeps it alive if it is replaced meanwhile.
      obs = g_observer;
    }
    // The flag was read before the lock was taken, so the observer may have been removed in
    // between.
    if (obs && *obs) (*obs)(level, category, text);
  }
  if (g_initialised.load(std::memory_order_acquire) && kept(level)) {
    unilog::write(kSubsystem, category, to_unilog(level), message);
  }
}

}  // namespace

void write(Level level, std::string_view category, std::string_view message) {
  write_record(level, category, message, message);
}

void write(Level level, std::string_view category, const unilog::Message& message) {
  // The observer receives the plain text, while unilog gets the Message itself.
  write_record(level, category, message, message.text());
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_observer_mutex);
  if (observer) {
    g_observer = std::make_shared<const Observer>(std::move(observer));
    g_has_observer.store(true, std::memory_order_release);
  } else {
    g_observer.reset();
    g_has_observer.store(false, std::memory_order_release);
  }
}

}  // namespace garrul::core::log
