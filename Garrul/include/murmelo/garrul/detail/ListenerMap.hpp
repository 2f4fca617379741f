// The bridges of an owner's live streaming calls, under the owner's own mutex.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "murmelo/garrul/Uuid.hpp"

namespace murmelo::garrul {

class EventBridge;

namespace detail {

// Thread safety: every member may be called from any thread. The mutex guards the map only and is
// held around one insertion or removal, never across anything else.
class ListenerMap {
 public:
  ListenerMap();
  ~ListenerMap();
  ListenerMap(const ListenerMap&) = delete;
  ListenerMap& operator=(const ListenerMap&) = delete;

  void insert(const Uuid& key, std::shared_ptr<EventBridge> bridge);
  // A missing key is no error.
  void remove(const Uuid& key);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<Uuid, std::shared_ptr<EventBridge>> listeners_;
};

}  // namespace detail
}  // namespace murmelo::garrul
