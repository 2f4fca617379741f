// The LS-EEND model description (the JSON file beside each variant's model),
// the shapes of the model's six recurrent caches, the values derived from
// the description, and the descriptor of a variant's local files with the
// operation that finds them in the model cache or downloads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"

namespace vocalith {

struct LSEENDStateShapes {
  std::vector<std::int64_t> encRetKv;      // "enc_ret_kv"
  std::vector<std::int64_t> encRetScale;   // "enc_ret_scale"
  std::vector<std::int64_t> encConvCache;  // "enc_conv_cache"
  std::vector<std::int64_t> decRetKv;      // "dec_ret_kv"
  std::vector<std::int64_t> decRetScale;   // "dec_ret_scale"
  std::vector<std::int64_t> topBuffer;     // "top_buffer"
};

struct LSEENDModelMetadata {
  std::int64_t inputDim = 0;
  std::int64_t fullOutputDim = 0;
  std::int64_t realOutputDim = 0;
  std::int64_t encoderLayers = 0;
  std::int64_t decoderLayers = 0;
  std::int64_t encoderDim = 0;
  std::int64_t numHeads = 0;
  std::int64_t keyDim = 0;
  std::int64_t headDim = 0;
  std::int64_t encoderConvCacheLen = 0;
  std::int64_t topBufferLen = 0;
  std::int64_t convDelay = 0;
  std::int64_t maxNspks = 0;
  double frameHz = 0;
  std::int64_t targetSampleRate = 0;
  std::optional<std::string> computePrecision;
  LSEENDStateShapes stateShapes;
  std::optional<std::int64_t> sampleRate;
  std::optional<std::int64_t> winLength;
  std::optional<std::int64_t> hopLength;
  std::optional<std::int64_t> nFFT;
  std::optional<std::int64_t> nMels;
  std::optional<std::int64_t> contextRecp;
  std::optional<std::int64_t> subsampling;
  std::optional<std::string> featType;

  // Required keys must be present with their types; other keys are ignored.
  // Throws the JSON reader's DecodingError otherwise.
  static LSEENDModelMetadata fromJson(const std::string& text);

  std::int64_t resolvedSampleRate() const { return sampleRate.value_or(targetSampleRate); }
  std::int64_t resolvedWinLength() const { return winLength.value_or(200); }
  std::int64_t resolvedHopLength() const { return hopLength.value_or(80); }
  std::int64_t resolvedNFFT() const;
  std::int64_t resolvedContextRecp() const;
  std::int64_t resolvedNMels() const;
  // None when frame_hz × hop cannot be rounded to a 64-bit integer.
  std::optional<std::int64_t> derivedSubsampling() const;
  // derivedSubsampling(), 1 when it cannot be derived.
  std::int64_t resolvedSubsampling() const;
  double streamingLatencySeconds() const;

  // Throws LSEENDError invalidMetadata, naming the key, for a description
  // outside what the feature extraction and the engine rely on: window and
  // hop within the transform, subsampling at most 2·context + 1, input rows
  // wide enough for the spliced frames, a positive block of samples per
  // frame, "full_output_dim" equal to "max_nspks", "real_output_dim" equal
  // to "full_output_dim" − 2, and a subsampling that can be derived.
  void validate() const;
};

// Where one variant's model and description lie.
struct LSEENDModelDescriptor {
  using Variant = ModelNames::LSEEND::Variant;

  Variant variant = Variant::dihard3;
  std::filesystem::path modelURL;
  std::filesystem::path metadataURL;

  // The variant's files in <models folder>/ls-eend (default models folder
  // when none is given, created when missing); a missing file downloads the
  // variant's files first. Errors of the file system and the downloader
  // pass through.
  static LSEENDModelDescriptor download(Variant variant,
                                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                        const DownloadUtils::ProgressHandler& progressHandler = nullptr);
};

}  // namespace vocalith
