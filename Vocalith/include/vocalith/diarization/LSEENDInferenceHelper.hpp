// The engine of the LS-EEND diarizer: one loaded variant of a model that is
// stepped once per model frame and carries six recurrent caches between
// steps. It reads the variant's description, compiles an uncompiled model
// (a package) into the cache folder "LS-EENDCompiledModels" under the user's
// caches folder, named by a fingerprint of the package's file attributes, and
// loads it; it derives the sample rate, frame rate, latency and slot count,
// and holds the preallocated inputs "frame" [1, 1, input_dim], "ingest" [1]
// and "decode" [1]. Streaming sessions, whole-signal inference and the
// streaming simulation are built on it (LSEENDStreamingSession).
//
// Thread safety: the read-only properties may be read from any thread. A
// model step rewrites the shared inputs, so every step takes the engine's
// lock for that one step; steps of several sessions interleave frame by
// frame. The engine's own mel front end serves one computation at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/diarization/LSEENDFeatures.hpp"
#include "vocalith/diarization/LSEENDMatrix.hpp"
#include "vocalith/diarization/LSEENDModelMetadata.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class LSEENDStreamingSession;

// The recurrent state between two steps: "enc_ret_kv", "enc_ret_scale",
// "enc_conv_cache", "dec_ret_kv", "dec_ret_scale", "top_buffer", in this
// order. Never modified once built: a step makes a new one.
class LSEENDModelState {
 public:
  static constexpr std::array<const char*, 6> names = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache",
                                                       "dec_ret_kv", "dec_ret_scale", "top_buffer"};
  explicit LSEENDModelState(std::array<mlrt::MultiArrayPtr, 6> arrays) : arrays_(std::move(arrays)) {}
  const std::array<mlrt::MultiArrayPtr, 6>& arrays() const { return arrays_; }
  // New aligned arrays holding the same elements.
  LSEENDModelState copy() const;

 private:
  std::array<mlrt::MultiArrayPtr, 6> arrays_;
};

class LSEENDInferenceHelper : public std::enable_shared_from_this<LSEENDInferenceHelper> {
 public:
  // Loads the variant; throws the reader's, the file system's or the
  // runtime's error, or LSEENDError invalidMetadata for a description outside
  // the limits the features and the steps rely on.
  static std::shared_ptr<LSEENDInferenceHelper> load(const LSEENDModelDescriptor& descriptor,
                                                     mlrt::ComputeUnits computeUnits);

  const LSEENDModelDescriptor& descriptor() const { return descriptor_; }
  mlrt::ComputeUnits computeUnits() const { return computeUnits_; }
  const std::shared_ptr<mlrt::Model>& model() const { return model_; }
  const LSEENDModelMetadata& metadata() const { return metadata_; }
  const LSEENDFeatureConfig& featureConfig() const { return featureConfig_; }
  std::int64_t targetSampleRate() const { return targetSampleRate_; }
  double modelFrameHz() const { return modelFrameHz_; }
  double streamingLatencySeconds() const { return streamingLatencySeconds_; }
  std::int64_t decodeMaxSpeakers() const { return decodeMaxSpeakers_; }
  const std::shared_ptr<AudioMelSpectrogram>& melSpectrogram() const { return melSpectrogram_; }

  // The all-zero state in the description's shapes.
  LSEENDModelState makeInitialState();
  // One step: the logits row (fullOutputDim values) and the next state.
  // Throws LSEENDError missingFeature naming the first missing output; the
  // runtime's errors pass through. Takes the engine's lock for the step.
  std::pair<std::vector<float>, LSEENDModelState> predictStep(std::span<const float> frame,
                                                              const LSEENDModelState& state, float ingest,
                                                              float decode);

  // The compiled model to load: a ".mlmodelc" location as it is; otherwise
  // the cached compilation named <stem>-<fingerprint>.mlmodelc, compiled once.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& model);
  // The first 16 hex digits of SHA-256 over one line per file ("path|type|
  // size|modification time\n", sorted, hidden items left out).
  static std::string modelFingerprint(const std::filesystem::path& model);
  // The lines the fingerprint hashes.
  static std::string fingerprintLines(const std::filesystem::path& model);
  static std::filesystem::path compiledModelCacheDirectory();

  // Sessions at the model rate (a different rate fails with LSEENDError
  // unsupportedAudio); with the engine's front end or a caller's.
  std::unique_ptr<LSEENDStreamingSession> makeStreamingSession(std::int64_t inputSampleRate);
  std::unique_ptr<LSEENDStreamingSession> makeStreamingSession(std::int64_t inputSampleRate,
                                                               std::shared_ptr<AudioMelSpectrogram> melSpectrogram);
  // The whole signal through one session (converted to the model rate first).
  LSEENDInferenceResult infer(std::span<const float> samples, double sampleRate);
  LSEENDInferenceResult infer(const std::filesystem::path& audioFile);
  // The file fed to a session in pieces of chunkSeconds, with one progress entry per piece.
  LSEENDStreamingSimulationResult simulateStreaming(const std::filesystem::path& audioFile, double chunkSeconds);

 private:
  LSEENDInferenceHelper();

  AppLogger logger_;
  std::mutex lock_;
  LSEENDModelDescriptor descriptor_;
  mlrt::ComputeUnits computeUnits_ = mlrt::ComputeUnits::all;
  LSEENDModelMetadata metadata_;
  LSEENDFeatureConfig featureConfig_;
  std::shared_ptr<mlrt::Model> model_;
  std::int64_t targetSampleRate_ = 0;
  double modelFrameHz_ = 0;
  double streamingLatencySeconds_ = 0;
  std::int64_t decodeMaxSpeakers_ = 0;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  std::unique_ptr<LSEENDOfflineFeatureExtractor> offlineFeatureExtractor_;
  ANEMemoryOptimizer memoryOptimizer_;
  mlrt::MultiArrayPtr frameArray_;
  mlrt::MultiArrayPtr ingestArray_;
  mlrt::MultiArrayPtr decodeArray_;
};

}  // namespace vocalith
