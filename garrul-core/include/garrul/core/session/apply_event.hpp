#pragma once

// The one rule by which an event changes a conversation's snapshot. Live sessions and the replay
// of a conversation file both use it, so a replayed file rebuilds the live snapshot (apart from
// the ids of messages that the rule itself creates).

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/session/snapshot.hpp"

namespace garrul::core::session {

void apply_event_to_snapshot(SessionSnapshot& snapshot, const events::TurnEvent& event);

}  // namespace garrul::core::session
