// The geometry of the Nemotron streaming models: the two published chunk
// lengths with their repositories, and the numbers the recognizer needs about
// a bundle, built in or read from the bundle's "metadata.json".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

class NemotronChunkSize {
 public:
  enum class Case : std::uint8_t { ms1120, ms560 };
  static const NemotronChunkSize ms1120;
  static const NemotronChunkSize ms560;

  constexpr explicit NemotronChunkSize(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // ms1120, ms560.
  static const std::array<NemotronChunkSize, 2>& allCases();
  // Exactly 1120 and 560.
  static std::optional<NemotronChunkSize> fromRawValue(std::int64_t milliseconds);

  std::int64_t rawValue() const;
  Repo repo() const;
  // "nemotron_coreml_" + raw value + "ms": the repository's sub-folder.
  std::string_view subPath() const;

  friend constexpr bool operator==(NemotronChunkSize a, NemotronChunkSize b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr NemotronChunkSize NemotronChunkSize::ms1120{NemotronChunkSize::Case::ms1120};
inline constexpr NemotronChunkSize NemotronChunkSize::ms560{NemotronChunkSize::Case::ms560};

struct NemotronStreamingConfig {
  std::int64_t sampleRate = 16000;                               // "sample_rate"; carried only
  std::int64_t melFeatures = 128;                                // "mel_features"
  std::int64_t chunkMelFrames = 112;                             // "chunk_mel_frames"
  std::int64_t chunkMs = 1120;                                   // "chunk_ms"
  std::int64_t preEncodeCache = 9;                               // "pre_encode_cache"
  std::int64_t totalMelFrames = 121;                             // "total_mel_frames"
  std::int64_t vocabSize = 1024;                                 // "vocab_size"; carried only
  std::int64_t blankIdx = 1024;                                  // "blank_idx"
  std::int64_t encoderDim = 1024;                                // "encoder_dim"; carried only
  std::int64_t decoderHidden = 640;                              // "decoder_hidden"
  std::int64_t decoderLayers = 2;                                // "decoder_layers"
  std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};  // "cache_channel_shape"
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};      // "cache_time_shape"

  // Every default above (the 1120 ms geometry).
  static NemotronStreamingConfig defaultConfig() { return {}; }
  // The geometry of a chunk size's published bundle: the defaults above for
  // 1120 ms; for 560 ms, chunks of 56 mel frames (8,960 samples) after the
  // same 9 carried frames, 65 in all.
  static NemotronStreamingConfig defaults(NemotronChunkSize chunkSize);

  // Reads a "metadata.json". A known key whose value is not an integral
  // number (or, for the shapes, not an array of integers) keeps its value in
  // `defaults`; other keys are ignored. Throws ModelFileError when the file cannot be
  // read, DecodingError when it is not JSON, and ASRError.processingFailed:
  // "Invalid metadata.json format" for a top level that is not an object,
  // and a text naming the key for a geometry no chunk could run with (chunk
  // frames ≤ 0, total frames below the pre-encode cache, negative sizes or
  // shape entries, a blank id outside 32 bits).
  static NemotronStreamingConfig fromMetadata(const std::filesystem::path& metadataFile,
                                              const NemotronStreamingConfig& defaults = defaultConfig());

  // Throws ASRError.processingFailed naming the key of the first value no
  // chunk could run with (see fromMetadata).
  void validate() const;

  // 16 kHz samples in one chunk: chunkMelFrames × 160.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace vocalith
