// Opening a streaming call, the same for every call of EphemeralManager and GarrulSession, and the
// decoding task of a typed stream.
#pragma once

#include <memory>

#include "binding/Binding.hpp"
#include "murmelo/garrul/EventStreams.hpp"
#include "murmelo/garrul/detail/ListenerMap.hpp"
#include "support/function_ref.hpp"

namespace murmelo::garrul {

// The call made in the fourth step: the library call with the bridge as listener.
using LibraryCall = support::function_ref<binding::NativeTurnHandle(std::shared_ptr<binding::NativeSessionListener>)>;

// Makes the stream; registers a bridge under a new random key in `listeners` (the bridge's
// onFinish holds `owner` weakly and removes the key); makes `call` without holding any mutex;
// installs the termination action last: cancel the turn handle, then finish the stream and run
// onFinish unless the bridge did so already. A call that throws first removes its bridge.
RawEventStream openEventStream(detail::ListenerMap& listeners, std::weak_ptr<detail::ListenerMap> owner,
                               LibraryCall call);

// The raw stream decoded on a task of its own: the typed stream ends when the raw one does, with
// the first decoding error, or without an error once it is given up (which ends the task and gives
// the raw stream up).
TurnEventStream decodeEvents(RawEventStream raw);

}  // namespace murmelo::garrul
