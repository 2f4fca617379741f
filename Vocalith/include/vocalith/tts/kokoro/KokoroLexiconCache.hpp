// The Kokoro pronunciation dictionary: English words and their phoneme
// symbols from "us_lexicon_cache.json" in the Kokoro model folder, keeping
// only the symbols the model's vocabulary knows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/PhonemeLexicon.hpp"

namespace vocalith {

// Thread safety: every operation takes the cache's mutex; readers get copies
// that later loads do not change (they share the loaded words, which never
// change once read).
class KokoroLexiconCache {
 public:
  using WordMap = PhonemeLexicon;
  using SymbolSet = std::unordered_set<std::string>;

  // The largest lexicon file read: the file is read whole and its words are
  // held in about as many bytes again.
  static constexpr std::size_t maxFileBytes = 64u << 20;
  // The most symbols a word may have: what one chunk of the model holds
  // beside its boundary tokens, far above any real word's (the longest have
  // about fifty). A longer entry is skipped with a warning, so a text that
  // holds it is still spoken.
  static constexpr std::size_t maxEntrySymbols =
      TtsConstants::fifteenSecondTokenCapacity - TtsConstants::chunkBoundaryTokens;

  struct Statistics {
    std::int64_t entryCount = 0;   // words of both maps
    std::int64_t symbolCount = 0;  // symbols of all their lists
    std::int64_t textLength = 0;   // UTF-16 code units of all words and symbols
  };

  KokoroLexiconCache() = default;
  KokoroLexiconCache(const KokoroLexiconCache&) = delete;
  KokoroLexiconCache& operator=(const KokoroLexiconCache&) = delete;

  // Loads <directory>/us_lexicon_cache.json unless a load succeeded and gave
  // case-sensitive words. Throws TTSError::processingFailed "Missing lexicon
  // cache (expected us_lexicon_cache.json)" whatever made the load fail; for
  // a file that is there but gives no lexicon (over maxFileBytes, not a
  // regular file, not a lexicon, no word in "lower" that is kept) the text
  // goes on with ": ", the file and why, and for a missing file with ": "
  // and `absentReason` when one is given (why its download failed).
  void loadIfNeeded(const std::filesystem::path& directory, const SymbolSet& allowed,
                    const std::optional<std::string>& absentReason = std::nullopt);
  // False for a missing file, an unreadable one (or one over maxFileBytes) or
  // a "lower" object without a word that is kept. A missing file or such a
  // "lower" object leaves the state as it was; so does a file that cannot be
  // read or decoded when an earlier load succeeded (it is logged as a
  // warning either way).
  bool load(const std::filesystem::path& file, const SymbolSet& allowed);

  Statistics statistics() const;
  WordMap wordToPhonemes() const;
  WordMap caseSensitiveWordToPhonemes() const;
  bool isLoaded() const;

 private:
  // `failure` gets why a file that is there was not read or decoded.
  bool loadLocked(const std::filesystem::path& file, const SymbolSet& allowed, std::string* failure = nullptr);

  mutable std::mutex mutex_;
  WordMap wordToPhonemes_;
  WordMap caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
};

}  // namespace vocalith
