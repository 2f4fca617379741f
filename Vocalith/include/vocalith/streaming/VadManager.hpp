// Voice-activity detection: the speech probability of each 256 ms chunk
// (4096 samples at 16 kHz) from the unified voice-activity model, fed the
// chunk, the last 64 samples of the chunk before it and the recurrent state;
// and, on top, speech segments of whole recordings and speech start and end
// events of streams (see VadSegmentation.hpp).
//
// Thread safety: a serialised component: its operations may be called from
// any thread and run one at a time (one mutex per manager, held for the whole
// operation). The recurrent state is never stored in the manager: callers
// pass it in, so several streams may share one manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/streaming/VadSegmentation.hpp"
#include "vocalith/streaming/VadTypes.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class ANEMemoryOptimizer;
class AudioConverter;
class AudioPcmBuffer;
namespace detail {
class SerialGate;
}

class VadManager {
 public:
  static constexpr std::int64_t chunkSize = 4096;
  static constexpr std::int64_t contextSize = 64;
  static constexpr std::int64_t modelInputSize = 4160;
  static constexpr std::int64_t stateSize = 128;
  static constexpr int sampleRate = 16000;

  // Around a model the caller has loaded (null: no model yet; load one with
  // loadModel). Logs "VAD initialized with provided model"; no disk access.
  VadManager(VadConfig config, std::shared_ptr<const mlrt::Model> vadModel);
  ~VadManager();
  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  // A manager with its model loaded from the default folder, or from
  // `modelDirectory` (downloaded when missing); logs "VAD system initialized
  // in 0.42s". Throws the load's errors.
  static std::unique_ptr<VadManager> load(VadConfig config = {},
                                          const DownloadUtils::ProgressHandler& progress = nullptr);
  static std::unique_ptr<VadManager> load(VadConfig config, const std::filesystem::path& modelDirectory,
                                          const DownloadUtils::ProgressHandler& progress = nullptr);

  // <application data>/Vocalith: the base below which "Models" lies.
  static std::filesystem::path defaultModelsDirectory();

  const VadConfig& config() const { return config_; }
  bool isAvailable() const;

  // Loads "silero-vad-unified-256ms-v6.0.0.mlmodelc" from
  // <base>/Models/silero-vad (downloading what is missing); after a failure
  // deletes that folder and tries once more. Replaces any loaded model.
  void loadModel(const std::optional<std::filesystem::path>& base = std::nullopt,
                 const DownloadUtils::ProgressHandler& progress = nullptr);

  // One result per chunk of the file's 16 kHz mono samples.
  std::vector<VadResult> processAudioFile(const std::filesystem::path& file);
  std::vector<VadResult> processAudioBuffer(const AudioPcmBuffer& buffer);
  std::vector<VadResult> process(std::span<const float> samples);
  // Every chunk of a recording in order, the state carried; a failed chunk
  // fails the whole call.
  std::vector<VadResult> processSamples(std::span<const float> samples);
  // One chunk, brought to 4096 samples (cut, or extended by repeating its
  // last sample); no state means the initial one. Throws VadError.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

  struct ModelOutput {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };
  // The model call for one 4096-sample chunk and state, through the pooled
  // input buffers. Throws VadError.modelProcessingFailed.
  ModelOutput runModel(std::span<const float> chunk, const VadState& state);

  // --- segmentation -------------------------------------------------------------

  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  // The samples of each segment.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);
  // Segments of results already computed (one per chunk, in order); never fails.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // One chunk of a stream: its probability, the next state and an event when
  // speech starts or ends. A failure leaves the caller's state untouched.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds = true,
                                        int timeResolution = 2);

 private:
  void loadModelLocked(const std::optional<std::filesystem::path>& base,
                       const DownloadUtils::ProgressHandler& progress);
  std::vector<VadResult> processSamplesLocked(std::span<const float> samples);
  VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
  ModelOutput runModelLocked(std::span<const float> chunk, const VadState& state);

  const AppLogger logger_{"VadManager"};
  const VadConfig config_;
  std::unique_ptr<detail::SerialGate> gate_;
  std::unique_ptr<AudioConverter> audioConverter_;
  std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<const mlrt::Model> vadModel_;
};

}  // namespace vocalith
