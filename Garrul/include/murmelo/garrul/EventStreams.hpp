// The streams of a streaming call: the event texts exactly as the library delivered them, and the
// same events decoded.
#pragma once

#include <string>

#include "murmelo/garrul/EventStream.hpp"
#include "murmelo/garrul/TurnEvent.hpp"

namespace murmelo::garrul {

// Ends by itself after the event that finishes the turn; giving it up earlier cancels the call's
// turn. Every text the library delivers is passed on, whatever it holds.
using RawEventStream = EventStream<std::string>;

// The raw stream's texts decoded on a task of their own. Ends with the DecodingError of the first
// text that cannot be decoded; giving it up ends the task and cancels the call's turn.
using TurnEventStream = EventStream<TurnEvent>;

}  // namespace murmelo::garrul
