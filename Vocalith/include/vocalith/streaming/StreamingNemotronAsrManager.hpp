// The streaming recognizer of the Nemotron 0.6B cache-aware models: 16 kHz
// samples are cut into chunks of chunkMelFrames × 160 samples, each run
// through NemotronChunkInference, which carries the encoder caches, the last
// mel frames and the decoder state from chunk to chunk.
//
// Thread safety and callbacks: see StreamingAsrManager. A chunk's outcome is
// committed only when the chunk succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/streaming/NemotronChunkInference.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"
#include "vocalith/streaming/StreamingAsrManager.hpp"

namespace vocalith {

class AudioConverter;
namespace streaming {
class Tokenizer;
}
namespace detail {
class SerialGate;
}

class StreamingNemotronAsrManager final : public StreamingAsrManager {
 public:
  // Nothing is loaded; the configuration starts as the chunk size's own
  // geometry (1120 ms when none is given), which a bundle's "metadata.json"
  // replaces. The chunk size also chooses the bundle folder.
  explicit StreamingNemotronAsrManager(mlrt::ModelConfiguration configuration = {},
                                       std::optional<NemotronChunkSize> chunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;

  // "Nemotron 0.6B (<config.chunkMs>ms)".
  std::string displayName() const override;
  void setPartialCallback(TextCallback callback) override;

  // <models folder>/nemotron-streaming/560ms for ms560, …/1120ms otherwise;
  // downloaded when "encoder/encoder_int8.mlmodelc" is missing there.
  void loadModels() override;
  // Loads one bundle folder: "metadata.json" (when there) replaces the
  // configuration, then the four models and "tokenizer.json", then fresh
  // state. Buffered samples and tokens stay. A failure is thrown; what was
  // stored before it stays.
  void loadModels(const std::filesystem::path& folder);

  void reset() noexcept override;
  void cleanup() noexcept override;
  // Fresh encoder caches and decoder state, no carried mel frames.
  void resetStates();

  void appendAudio(const AudioPcmBuffer& buffer) override;
  // Throws ASRError.notInitialized (keeping nothing) without the models;
  // otherwise appends and runs every complete chunk; returns "".
  std::string process(const AudioPcmBuffer& buffer);
  void processBufferedAudio() override;
  std::string finish() override;
  std::string getPartialTranscript() const override;

  // One chunk step (see NemotronChunkInference), committed on success.
  void processChunk(std::span<const float> samples);

  NemotronStreamingConfig config() const;
  void setConfig(NemotronStreamingConfig config);
  mlrt::ModelConfiguration mlConfiguration() const;
  // Used by the next load.
  void setMlConfiguration(mlrt::ModelConfiguration configuration);
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
  std::size_t pendingSampleCount() const;

 private:
  void resetStatesLocked();
  void resetLocked() noexcept;
  void requireModels() const;
  void runChunksLocked();
  void processChunkLocked(std::span<const float> samples);
  void loadFolderLocked(const std::filesystem::path& folder);
  std::vector<float> convert(const AudioPcmBuffer& buffer) const;
  std::string transcriptLocked() const;

  const AppLogger logger_{"NemotronStreaming"};
  std::unique_ptr<detail::SerialGate> gate_;
  NemotronModels models_;
  std::unique_ptr<AudioConverter> audioConverter_;
  std::shared_ptr<const streaming::Tokenizer> tokenizer_;
  NemotronStreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::vector<std::int64_t> accumulatedTokenIds_;
  NemotronInferenceState state_;
  TextCallback partialCallback_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;
  mlrt::ModelConfiguration mlConfiguration_;
};

}  // namespace vocalith
