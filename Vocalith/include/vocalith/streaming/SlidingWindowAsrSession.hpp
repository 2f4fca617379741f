// Live recognition of several audio sources over one load of the batch
// recognizer's models: at most one sliding-window recognizer and at most one
// cache-aware streaming engine per source.
//
// Thread safety: a serialised component; its operations may be called from
// any thread. The maps and the shared models are guarded by one lock, which
// is not held while models download and load, a recognizer starts or an
// engine loads, so another operation may run in such a wait. Two overlapping
// creations for one source both build, but only the first one stored is kept
// and returned to both callers; the other is cancelled (a recognizer) or
// cleaned up (an engine).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"
#include "vocalith/streaming/StreamingAsrManager.hpp"
#include "vocalith/streaming/StreamingModelVariant.hpp"

namespace vocalith {

class SlidingWindowAsrSession {
 public:
  using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
  using Engines = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  SlidingWindowAsrSession();
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  const AppLogger& logger() const { return logger_; }
  // The shared models, once loaded.
  std::optional<AsrModels> loadedModels() const;

  // Fetches (when missing) and loads the batch recognizer's v3 models from
  // the default folder, once. Failures reach the caller; nothing is stored.
  void loadModels();

  // The source's recognizer, started over the shared models (loaded first
  // when needed). An existing one is returned as it is, whatever `config`.
  // Throws the load and start failures, and modelsNotLoaded when the models
  // vanished meanwhile (a cleanup()).
  std::shared_ptr<SlidingWindowAsrManager> createStream(
      AudioSource source, SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  std::shared_ptr<SlidingWindowAsrManager> stream(AudioSource source) const;
  // Forgets the recognizer; it is not stopped (its job lives until its input ends).
  void removeStream(AudioSource source);
  Streams activeStreams() const;

  // The source's streaming engine of `variant` with its models loaded. An
  // existing one is returned as it is, whatever the variant. Throws the
  // engine's load failure; nothing is stored then.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> engine(AudioSource source) const;
  // Forgets the engine; it is neither reset nor cleaned up.
  void removeEngine(AudioSource source);

  // Cancels every recognizer, resets every engine, forgets them all and the
  // shared models.
  void cleanup();

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::optional<AsrModels> loadedModels_;
  Streams streams_;
  Engines engines_;
};

}  // namespace vocalith
