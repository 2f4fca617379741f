/*
 * Keeps at most one sliding-window recognizer and one streaming engine per audio source, plus one
 * set of ASR models that the recognizers are started with. A single mutex guards both maps and the
 * models, but it is released while models are downloaded and loaded and while recognizers start or
 * stop. For that reason createStream and createEngine look up, build unlocked, then insert, and a
 * call that loses the race shuts its own object down and returns the stored one. The objects are
 * shared with callers, so dropping a map entry does not destroy one that a caller still holds.
 */
#include "vocalith/streaming/SlidingWindowAsrSession.hpp"

#include <string>
#include <vector>

namespace vocalith {

SlidingWindowAsrSession::SlidingWindowAsrSession() : logger_("SlidingWindowSession") {
  logger_.info("Created new SlidingWindowAsrSession");
}

std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
  std::lock_guard lock(mutex_);
  return loadedModels_;
}

void SlidingWindowAsrSession::loadModels() {
  {
    // The lock covers only the look, not the load. Two calls that both find no models here both
    // load them, and the later result is dropped at the second check.
    std::lock_guard lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
  }
  logger_.info("Loading ASR models for session...");
  const std::filesystem::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
  AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  {
    std::lock_guard lock(mutex_);
    // The first load to finish wins, so later streams start from the same set that an earlier
    // caller may already have copied out.
    if (!loadedModels_) loadedModels_ = std::move(models);
  }
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               SlidingWindowAsrConfig config) {
  const std::string name = audioSourceName(source);
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(mutex_);
    if (auto found = streams_.find(source); found != streams_.end()) {
      logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
      return found->second;
    }
    // Copied under the lock, so a cleanup on another thread can reset loadedModels_ without
    // disturbing this call.
    models = loadedModels_;
  }
  if (!models) {
    loadModels();
    // Read back through the lock instead of assumed: a cleanup may run between the load and this
    // line, and then the throw below is what the caller gets.
    models = loadedModels();
  }
  if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

  logger_.info("Creating new stream for source: " + name);
  std::shared_ptr<SlidingWindowAsrManager> manager = SlidingWindowAsrManager::create(config);
  // Started before it is stored. If start throws, no entry for the source is left behind, and a
  // stream found in the map has already been started.
  manager->start(*models, source);
  std::shared_ptr<SlidingWindowAsrManager> stored;
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry as it is. If two calls for the microphone both passed
    // the first lookup, the first stores A; the second gets inserted == false and takes A from the
    // entry.
    auto [entry, inserted] = streams_.try_emplace(source, manager);
    if (!inserted) stored = entry->second;
  }
  if (stored) {
    // Another call for this source stored its recognizer first: that one is
    // the source's, and this one must not run on unseen.
    manager->cancel();
    return stored;
  }
  return manager;
}

// Returns null when the source has no stream; it does not create one.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::stream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mutex_);
  // Only the session's reference goes. No cancel is called here, so a caller that wants the
  // recognizer stopped has to do that itself.
  if (streams_.erase(source) > 0) {
    logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
  }
}

// Returns a copy of the map made under the lock: the caller can iterate it freely, but the
// recognizers in it are the shared ones.
SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  const std::string name = audioSourceName(source);
  {
    std::lock_guard lock(mutex_);
    if (auto found = engines_.find(source); found != engines_.end()) {
      logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
      return found->second;
    }
  }
  logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + name);
  std::shared_ptr<StreamingAsrManager> engine = variant.createManager(mlrt::ModelConfiguration{});
  // The engine loads its own models; loadedModels_ plays no part. Loading before the insert means
  // that a failed load leaves the source without an entry.
  engine->loadModels();
  std::shared_ptr<StreamingAsrManager> stored;
  {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = engines_.try_emplace(source, engine);
    if (!inserted) stored = entry->second;
  }
  if (stored) {
    // This engine lost the race and nobody else has seen it, so it gives up its resources before
    // the stored one is returned.
    engine->cleanup();
    return stored;
  }
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::engine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (engines_.erase(source) > 0) {
    logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
  }
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  // Snapshots let the cancel and reset calls below run without the mutex, so other session calls
  // are not blocked meanwhile.
  Streams streams;
  Engines engines;
  {
    std::lock_guard lock(mutex_);
    streams = streams_;
    engines = engines_;
  }
  for (const auto& [source, manager] : streams) {
    manager->cancel();
    logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
  }
  for (const auto& [source, engine] : engines) {
    engine->reset();
    logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
  }
  {
    std::lock_guard lock(mutex_);
    streams_.clear();
    engines_.clear();
    // With the models gone, the next createStream loads them again.
    loadedModels_.reset();
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace vocalith
