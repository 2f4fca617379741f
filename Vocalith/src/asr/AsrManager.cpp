#include "vocalith/asr/AsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "PlainWav.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/ChunkProcessor.hpp"
#include "vocalith/asr/FeatureProviderFactory.hpp"
#include "vocalith/asr/TdtDecoderV2.hpp"
#include "vocalith/asr/TdtDecoderV3.hpp"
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

constexpr std::int64_t kWindow = ASRConstants::maxModelSamples;
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

void checkCancellation(const std::stop_token& stopToken) {
  if (stopToken.stop_requested()) throw CancellationError();
}

bool isTrimmedAway(char c) { return c == ' ' || c == '\t'; }
bool isWhitespaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text, bool (*drop)(char)) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Every U+2581 (the word-start mark) as a space.
std::string withSpaces(std::string_view piece) {
  static constexpr std::string_view mark = "\u2581";
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, mark.size(), mark) == 0) {
      out += ' ';
      i += mark.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::string listText(const std::vector<std::int64_t>& values, std::size_t begin, std::size_t end) {
  std::string text = "[";
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

AsrManager::AsrManager(ASRConfig config)
    : logger_(LogCategory::asrManager),
      config_(std::move(config)),
      audioConverter_(std::make_unique<AudioConverter>()),
      vocabulary_(std::make_shared<const AsrVocabulary>()),
      microphoneDecoderState_(2),
      systemDecoderState_(2) {
  // Only the first entry is taken from the cache later (the preprocessor's input).
  MLArrayCache::shared().prewarm({{{1, kWindow}, mlrt::DataType::float32},
                                  {{1}, mlrt::DataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, mlrt::DataType::float32}});
  progressEmitter_.startStream();
}

AsrManager::~AsrManager() = default;

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progressEmitter_.startStream(); }

AsrManager::Models AsrManager::snapshot() const {
  std::lock_guard lock(stateMutex_);
  Models m{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, std::nullopt, false};
  if (asrModels_) m.version = asrModels_->version;
  if (decoderModel_ && jointModel_) {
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

std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(stateMutex_);
  return vocabulary_;
}

std::mutex& AsrManager::sourceMutex(AudioSource source) {
  return source == AudioSource::system ? systemMutex_ : microphoneMutex_;
}

TdtDecoderState& AsrManager::slot(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
  std::lock_guard lock(stateMutex_);
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

mlrt::PredictionOptions AsrManager::predictionOptions() {
  std::lock_guard lock(stateMutex_);
  if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
  return *predictionOptions_;
}

std::int64_t AsrManager::blankStateLayers() const {
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

void AsrManager::replaceDecoderStates(std::int64_t layers) {
  // Both are made before either is replaced, so a failed allocation leaves
  // the old states in place.
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  microphoneDecoderState_ = std::move(microphone);
  systemDecoderState_ = std::move(system);
}

void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  {
    std::scoped_lock sources(microphoneMutex_, systemMutex_);
    std::lock_guard lock(stateMutex_);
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

void AsrManager::resetState() {
  std::scoped_lock sources(microphoneMutex_, systemMutex_);
  {
    std::lock_guard lock(stateMutex_);
    replaceDecoderStates(blankStateLayers());
  }
  MLArrayCache::shared().clear();
}

void AsrManager::cleanup() {
  {
    std::scoped_lock sources(microphoneMutex_, systemMutex_);
    std::lock_guard lock(stateMutex_);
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

void AsrManager::initializeDecoderState(AudioSource source) {
  std::lock_guard sourceLock(sourceMutex(source));
  initializeDecoderStateLocked(source);
}

void AsrManager::resetDecoderState() {
  initializeDecoderState(AudioSource::microphone);
  initializeDecoderState(AudioSource::system);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(source); }

void AsrManager::initializeDecoderStateLocked(AudioSource source) {
  const Models models = snapshot();
  if (!models.decoder) throw ASRError::notInitialized();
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
  std::lock_guard sourceLock(sourceMutex(source));
  const bool toStream = !progress && static_cast<std::int64_t>(samples.size()) > kWindow;
  if (toStream) progressEmitter_.startStream();
  ASRResult result;
  try {
    result = transcribeWithState(std::move(samples), source, stopToken, progress);
    initializeDecoderStateLocked(source);
  } catch (...) {
    if (toStream) progressEmitter_.failStream(std::current_exception());
    throw;
  }
  if (toStream) progressEmitter_.finishStream();
  if (progress) (*progress)(1.0);
  return result;
}

ASRResult AsrManager::transcribeWithState(std::vector<float> samples, AudioSource source, std::stop_token stopToken,
                                          CallerProgress progress) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (!snapshot().available) throw ASRError::notInitialized();
  if (n < config_.sampleRate) throw ASRError::invalidAudioData();
  const auto start = std::chrono::steady_clock::now();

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
  window.resize(static_cast<std::size_t>(kWindow), 0.0f);

  InferenceResult inference = executeMLInference(window, length, std::nullopt, state, 0, true, 0, stopToken);
  const double processingTime = secondsSince(start);

  const TdtHypothesis& h = inference.hypothesis;
  ASRResult result;
  result.text = convertTokensToText(h.ySequence);
  result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  result.confidence = calculateConfidence(static_cast<std::int64_t>(h.ySequence.size()),
                                          trimmed(result.text, isWhitespaceOrNewline).empty(), h.tokenConfidences);
  result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
  result.processingTime = processingTime;
  {
    std::lock_guard lock(stateMutex_);
    slot(source) = std::move(state);
  }
  return result;
}

void AsrManager::reportProgress(double fraction) { progressEmitter_.report(fraction); }

std::function<void(double)> AsrManager::chunkProgress(CallerProgress progress) {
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
    const double estimate = std::ceil(static_cast<double>(config_.sampleRate) / rate * frames);
    if (estimate > static_cast<double>(config_.streamingThreshold)) {
      std::lock_guard sourceLock(sourceMutex(source));
      return transcribeDiskBackedLocked(url, source, stopToken, progress);
    }
  }
  std::vector<float> samples = audioConverter_->resampleAudioFile(url);
  if (stopToken.stop_requested()) throw CancellationError();
  return transcribeSamples(std::move(samples), source, stopToken, progress);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, AudioSource source,
                                           std::stop_token stopToken) {
  std::lock_guard sourceLock(sourceMutex(source));
  return transcribeDiskBackedLocked(url, source, stopToken, std::nullopt);
}

ASRResult AsrManager::transcribeDiskBackedLocked(const std::filesystem::path& url, AudioSource source,
                                                 std::stop_token stopToken, CallerProgress progress) {
  if (!snapshot().available) throw ASRError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  const int rate = static_cast<int>(config_.sampleRate);
  auto diskSource = std::make_shared<DiskBackedAudioSampleSource>([&] {
    // A plain WAV file already holds the samples the models take.
    if (auto plain = detail::plainWavSource(url, rate)) return std::move(*plain);
    return AudioSourceFactory().makeDiskBackedSource(url, rate).first;
  }());
  const std::int64_t n = diskSource->sampleCount();
  if (n < config_.sampleRate) {
    diskSource->cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool toStream = !progress && n > kWindow;
  if (toStream) progressEmitter_.startStream();
  ASRResult result;
  try {
    const ChunkProcessor processor{diskSource, n, AppLogger(LogCategory::chunkProcessor), 2.0, kFrame};
    result = processor.process(*this, start, chunkProgress(progress), stopToken);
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
  const auto n = static_cast<std::int64_t>(samples.size());
  mlrt::MultiArrayPtr audio = MLArrayCache::shared().getArray({1, n}, mlrt::DataType::float32);
  std::memcpy(audio->data(), samples.data(), samples.size() * sizeof(float));
  const auto length = makeMLMultiArray({1}, mlrt::DataType::int32);
  length->setValue(0, static_cast<double>(actualLength.value_or(n)));
  return makeFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

mlrt::FeatureProviderPtr AsrManager::makeEncoderInput(const mlrt::Model& encoder,
                                                      const mlrt::FeatureProviderPtr& preprocessorOutput,
                                                      const mlrt::FeatureProviderPtr& preprocessorInput) {
  const auto& required = encoder.modelDescription().inputDescriptionsByName;
  const bool complete = std::all_of(required.begin(), required.end(), [&](const auto& entry) {
    return preprocessorOutput->featureValue(entry.first).has_value();
  });
  if (complete) return preprocessorOutput;

  std::map<std::string, mlrt::FeatureValue> features;
  for (const auto& [name, description] : required) {
    if (auto value = preprocessorOutput->featureValue(name)) {
      features[name] = *value;
    } else if (auto fallback = preprocessorInput->featureValue(name)) {
      features[name] = *fallback;
    } else {
      const auto joined = [](const std::set<std::string>& names) {
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
        return text;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + joined(preprocessorOutput->featureNames()) +
                                       ", fallback inputs: " + joined(preprocessorInput->featureNames()));
    }
  }
  return std::make_shared<mlrt::DictionaryFeatureProvider>(std::move(features));
}

AsrManager::InferenceResult AsrManager::executeMLInference(std::span<const float> audioSamples,
                                                           std::optional<std::int64_t> actualLength,
                                                           std::optional<std::int64_t> actualAudioFrames,
                                                           TdtDecoderState& decoderState,
                                                           std::int64_t contextFrameAdjustment, bool isLastChunk,
                                                           std::int64_t globalFrameOffset, std::stop_token stopToken) {
  // The samples are read where they lie: the runtime reads contiguous float
  // inputs in place, so no window-sized copy is made.
  const auto n = static_cast<std::int64_t>(audioSamples.size());
  const auto audio =
      mlrt::MultiArray::wrap(const_cast<float*>(audioSamples.data()), {1, n}, mlrt::DataType::float32, {n, 1});
  const auto length = makeMLMultiArray({1}, mlrt::DataType::int32);
  length->setValue(0, static_cast<double>(actualLength.value_or(n)));
  const mlrt::FeatureProviderPtr input = makeFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});

  const Models models = snapshot();
  if (!models.preprocessor) throw ASRError::notInitialized();
  const mlrt::PredictionOptions options = predictionOptions();
  checkCancellation(stopToken);
  mlrt::FeatureProviderPtr encoderOutput = models.preprocessor->prediction(*input, options);
  if (models.encoder) {
    const mlrt::FeatureProviderPtr encoderInput = makeEncoderInput(*models.encoder, encoderOutput, input);
    checkCancellation(stopToken);
    encoderOutput = models.encoder->prediction(*encoderInput, options);
  }

  const mlrt::MultiArrayPtr encoded = encoderOutput->multiArray("encoder");
  if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
  const mlrt::MultiArrayPtr encodedLength = encoderOutput->multiArray("encoder_length");
  if (!encodedLength || encodedLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  const auto validFrames = static_cast<std::int64_t>(encodedLength->value(0));

  const std::int64_t frames = actualAudioFrames.value_or(
      ASRConstants::calculateEncoderFrames(actualLength.value_or(static_cast<std::int64_t>(audioSamples.size()))));

  if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
  ASRConfig decoderConfig = config_;
  decoderConfig.encoderHiddenSize = models.version->encoderHiddenSize();
  switch (models.version->value()) {
    case AsrModelVersion::Case::v3:
    case AsrModelVersion::Case::tdtJa: break;
    case AsrModelVersion::Case::v2:
    case AsrModelVersion::Case::tdtCtc110m: decoderConfig = TdtDecoderV2(decoderConfig).config; break;
    case AsrModelVersion::Case::ctcZhCn:
      throw ASRError::processingFailed(
          "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    case AsrModelVersion::Case::ctcJa:
      throw ASRError::processingFailed(
          "CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager instead.");
  }

  TdtDecoderV3 decoder(std::move(decoderConfig));
  decoder.modelInference.predictionOptions = AsrModels::optimizedPredictionOptions();
  InferenceResult result;
  result.hypothesis =
      decoder.decodeWithTimings(encoded, validFrames, frames, *models.decoder, *models.joint, decoderState,
                                contextFrameAdjustment, isLastChunk, globalFrameOffset, stopToken);
  result.encoderSequenceLength = validFrames;
  return result;
}

// --- windows of a stream, and tokens to results -------------------------------------

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(std::span<const float> samples,
                                                                      AudioSource source,
                                                                      const std::vector<std::int64_t>& previousTokens,
                                                                      bool isLastChunk, std::stop_token stopToken) {
  std::lock_guard sourceLock(sourceMutex(source));
  TdtDecoderState state = [&] {
    std::lock_guard lock(stateMutex_);
    return slot(source);
  }();
  auto [window, length] =
      padToEncoderFrames(std::vector<float>(samples.begin(), samples.end()), previousTokens.empty());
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
    auto [remaining, removed] = removeDuplicateTokenSequence(previousTokens, result.tokenIds, 12);
    result.tokenIds = std::move(remaining);
    if (removed >= 1) {
      const auto drop = static_cast<std::ptrdiff_t>(
          std::min<std::size_t>(static_cast<std::size_t>(removed), result.timestamps.size()));
      result.timestamps.erase(result.timestamps.begin(), result.timestamps.begin() + drop);
      result.confidences.erase(result.confidences.begin(), result.confidences.begin() + drop);
    }
  }
  return result;
}

std::pair<std::vector<float>, std::int64_t> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                           bool isFirstChunk) {
  const auto n = static_cast<std::int64_t>(samples.size());
  const std::int64_t rounded = (n + kFrame - 1) / kFrame * kFrame;
  if (isFirstChunk && n < rounded && rounded <= kWindow) {
    samples.resize(static_cast<std::size_t>(rounded), 0.0f);
    return {std::move(samples), rounded};
  }
  return {std::move(samples), n};
}

std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::removeDuplicateTokenSequence(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
    std::int64_t maxOverlap) const {
  std::int64_t removed = 0;
  std::vector<std::int64_t> cur = current;
  if (!previous.empty() && !cur.empty() && previous.back() == cur.front() &&
      ASRConstants::isBoundaryToken(cur.front())) {
    cur.erase(cur.begin());
    removed = 1;
  }

  const auto previousCount = static_cast<std::int64_t>(previous.size());
  const auto currentCount = static_cast<std::int64_t>(cur.size());
  const std::int64_t W = std::min<std::int64_t>(previousCount, 15);
  const std::int64_t L = std::min({currentCount, maxOverlap, W});
  if (W < 2 || std::min(currentCount, maxOverlap) < 2) return {std::move(cur), removed};

  const auto without = [&](std::int64_t count) { return std::vector<std::int64_t>(cur.begin() + count, cur.end()); };

  for (std::int64_t length = L; length >= 2; --length) {
    if (std::equal(previous.end() - length, previous.end(), cur.begin())) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(length) + ": " +
                    listText(cur, 0, static_cast<std::size_t>(length)));
      return {without(length), removed + length};
    }
  }

  const std::int64_t B = config_.tdtConfig.boundarySearchFrames;
  for (std::int64_t length = L; length >= 2; --length) {
    for (std::int64_t k = previousCount - W; k <= previousCount - length; ++k) {
      const std::int64_t starts = std::min(currentCount - length + 1, B);
      for (std::int64_t j = 0; j < starts; ++j) {
        if (std::equal(previous.begin() + k, previous.begin() + k + length, cur.begin() + j)) {
          logger_.debug("Found duplicate sequence length=" + std::to_string(length) +
                        " at currStart=" + std::to_string(j) + ": " +
                        listText(previous, static_cast<std::size_t>(k), static_cast<std::size_t>(k + length)) +
                        " (boundarySearch=" + std::to_string(B) + ")");
          return {without(j + length), removed + j + length};
        }
      }
    }
  }
  return {std::move(cur), removed};
}

std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
  if (tokenIds.empty()) return {};
  const std::shared_ptr<const AsrVocabulary> pieces = vocabulary();
  std::string joined;
  for (const std::int64_t id : tokenIds) {
    if (auto it = pieces->find(id); it != pieces->end()) joined += it->second;
  }
  return trimmed(withSpaces(joined), isTrimmedAway);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& durations) const {
  const std::size_t n = tokenIds.size();
  if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
  const bool haveDurations = !durations.empty();
  const std::vector<std::int64_t> zeros(haveDurations ? 0 : n, 0);
  const std::vector<std::int64_t>& frameDurations = haveDurations ? durations : zeros;

  struct Entry {
    std::int64_t id, frame;
    float confidence;
    std::int64_t duration;
  };
  const std::size_t m = std::min(n, frameDurations.size());
  std::vector<Entry> entries;
  entries.reserve(m);
  for (std::size_t i = 0; i < m; ++i)
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], frameDurations[i]});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

  const std::shared_ptr<const AsrVocabulary> pieces = vocabulary();
  constexpr double frame = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  timings.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Entry& e = entries[i];
    const double start = static_cast<double>(e.frame) * frame;
    double end;
    if (haveDurations && e.duration > 0) {
      end = start + std::max(static_cast<double>(e.duration) * frame, frame);
    } else {
      end = start + frame;
      if (i + 1 < m) end = std::max(end, static_cast<double>(entries[i + 1].frame) * frame);
    }
    const auto it = pieces->find(e.id);
    std::string text = it != pieces->end() ? withSpaces(it->second) : "token_" + std::to_string(e.id);
    timings.push_back({std::move(text), e.id, start, end, e.confidence});
  }
  return timings;
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  if (!tokenConfidences.empty() && static_cast<std::int64_t>(tokenConfidences.size()) == tokenCount) {
    float sum = 0;
    for (const float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

}  // namespace vocalith
