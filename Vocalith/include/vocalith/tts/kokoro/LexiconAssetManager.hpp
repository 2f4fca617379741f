// Makes sure the Kokoro lexicon cache "us_lexicon_cache.json" is in the
// Kokoro model folder before a synthesis reads it. The synthesizer front door
// owns one and hands it to the synthesis core.
#pragma once

#include <mutex>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

// Thread safety: any thread may call ensureLexiconCache; the object's mutex
// makes calls on one manager run one at a time, so a second call finds the
// file the first one fetched. Separate managers may fetch at once; the atomic
// write leaves one whole file.
class LexiconAssetManager {
 public:
  LexiconAssetManager();
  LexiconAssetManager(const LexiconAssetManager&) = delete;
  LexiconAssetManager& operator=(const LexiconAssetManager&) = delete;

  // Subsystem "com.vocalith.tts", category "LexiconAssetManager".
  const AppLogger& logger() const { return logger_; }

  // Fetches the lexicon cache when it is missing. Never fails: a failure is
  // logged as the warning "Failed to download lexicon cache: <reason>", and a
  // later call tries again.
  void ensureLexiconCache();

 private:
  AppLogger logger_;
  std::mutex mutex_;
};

}  // namespace vocalith
