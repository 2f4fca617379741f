/*
 * Builds the streaming geometry from built-in defaults for a chunk size, overridden by the keys of
 * a metadata JSON file. Single keys are read leniently, so a missing or mistyped value keeps its
 * default, while an unreadable file, invalid JSON or an impossible final geometry throws.
 * fromMetadata validates only after all keys are read, because some checks compare fields. The
 * chunk sizes also map to their repository and sub-path.
 */
#include "vocalith/streaming/NemotronStreamingConfig.hpp"

#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/whole_file.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/ModelFileError.hpp"

namespace vocalith {
namespace {

using Json = nlohmann::json;

// An integral JSON number that fits 64 bits; none for anything else.
std::optional<std::int64_t> integral(const Json& value) {
  if (value.is_number_integer()) {
    // The JSON library counts unsigned numbers as integers too, and one above the signed maximum
    // would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  // Whole-valued floats count as integers: 56.0 reads as 56, while 56.5 is rejected. The range
  // test must come before the cast, which is undefined for values that do not fit.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 itself does not fit.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

void readInteger(const Json& object, const char* key, std::int64_t& field) {
  if (const auto it = object.find(key); it != object.end()) {
    // A key with an unusable value is treated like an absent one.
    if (const auto v = integral(*it)) field = *v;
  }
}

void readShape(const Json& object, const char* key, std::vector<std::int64_t>& field) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  // Collected apart so that a shape is taken whole or not at all: [1, 24, "x"] leaves the field as
  // it was. An empty array does replace it.
  std::vector<std::int64_t> shape;
  for (const Json& entry : *it) {
    const auto v = integral(entry);
    if (!v) return;
    shape.push_back(*v);
  }
  field = std::move(shape);
}

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw ASRError::processingFailed("Invalid metadata.json: \"" + key + "\" " + why);
}

}  // namespace

// A geometry no chunk could run with is refused, naming the key.
void NemotronStreamingConfig::validate() const {
  const NemotronStreamingConfig& c = *this;
  // Zero passes this table; only chunk_mel_frames is also required to be positive. blank_idx is
  // left out, so it may be negative within its own range check.
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"sample_rate", c.sampleRate},
      {"mel_features", c.melFeatures},
      {"chunk_mel_frames", c.chunkMelFrames},
      {"chunk_ms", c.chunkMs},
      {"pre_encode_cache", c.preEncodeCache},
      {"total_mel_frames", c.totalMelFrames},
      {"vocab_size", c.vocabSize},
      {"encoder_dim", c.encoderDim},
      {"decoder_hidden", c.decoderHidden},
      {"decoder_layers", c.decoderLayers},
  };
  for (const auto& [key, value] : sizes) {
    if (value < 0) refuse(key, "is negative (" + std::to_string(value) + ")");
  }
  if (c.chunkMelFrames <= 0) refuse("chunk_mel_frames", "must be positive (" + std::to_string(c.chunkMelFrames) + ")");
  // A chunk's samples must be countable.
  if (c.chunkMelFrames > std::numeric_limits<std::int64_t>::max() / 160) {
    refuse("chunk_mel_frames", "is too large (" + std::to_string(c.chunkMelFrames) + ")");
  }
  // The difference is the room encoderMelInput has for new frames after the carried ones. Equal
  // values pass.
  if (c.totalMelFrames < c.preEncodeCache) {
    refuse("total_mel_frames", "(" + std::to_string(c.totalMelFrames) + ") is below \"pre_encode_cache\" (" +
                                   std::to_string(c.preEncodeCache) + ")");
  }
  // The decoding loop compares this with the chosen index and keeps tokens as int32.
  if (c.blankIdx < std::numeric_limits<std::int32_t>::min() || c.blankIdx > std::numeric_limits<std::int32_t>::max()) {
    refuse("blank_idx", "does not fit 32 bits (" + std::to_string(c.blankIdx) + ")");
  }
  // The pairs hold pointers, so the shape vectors are not copied. Zero entries and empty shapes
  // pass.
  for (const auto& [key, shape] :
       {std::pair<const char*, const std::vector<std::int64_t>*>{"cache_channel_shape", &c.cacheChannelShape},
        {"cache_time_shape", &c.cacheTimeShape}}) {
    for (std::int64_t d : *shape) {
      if (d < 0) refuse(key, "has a negative entry (" + std::to_string(d) + ")");
    }
  }
}

const std::array<NemotronChunkSize, 2>& NemotronChunkSize::allCases() {
  static constexpr std::array<NemotronChunkSize, 2> cases{ms1120, ms560};
  return cases;
}

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t milliseconds) {
  // Only exact durations match: 560 finds ms560, while 1000 gives no value.
  for (NemotronChunkSize size : allCases()) {
    if (size.rawValue() == milliseconds) return size;
  }
  return std::nullopt;
}

// Whatever is not ms1120 is taken as 560 here and in the two functions below, so a further case
// needs a change in all three.
std::int64_t NemotronChunkSize::rawValue() const { return value_ == Case::ms1120 ? 1120 : 560; }

Repo NemotronChunkSize::repo() const {
  return value_ == Case::ms1120 ? Repo::nemotronStreaming1120 : Repo::nemotronStreaming560;
}

std::string_view NemotronChunkSize::subPath() const {
  return value_ == Case::ms1120 ? "nemotron_coreml_1120ms" : "nemotron_coreml_560ms";
}

NemotronStreamingConfig NemotronStreamingConfig::defaults(NemotronChunkSize chunkSize) {
  NemotronStreamingConfig config;
  // The 1120 ms size uses the member defaults as they are. For 560 ms the total has to be
  // recomputed after the chunk length is set, since it is the sum of cache and chunk frames.
  if (chunkSize == NemotronChunkSize::ms560) {
    config.chunkMelFrames = 56;
    config.chunkMs = 560;
    config.totalMelFrames = config.preEncodeCache + config.chunkMelFrames;
  }
  return config;
}

NemotronStreamingConfig NemotronStreamingConfig::fromMetadata(const std::filesystem::path& metadataFile,
                                                              const NemotronStreamingConfig& defaults) {
  // A few hundred bytes in the published models.
  constexpr std::uint64_t kMaxMetadataBytes = 16u << 20;
  const support::whole_file text = support::read_whole_file(metadataFile, kMaxMetadataBytes);
  if (!text) {
    // Only a failed open with ENOENT counts as a missing file; other read problems, such as denied
    // permission, are reported as a corrupt file.
    const bool missing = text.problem == support::file_problem::cannot_open && text.system_error == ENOENT;
    throw ModelFileError(missing ? ModelFileError::Kind::fileNoSuchFile : ModelFileError::Kind::fileReadCorruptFile,
                         metadataFile, "Cannot read " + metadataFile.string() + ": " + text.reason());
  }
  // With exceptions off, a syntax error yields a discarded value, which is then reported as the
  // project's own DecodingError.
  const Json document = Json::parse(text.bytes, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  // Valid JSON with another top-level type, such as an array, gets a different error from broken
  // JSON.
  if (!document.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");

  NemotronStreamingConfig config = defaults;
  // Each key stands alone: a file that changes chunk_mel_frames does not cause total_mel_frames to
  // be recomputed, so it needs to give both.
  readInteger(document, "sample_rate", config.sampleRate);
  readInteger(document, "mel_features", config.melFeatures);
  readInteger(document, "chunk_mel_frames", config.chunkMelFrames);
  readInteger(document, "chunk_ms", config.chunkMs);
  readInteger(document, "pre_encode_cache", config.preEncodeCache);
  readInteger(document, "total_mel_frames", config.totalMelFrames);
  readInteger(document, "vocab_size", config.vocabSize);
  readInteger(document, "blank_idx", config.blankIdx);
  readInteger(document, "encoder_dim", config.encoderDim);
  readInteger(document, "decoder_hidden", config.decoderHidden);
  readInteger(document, "decoder_layers", config.decoderLayers);
  readShape(document, "cache_channel_shape", config.cacheChannelShape);
  readShape(document, "cache_time_shape", config.cacheTimeShape);
  // Checks the merged result, so a file value that clashes with a default is caught too, for
  // example a pre_encode_cache above the default total.
  config.validate();
  return config;
}

}  // namespace vocalith
