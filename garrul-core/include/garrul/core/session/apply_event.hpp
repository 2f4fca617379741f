#pragma once

// The one rule by which an event changes a conversation's snapshot. Live sessions and the replay
// of a conversation file both use it, so a replayed file rebuilds the live snapshot (apart from
// the ids of messages that the rule itself creates).

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/session/snapshot.hpp"

namespace garrul::core::session {

// Where the first message of each id stands in a snapshot's list, so that an event finds its
// message without walking the list. It follows the list lazily: messages appended since the last
// lookup are indexed on the next one. Belongs to one snapshot; not safe for concurrent use.
class MessageIndex {
 public:
  // The first message with that id, or null.
  Message* find(std::vector<Message>& messages, const events::MessageId& id);
  // Forgets everything; the next lookup indexes the list afresh (after the list was replaced).
  void clear() noexcept;

 private:
  std::unordered_map<events::MessageId, std::size_t> first_;
  std::size_t indexed_ = 0;
};

void apply_event_to_snapshot(SessionSnapshot& snapshot, const events::TurnEvent& event);
// The same, finding messages through `index`, which must belong to `snapshot`.
void apply_event_to_snapshot(SessionSnapshot& snapshot, const events::TurnEvent& event, MessageIndex& index);

}  // namespace garrul::core::session
