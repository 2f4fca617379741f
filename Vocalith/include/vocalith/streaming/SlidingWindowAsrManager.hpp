// Live recognition of one audio source over the batch recognizer: audio
// buffers stream into overlapping windows (left context, centre chunk, right
// context); each window runs once its right context has arrived and yields one
// update whose text is confirmed or volatile. finish() gives the whole
// transcript. With vocabulary boosting configured, the text of each confirmed
// window goes through the keyword spotter and the vocabulary rescorer.
//
// A window keeps only the tokens of its centre chunk (the last window all it
// has), and where two centres meet a token both windows heard is taken once:
// no word is counted twice where windows overlap, and no word said again is
// taken for one heard again (the recognizer is not asked to drop tokens that
// repeat the transcript's end). Windows longer than the model's 15 s input
// are decoded in overlapping pieces, joined the same way. When a window
// replaces the volatile text, the text it replaces moves into the confirmed
// text first, so no window's words are lost from the final text.
//
// Thread safety: a serialised component. streamAudio() never waits and may be
// called from any thread (an audio thread, say): it only queues the buffer.
// Every other operation takes the manager's lock for its whole run, and the
// recognizer job (its own thread) holds it while it converts a buffer or
// recognises a window; finish() waits for the job without the lock. cancel()
// first stops a window in progress, then takes the lock. Updates are written
// to the update stream from the job's thread.
//
// The job holds the manager: a started manager lives until its input ends
// (finish() or cancel()). Create managers with create().
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/streaming/SlidingWindowAsrTypes.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace vocalith {

class AsrManager;
class AudioConverter;

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
  struct Private {};

 public:
  using Update = SlidingWindowTranscriptionUpdate;

  // Logs the configuration. Never fails: the configuration is checked by start.
  static std::shared_ptr<SlidingWindowAsrManager> create(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  SlidingWindowAsrManager(Private, SlidingWindowAsrConfig config);
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  const SlidingWindowAsrConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }
  AudioSource audioSource() const;
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  // Where the stream stands (absolute sample positions since start or reset).
  std::int64_t receivedSamples() const;
  std::int64_t bufferStartIndex() const;
  std::int64_t nextWindowCenterStart() const;
  std::int64_t processedChunks() const;
  std::vector<std::int64_t> accumulatedTokens() const;
  // Seconds spent waiting on the batch recognizer since the manager was made:
  // the rest of a stream's time is the manager's own work.
  double recognitionSeconds() const;
  // The confirmation rule: the threshold at most the confidence (compared as
  // 64-bit floats), and at least the minimum context received. NaN never
  // confirms.
  static bool confirms(const SlidingWindowAsrConfig& config, float confidence, double receivedSeconds);
  // The batch recognizer in use, if any.
  std::shared_ptr<AsrManager> asrManager() const;

  // Fetches (when missing) and loads the batch recognizer's v3 models from
  // the default folder, then start(models, source). Failures reach the caller.
  void start(AudioSource source);
  // Starts the recognizer job over the models. Throws invalidConfiguration for
  // a bad configuration, streamAlreadyExists when already started, and the
  // recognizer's own initialisation failures (the new recognizer is kept, no
  // job runs).
  void start(const AsrModels& models, AudioSource source);
  // Queues the buffer (any format) and returns at once. Buffers given before
  // start wait; buffers given after finish() or cancel() are dropped.
  void streamAudio(AudioPcmBuffer buffer);
  // A new update stream that replaces the previous one (which then receives
  // nothing more). When a stream ends, the manager forgets it only while it is
  // still the current one.
  AsyncStream<Update> transcriptionUpdates();
  // Closes the input, waits for the job to run the remaining windows and
  // returns the transcript. The update stream stays open.
  std::string finish();
  // A new utterance on the same running manager: transcripts, buffer and
  // positions cleared, the decoder state reset (its failure is thrown after
  // the rest has been cleared).
  void reset();
  // Closes the input, stops the job and ends the current update stream.
  void cancel();
  // cancel(), then releases the batch recognizer.
  void cleanup();

  // --- vocabulary boosting ----------------------------------------------------

  // Sets the vocabulary, builds the keyword spotter over the CTC models and
  // the rescorer with the CTC tokenizer of the models' variant (from its
  // default cache folder). Throws the tokenizer's load error; the vocabulary,
  // spotter and size class are then already replaced and the rescorer keeps
  // its previous value (none on a first call).
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);
  // Both the vocabulary and the rescorer are present.
  bool isVocabularyBoostingConfigured() const;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;
  // The minimum similarity and the boost weight handed to the rescorer.
  float rescoreMinSimilarity() const;
  float rescoreCbw() const;

 private:
  struct Window {
    std::span<const float> samples;
    std::int64_t start = 0;       // absolute position of the first sample
    std::int64_t ownedStart = 0;  // the centre chunk's first sample
    std::int64_t ownedEnd = 0;    // one past its last (the last window: no end)
    bool isLast = false;
  };

  // A token a decoded span took near its end, where the next span takes over
  // (sample position).
  struct JoinToken {
    std::int64_t id = 0;
    std::int64_t position = 0;
  };

  // A window's tokens with their frames counted from the window's first sample.
  struct Decoded {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> frames;
    std::vector<float> confidences;
  };

  SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                          std::pair<AsyncStream<AudioPcmBuffer>, AsyncStream<AudioPcmBuffer>::Continuation> input);
  void runJob(std::stop_token stopToken);
  void processBuffer(const AudioPcmBuffer& buffer, const std::stop_token& stopToken);
  void processSamples(std::span<const float> samples, const std::stop_token& stopToken);
  void processRemainingAudio(const std::stop_token& stopToken);
  void processWindow(const Window& window, const std::stop_token& stopToken);
  Decoded decodeWindow(AsrManager& asr, const Window& window, const std::stop_token& stopToken);
  void discardBefore(std::int64_t position);
  std::int64_t totalReceived() const;
  void updateTranscriptState(const std::string& text, float confidence, bool isConfirmed);
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                            const std::vector<TokenTiming>& timings,
                                                                            std::span<const float> samples);
  void attemptErrorRecovery(const SlidingWindowAsrError& error);
  void recoverAsrManager();
  void emit(Update update);
  void forgetUpdates(std::uint64_t generation);
  std::string joinedTranscripts() const;
  float cbwLocked() const;
  float minSimilarityLocked() const;

  AppLogger logger_;
  std::unique_ptr<AudioConverter> audioConverter_;
  const SlidingWindowAsrConfig config_;
  AsyncStream<AudioPcmBuffer> inputSequence_;
  AsyncStream<AudioPcmBuffer>::Continuation inputBuilder_;

  // The current update stream; guarded by its own lock, never held while a
  // stream is written, ended or dropped.
  mutable std::mutex updatesMutex_;
  std::optional<AsyncStream<Update>::Continuation> updateContinuation_;
  std::uint64_t updatesGeneration_ = 0;

  std::stop_source jobStop_;
  std::shared_future<void> jobDone_;

  // The manager's lock: the fields below are touched only while it is held.
  mutable std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<AsrManager> asrManager_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::int64_t segmentIndex_ = 0;
  std::int64_t lastProcessedFrame_ = 0;
  std::vector<std::int64_t> accumulatedTokens_;
  // The last window's tokens near its centre's end (joinEdge_), which the
  // next window, whose centre begins there, hears again.
  std::vector<JoinToken> joinTokens_;
  std::int64_t joinEdge_ = -1;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  std::int64_t processedChunks_ = 0;
  double recognitionSeconds_ = 0;
  std::optional<CustomVocabularyContext> customVocabulary_;
  std::optional<CtcKeywordSpotter> ctcSpotter_;
  std::optional<VocabularyRescorer> vocabularyRescorer_;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

}  // namespace vocalith
