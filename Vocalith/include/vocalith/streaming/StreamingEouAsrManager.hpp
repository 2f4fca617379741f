// The live recognizer of the end-of-utterance streaming models: 16 kHz
// samples run in fixed windows through the log-mel front end, a streaming
// encoder that carries four caches from chunk to chunk, and the greedy
// transducer decoder. The model's end-of-utterance token, repeated without
// new words for the debounce time, becomes one confirmed end of utterance.
//
// Thread safety and callbacks: see StreamingAsrManager. A chunk commits its
// effects (caches, decoder state, tokens, counters) only when it succeeds:
// a failed chunk leaves the engine as it was, with its samples pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/streaming/StreamingAsrManager.hpp"
#include "vocalith/streaming/StreamingChunkSize.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class AudioConverter;
class AudioMelSpectrogram;
class RnntDecoder;
namespace streaming {
class Tokenizer;
}
namespace detail {
class SerialGate;
}

class StreamingEouAsrManager final : public StreamingAsrManager {
 public:
  // Logs "Initialized with chunk size: …ms, EOU debounce: …ms".
  StreamingEouAsrManager(mlrt::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                         std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);
  ~StreamingEouAsrManager() override;

  // The default base of the bundles: <models folder>/parakeet-eou-streaming.
  // A size's bundle lies in base/parakeet-eou-streaming/<subPath>, so with
  // this base the family folder appears twice, as stored caches have it.
  static std::filesystem::path defaultModelsDirectory();

  // "Parakeet EOU 120M (<chunkMs>ms)": 160, 630 or 1280.
  std::string displayName() const override;

  void setEouCallback(TextCallback callback);
  void setPartialCallback(TextCallback callback) override;

  // Loads the bundle in `folder` (encoder, decoder, joint network and
  // vocab.json), with fresh caches and an empty sample buffer; tokens,
  // counters and end-of-utterance state stay. A failure is thrown; what was
  // loaded before it stays.
  void loadModels(const std::filesystem::path& folder);
  // Finds the size's bundle below `base` (default defaultModelsDirectory()),
  // downloads it when a required file is missing, then loads it. A given
  // configuration replaces the stored one.
  void loadModels(const std::optional<std::filesystem::path>& base,
                  const std::optional<mlrt::ModelConfiguration>& configuration,
                  const DownloadUtils::ProgressHandler& progressHandler);
  void loadModels() override;

  // New zeroed encoder caches.
  void resetCaches();

  void appendAudio(const AudioPcmBuffer& buffer) override;
  // appendAudio, then every complete chunk; always returns "".
  std::string process(const AudioPcmBuffer& buffer);
  void processBufferedAudio() override;
  std::string finish() override;
  void reset() noexcept override;
  void cleanup() noexcept override;
  std::string getPartialTranscript() const override;

  // Appends ⌊seconds × 16000⌋ zero samples; nothing for a negative or
  // non-finite duration. Runs nothing.
  void appendSilence(double seconds);

  // One chunk step on `samples` (normally chunkSamples of them). Throws
  // ASRError.notInitialized without models, and the step's errors.
  void processChunk(std::span<const float> samples);

  // Writes {"count": n, "mel_features": [...]} (pretty-printed) with every
  // feature kept since the last reset.
  void dumpDebugFeatures(const std::filesystem::path& file) const;

  bool eouDetected() const;
  std::int64_t eouDebounceMs() const;
  // Applies from the next chunk.
  void setEouDebounceMs(std::int64_t milliseconds);
  mlrt::ModelConfiguration configuration() const;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }
  // Samples waiting for a chunk.
  std::size_t pendingSampleCount() const;
  // Chunks completed since the last reset, and the stream position in samples.
  std::int64_t processedChunks() const;
  std::int64_t totalSamplesProcessed() const;

 private:
  struct Caches {
    mlrt::MultiArrayPtr preCache;
    mlrt::MultiArrayPtr cacheLastChannel;
    mlrt::MultiArrayPtr cacheLastTime;
    mlrt::MultiArrayPtr cacheLastChannelLen;
    bool complete() const { return preCache && cacheLastChannel && cacheLastTime && cacheLastChannelLen; }
  };

  std::vector<float> convert(const AudioPcmBuffer& buffer) const;
  void loadFolderLocked(const std::filesystem::path& folder);
  void resetCachesLocked();
  void resetLocked() noexcept;
  void runChunksLocked();
  void processChunkLocked(std::span<const float> samples);
  std::string transcriptLocked() const;

  const AppLogger logger_{"StreamingEOU"};
  std::unique_ptr<detail::SerialGate> gate_;
  std::int64_t processedChunks_ = 0;
  std::shared_ptr<const mlrt::Model> streamingEncoder_;
  std::shared_ptr<const mlrt::Model> decoder_;
  std::shared_ptr<const mlrt::Model> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  std::unique_ptr<AudioConverter> audioConverter_;
  std::shared_ptr<const streaming::Tokenizer> tokenizer_;
  std::unique_ptr<AudioMelSpectrogram> melProcessor_;
  const StreamingChunkSize chunkSize_;
  std::vector<float> audioBuffer_;
  std::vector<std::int64_t> accumulatedTokenIds_;
  bool eouDetected_ = false;
  TextCallback eouCallback_;
  TextCallback partialCallback_;
  std::int64_t eouDebounceMs_;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  mlrt::ModelConfiguration configuration_;
  const bool debugFeatures_;
  std::vector<float> debugFeatureBuffer_;
  Caches caches_;
};

}  // namespace vocalith
