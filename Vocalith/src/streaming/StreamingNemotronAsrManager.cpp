/*
 * Turns a live audio stream into text with four Nemotron models: samples gather in audioBuffer_,
 * are cut into fixed chunks, and each chunk yields token ids and a new inference state. The ids
 * pile up in accumulatedTokenIds_, which is decoded for the partial callback, for
 * getPartialTranscript() and finally by finish(). Public methods take gate_ first, and those whose
 * names end in Locked expect it to be held already. Models must be loaded before audio can be
 * processed, and the load also sizes the state arrays from config_.
 */
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

#include <fmt/core.h>

#include "SerialGate.hpp"
#include "asr/TokenRange.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/streaming/Tokenizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {

using Names = ModelNames::NemotronStreaming;

// A missing chunk size gives the 1120 ms defaults, but requestedChunkSize_ stays empty; the
// loaders apply the same fallback again when they pick a bundle and read its metadata.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(mlrt::ModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> chunkSize)
    : gate_(std::make_unique<detail::SerialGate>("StreamingNemotronAsrManager")),
      audioConverter_(std::make_unique<AudioConverter>()),
      config_(NemotronStreamingConfig::defaults(chunkSize.value_or(NemotronChunkSize::ms1120))),
      requestedChunkSize_(chunkSize),
      mlConfiguration_(std::move(configuration)) {
  // Decoding starts as if the previous token had been a blank; resetStatesLocked() sets the same
  // start value.
  state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
  const auto hold = gate_->hold();
  return fmt::format("Nemotron 0.6B ({}ms)", config_.chunkMs);
}

void StreamingNemotronAsrManager::setPartialCallback(TextCallback callback) {
  const auto hold = gate_->hold();
  partialCallback_ = std::move(callback);
}

// --- loading -------------------------------------------------------------------

void StreamingNemotronAsrManager::loadModels() {
  const auto hold = gate_->hold();
  // Throws when there is no home folder to put the models below.
  const fs::path models = MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith" / "Models";
  // An empty optional never equals ms560, so the 560 ms bundle is used only when it was asked for,
  // and everything else leads to the 1120 ms one.
  const bool small = requestedChunkSize_ == NemotronChunkSize::ms560;
  const fs::path bundle = models / (small ? "nemotron-streaming/560ms" : "nemotron-streaming/1120ms");
  std::error_code ec;
  // The encoder's directory alone decides whether to download. Because of the error code, a check
  // that fails does not throw but counts as absent and starts a download too.
  if (!fs::is_directory(bundle / std::string(Names::encoderInt8File), ec)) {
    DownloadUtils::downloadRepo(small ? Repo::nemotronStreaming560 : Repo::nemotronStreaming1120, models);
  }
  loadFolderLocked(bundle);
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
  const auto hold = gate_->hold();
  loadFolderLocked(folder);
}

// The order matters: config_ must be final before resetStatesLocked(), which takes the array
// shapes and the blank index from it. Without a metadata file the current config_ stays in force,
// including one given through setConfig().
void StreamingNemotronAsrManager::loadFolderLocked(const fs::path& folder) {
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  const fs::path metadata = folder / std::string(Names::metadataFile);
  std::error_code ec;
  if (fs::exists(metadata, ec)) {
    // Keys the file leaves out keep the values of the engine's chunk size.
    config_ = NemotronStreamingConfig::fromMetadata(
        metadata, NemotronStreamingConfig::defaults(requestedChunkSize_.value_or(NemotronChunkSize::ms1120)));
    logger_.info(fmt::format("Loaded config: {}ms chunks, {} mel frames", config_.chunkMs, config_.chunkMelFrames));
  }
  models_.preprocessor = mlrt::Model::load(folder / std::string(Names::preprocessorFile), mlConfiguration_);
  models_.encoder = mlrt::Model::load(folder / std::string(Names::encoderInt8File), mlConfiguration_);
  models_.decoder = mlrt::Model::load(folder / std::string(Names::decoderFile), mlConfiguration_);
  models_.joint = mlrt::Model::load(folder / std::string(Names::jointFile), mlConfiguration_);
  tokenizer_ = std::make_shared<const streaming::Tokenizer>(folder / std::string(Names::tokenizerFile));
  resetStatesLocked();
  logger_.info(fmt::format("Nemotron models loaded successfully ({}ms chunks).", config_.chunkMs));
}

void StreamingNemotronAsrManager::resetStates() {
  const auto hold = gate_->hold();
  resetStatesLocked();
}

// Builds the whole state in a local and moves it in at the end, so a config that fails validation
// or an array that cannot be made leaves the old state_ untouched. Buffered audio and collected
// tokens are not cleared here.
void StreamingNemotronAsrManager::resetStatesLocked() {
  config_.validate();
  NemotronInferenceState fresh;
  fresh.cacheChannel = mlrt::MultiArray::make(config_.cacheChannelShape, mlrt::DataType::float32);
  fresh.cacheTime = mlrt::MultiArray::make(config_.cacheTimeShape, mlrt::DataType::float32);
  fresh.cacheLen = mlrt::MultiArray::make({1}, mlrt::DataType::int32);
  fresh.melCache = nullptr;
  const mlrt::Shape stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  fresh.hState = mlrt::MultiArray::make(stateShape, mlrt::DataType::float32);
  fresh.cState = mlrt::MultiArray::make(stateShape, mlrt::DataType::float32);
  fresh.lastToken = static_cast<std::int32_t>(config_.blankIdx);
  state_ = std::move(fresh);
}

// --- audio ---------------------------------------------------------------------

std::vector<float> StreamingNemotronAsrManager::convert(const AudioPcmBuffer& buffer) const {
  // Audio already in the target format is only copied out; other formats go through the converter.
  // Chunk sizes count samples of the target format, so nothing may enter audioBuffer_ unconverted.
  if (audioConverter_->isTargetFormat(buffer.format())) return AudioConverter::extractSamples(buffer);
  return audioConverter_->convertBuffer(buffer, audioConverter_->targetFormat());
}

void StreamingNemotronAsrManager::requireModels() const {
  if (!models_.complete()) throw ASRError::notInitialized();
}

// Needs no models, unlike process(): audio may be queued before loading and is run later by
// processBufferedAudio() or finish().
void StreamingNemotronAsrManager::appendAudio(const AudioPcmBuffer& buffer) {
  const auto hold = gate_->hold();
  const std::vector<float> samples = convert(buffer);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const AudioPcmBuffer& buffer) {
  const auto hold = gate_->hold();
  requireModels();
  const std::vector<float> samples = convert(buffer);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  runChunksLocked();
  // The result is always empty. Text reaches the caller through the partial callback,
  // getPartialTranscript() or finish().
  return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  const auto hold = gate_->hold();
  requireModels();
  runChunksLocked();
}

void StreamingNemotronAsrManager::runChunksLocked() {
  const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
  // Leaves less than one chunk behind: with chunks of 100 samples and 250 buffered, two runs leave
  // 50. The test for a positive chunk keeps a zero size from looping forever.
  while (chunk > 0 && audioBuffer_.size() >= chunk) {
    processChunkLocked(std::span<const float>(audioBuffer_.data(), chunk));
    // Erased only after the chunk has succeeded, so a chunk that throws stays at the front and is
    // tried again by the next call. The min keeps the erase within the buffer if it is shorter by
    // now.
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(chunk, audioBuffer_.size())));
  }
}

std::string StreamingNemotronAsrManager::finish() {
  const auto hold = gate_->hold();
  if (!tokenizer_) throw ASRError::notInitialized();
  requireModels();
  // Every complete chunk first, then the rest padded to one chunk: nothing
  // buffered is left out of the transcript.
  runChunksLocked();
  if (!audioBuffer_.empty()) {
    // A padded copy is used so that audioBuffer_ still holds the real remainder if the chunk
    // throws. With chunks of 100 samples and 30 left, 70 zeros are added.
    std::vector<float> last = audioBuffer_;
    last.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
    processChunkLocked(last);
    audioBuffer_.clear();
  }
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  // Only the tokens are emptied, and only after decoding has worked. The caches and the last token
  // in state_ carry on until a reset, so call reset() before an unrelated recording.
  accumulatedTokenIds_.clear();
  return text;
}

// Runs the given samples at once and bypasses audioBuffer_; audio waiting there is neither used
// nor removed.
void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
  const auto hold = gate_->hold();
  processChunkLocked(samples);
}

void StreamingNemotronAsrManager::processChunkLocked(std::span<const float> samples) {
  // The run's new state comes back in the outcome and is not stored yet. Anything that throws
  // before the last line leaves the manager at the previous chunk, which is what makes a retry of
  // the same samples possible.
  NemotronChunkOutcome outcome = NemotronChunkInference::run(models_, config_, samples, state_);
  // Checked before the ids are appended, so a chunk rejected here adds nothing to the transcript.
  if (tokenizer_) detail::checkTokenIds(outcome.tokenIds, tokenizer_->idToToken(), "Joint output logits");
  // A chunk without tokens does not trigger the callback, but its state is still committed below.
  if (!outcome.tokenIds.empty()) {
    // The tokens are taken back if the callback fails: the chunk then failed.
    const std::size_t before = accumulatedTokenIds_.size();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), outcome.tokenIds.begin(), outcome.tokenIds.end());
    try {
      // The callback receives the whole transcript since the last finish() or reset, not just the
      // new words. It runs while the gate is held, so a slow callback delays the other methods.
      if (partialCallback_ && tokenizer_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    } catch (...) {
      accumulatedTokenIds_.resize(before);
      throw;
    }
  }
  // The chunk has succeeded: commit.
  state_ = std::move(outcome.state);
}

// --- reset and the rest ----------------------------------------------------------

void StreamingNemotronAsrManager::resetLocked() noexcept {
  // Audio and tokens go first, so they are gone even if rebuilding the state arrays fails; that
  // failure is logged, as this method must not throw.
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  try {
    resetStatesLocked();
  } catch (...) {
    logger_.error("Failed to reset states: " + errorDescription(std::current_exception()));
  }
}

void StreamingNemotronAsrManager::reset() noexcept {
  try {
    // The try is needed although resetLocked() does not throw, because it also covers taking the
    // gate.
    const auto hold = gate_->hold();
    resetLocked();
  } catch (const std::exception& e) {
    logger_.error(std::string("Reset failed: ") + e.what());
  }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
  try {
    const auto hold = gate_->hold();
    resetLocked();
    models_ = NemotronModels{};
    tokenizer_.reset();
    // A default-constructed state would lose the last token that the reset just set to the blank
    // index, so it is carried over. The arrays are dropped; config_, the callback and the ML
    // configuration remain for a later load.
    const std::int32_t lastToken = state_.lastToken;
    state_ = NemotronInferenceState{};
    state_.lastToken = lastToken;
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
  } catch (const std::exception& e) {
    logger_.error(std::string("Cleanup failed: ") + e.what());
  }
}

std::string StreamingNemotronAsrManager::transcriptLocked() const {
  // Gives an empty text before a tokenizer is loaded, where finish() throws instead.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  const auto hold = gate_->hold();
  return transcriptLocked();
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  const auto hold = gate_->hold();
  return config_;
}

void StreamingNemotronAsrManager::setConfig(NemotronStreamingConfig config) {
  const auto hold = gate_->hold();
  // An invalid config throws before anything changes. A valid one does not resize the arrays in
  // state_: they keep their shapes until resetStates() or a reset, and a later load may replace
  // the config from its metadata.
  config.validate();
  config_ = std::move(config);
}

mlrt::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  const auto hold = gate_->hold();
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::setMlConfiguration(mlrt::ModelConfiguration configuration) {
  const auto hold = gate_->hold();
  // Takes effect at the next load, since models already loaded were given the earlier
  // configuration.
  mlConfiguration_ = std::move(configuration);
}

std::size_t StreamingNemotronAsrManager::pendingSampleCount() const {
  const auto hold = gate_->hold();
  // Counts samples in the target format that no chunk has consumed; after a successful process()
  // this is less than one chunk.
  return audioBuffer_.size();
}

}  // namespace vocalith
