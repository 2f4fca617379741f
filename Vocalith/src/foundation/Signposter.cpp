/*
 * Measures named intervals, logs their length and passes them to every living Recorder.
 * beginInterval() starts the clock, and end() or the interval's destructor stops it and calls
 * finish(). One mutex guards both the list of recorders and the records inside each of them.
 */
#include "vocalith/foundation/Signposter.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace vocalith {
namespace {

std::mutex& recordersLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Signposter::Recorder*>& recorders() {
  static std::vector<Signposter::Recorder*> list;
  return list;
}

}  // namespace

Signposter::Signposter(std::string_view subsystem, std::string_view category) : logger_(subsystem, category) {}

// Keeps a pointer to the signposter, which must therefore outlive the interval and stay at its
// address.
Signposter::Interval::Interval(const Signposter& owner, std::string name)
    : owner_(&owner), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

Signposter::Interval::Interval(Interval&& other) noexcept
    : owner_(other.owner_), name_(std::move(other.name_)), start_(other.start_) {
  // The moved-from interval loses its owner, so its destructor reports nothing and the interval is
  // counted once.
  other.owner_ = nullptr;
}

Signposter::Interval::~Interval() { end(); }

void Signposter::Interval::end() {
  if (!owner_) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const Signposter* owner = owner_;
  // Cleared before reporting, so a second end(), such as the one from the destructor, does
  // nothing.
  owner_ = nullptr;
  owner->finish(name_, seconds);
}

Signposter::Interval Signposter::beginInterval(std::string_view name) const {
  return Interval(*this, std::string(name));
}

void Signposter::finish(const std::string& name, double seconds) const {
  logger_.debug(fmt::format("{}: {:.3f} ms", name, seconds * 1e3));
  std::lock_guard guard(recordersLock());
  for (Recorder* recorder : recorders()) recorder->add({subsystem(), category(), name, seconds});
}

Signposter::Recorder::Recorder() {
  // The address is registered, so the recorder must not move while it lives.
  std::lock_guard guard(recordersLock());
  recorders().push_back(this);
}

Signposter::Recorder::~Recorder() {
  std::lock_guard guard(recordersLock());
  auto& list = recorders();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Takes no lock because finish() already holds it; the mutex is not recursive, and locking again
// here would block.
void Signposter::Recorder::add(const Record& record) { records_.push_back(record); }

std::vector<Signposter::Record> Signposter::Recorder::records() const {
  std::lock_guard guard(recordersLock());
  return records_;
}

std::vector<std::string> Signposter::Recorder::names() const {
  std::lock_guard guard(recordersLock());
  std::vector<std::string> out;
  for (const Record& r : records_) out.push_back(r.name);
  return out;
}

void Signposter::Recorder::clear() {
  std::lock_guard guard(recordersLock());
  records_.clear();
}

}  // namespace vocalith
