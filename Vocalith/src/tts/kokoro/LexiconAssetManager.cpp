#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"

#include <exception>

#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

namespace vocalith {

LexiconAssetManager::LexiconAssetManager() : logger_("com.vocalith.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureLexiconCache() {
  std::lock_guard lock(mutex_);
  try {
    TtsResourceDownloader::ensureKokoroFile("us_lexicon_cache.json");
  } catch (...) {
    logger_.warning("Failed to download lexicon cache: " + errorDescription(std::current_exception()));
  }
}

}  // namespace vocalith
