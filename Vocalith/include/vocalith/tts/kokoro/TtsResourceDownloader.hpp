// Fetches the single files Kokoro synthesis needs beside its models into the
// Kokoro model folder (ttsCacheDirectory()/Models/kokoro): the lexicon cache
// "us_lexicon_cache.json" and one voice file "voices/<voice>.json" per voice,
// all from the repository "Vocalithlabs/kokoro-82m-coreml" of the model hub.
// A file once in place is trusted and never refreshed. Files are stored byte
// for byte as the hub serves them, written aside and moved into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

// A namespace of static operations; any of them may run from several threads
// at once (two that fetch the same missing file leave one whole copy).
class TtsResourceDownloader {
 public:
  TtsResourceDownloader() = delete;

  // The package's default subsystem, category "TtsResourceDownloader".
  static const AppLogger& logger();

  // The local path of a file of the Kokoro model folder (a path relative to
  // the folder and to the repository root), fetched first when it is missing.
  // `maximumBytes` is the most its reader takes: a larger body is not fetched
  // (AssetDownloader bounds the transfer in size and time).
  // Throws the cache root's and the folder's errors, the hub address's error,
  // and TTSError::modelNotFound "Failed to download <file>: <reason>".
  static std::filesystem::path ensureKokoroFile(std::string_view fileName, std::int64_t maximumBytes);

  // The bytes of a voice's file on the hub (at most
  // KokoroSynthesizer::maxVoiceFileBytes), not stored. Throws
  // TTSError::modelNotFound "Voice embedding JSON unavailable for <voice>:
  // <reason>" (also for a voice id that is not a plain file name, before any
  // request) and the hub address's error.
  static std::vector<std::uint8_t> fetchVoiceEmbeddingData(std::string_view voice);

  // Makes sure the voice's file is in the voices folder. A present file (even
  // an empty one) counts. A fetched file must be JSON holding a numeric
  // vector (an array of numbers, or an object with such an array as a
  // member); anything else is not written. Throws as fetchVoiceEmbeddingData
  // (an unusable file with the same text), the cache root's and the folder's
  // errors, and the write error; a failure leaves no file behind.
  static void ensureVoiceEmbedding(std::string_view voice);

  // A voice id that may stand in a path: not empty, no "/" or "\", not "." or
  // "..", no NUL character.
  static bool isPlainVoiceId(std::string_view voice);
};

}  // namespace vocalith
