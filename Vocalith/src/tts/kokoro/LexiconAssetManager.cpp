/*
 * Ensures that the US lexicon cache file is present and turns a failure into a warning and a
 * stored message, so the caller can go on and ask for the reason later.
 */
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"

#include <exception>

#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

namespace vocalith {

LexiconAssetManager::LexiconAssetManager() : logger_("com.vocalith.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureLexiconCache() {
  // Held through the download, so downloadFailure waits for an attempt under way and reports its
  // outcome.
  std::lock_guard lock(mutex_);
  try {
    TtsResourceDownloader::ensureKokoroFile("us_lexicon_cache.json",
                                            static_cast<std::int64_t>(KokoroLexiconCache::maxFileBytes));
    // A success clears the message left by an earlier failure.
    downloadFailure_.reset();
  } catch (const TTSError& e) {
    logger_.warning("Failed to download lexicon cache: " + e.description());
    downloadFailure_ = e.message();
  } catch (...) {
    const std::string description = errorDescription(std::current_exception());
    logger_.warning("Failed to download lexicon cache: " + description);
    downloadFailure_ = description;
  }
}

std::optional<std::string> LexiconAssetManager::downloadFailure() const {
  std::lock_guard lock(mutex_);
  return downloadFailure_;
}

}  // namespace vocalith
