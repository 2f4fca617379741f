/*
 * Detects speech in audio: it cuts samples into fixed chunks, runs a recurrent model on each and
 * turns the resulting probabilities into time segments or streaming events. Every chunk needs the
 * hidden state, cell state and audio context left by the one before, so results depend on feeding
 * chunks in order. Batch calls carry that state themselves, while streaming callers hand it back
 * with each call. gate_ guards the model and its reused input buffers, and methods whose names end
 * in Locked expect it to be held.
 */
#include "vocalith/streaming/VadManager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "SerialGate.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The output named `wanted`, else the first whose lower-cased name contains
// it; only multi-arrays count. Also gives the name found.
std::pair<mlrt::MultiArrayPtr, std::string> findOutput(const mlrt::FeatureProvider& output, const std::string& wanted) {
  // The exact name wins, so a looser match cannot displace it. Otherwise "vad_output" would also
  // accept a name like "VAD_Output_1", and the first hit in the order of featureNames() is taken.
  if (auto exact = output.multiArray(wanted)) return {exact, wanted};
  const std::string needle = lowercase(wanted);
  for (const std::string& name : output.featureNames()) {
    if (lowercase(name).find(needle) == std::string::npos) continue;
    if (auto array = output.multiArray(name)) return {array, name};
  }
  return {nullptr, {}};
}

// At least `count` float32 values of an output, read through its strides.
std::vector<float> readFloats(const mlrt::MultiArray& array, const std::string& name, std::int64_t count) {
  if (array.dataType() != mlrt::DataType::float32) {
    throw VadError::modelProcessingFailed("Output " + name + " is not float32");
  }
  // Larger outputs are accepted and only the first values are read; a smaller one is an error
  // here, so callers can index up to count.
  if (array.count() < count) {
    throw VadError::modelProcessingFailed(
        fmt::format("Output {} holds {} values, {} expected", name, array.count(), count));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  return values;
}

// Copies at most `limit` values into the array from element `offset`.
void copyInto(mlrt::MultiArray& array, std::span<const float> values, std::int64_t offset, std::size_t limit) {
  if (array.dataType() != mlrt::DataType::float32) return;
  // Fewer values than the limit leave the rest of the slot as it was, which is why
  // runModelLocked() zeroes the arrays first. Nothing here compares against the array's size:
  // offset plus limit must fit in it.
  const std::size_t n = std::min(values.size(), limit);
  std::copy_n(values.begin(), n, array.dataAs<float>() + offset);
}

}  // namespace

// The model may be null. The manager then exists but throws notInitialized for chunks until a load
// succeeds; the static load functions start this way.
VadManager::VadManager(VadConfig config, std::shared_ptr<const mlrt::Model> vadModel)
    : config_(config),
      gate_(std::make_unique<detail::SerialGate>("VadManager")),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      vadModel_(std::move(vadModel)) {
  if (vadModel_) logger_.info("VAD initialized with provided model");
}

VadManager::~VadManager() = default;

std::unique_ptr<VadManager> VadManager::load(VadConfig config, const DownloadUtils::ProgressHandler& progress) {
  auto manager = std::make_unique<VadManager>(config, nullptr);
  const auto started = Clock::now();
  // If the load throws, the half-ready manager is destroyed with the unique_ptr, so a caller gets
  // a manager with a model or an exception.
  manager->loadModel(std::nullopt, progress);
  manager->logger_.info(
      fmt::format("VAD system initialized in {:.2f}s", std::chrono::duration<double>(Clock::now() - started).count()));
  return manager;
}

std::unique_ptr<VadManager> VadManager::load(VadConfig config, const fs::path& modelDirectory,
                                             const DownloadUtils::ProgressHandler& progress) {
  auto manager = std::make_unique<VadManager>(config, nullptr);
  const auto started = Clock::now();
  manager->loadModel(modelDirectory, progress);
  manager->logger_.info(
      fmt::format("VAD system initialized in {:.2f}s", std::chrono::duration<double>(Clock::now() - started).count()));
  return manager;
}

fs::path VadManager::defaultModelsDirectory() {
  return MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith";
}

bool VadManager::isAvailable() const {
  const auto hold = gate_->hold();
  return vadModel_ != nullptr;
}

void VadManager::loadModel(const std::optional<fs::path>& base, const DownloadUtils::ProgressHandler& progress) {
  const auto hold = gate_->hold();
  loadModelLocked(base, progress);
}

void VadManager::loadModelLocked(const std::optional<fs::path>& base, const DownloadUtils::ProgressHandler& progress) {
  // The base is the parent of "Models", not the model folder itself.
  const fs::path models = (base ? *base : defaultModelsDirectory()) / "Models";
  const std::string bundle(ModelNames::VAD::sileroVadFile);
  // Logs the host line once per process; after a failed first attempt it
  // logs it, deletes Models/silero-vad and tries once more.
  DownloadUtils::ModelMap loaded =
      DownloadUtils::loadModelsWithRetry(Repo::vad, {bundle}, models, config_.computeUnits, std::nullopt, progress);
  const auto it = loaded.find(bundle);
  // An entry with a null model counts as missing. vadModel_ is assigned only after this check, so
  // a failed load keeps the model that was there before.
  if (it == loaded.end() || !it->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = it->second;
  logger_.info("VAD model loaded successfully");
}

// --- chunks ----------------------------------------------------------------------

std::vector<VadResult> VadManager::processAudioFile(const fs::path& file) {
  const std::vector<float> samples = audioConverter_->resampleAudioFile(file);
  return processSamples(samples);
}

std::vector<VadResult> VadManager::processAudioBuffer(const AudioPcmBuffer& buffer) {
  // The model input is built from raw samples with no format of their own, so the conversion has
  // to happen here.
  const std::vector<float> samples = audioConverter_->isTargetFormat(buffer.format())
                                         ? AudioConverter::extractSamples(buffer)
                                         : audioConverter_->convertBuffer(buffer, audioConverter_->targetFormat());
  return processSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processSamples(samples); }

std::vector<VadResult> VadManager::processSamples(std::span<const float> samples) {
  // The gate is held for the whole run, not per chunk, so another caller waits until all chunks
  // are done.
  const auto hold = gate_->hold();
  return processSamplesLocked(samples);
}

std::vector<VadResult> VadManager::processSamplesLocked(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Rounds up to count a partial last chunk: with a chunk size of 100, 250 samples give (250 + 99)
  // / 100 = 3. Empty input gives no results and never reaches the check for a model.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
    // The last piece may be shorter; processChunkLocked() extends it to full size.
    const std::size_t n = std::min<std::size_t>(chunkSize, samples.size() - at);
    VadResult result = processChunkLocked(samples.subspan(at, n), state);
    // The state is copied before the result is moved into the list, since the next chunk needs it.
    state = result.outputState;
    results.push_back(std::move(result));
  }
  return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  const auto hold = gate_->hold();
  return processChunkLocked(chunk, inputState);
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto started = Clock::now();
  // No input state means the start of a stream.
  const VadState state = inputState ? *inputState : VadState::initial();

  // Exactly one chunk: cut, or extended with its last sample (zeros when empty).
  std::vector<float> samples(static_cast<std::size_t>(chunkSize), 0.0f);
  const std::size_t n = std::min<std::size_t>(chunk.size(), chunkSize);
  // Samples beyond chunkSize are dropped, not carried to the next chunk, so callers must split
  // longer audio themselves.
  std::copy_n(chunk.begin(), n, samples.begin());
  // With a chunk size of 5, the samples 1, 2, 3 become 1, 2, 3, 3, 3. Holding the last value
  // avoids the sudden step to zero that plain zero padding would put into the signal.
  if (n > 0) std::fill(samples.begin() + static_cast<std::ptrdiff_t>(n), samples.end(), chunk[n - 1]);

  ModelOutput output = runModelLocked(samples, state);
  VadResult result;
  result.probability = output.probability;
  // The threshold itself counts as speech: at 0.5, a probability of exactly 0.5 is active.
  result.isVoiceActive = output.probability >= config_.defaultThreshold;
  result.processingTime = std::chrono::duration<double>(Clock::now() - started).count();
  result.outputState.hiddenState = std::move(output.hiddenState);
  result.outputState.cellState = std::move(output.cellState);
  // The tail of this chunk is placed in front of the next one as its context. It comes from the
  // extended samples, so after a short chunk it may hold repeated values.
  result.outputState.context.assign(samples.end() - contextSize, samples.end());
  return result;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) {
  const auto hold = gate_->hold();
  return runModelLocked(chunk, state);
}

VadManager::ModelOutput VadManager::runModelLocked(std::span<const float> chunk, const VadState& state) {
  // Stands outside the try so that notInitialized reaches the caller unchanged instead of being
  // wrapped as a processing failure.
  if (!vadModel_) throw VadError::notInitialized();
  try {
    // Reused from chunk to chunk; safe because chunks never overlap.
    const auto audio =
        memoryOptimizer_->getPooledBuffer("vad_audio_input", {1, modelInputSize}, mlrt::DataType::float32);
    const auto hidden = memoryOptimizer_->getPooledBuffer("vad_hidden_state", {1, stateSize}, mlrt::DataType::float32);
    const auto cell = memoryOptimizer_->getPooledBuffer("vad_cell_state", {1, stateSize}, mlrt::DataType::float32);
    // The pooled arrays may still hold the previous chunk's values, and a shorter context, chunk
    // or state would leave some of them in place without this.
    audio->fill(0.0);
    hidden->fill(0.0);
    cell->fill(0.0);
    copyInto(*audio, state.context, 0, contextSize);
    // The chunk follows the context directly, so the model sees the end of the previous audio and
    // the new audio as one run of samples.
    copyInto(*audio, chunk, contextSize, chunkSize);
    copyInto(*hidden, state.hiddenState, 0, stateSize);
    copyInto(*cell, state.cellState, 0, stateSize);

    const auto output = vadModel_->prediction(mlrt::DictionaryFeatureProvider({
        {"audio_input", audio},
        {"hidden_state", hidden},
        {"cell_state", cell},
    }));

    struct Wanted {
      const char* name;
      const char* logLine;
      const char* error;
      std::int64_t count;
    };
    // The order fixes what values[0], values[1] and values[2] mean in the return below; a
    // reordered table would swap the states or the probability.
    static constexpr Wanted kWanted[] = {
        {"vad_output", "No vad output found", "No VAD output", 1},
        {"new_hidden_state", "No new hidden state output found", "No new hidden state output", stateSize},
        {"new_cell_state", "No new cell state output found", "No new cell state output", stateSize},
    };
    std::vector<float> values[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const auto [array, name] = findOutput(*output, kWanted[i].name);
      if (!array) {
        logger_.error(kWanted[i].logLine);
        // Caught by the handler below like any other failure, so it is logged a second time and
        // its description ends up inside the error that leaves this method.
        throw VadError::modelProcessingFailed(kWanted[i].error);
      }
      // The values are copied out of the output arrays, so the returned states do not depend on
      // the prediction's lifetime.
      values[i] = readFloats(*array, name, kWanted[i].count);
    }
    return {values[0][0], std::move(values[1]), std::move(values[2])};
  } catch (...) {
    const std::string description = errorDescription(std::current_exception());
    logger_.error("Model processing failed: " + description);
    // Whatever went wrong inside, callers see one error type, with the original cause kept in its
    // description.
    throw VadError::modelProcessingFailed(description);
  }
}

// --- segmentation -----------------------------------------------------------------

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  // The gate is released once the probabilities exist; the segmentation after it needs only them
  // and config_.
  const auto results = processSamples(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const auto segments = segmentSpeech(samples, config);
  const auto total = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> pieces;
  pieces.reserve(segments.size());
  for (const VadSegment& segment : segments) {
    // Seconds are turned back into sample positions here, so rounding could put one past the end.
    // Clamping start to the total and end to at least start keeps both iterators in range; at
    // worst a piece is empty.
    const std::int64_t start = std::clamp<std::int64_t>(vad_segmentation::sampleCount(segment.startTime), 0, total);
    const std::int64_t end = std::clamp<std::int64_t>(vad_segmentation::sampleCount(segment.endTime), start, total);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  // No results or no audio means no segments, and the segmentation code is not called.
  if (results.empty() || totalSamples <= 0) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const VadResult& r : results) probabilities.push_back(r.probability);
  std::vector<VadSegment> segments;
  for (auto [start, end] :
       vad_segmentation::speechSampleRanges(probabilities, totalSamples, config, config_.defaultThreshold)) {
    // Keeps padded ranges within the audio: with 1000 samples in all, a range from -20 to 1040
    // becomes 0 to 1000. The end is clamped against the already clamped start, so a segment never
    // has negative length.
    start = std::clamp<std::int64_t>(start, 0, totalSamples);
    end = std::clamp<std::int64_t>(end, start, totalSamples);
    segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
  }
  return segments;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  // The manager stores nothing about the stream. The caller must pass the returned state into the
  // next call, and can run several streams through one manager by keeping a state for each.
  const VadResult result = processChunk(chunk, state.modelState);
  // The step gets the real length of the chunk, not the padded or cut length the model saw, so
  // stream positions follow the audio actually received.
  VadStreamResult next =
      vad_segmentation::streamingStep(state, result.probability, static_cast<std::int64_t>(chunk.size()), config,
                                      config_.defaultThreshold, returnSeconds, timeResolution);
  // Must come after the step, which was given the old state; without it the next chunk would run
  // on outdated model state.
  next.state.modelState = result.outputState;
  return next;
}

}  // namespace vocalith
