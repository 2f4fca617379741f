// The batch speech recognizer: 16 kHz mono samples, audio buffers and audio
// files become transcripts with token timings and confidence.
//
// Audio of up to one model window (240,000 samples, 15 s) is padded and run
// once through the window pipeline (preprocessor, encoder, token-and-duration
// decoder); longer audio is cut into overlapping windows whose tokens are
// merged, and reports its progress on the progress stream. Files longer than
// the configured threshold (by their header's length, or, when the header
// gives none or a wrong one, by what they turn out to hold) are converted into
// a disk-backed sample source so that they never sit in memory whole.
//
// Every operation blocks its caller. One decoder state is kept per audio
// source, and each whole transcription holds its source's lock: two
// transcriptions of one source run one after the other, while transcriptions
// of different sources may run at the same time on different threads
// (they share the immutable models). Installing models, resetting and
// cleaning up wait for the transcriptions in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/ModelConfiguration.hpp"
#include "support/function_ref.hpp"
#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/asr/TdtDecoderState.hpp"
#include "vocalith/asr/TdtHypothesis.hpp"
#include "vocalith/asr/TokenAssembler.hpp"
#include "vocalith/asr/WindowPipeline.hpp"
#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/foundation/ASRResult.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/foundation/ProgressEmitter.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class AudioConverter;
class AudioPcmBuffer;

class AsrManager {
 public:
  // One window of a stream: the tokens left after duplicate removal, their
  // frame indices within the window and confidences (equal lengths), and the
  // encoder's valid frame count of the window.
  struct StreamingChunkResult {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::int64_t encoderSequenceLength = 0;
  };

  // What the window pipeline gives: the decoded hypothesis and the encoder's
  // valid frame count.
  using InferenceResult = WindowPipeline::Result;

  // Never fails but for an allocation failure of the decoder states (thrown).
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }

  // The progress stream of long transcriptions: the current one, or a new one
  // that begins with 0.0. Ends with 1.0 after a long transcription, or with
  // its error.
  AsyncStream<double> transcriptionProgressStream();

  // Whether the installed models suffice to transcribe.
  bool isAvailable() const;
  // Installs a model set (replacing any other) with fresh decoder states.
  // Nothing is run. Throws ASRError incompatibleModels, naming the sizes
  // that disagree, when the set's model descriptions show networks that do
  // not fit each other or its vocabulary (see AsrModelGeometry); the
  // installed set stays as it was.
  void initialize(const AsrModels& models);
  // A copy of the installed set.
  std::optional<AsrModels> asrModels() const;
  // The family of the installed set.
  std::optional<AsrModelVersion> installedVersion() const;
  // The vocabulary of the last installed set (kept after cleanup()).
  std::shared_ptr<const AsrVocabulary> vocabulary() const;

  // Samples: 32-bit floats, 16 kHz mono. Throws ASRError (notInitialized,
  // invalidAudioData below one second), the model runtime's errors, and
  // CancellationError after a stop request.
  ASRResult transcribe(std::vector<float> samples, AudioSource source, std::stop_token stopToken = {});
  // A buffer in any format, converted to 16 kHz mono first.
  ASRResult transcribe(const AudioPcmBuffer& buffer, AudioSource source, std::stop_token stopToken = {});
  // An audio file; a long one (see ASRConfig::streamingThreshold), also one
  // whose header does not tell its length, goes through transcribeDiskBacked.
  ASRResult transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken = {});
  // An audio file whose progress goes to this caller alone: `progress` gets
  // the fraction done after each window of a long file and 1.0 when the
  // transcription succeeds, on the calling thread. The shared progress
  // stream is left alone, so concurrent callers never see each other's
  // progress. A stop request ends the call with CancellationError.
  ASRResult transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken,
                       support::function_ref<void(double fraction)> progress);
  // The file converted into a temporary sample file, decoded window by
  // window; the temporary file is removed on every path.
  ASRResult transcribeDiskBacked(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken = {});

  // Zeroes one source's decoder state and primes it with one prediction-
  // network run on token 0. Throws ASRError.notInitialized without models.
  void initializeDecoderState(AudioSource source);
  // initializeDecoderState for microphone, then for system.
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  // New blank decoder states; the shared array cache is emptied.
  void resetState();
  // Drops the models (not the vocabulary); new blank decoder states; the
  // shared array cache is emptied.
  void cleanup();
  // A copy of a source's state (it shares the state's arrays).
  TdtDecoderState decoderState(AudioSource source) const;

  // --- the window pipeline ---------------------------------------------------

  // Runs one window (already padded by the caller) through the models and the
  // decoder. `actualLength`: samples of real audio (default: all);
  // `actualAudioFrames`: encoder frames of real audio (default:
  // ceil(length / 1280)). `decoderState` is updated in place.
  InferenceResult executeMLInference(std::span<const float> audioSamples, std::optional<std::int64_t> actualLength,
                                     std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                                     std::int64_t contextFrameAdjustment = 0, bool isLastChunk = false,
                                     std::int64_t globalFrameOffset = 0, std::stop_token stopToken = {});
  // "audio_signal" (a [1, N] array borrowed from the shared array cache) and
  // "audio_length" (the actual length, default N).
  mlrt::FeatureProviderPtr preparePreprocessorInput(std::span<const float> samples,
                                                    std::optional<std::int64_t> actualLength = std::nullopt);
  // The encoder's declared inputs, from the preprocessor's output first and
  // its input second; the output itself when it has them all.
  static mlrt::FeatureProviderPtr makeEncoderInput(const mlrt::Model& encoder,
                                                   const mlrt::FeatureProviderPtr& preprocessorOutput,
                                                   const mlrt::FeatureProviderPtr& preprocessorInput);

  // --- windows of a stream, and tokens to results ------------------------------

  // Decodes one window of a stream with the source's state, keeps the state
  // for the next window and drops the tokens that repeat the end of
  // `previousTokens`. Windows shorter than 240,000 samples are zero-padded.
  StreamingChunkResult transcribeStreamingChunk(std::span<const float> samples, AudioSource source,
                                                const std::vector<std::int64_t>& previousTokens, bool isLastChunk,
                                                std::stop_token stopToken = {});
  // A stream's first window is rounded up to whole encoder frames when that
  // stays within one model window; the result's length says how much is real.
  static std::pair<std::vector<float>, std::int64_t> padToEncoderFrames(std::vector<float> samples, bool isFirstChunk);
  // The current tokens without those that repeat the end of the previous
  // ones, and how many were removed from the front.
  std::pair<std::vector<std::int64_t>, std::int64_t> removeDuplicateTokenSequence(
      const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
      std::int64_t maxOverlap) const;
  // The token operations below over the installed vocabulary.
  TokenAssembler tokenAssembler() const;
  // Pieces joined, the word-start mark U+2581 as a space, spaces and tabs trimmed.
  std::string convertTokensToText(const std::vector<std::int64_t>& tokenIds) const;
  // One timing per token, sorted by frame; empty when the lists do not match.
  std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                              const std::vector<std::int64_t>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<std::int64_t>& durations) const;
  // The mean token confidence within [0.1, 1.0]; 0.1 for an empty text.
  float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;

 private:
  // The installed models, and whether they suffice to transcribe.
  struct Models : WindowPipeline::Models {
    bool available = false;
  };

  Models snapshot() const;
  std::mutex& sourceMutex(AudioSource source);
  TdtDecoderState& slot(AudioSource source);
  mlrt::PredictionOptions predictionOptions();
  std::int64_t blankStateLayers() const;
  void replaceDecoderStates(std::int64_t layers);
  void initializeDecoderStateLocked(AudioSource source);
  // Where a transcription's progress goes: the caller's callback when there
  // is one, otherwise the shared stream (long audio only).
  using CallerProgress = std::optional<support::function_ref<void(double)>>;
  ASRResult transcribeSamples(std::vector<float> samples, AudioSource source, std::stop_token stopToken,
                              CallerProgress progress);
  ASRResult transcribeFile(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken,
                           CallerProgress progress);
  ASRResult transcribeWithState(std::vector<float> samples, AudioSource source, std::stop_token stopToken,
                                CallerProgress progress);
  ASRResult transcribeDiskBackedLocked(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken,
                                       CallerProgress progress);
  void reportProgress(double fraction);
  std::function<void(double)> chunkProgress(CallerProgress progress);

  AppLogger logger_;
  const ASRConfig config_;
  const WindowPipeline pipeline_;
  std::unique_ptr<AudioConverter> audioConverter_;
  ProgressEmitter progressEmitter_;

  // Held for a whole transcription of one source; the microphone's first when both are taken.
  std::mutex microphoneMutex_;
  std::mutex systemMutex_;

  // Guards the fields below; held only briefly.
  mutable std::mutex stateMutex_;
  std::shared_ptr<mlrt::Model> preprocessorModel_;
  std::shared_ptr<mlrt::Model> encoderModel_;
  std::shared_ptr<mlrt::Model> decoderModel_;
  std::shared_ptr<mlrt::Model> jointModel_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<const AsrVocabulary> vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  std::optional<mlrt::PredictionOptions> predictionOptions_;
};

}  // namespace vocalith
