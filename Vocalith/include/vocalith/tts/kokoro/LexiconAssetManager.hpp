// Makes sure the Kokoro lexicon cache "us_lexicon_cache.json" is in the
// Kokoro model folder before a synthesis reads it. The synthesizer front door
// owns one and hands it to the synthesis core.
#pragma once

#include <mutex>
#include <optional>
#include <string>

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

  // Fetches the lexicon cache when it is missing (at most
  // KokoroLexiconCache::maxFileBytes). Never fails: a failure is logged as
  // the warning "Failed to download lexicon cache: <reason>", and a later
  // call tries again.
  void ensureLexiconCache();

  // Why the last ensureLexiconCache could not fetch the file ("Failed to
  // download us_lexicon_cache.json: ..."); none once a call found it or
  // fetched it. The lexicon cache's error for a missing file carries it.
  std::optional<std::string> downloadFailure() const;

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::optional<std::string> downloadFailure_;
};

}  // namespace vocalith
