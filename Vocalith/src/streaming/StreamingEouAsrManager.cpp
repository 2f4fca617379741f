/*
 * Turns incoming audio into text chunk by chunk and decides when the speaker has finished. Audio
 * is converted and buffered, cut into windows that advance by a fixed step, turned into mel
 * features, and run through an encoder whose caches carry over from one chunk to the next; the
 * decoder then yields tokens that pile up until finish or a reset. Models must be loaded before a
 * chunk can run. Methods ending in Locked expect the caller to hold the gate, which keeps chunks,
 * loads and resets from overlapping.
 */
#include "vocalith/streaming/StreamingEouAsrManager.hpp"

#include <fmt/core.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ArrayHelpers.hpp"
#include "SerialGate.hpp"
#include "asr/TokenRange.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/streaming/RnntDecoder.hpp"
#include "vocalith/streaming/Tokenizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

constexpr std::string_view kFamilyFolder = "parakeet-eou-streaming";
// Shapes both the encoder input and the pre-cache, so it must equal nMels in frontEnd.
constexpr std::int64_t kMelBins = 128;

// At 16000 samples per second a hop of 160 gives one frame every 10 ms, and a window of 400 spans
// 25 ms. The floor 0x1p-24f is 2 to the power of -24; it keeps the logarithm of a silent band
// finite.
AudioMelSpectrogram::Config frontEnd() {
  AudioMelSpectrogram::Config c;
  c.sampleRate = 16000;
  c.nFFT = 512;
  c.hopLength = 160;
  c.winLength = 400;
  c.nMels = 128;
  c.padTo = 1;
  c.windowPeriodic = false;  // symmetric Hann
  c.preemph = 0.97f;
  c.logFloor = 0x1p-24f;
  c.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  return c;
}

}  // namespace

// Loads no models: until one of the loadModels calls succeeds, running a chunk throws
// notInitialized.
StreamingEouAsrManager::StreamingEouAsrManager(mlrt::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : gate_(std::make_unique<detail::SerialGate>("StreamingEouAsrManager")),
      audioConverter_(std::make_unique<AudioConverter>()),
      melProcessor_(std::make_unique<AudioMelSpectrogram>(frontEnd())),
      chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures) {
  logger_.info(
      fmt::format("Initialized with chunk size: {}ms, EOU debounce: {}ms", chunkSize_.chunkMs(), eouDebounceMs_));
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

fs::path StreamingEouAsrManager::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory() / std::string(kFamilyFolder);
}

std::string StreamingEouAsrManager::displayName() const {
  return fmt::format("Parakeet EOU 120M ({}ms)", chunkSize_.chunkMs());
}

// The callback runs inside the chunk step with the gate held. An exception it throws undoes that
// chunk.
void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
  const auto hold = gate_->hold();
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
  const auto hold = gate_->hold();
  partialCallback_ = std::move(callback);
}

// --- loading -------------------------------------------------------------------

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
  const auto hold = gate_->hold();
  loadFolderLocked(folder);
}

// The caches and the pending audio are renewed along with the models, so the first chunk of the
// new encoder does not start from what an earlier one left behind.
void StreamingEouAsrManager::loadFolderLocked(const fs::path& folder) {
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  streamingEncoder_ = mlrt::Model::load(folder / std::string(ModelNames::ParakeetEOU::encoderFile), configuration_);
  decoder_ = mlrt::Model::load(folder / std::string(ModelNames::ParakeetEOU::decoderFile), configuration_);
  joint_ = mlrt::Model::load(folder / std::string(ModelNames::ParakeetEOU::jointFile), configuration_);
  tokenizer_ =
      std::make_shared<const streaming::Tokenizer>(folder / std::string(ModelNames::ParakeetEOU::vocabularyFile));
  // Comes after both models are loaded because it is built from them. A new object also means that
  // no decoder state survives a reload.
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
  resetCachesLocked();
  audioBuffer_.clear();
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& base,
                                        const std::optional<mlrt::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  // Held through the download as well, so other calls that need the gate wait until loading ends.
  const auto hold = gate_->hold();
  // Stored for good: later loads that pass no configuration use this one too.
  if (configuration) configuration_ = *configuration;
  const fs::path root = base ? *base : defaultModelsDirectory();
  const fs::path bundle = root / std::string(kFamilyFolder) / std::string(chunkSize_.subPath());
  bool complete = true;
  for (const std::string& name : ModelNames::ParakeetEOU::requiredModels()) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing. One missing file is enough to request the repository.
    if (!fs::exists(bundle / name, ec)) complete = false;
  }
  if (complete) {
    logger_.info("Using cached Parakeet EOU models at " + bundle.string());
  } else {
    logger_.info("Downloading Parakeet EOU models to " + root.string() + "...");
    DownloadUtils::downloadRepo(chunkSize_.repo(), root, std::nullopt, progressHandler);
  }
  // Stays inside the hold taken above instead of going through the public overload, which would
  // take the gate again.
  loadFolderLocked(bundle);
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, nullptr); }

void StreamingEouAsrManager::resetCaches() {
  const auto hold = gate_->hold();
  resetCachesLocked();
}

void StreamingEouAsrManager::resetCachesLocked() {
  // Built aside and moved in at the end, so a failed allocation leaves the old caches whole. Only
  // the pre-cache depends on the chunk size: 16 frames for ms160, 9 for ms320.
  Caches fresh;
  fresh.preCache = mlrt::MultiArray::make({1, kMelBins, chunkSize_.preCacheFrames()}, mlrt::DataType::float32);
  fresh.cacheLastChannel = mlrt::MultiArray::make({17, 1, 70, 512}, mlrt::DataType::float32);
  fresh.cacheLastTime = mlrt::MultiArray::make({17, 1, 512, 8}, mlrt::DataType::float32);
  fresh.cacheLastChannelLen = mlrt::MultiArray::make({1}, mlrt::DataType::int32);
  caches_ = std::move(fresh);
}

// --- audio ---------------------------------------------------------------------

std::vector<float> StreamingEouAsrManager::convert(const AudioPcmBuffer& buffer) const {
  // Audio already in the target format is only copied out; anything else goes through the
  // converter.
  if (audioConverter_->isTargetFormat(buffer.format())) return AudioConverter::extractSamples(buffer);
  return audioConverter_->convertBuffer(buffer, audioConverter_->targetFormat());
}

// Buffers without running anything; followed by processBufferedAudio it does the work of process
// in two steps.
void StreamingEouAsrManager::appendAudio(const AudioPcmBuffer& buffer) {
  const auto hold = gate_->hold();
  const std::vector<float> samples = convert(buffer);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const AudioPcmBuffer& buffer) {
  const auto hold = gate_->hold();
  const std::vector<float> samples = convert(buffer);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  runChunksLocked();
  // Always empty. The text comes through the partial callback, getPartialTranscript or finish.
  return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
  const auto hold = gate_->hold();
  runChunksLocked();
}

void StreamingEouAsrManager::appendSilence(double seconds) {
  const auto hold = gate_->hold();
  // A NaN, infinite, zero or negative length adds nothing.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  // A fraction of a sample is dropped: 0.5 seconds adds 8000 zeros. They wait in the buffer until
  // a later call runs the chunks.
  const double count = std::floor(seconds * 16000.0);
  audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

void StreamingEouAsrManager::runChunksLocked() {
  const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
  const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
  // The window can be longer than the step, so neighbouring windows overlap. With ms320 and 20000
  // samples buffered, one chunk leaves 14880, a second leaves 9760, and the loop stops because
  // that is below 10080.
  while (audioBuffer_.size() >= chunk) {
    const std::vector<float> window(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    processChunkLocked(window);
    // Erased only after the chunk has succeeded: if it throws, its samples stay at the front and
    // the next call tries them again.
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(), shift)));
  }
}

std::string StreamingEouAsrManager::finish() {
  const auto hold = gate_->hold();
  // Every complete chunk first, then the rest padded to one chunk: nothing
  // buffered is left out of the transcript.
  runChunksLocked();
  // With overlapping windows the rest includes samples the last window already covered. Exactly
  // 10080 samples at ms320 leave 4960, which run once more, padded with zeros.
  if (!audioBuffer_.empty()) {
    // Padding a copy keeps the real samples in the buffer if this chunk throws, so finish can be
    // called again. The rest is shorter than a chunk here, so the resize only lengthens it.
    std::vector<float> last = audioBuffer_;
    last.resize(static_cast<std::size_t>(chunkSize_.chunkSamples()), 0.0f);
    processChunkLocked(last);
    audioBuffer_.clear();
  }
  if (!tokenizer_) return "";
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  // Only the tokens are cleared. The caches, the decoder state, the counters and the
  // end-of-utterance flag last until reset.
  accumulatedTokenIds_.clear();
  return text;
}

// --- the chunk step ------------------------------------------------------------------

void StreamingEouAsrManager::processChunk(std::span<const float> samples) {
  // Takes the samples as they are and bypasses the audio buffer, so pending audio is neither used
  // nor moved on.
  const auto hold = gate_->hold();
  processChunkLocked(samples);
}

// Works on copies and commits at the end, so a chunk that throws leaves the caches, tokens,
// counters and decoder state as they were before it.
void StreamingEouAsrManager::processChunkLocked(std::span<const float> samples) {
  if (!streamingEncoder_ || !caches_.complete() || !rnntDecoder_) throw ASRError::notInitialized();

  const AudioMelSpectrogram::Result mel = melProcessor_->compute(samples, 0.0f);
  const std::int64_t frames = mel.columnCount;
  const auto features = detail::floatArray({1, kMelBins, frames}, mel.features);
  const auto encoded = streamingEncoder_->prediction(mlrt::DictionaryFeatureProvider({
      {"audio_signal", features},
      {"audio_length", detail::int32Scalar({1}, static_cast<std::int32_t>(mel.frameCount))},
      {"pre_cache", caches_.preCache},
      {"cache_last_channel", caches_.cacheLastChannel},
      {"cache_last_time", caches_.cacheLastTime},
      {"cache_last_channel_len", caches_.cacheLastChannelLen},
  }));
  // Starts as a copy, so a cache the encoder does not return keeps its present value. The member
  // itself stays untouched until the commit.
  Caches next = caches_;
  if (auto a = encoded->multiArray("new_pre_cache")) next.preCache = std::move(a);
  if (auto a = encoded->multiArray("new_cache_last_channel")) next.cacheLastChannel = std::move(a);
  if (auto a = encoded->multiArray("new_cache_last_time")) next.cacheLastTime = std::move(a);
  if (auto a = encoded->multiArray("new_cache_last_channel_len")) next.cacheLastChannelLen = std::move(a);
  const auto encoderOutput = encoded->multiArray("encoded_output");
  // Thrown before the decoder has moved, so there is nothing to restore yet.
  if (!encoderOutput) throw ASRError::processingFailed("Missing encoder output");

  // The decoder's state and the token list are put back unless the whole
  // chunk succeeds (its callbacks included).
  const RnntDecoder::State decoderBefore = rnntDecoder_->state();
  const std::size_t tokensBefore = accumulatedTokenIds_.size();
  try {
    const DecodeResult decoded = rnntDecoder_->decode(*encoderOutput, 0, chunkSize_.encoderFrames());
    if (tokenizer_) detail::checkTokenIds(decoded.tokenIds, tokenizer_->idToToken(), "Joint decision output token_id");
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    // Called only when the chunk brought new tokens, and given the whole text since the last
    // finish or reset, not just the new part.
    if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) {
      partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    }

    const std::int64_t chunkNumber = processedChunks_;
    // Advances by the step, not the window, so overlapping audio is counted once.
    const std::int64_t position = totalSamplesProcessed_ + chunkSize_.shiftSamples();
    std::optional<std::int64_t> candidateStart = eouFirstDetectedAt_;
    bool confirmed = eouDetected_;
    // A chunk without the end signal, or one that still produced tokens, means speech went on, so
    // the wait starts over.
    if (!decoded.eouDetected || !decoded.tokenIds.empty()) candidateStart.reset();
    if (decoded.eouDetected) {
      if (decoded.tokenIds.empty() && !candidateStart) {
        candidateStart = position;
        logger_.debug(fmt::format("EOU candidate at chunk {}, starting debounce timer", chunkNumber));
      }
      if (candidateStart) {
        // The time is measured in audio, not by the clock. At ms160 each step adds 1280 * 1000 /
        // 16000 = 80 ms, so a debounce of 1280 is met sixteen chunks after the candidate. A
        // debounce of 0 is met by the candidate chunk itself.
        const std::int64_t silenceMs = (position - *candidateStart) * 1000 / 16000;
        // Once committed, the flag stays set until a reset, so the callback is not called a second
        // time for the same utterance.
        if (silenceMs >= eouDebounceMs_ && !confirmed) {
          confirmed = true;
          logger_.info(fmt::format("EOU confirmed at chunk {} after {}ms silence", chunkNumber, silenceMs));
          if (eouCallback_ && tokenizer_) eouCallback_(tokenizer_->decode(accumulatedTokenIds_));
        }
      }
    }

    // The chunk has succeeded: commit.
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.features.begin(), mel.features.end());
    // Follows the debug insert because that one can run out of memory; a failure there still
    // leaves the caches and counters unchanged.
    caches_ = std::move(next);
    totalSamplesProcessed_ = position;
    eouFirstDetectedAt_ = candidateStart;
    eouDetected_ = confirmed;
    processedChunks_ = chunkNumber + 1;
  } catch (...) {
    // The decoder may already have advanced and the list may have grown, so both go back to their
    // state before the chunk. The exception then travels on to the caller.
    rnntDecoder_->restore(decoderBefore);
    accumulatedTokenIds_.resize(tokensBefore);
    throw;
  }
}

// --- reset and the rest ----------------------------------------------------------

void StreamingEouAsrManager::resetLocked() noexcept {
  // Unprocessed audio is thrown away here, so call finish first if its text is still wanted.
  audioBuffer_.clear();
  debugFeatureBuffer_.clear();
  accumulatedTokenIds_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    resetCachesLocked();
  } catch (...) {
    // Dropped: the old caches stay until the next reset or load.
  }
  // Guarded separately, so a failure here neither leaves the chunk count standing nor escapes a
  // noexcept method, which would end the program.
  try {
    if (rnntDecoder_) rnntDecoder_->reset();
  } catch (...) {
  }
  processedChunks_ = 0;
}

// Models, callbacks and the debounce setting survive, so the next utterance can begin without
// loading again.
void StreamingEouAsrManager::reset() noexcept {
  try {
    const auto hold = gate_->hold();
    resetLocked();
  } catch (const std::exception& e) {
    logger_.error(std::string("Reset failed: ") + e.what());
  }
}

void StreamingEouAsrManager::cleanup() noexcept {
  try {
    const auto hold = gate_->hold();
    // Runs while the decoder still exists, then everything loaded is released. The caches this
    // call has just rebuilt are emptied as well, and chunks throw notInitialized until models are
    // loaded again.
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    caches_ = Caches{};
    logger_.info("StreamingEouAsrManager resources cleaned up");
  } catch (const std::exception& e) {
    logger_.error(std::string("Cleanup failed: ") + e.what());
  }
}

std::string StreamingEouAsrManager::transcriptLocked() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  const auto hold = gate_->hold();
  return transcriptLocked();
}

// The buffer fills only when debugFeatures_ was set at construction; otherwise the file holds an
// empty list and a count of 0.
void StreamingEouAsrManager::dumpDebugFeatures(const fs::path& file) const {
  const auto hold = gate_->hold();
  nlohmann::json document = nlohmann::json::object();
  document["mel_features"] = debugFeatureBuffer_;
  document["count"] = debugFeatureBuffer_.size();
  const std::string text = document.dump(2);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because a write error may not show until the stream flushes its
  // buffer.
  out.close();
  if (!out) {
    throw ASRError::fileAccessFailed(file,
                                     std::make_exception_ptr(std::runtime_error("the file could not be written")));
  }
  logger_.info(fmt::format("Dumped {} features to {}", debugFeatureBuffer_.size(), file.string()));
}

// Takes the gate, so it waits for a running chunk and sees the flag only as committed or as reset.
bool StreamingEouAsrManager::eouDetected() const {
  const auto hold = gate_->hold();
  return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
  const auto hold = gate_->hold();
  return eouDebounceMs_;
}

// Applies from the next chunk on, also to a wait that has already begun, since only its start
// position is stored.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
  const auto hold = gate_->hold();
  eouDebounceMs_ = milliseconds;
}

mlrt::ModelConfiguration StreamingEouAsrManager::configuration() const {
  const auto hold = gate_->hold();
  return configuration_;
}

std::size_t StreamingEouAsrManager::pendingSampleCount() const {
  const auto hold = gate_->hold();
  return audioBuffer_.size();
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
  const auto hold = gate_->hold();
  return processedChunks_;
}

// Grows by one step per chunk: three chunks at ms320 make 15360. The padded chunk run by finish
// counts as a full step too.
std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
  const auto hold = gate_->hold();
  return totalSamplesProcessed_;
}

}  // namespace vocalith
