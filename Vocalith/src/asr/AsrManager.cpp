/*
 * Turns audio from memory, a buffer or a file into text with a set of speech models. Audio that
 * fits one model window is padded and run once, while longer or disk-backed audio goes through
 * ChunkProcessor, and TokenAssembler makes text and timings from the tokens. The microphone and
 * the system source each have a decoder state and a mutex held for a whole transcription, so the
 * two can run side by side. stateMutex_ guards the fields and is held only briefly; where both
 * kinds are needed, the source mutex is taken first. Transcribing needs initialize() first.
 */
#include "vocalith/asr/AsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "PlainWav.hpp"
#include "TokenRange.hpp"
#include "audio/StreamingSampleFile.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrModelGeometry.hpp"
#include "vocalith/asr/ChunkProcessor.hpp"
#include "vocalith/asr/FeatureProviderFactory.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioFile.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/runtime/MLArrayCache.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

// Samples in one model window. Audio of exactly this length still runs as a single window; one
// sample more goes to chunking.
constexpr std::int64_t kWindow = ASRConstants::maxModelSamples;
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

// Uses the steady clock, so a change of the system time cannot distort a measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The pipeline is built from the member config_, not from the parameter that was just moved from,
// so config_ has to be declared before pipeline_ in the class.
AsrManager::AsrManager(ASRConfig config)
    : logger_(LogCategory::asrManager),
      config_(std::move(config)),
      pipeline_(config_),
      audioConverter_(std::make_unique<AudioConverter>()),
      vocabulary_(std::make_shared<const AsrVocabulary>()),
      microphoneDecoderState_(2),
      systemDecoderState_(2) {
  // It makes temporary sample files of long recordings: those of killed processes go first.
  detail::sweepStaleStreamingFiles();
  // Only the first entry is taken from the cache later (the preprocessor's input).
  MLArrayCache::shared().prewarm({{{1, kWindow}, mlrt::DataType::float32},
                                  {{1}, mlrt::DataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, mlrt::DataType::float32}});
  progressEmitter_.startStream();
}

// Defined here, where AudioConverter is a complete type, which a unique_ptr needs in order to
// destroy it.
AsrManager::~AsrManager() = default;

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progressEmitter_.startStream(); }

// Copies the shared model pointers under one lock, so a caller works with a matching set and can
// run predictions without holding stateMutex_.
AsrManager::Models AsrManager::snapshot() const {
  std::lock_guard lock(stateMutex_);
  Models m;
  m.preprocessor = preprocessorModel_;
  m.encoder = encoderModel_;
  m.decoder = decoderModel_;
  m.joint = jointModel_;
  if (asrModels_) m.version = asrModels_->version;
  if (decoderModel_ && jointModel_) {
    // Decoder and joint are required in any case. A version with a fused encoder, or no known
    // version, needs only the preprocessor besides them; other versions need the separate encoder
    // as well.
    m.available = (!m.version || m.version->hasFusedEncoder()) ? preprocessorModel_ != nullptr
                                                               : preprocessorModel_ && encoderModel_;
  }
  return m;
}

bool AsrManager::isAvailable() const { return snapshot().available; }

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(stateMutex_);
  return asrModels_;
}

std::optional<AsrModelVersion> AsrManager::installedVersion() const {
  std::lock_guard lock(stateMutex_);
  if (!asrModels_) return std::nullopt;
  return asrModels_->version;
}

// initialize() swaps in a new vocabulary object instead of changing this one, so a pointer handed
// out earlier stays valid and keeps its contents.
std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(stateMutex_);
  return vocabulary_;
}

// Anything other than the system source shares the microphone's mutex, matching the choice slot()
// makes, so a mutex and its decoder state stay paired.
std::mutex& AsrManager::sourceMutex(AudioSource source) {
  return source == AudioSource::system ? systemMutex_ : microphoneMutex_;
}

// Returns a reference into the shared fields, so the caller must hold stateMutex_ for as long as
// it uses the result.
TdtDecoderState& AsrManager::slot(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
  std::lock_guard lock(stateMutex_);
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

// The options are made on the first request and kept; callers get a copy and need no lock
// afterwards.
mlrt::PredictionOptions AsrManager::predictionOptions() {
  std::lock_guard lock(stateMutex_);
  if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
  return *predictionOptions_;
}

// Reads asrModels_ without locking, so the caller must hold stateMutex_. Without installed models
// the answer is two layers.
std::int64_t AsrManager::blankStateLayers() const {
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

// The caller must hold stateMutex_, and both source mutexes too, or a running transcription could
// write its old state back over the new one.
void AsrManager::replaceDecoderStates(std::int64_t layers) {
  // Both are made before either is replaced, so a failed allocation leaves
  // the old states in place.
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  microphoneDecoderState_ = std::move(microphone);
  systemDecoderState_ = std::move(system);
}

// Replaces the installed models, if there are any. The geometry check runs before any lock is
// taken or field changed, so models it rejects leave the current set working.
void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  AsrModelGeometry::read(models).check(models, config_);
  {
    // Waits for running transcriptions on both sources to finish, so no audio is decoded half with
    // the old models and half with the new. scoped_lock takes the pair without risk of deadlock,
    // whatever order another thread uses.
    std::scoped_lock sources(microphoneMutex_, systemMutex_);
    std::lock_guard lock(stateMutex_);
    // Both states are allocated before the first field is assigned, so a failure here keeps the
    // previous models. The layer count comes from the new models, because asrModels_ still holds
    // the old ones.
    TdtDecoderState microphone(models.version.decoderLayers());
    TdtDecoderState system(models.version.decoderLayers());
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::make_shared<const AsrVocabulary>(models.vocabulary);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  logger_.info("AsrManager initialized successfully with provided models");
}

// Puts blank states in place without running the decoder, so unlike resetDecoderState() it also
// works when no models are installed. It waits for transcriptions on both sources.
void AsrManager::resetState() {
  std::scoped_lock sources(microphoneMutex_, systemMutex_);
  {
    std::lock_guard lock(stateMutex_);
    replaceDecoderStates(blankStateLayers());
  }
  MLArrayCache::shared().clear();
}

// Drops the models once running transcriptions are done. Later transcriptions fail with
// notInitialized until initialize() is called again, but vocabulary_ is kept, so tokens can still
// be turned into text.
void AsrManager::cleanup() {
  {
    std::scoped_lock sources(microphoneMutex_, systemMutex_);
    std::lock_guard lock(stateMutex_);
    // Read before asrModels_ is cleared; afterwards blankStateLayers() would answer two even for a
    // one-layer model.
    const std::int64_t layers = blankStateLayers();
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    replaceDecoderStates(layers);
  }
  MLArrayCache::shared().clear();
  logger_.info("AsrManager resources cleaned up");
}

// Takes the source mutex, so it waits for a transcription on that source. Code that already holds
// the mutex must call initializeDecoderStateLocked() instead, since a std::mutex cannot be locked
// twice by one thread.
void AsrManager::initializeDecoderState(AudioSource source) {
  std::lock_guard sourceLock(sourceMutex(source));
  initializeDecoderStateLocked(source);
}

// Each source is locked and reset in turn, not both at once, so a transcription on one may start
// between the two steps.
void AsrManager::resetDecoderState() {
  initializeDecoderState(AudioSource::microphone);
  initializeDecoderState(AudioSource::system);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(source); }

// Runs the decoder once from a cleared state and stores what it returns, so the next transcription
// starts from the decoder's own output. The caller must hold the source mutex, which keeps the
// slot from changing between the copy taken here and the write at the end.
void AsrManager::initializeDecoderStateLocked(AudioSource source) {
  const Models models = snapshot();
  if (!models.decoder) throw ASRError::notInitialized();
  // The lock covers only the copy; holding stateMutex_ through the prediction would block simple
  // queries such as isAvailable(), and predictionOptions() below locks it again.
  TdtDecoderState state = [&] {
    std::lock_guard lock(stateMutex_);
    return slot(source);
  }();
  state.reset();  // zeroes the stored state's arrays too
  const auto targets = makeMLMultiArray({1, 1}, mlrt::DataType::int32);
  const auto targetLength = makeMLMultiArray({1}, mlrt::DataType::int32);
  targetLength->setValue(0, 1);
  const auto input = makeFeatureProvider(
      {{"targets", targets}, {"target_length", targetLength}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
  const mlrt::FeatureProviderPtr output = models.decoder->prediction(*input, predictionOptions());
  state.update(*output);
  std::lock_guard lock(stateMutex_);
  slot(source) = std::move(state);
}

// --- transcription ------------------------------------------------------------

ASRResult AsrManager::transcribe(std::vector<float> samples, AudioSource source, std::stop_token stopToken) {
  return transcribeSamples(std::move(samples), source, stopToken, std::nullopt);
}

ASRResult AsrManager::transcribeSamples(std::vector<float> samples, AudioSource source, std::stop_token stopToken,
                                        CallerProgress progress) {
  // Held until the decoder state has been prepared again, so a second call for the same source
  // queues behind this one and never sees a half-used state.
  std::lock_guard sourceLock(sourceMutex(source));
  // Worked out before samples is moved away. The shared progress stream is used only for audio
  // that will be chunked, and only when the caller gave no callback.
  const bool toStream = !progress && static_cast<std::int64_t>(samples.size()) > kWindow;
  if (toStream) progressEmitter_.startStream();
  ASRResult result;
  try {
    result = transcribeWithState(std::move(samples), source, stopToken, progress);
    // Clears what this recording left in the decoder, so the next one on the source starts fresh.
    // It sits inside the try so that a failure here also ends the progress stream with an error.
    initializeDecoderStateLocked(source);
  } catch (...) {
    if (toStream) progressEmitter_.failStream(std::current_exception());
    throw;
  }
  if (toStream) progressEmitter_.finishStream();
  // Reported only after success, so a caller that sees 1.0 knows the result is ready. A
  // single-window run reports nothing before it.
  if (progress) (*progress)(1.0);
  return result;
}

ASRResult AsrManager::transcribeWithState(std::vector<float> samples, AudioSource source, std::stop_token stopToken,
                                          CallerProgress progress) {
  const auto n = static_cast<std::int64_t>(samples.size());
  // Checked before the length, so a manager without models reports notInitialized even for a clip
  // that is also too short.
  if (!snapshot().available) throw ASRError::notInitialized();
  // sampleRate samples make one second: at 16000, a clip of 15999 samples is refused and one of
  // 16000 is accepted.
  if (n < config_.sampleRate) throw ASRError::invalidAudioData();
  const auto start = std::chrono::steady_clock::now();

  // Decoding works on a copy, and the slot is assigned only after the result has been built. This
  // also keeps stateMutex_ free during inference.
  TdtDecoderState state = [&] {
    std::lock_guard lock(stateMutex_);
    return slot(source);
  }();

  if (n > kWindow) {
    // Chunking decodes with its own state; the source's state stays as it was.
    const ChunkProcessor processor{std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n,
                                   AppLogger(LogCategory::chunkProcessor), 2.0, kFrame};
    return processor.process(*this, start, chunkProgress(progress), stopToken);
  }

  // Rounded up to whole encoder frames when that stays within the window,
  // like the first window of a stream.
  auto [window, length] = padToEncoderFrames(std::move(samples), true);
  // The window handed on has a fixed size, so the rest is filled with silence; length still tells
  // the pipeline how much of it counts as audio.
  window.resize(static_cast<std::size_t>(kWindow), 0.0f);

  InferenceResult inference = executeMLInference(window, length, std::nullopt, state, 0, true, 0, stopToken);
  const double processingTime = secondsSince(start);

  const TdtHypothesis& h = inference.hypothesis;
  // The duration comes from n, the samples received, so neither the frame padding nor the silence
  // filling the window lengthens it.
  ASRResult result =
      tokenAssembler().result(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                              static_cast<double>(n) / static_cast<double>(config_.sampleRate), processingTime);
  {
    std::lock_guard lock(stateMutex_);
    slot(source) = std::move(state);
  }
  return result;
}

void AsrManager::reportProgress(double fraction) { progressEmitter_.report(fraction); }

std::function<void(double)> AsrManager::chunkProgress(CallerProgress progress) {
  // Copies the function_ref, which does not own the callable behind it, so the returned function
  // must not outlive the caller's callback. Fractions are clamped: 1.02 reaches the caller as 1.0.
  if (progress) return [caller = *progress](double fraction) { caller(std::clamp(fraction, 0.0, 1.0)); };
  return [this](double fraction) { reportProgress(fraction); };
}

ASRResult AsrManager::transcribe(const AudioPcmBuffer& buffer, AudioSource source, std::stop_token stopToken) {
  std::vector<float> samples = audioConverter_->isTargetFormat(buffer.format())
                                   ? AudioConverter::extractSamples(buffer)
                                   : audioConverter_->convertBuffer(buffer, audioConverter_->targetFormat());
  return transcribe(std::move(samples), source, stopToken);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken) {
  return transcribeFile(url, source, stopToken, std::nullopt);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken,
                                 support::function_ref<void(double fraction)> progress) {
  return transcribeFile(url, source, stopToken, progress);
}

// Chooses between memory and disk. With streaming enabled, a file goes to disk when its estimated
// length, or the length found while reading, passes streamingThreshold; otherwise it is resampled
// into memory.
ASRResult AsrManager::transcribeFile(const std::filesystem::path& url, AudioSource source, std::stop_token stopToken,
                                     CallerProgress progress) {
  if (config_.streamingEnabled) {
    // A WAV file's header tells its length; opening a file through the
    // decoders costs milliseconds, and the chosen path opens it again.
    double rate, frames;
    if (const auto wav = detail::readPlainWavLayout(url)) {
      rate = wav->sampleRate;
      frames = static_cast<double>(wav->frames());
    } else {
      const AudioFile file(url);
      rate = file.processingFormat().sampleRate();
      frames = static_cast<double>(file.length());
    }
    // Estimates the length after resampling: 480000 frames at 48000 Hz with a target rate of 16000
    // give 160000 samples.
    const double estimate = std::ceil(static_cast<double>(config_.sampleRate) / rate * frames);
    // A header may give no length, or a wrong one: what it promises short is
    // read into memory only as far as the threshold.
    std::optional<std::vector<float>> samples;
    if (estimate <= static_cast<double>(config_.streamingThreshold)) {
      samples = audioConverter_->resampleAudioFile(
          url, static_cast<std::size_t>(std::max<std::int64_t>(0, config_.streamingThreshold)));
    }
    // Empty either because the estimate was over the threshold or because the bounded read gave no
    // samples; both cases go to disk.
    if (!samples) {
      // Locked only on this branch, because transcribeSamples() below takes the same mutex itself
      // and would deadlock if it were already held.
      std::lock_guard sourceLock(sourceMutex(source));
      return transcribeDiskBackedLocked(url, source, stopToken, progress);
    }
    // Reading and resampling may take a while, so a stop is honoured here before waiting for the
    // source mutex.
    if (stopToken.stop_requested()) throw CancellationError();
    return transcribeSamples(std::move(*samples), source, stopToken, progress);
  }
  std::vector<float> samples = audioConverter_->resampleAudioFile(url);
  if (stopToken.stop_requested()) throw CancellationError();
  return transcribeSamples(std::move(samples), source, stopToken, progress);
}

// Goes to disk whatever streamingEnabled and streamingThreshold say.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, AudioSource source,
                                           std::stop_token stopToken) {
  std::lock_guard sourceLock(sourceMutex(source));
  return transcribeDiskBackedLocked(url, source, stopToken, std::nullopt);
}

// The caller must hold the source mutex. Even audio that fits one window goes through
// ChunkProcessor here, unlike in transcribeWithState().
ASRResult AsrManager::transcribeDiskBackedLocked(const std::filesystem::path& url, AudioSource source,
                                                 std::stop_token stopToken, CallerProgress progress) {
  if (!snapshot().available) throw ASRError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  const int rate = static_cast<int>(config_.sampleRate);
  auto diskSource = std::make_shared<DiskBackedAudioSampleSource>([&] {
    // A plain WAV file already holds the samples the models take.
    if (auto plain = detail::plainWavSource(url, rate, stopToken)) return std::move(*plain);
    return AudioSourceFactory().makeDiskBackedSource(url, rate, stopToken).first;
  }());
  const std::int64_t n = diskSource->sampleCount();
  if (n < config_.sampleRate) {
    // This throw happens before the try block, whose handler would otherwise do the cleanup.
    diskSource->cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool toStream = !progress && n > kWindow;
  if (toStream) progressEmitter_.startStream();
  ASRResult result;
  try {
    const ChunkProcessor processor{diskSource, n, AppLogger(LogCategory::chunkProcessor), 2.0, kFrame};
    result = processor.process(*this, start, chunkProgress(progress), stopToken);
    // If preparing the decoder state then fails, the handler calls cleanup() again, so cleanup()
    // has to tolerate a second call.
    diskSource->cleanup();
    initializeDecoderStateLocked(source);
  } catch (...) {
    diskSource->cleanup();
    if (toStream) progressEmitter_.failStream(std::current_exception());
    throw;
  }
  if (toStream) progressEmitter_.finishStream();
  if (progress) (*progress)(1.0);
  return result;
}

// --- the window pipeline ----------------------------------------------------------

mlrt::FeatureProviderPtr AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                              std::optional<std::int64_t> actualLength) {
  return WindowPipeline::preparePreprocessorInput(samples, actualLength);
}

mlrt::FeatureProviderPtr AsrManager::makeEncoderInput(const mlrt::Model& encoder,
                                                      const mlrt::FeatureProviderPtr& preprocessorOutput,
                                                      const mlrt::FeatureProviderPtr& preprocessorInput) {
  return WindowPipeline::makeEncoderInput(encoder, preprocessorOutput, preprocessorInput);
}

AsrManager::InferenceResult AsrManager::executeMLInference(std::span<const float> audioSamples,
                                                           std::optional<std::int64_t> actualLength,
                                                           std::optional<std::int64_t> actualAudioFrames,
                                                           TdtDecoderState& decoderState,
                                                           std::int64_t contextFrameAdjustment, bool isLastChunk,
                                                           std::int64_t globalFrameOffset, std::stop_token stopToken) {
  // Taken anew for each window. The models stay the same through a transcription because
  // initialize() and cleanup() wait for the source mutex its caller holds.
  const Models models = snapshot();
  if (!models.preprocessor) throw ASRError::notInitialized();
  InferenceResult result =
      pipeline_.run(models, predictionOptions(), audioSamples, actualLength, actualAudioFrames, decoderState,
                    contextFrameAdjustment, isLastChunk, globalFrameOffset, stopToken);
  // Checked at the point that whole clips and stream windows share, before token ids are turned
  // into text.
  detail::checkTokensNamed(result.hypothesis.ySequence, *vocabulary(), "Joint decision output token_id",
                           detail::modelSetName(models.joint.get(), models.version));
  return result;
}

// --- windows of a stream, and tokens to results -------------------------------------

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(std::span<const float> samples,
                                                                      AudioSource source,
                                                                      const std::vector<std::int64_t>& previousTokens,
                                                                      bool isLastChunk, std::stop_token stopToken) {
  // Decodes one window and keeps the decoder state for the next, so speech continues across
  // windows. Nothing here clears the state, not even after the last chunk; call
  // initializeDecoderState() before starting an unrelated stream.
  std::lock_guard sourceLock(sourceMutex(source));
  TdtDecoderState state = [&] {
    std::lock_guard lock(stateMutex_);
    return slot(source);
  }();
  // No previous tokens counts as the first window. A stream that opens with silence may therefore
  // have several first windows, each rounded up to whole frames.
  auto [window, length] =
      padToEncoderFrames(std::vector<float>(samples.begin(), samples.end()), previousTokens.empty());
  // Only short windows are filled up; one longer than kWindow is passed on at its own size.
  if (static_cast<std::int64_t>(window.size()) < kWindow) window.resize(static_cast<std::size_t>(kWindow), 0.0f);

  InferenceResult inference = executeMLInference(window, length, std::nullopt, state, 0, isLastChunk, 0, stopToken);
  {
    std::lock_guard lock(stateMutex_);
    slot(source) = state;
  }

  StreamingChunkResult result;
  result.tokenIds = std::move(inference.hypothesis.ySequence);
  result.timestamps = std::move(inference.hypothesis.timestamps);
  result.confidences = std::move(inference.hypothesis.tokenConfidences);
  result.encoderSequenceLength = inference.encoderSequenceLength;
  if (!previousTokens.empty() && !result.tokenIds.empty()) {
    // Neighbouring windows can repeat tokens, so a repeat of up to 12 is looked for between the
    // earlier tokens and these.
    auto [remaining, removed] = removeDuplicateTokenSequence(previousTokens, result.tokenIds, 12);
    result.tokenIds = std::move(remaining);
    if (removed >= 1) {
      // Timestamps and confidences lose the same leading entries as the tokens: with 3 removed
      // from 10, the last 7 of each stay paired. The count is capped by the timestamps alone, so
      // there must be at least as many confidences.
      const auto drop = static_cast<std::ptrdiff_t>(
          std::min<std::size_t>(static_cast<std::size_t>(removed), result.timestamps.size()));
      result.timestamps.erase(result.timestamps.begin(), result.timestamps.begin() + drop);
      result.confidences.erase(result.confidences.begin(), result.confidences.begin() + drop);
    }
  }
  return result;
}

// Returns the samples and the length to report for them, which includes any silence added here.
std::pair<std::vector<float>, std::int64_t> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                           bool isFirstChunk) {
  const auto n = static_cast<std::int64_t>(samples.size());
  // Integer division rounds up to whole frames: with a frame of F samples, 2F + 1 becomes 3F,
  // while 2F and 0 stay as they are.
  const std::int64_t rounded = (n + kFrame - 1) / kFrame * kFrame;
  // Later windows keep their exact length, and so does a first window whose rounded length would
  // not fit the model window.
  if (isFirstChunk && n < rounded && rounded <= kWindow) {
    samples.resize(static_cast<std::size_t>(rounded), 0.0f);
    return {std::move(samples), rounded};
  }
  return {std::move(samples), n};
}

// Built anew for each call from the current vocabulary, so tokens are read with the models
// installed last.
TokenAssembler AsrManager::tokenAssembler() const {
  return TokenAssembler(vocabulary(), config_.tdtConfig.boundarySearchFrames, logger_);
}

// Returns the tokens left after the repeat is removed, then how many were removed;
// transcribeStreamingChunk() trims its other lists by that count.
std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::removeDuplicateTokenSequence(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
    std::int64_t maxOverlap) const {
  return tokenAssembler().removeDuplicates(previous, current, maxOverlap);
}

std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
  return tokenAssembler().text(tokenIds);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& durations) const {
  return tokenAssembler().timings(tokenIds, timestamps, confidences, durations);
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  return tokenAssembler().confidence(tokenCount, isEmpty, tokenConfidences);
}

}  // namespace vocalith
