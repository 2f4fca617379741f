/*
 * Parses a model's JSON description, derives the framing values it leaves out, checks that the
 * values agree with one another, and locates the model's files, downloading them when the cache
 * lacks one. fromJson only converts fields and does not call validate, so checking consistency is
 * a separate step for the caller. The transform length, context, band count and subsampling are
 * optional in the JSON; their accessors prefer the stored value and otherwise compute one from
 * other fields. Both validate and streamingLatencySeconds work on these resolved values.
 */
#include "vocalith/diarization/LSEENDModelMetadata.hpp"

#include <cmath>

#include "foundation/FileOperations.hpp"
#include "foundation/JsonCoding.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using json_coding::Json;
using json_coding::ObjectReader;

// Keeps the order of the JSON array and passes each element's own indexed path to the conversion.
std::vector<std::int64_t> shape(const ObjectReader& in, std::string_view key) {
  const Json& value = json_coding::asArray(in.required(key), in.path(key));
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    out.push_back(json_coding::asInt64(value[i], json_coding::element(in.path(key), i)));
  }
  return out;
}

std::int64_t integer(const ObjectReader& in, std::string_view key) {
  return json_coding::asInt64(in.required(key), in.path(key));
}

// Only an absent value becomes nullopt; one that is present still has to go through asInt64.
std::optional<std::int64_t> optionalInteger(const ObjectReader& in, std::string_view key) {
  const Json* value = in.optional(key);
  if (!value) return std::nullopt;
  return json_coding::asInt64(*value, in.path(key));
}

std::optional<std::string> optionalText(const ObjectReader& in, std::string_view key) {
  const Json* value = in.optional(key);
  if (!value) return std::nullopt;
  return json_coding::asString(*value, in.path(key));
}

const AppLogger& descriptorLogger() {
  // A function-local static is built once, on the first call, and that initialization is
  // thread-safe in C++.
  static const AppLogger logger(LogCategory::lseendModelDescriptor);
  return logger;
}

}  // namespace

LSEENDModelMetadata LSEENDModelMetadata::fromJson(const std::string& text) {
  const Json document = json_coding::parseObject(text);
  const ObjectReader in(document, "");
  LSEENDModelMetadata m;
  m.inputDim = integer(in, "input_dim");
  m.fullOutputDim = integer(in, "full_output_dim");
  m.realOutputDim = integer(in, "real_output_dim");
  m.encoderLayers = integer(in, "encoder_layers");
  m.decoderLayers = integer(in, "decoder_layers");
  m.encoderDim = integer(in, "encoder_dim");
  m.numHeads = integer(in, "num_heads");
  m.keyDim = integer(in, "key_dim");
  m.headDim = integer(in, "head_dim");
  m.encoderConvCacheLen = integer(in, "encoder_conv_cache_len");
  m.topBufferLen = integer(in, "top_buffer_len");
  m.convDelay = integer(in, "conv_delay");
  m.maxNspks = integer(in, "max_nspks");
  m.frameHz = json_coding::asDouble(in.required("frame_hz"), in.path("frame_hz"));
  m.targetSampleRate = integer(in, "target_sample_rate");
  m.computePrecision = optionalText(in, "compute_precision");
  // The shapes sit in a nested object, so a second reader is given the path of that object as the
  // base for its keys.
  const ObjectReader shapes(json_coding::asObject(in.required("state_shapes"), in.path("state_shapes")),
                            in.path("state_shapes"));
  m.stateShapes.encRetKv = shape(shapes, "enc_ret_kv");
  m.stateShapes.encRetScale = shape(shapes, "enc_ret_scale");
  m.stateShapes.encConvCache = shape(shapes, "enc_conv_cache");
  m.stateShapes.decRetKv = shape(shapes, "dec_ret_kv");
  m.stateShapes.decRetScale = shape(shapes, "dec_ret_scale");
  m.stateShapes.topBuffer = shape(shapes, "top_buffer");
  // From here on a missing key is accepted and leaves its field empty, which is what makes the
  // deriving accessors necessary.
  m.sampleRate = optionalInteger(in, "sample_rate");
  m.winLength = optionalInteger(in, "win_length");
  m.hopLength = optionalInteger(in, "hop_length");
  m.nFFT = optionalInteger(in, "n_fft");
  m.nMels = optionalInteger(in, "n_mels");
  m.contextRecp = optionalInteger(in, "context_recp");
  m.subsampling = optionalInteger(in, "subsampling");
  m.featType = optionalText(in, "feat_type");
  return m;
}

// Without a stored length, uses the smallest power of two that holds the window: a window of 200
// gives 256, and one of exactly 256 also gives 256.
std::int64_t LSEENDModelMetadata::resolvedNFFT() const {
  if (nFFT) return *nFFT;
  std::int64_t n = 1;
  while (n < resolvedWinLength()) n *= 2;
  return n;
}

// Solves inputDim = (2 * context + 1) * bands for the context. With 345 inputs and 23 bands a row
// holds 15 frames, so the context is (15 - 1) / 2 = 7 on either side.
std::int64_t LSEENDModelMetadata::resolvedContextRecp() const {
  if (contextRecp) return *contextRecp;
  // A stored band count below 1 is raised to 1 so that the division below is defined.
  const std::int64_t m = nMels ? std::max<std::int64_t>(1, *nMels) : 23;
  return std::max<std::int64_t>(0, (inputDim / m - 1) / 2);
}

std::int64_t LSEENDModelMetadata::resolvedNMels() const {
  if (nMels) return *nMels;
  // Works from the raw contextRecp field because resolvedContextRecp and this method would
  // otherwise need each other's answer when both values are absent. In that case 345 inputs give a
  // context of 7 and then 345 / 15 = 23 bands.
  const std::int64_t r = contextRecp ? *contextRecp : std::max<std::int64_t>(0, (inputDim / 23 - 1) / 2);
  return std::max<std::int64_t>(1, inputDim / (2 * std::max<std::int64_t>(0, r) + 1));
}

// Divides the sample rate by the samples that pass per model frame at one hop each. At 8000 Hz, 10
// frames per second and a hop of 80, the product is 800 and the result 10. An empty result means
// the product cannot be expressed as a 64-bit integer.
std::optional<std::int64_t> LSEENDModelMetadata::derivedSubsampling() const {
  if (subsampling) return *subsampling;
  const double product = frameHz * static_cast<double>(hopLength.value_or(80));
  const double rounded = std::round(product);
  // The limits are -2^63 and 2^63, both exact as doubles. The upper one is excluded because it is
  // one more than the largest int64, and casting an out-of-range double is undefined behaviour.
  if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) {
    return std::nullopt;
  }
  const auto s = static_cast<std::int64_t>(rounded);
  return std::max<std::int64_t>(1, resolvedSampleRate() / std::max<std::int64_t>(1, s));
}

// The fallback of 1 hides a failed derivation, which is why validate asks derivedSubsampling
// directly.
std::int64_t LSEENDModelMetadata::resolvedSubsampling() const { return derivedSubsampling().value_or(1); }

// Adds up, in samples, the right-hand context, half a transform and the model frames of
// convolution delay. With context 7, hop 80, transform 256, delay 9 and subsampling 10 this is 560
// + 128 + 7200 = 7888 samples, or 0.986 seconds at 8000 Hz.
double LSEENDModelMetadata::streamingLatencySeconds() const {
  const double samples = static_cast<double>(resolvedContextRecp() * resolvedHopLength() + resolvedNFFT() / 2 +
                                             convDelay * resolvedSubsampling() * resolvedHopLength());
  return samples / static_cast<double>(std::max<std::int64_t>(1, resolvedSampleRate()));
}

// Throws at the first rule that is broken, so a message names one problem even if there are
// several.
void LSEENDModelMetadata::validate() const {
  const auto fail = [](const std::string& key, const std::string& why) {
    throw LSEENDError::invalidMetadata("\"" + key + "\": " + why);
  };
  const std::int64_t fft = resolvedNFFT();
  // Can fail only for a stored transform length, as a derived one is at least as long as the
  // window.
  if (resolvedWinLength() > fft) {
    fail("win_length",
         "a window of " + std::to_string(resolvedWinLength()) + " exceeds the transform length " + std::to_string(fft));
  }
  if (resolvedHopLength() > fft) {
    fail("hop_length",
         "a hop of " + std::to_string(resolvedHopLength()) + " exceeds the transform length " + std::to_string(fft));
  }
  if (!derivedSubsampling()) fail("frame_hz", "no subsampling can be derived from the frame rate and the hop");
  const std::int64_t context = resolvedContextRecp();
  if (context < 0) fail("context_recp", "a negative context");
  // Successive model frames may be no further apart than the frames one row spans; a context of 7
  // allows a subsampling of up to 15.
  if (resolvedSubsampling() > 2 * context + 1) {
    fail("subsampling", "a subsampling of " + std::to_string(resolvedSubsampling()) +
                            " exceeds 2 * context + 1 = " + std::to_string(2 * context + 1));
  }
  // Only rows that are too short are refused. With context 7 and 23 bands, 344 values fail, while
  // 345 or more pass.
  if (inputDim < (2 * context + 1) * resolvedNMels()) {
    fail("input_dim", "rows of " + std::to_string(inputDim) + " values cannot hold " + std::to_string(2 * context + 1) +
                          " frames of " + std::to_string(resolvedNMels()) + " mel bands");
  }
  if (resolvedHopLength() <= 0 || resolvedSubsampling() <= 0) {
    fail(resolvedHopLength() <= 0 ? "hop_length" : "subsampling", "no samples per model frame");
  }
  if (resolvedNMels() < 1) fail("n_mels", "no mel bands");
  if (fullOutputDim != maxNspks) {
    fail("full_output_dim", std::to_string(fullOutputDim) + " differs from \"max_nspks\" " + std::to_string(maxNspks));
  }
  // The difference of two corresponds to the first and last columns that
  // LSEENDMatrix::speakerColumns removes: a full width of 10 leaves 8.
  if (realOutputDim != fullOutputDim - 2) {
    fail("real_output_dim",
         std::to_string(realOutputDim) + " is not \"full_output_dim\" - 2 = " + std::to_string(fullOutputDim - 2));
  }
}

LSEENDModelDescriptor LSEENDModelDescriptor::download(Variant variant, const std::optional<fs::path>& cacheDirectory,
                                                      const DownloadUtils::ProgressHandler& progressHandler) {
  SystemInfoReporter::shared().logOnce(descriptorLogger());
  const fs::path models = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  fileops::createFolders(models);
  const fs::path repository = models / std::string(Repo::lseend.folderName());
  const std::string modelPath = ModelNames::LSEEND::modelPath(variant);
  // Both paths are built from the variant alone, so they come out the same whether or not a
  // download follows.
  LSEENDModelDescriptor descriptor{variant, repository / (modelPath + ".mlmodelc"), repository / (modelPath + ".json")};
  // The first missing file starts one download for the whole variant and ends the loop, however
  // many others are missing. Files are tested for existence only, not for their content.
  for (const std::string& file : ModelNames::requiredModels(Repo::lseend, modelPath)) {
    if (!fs::exists(repository / file)) {
      descriptorLogger().info("Models not found in cache at " + repository.string());
      DownloadUtils::downloadRepo(Repo::lseend, models, modelPath, progressHandler);
      break;
    }
  }
  return descriptor;
}

}  // namespace vocalith
