// The phoneme vocabulary of the Kokoro model: each phoneme symbol with the
// token id the model takes. Read from "vocab_index.json" in the Kokoro model
// folder (ttsCacheDirectory()/Models/kokoro), fetched once from the Kokoro
// repository of the model hub when the file is missing, and kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

// Thread safety: every operation takes the object's own mutex. A load lets go
// of it while the file is being downloaded, so other callers may run then;
// readers always get a whole map, the old one or the new one.
class KokoroVocabulary {
 public:
  // Symbol (NFC) to token id.
  using Vocabulary = std::unordered_map<std::string, std::int32_t>;

  // The rows of the Kokoro model's token embedding: ids run from 0 (the
  // padding at both ends of a chunk) to 177.
  static constexpr std::int32_t modelTokenCount = 178;
  // The largest "vocab_index.json" read; the model's holds a few kilobytes.
  static constexpr std::uint64_t maxFileBytes = 1u << 20;

  KokoroVocabulary();
  KokoroVocabulary(const KokoroVocabulary&) = delete;
  KokoroVocabulary& operator=(const KokoroVocabulary&) = delete;

  // The process's one instance, made on first use.
  static KokoroVocabulary& shared();

  // Subsystem "com.vocalith.tts", category "KokoroVocabulary".
  const AppLogger& logger() const { return logger_; }

  Vocabulary vocabulary() const;
  void setVocabulary(Vocabulary vocabulary);
  bool isLoaded() const;
  void setIsLoaded(bool loaded);

  // The map, loaded first when no load has succeeded yet.
  Vocabulary getVocabulary();

  // Reads the file again (downloading it first when it is missing) and
  // replaces the map. The file's "vocab" object gives the entries, each id a
  // whole number from 0 to modelTokenCount - 1. Throws the cache root's error,
  // the download's errors, and TTSError::processingFailed for a file that
  // cannot be read (not a regular file, over maxFileBytes), has no "vocab" object
  // or holds any other id, naming the file. A failed load keeps the map it
  // had.
  void loadVocabulary();

  // Stores "vocab_index.json" below the cache root's Kokoro model folder (a
  // file already there is kept); a body over maxFileBytes is not fetched.
  // Throws the folder's and the hub address's errors, and
  // TTSError::downloadFailed when the fetch fails.
  void downloadVocabulary(const std::filesystem::path& cacheRoot);

 private:
  void loadLocked(std::unique_lock<std::mutex>& lock);

  AppLogger logger_;
  mutable std::mutex mutex_;
  Vocabulary vocabulary_;
  bool isLoaded_ = false;
};

}  // namespace vocalith
