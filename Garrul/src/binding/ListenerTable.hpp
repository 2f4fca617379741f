// The program's listeners as the library sees them: counter ids in a table of listener objects,
// reached through the callback table that the binding layer registers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "garrul_ffi.h"

namespace murmelo::garrul::binding {

// The callback interface NativeSessionListener. onEvent must not throw into the library: the table
// catches whatever it throws.
class NativeSessionListener {
 public:
  virtual ~NativeSessionListener() = default;
  // One event's compact JSON text, on a library worker thread or on the thread of the exported
  // call that produced it.
  virtual void onEvent(std::string eventJSON) = 0;
  // The library dropped the listener; no event follows.
  virtual void onRelease() noexcept {}
};

// Thread safety: every member may be called from any thread. The mutex guards the map only; no
// listener is called while it is held.
class ListenerTable {
 public:
  // The one table of the process. Never destroyed: the library's workers may release listeners
  // while the process exits.
  static ListenerTable& shared();

  std::uint64_t insert(std::shared_ptr<NativeSessionListener> listener);
  // Removes a listener that never reached the library.
  void remove(std::uint64_t id);

  std::size_t size() const;
  // Releases of ids that were not in the table (a second release of one id would count here).
  std::uint64_t unknownReleases() const { return unknownReleases_.load(); }

  // The callback table's slots.
  static void onEvent(std::uint64_t id, GarrulFfiByteBuffer eventJSON, void* outReturn, GarrulFfiCallStatus* status);
  static void release(std::uint64_t id);

 private:
  std::shared_ptr<NativeSessionListener> find(std::uint64_t id) const;
  std::shared_ptr<NativeSessionListener> take(std::uint64_t id);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<NativeSessionListener>> listeners_;
  std::atomic<std::uint64_t> next_{1};
  std::atomic<std::uint64_t> unknownReleases_{0};
};

}  // namespace murmelo::garrul::binding
