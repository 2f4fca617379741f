/*
 * Turns audio into timed segments, each tied to a speaker id. performCompleteDiarization checks
 * the settings, cuts the samples into chunks and gives each to processChunk, which runs
 * segmentation, extracts an embedding per local speaker slot, has speakerManager_ match the slots
 * to speakers and emits segments. speakerManager_ is kept between chunks and calls, which is what
 * lets a voice hold on to its id. initialize has to come first, and a diarization holds callMutex_
 * from start to end, so a second one or a change of models waits for it.
 */
#include "vocalith/diarization/DiarizerManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>

#include "diarization/TextForms.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;
using diarization_text::floatText;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

float norm(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace

const DiarizerConfig& DiarizerConfig::defaultConfig() {
  static const DiarizerConfig config;
  return config;
}

// Both speaker thresholds come from the one setting: a clusteringThreshold of 0.5 gives 0.6 and
// 0.4. They are worked out here, once, at construction.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_(LogCategory::diarizerManager),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

bool DiarizerManager::isAvailable() const {
  std::lock_guard lock(callMutex_);
  return models_.has_value();
}

std::shared_ptr<mlrt::Model> DiarizerManager::segmentationModel() const {
  std::lock_guard lock(callMutex_);
  return models_ ? models_->segmentationModel : nullptr;
}

std::shared_ptr<EmbeddingExtractor> DiarizerManager::embeddingExtractor() const {
  std::lock_guard lock(callMutex_);
  return embeddingExtractor_;
}

void DiarizerManager::setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
  std::lock_guard lock(callMutex_);
  embeddingExtractor_ = std::move(extractor);
}

void DiarizerManager::initialize(DiarizerModels models) {
  std::lock_guard lock(callMutex_);
  logger_.info("Initializing diarization system");
  // Built before models is moved from below, since the move may leave embeddingModel empty.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

// Drops the models but keeps the extractor and the speakers. Diarization and embedding extraction
// throw notInitialized until initialize runs again.
void DiarizerManager::cleanup() {
  std::lock_guard lock(callMutex_);
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
  std::lock_guard lock(callMutex_);
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  // The length of the mask is read from the second dimension of the model's declared output, so
  // segmentation does not have to run to learn it.
  const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
  const auto segments = outputs.find("segments");
  if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
      segments->second.multiArrayConstraint->shape.size() < 2 || segments->second.multiArrayConstraint->shape[1] < 1) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const std::int64_t frames = segments->second.multiArrayConstraint->shape[1];
  // One mask, all ones: the whole audio is taken as a single speaker's, with no overlap removed.
  const std::vector<std::vector<float>> masks = {std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
  // A fixed minimum here, not the configuration's.
  std::vector<std::vector<float>> embeddings = embeddingExtractor_->getEmbeddings(audio, masks, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return std::move(embeddings.front());
}

DiarizerManager::Chunking DiarizerManager::checkedChunking(std::int64_t sampleRate) const {
  const std::pair<const char*, float> values[] = {
      {"clusteringThreshold", config_.clusteringThreshold},
      {"minSpeechDuration", config_.minSpeechDuration},
      {"minEmbeddingUpdateDuration", config_.minEmbeddingUpdateDuration},
      {"minSilenceGap", config_.minSilenceGap},
      {"minActiveFramesCount", config_.minActiveFramesCount},
      {"chunkDuration", config_.chunkDuration},
      {"chunkOverlap", config_.chunkOverlap},
  };
  // Finiteness is settled first: NaN would slip through the comparisons further down, and casting
  // NaN or infinity to an integer is undefined.
  for (const auto& [name, value] : values) {
    if (!std::isfinite(value)) {
      throw DiarizerError::processingFailed(fmt::format("{} ({}) is not a finite number", name, floatText(value)));
    }
  }
  if (sampleRate <= 0)
    throw DiarizerError::processingFailed(fmt::format("sampleRate ({}) must be positive", sampleRate));
  // Whole seconds, halves away from zero.
  const float chunkSeconds = std::round(config_.chunkDuration);
  const float overlapSeconds = std::round(config_.chunkOverlap);
  const std::int64_t windowSeconds = modelWindowSamples / 16000;
  if (chunkSeconds < 1) {
    throw DiarizerError::processingFailed(fmt::format("chunkDuration ({}) rounds to {} s: the chunks would not advance",
                                                      floatText(config_.chunkDuration), floatText(chunkSeconds)));
  }
  // The float comparison comes first, so the cast after it only sees small values. Dividing the
  // window by the rate, rather than multiplying the seconds, cannot overflow for a huge
  // sampleRate. The window is 160000 samples, so 48000 Hz input allows chunks of at most 3 s.
  if (chunkSeconds > static_cast<float>(windowSeconds) ||
      static_cast<std::int64_t>(chunkSeconds) > modelWindowSamples / sampleRate) {
    throw DiarizerError::processingFailed(
        fmt::format("chunkDuration ({}) makes chunks of {} s at {} Hz, longer than the model window of {} samples "
                    "(10 s at 16 kHz): the rest of each chunk would go unanalysed",
                    floatText(config_.chunkDuration), floatText(chunkSeconds), sampleRate, modelWindowSamples));
  }
  if (overlapSeconds < 0) {
    throw DiarizerError::processingFailed(
        fmt::format("chunkOverlap ({}) is negative: the audio between the chunks would go unanalysed",
                    floatText(config_.chunkOverlap)));
  }
  // The rounded values are compared: a 2.4 s chunk with a 1.6 s overlap becomes 2 and 2, a step of
  // 0, and the chunk loop would never end.
  if (overlapSeconds >= chunkSeconds) {
    throw DiarizerError::processingFailed(
        fmt::format("chunkOverlap ({}) is not shorter than chunkDuration ({}): the chunks would not advance",
                    floatText(config_.chunkOverlap), floatText(config_.chunkDuration)));
  }
  // Chunks of 10 s with 2 s of overlap at 16000 Hz give 160000 samples per chunk and a step of
  // 128000.
  const std::int64_t chunkSize = static_cast<std::int64_t>(chunkSeconds) * sampleRate;
  const std::int64_t overlap = static_cast<std::int64_t>(overlapSeconds) * sampleRate;
  return {chunkSize, chunkSize - overlap};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
  std::lock_guard lock(callMutex_);
  if (!models_) throw DiarizerError::notInitialized();
  const Chunking chunking = checkedChunking(sampleRate);
  // One buffer serves all the chunks, which saves an allocation per chunk; processChunk clears it
  // each time.
  std::vector<float> padded(static_cast<std::size_t>(std::max<std::int64_t>(chunking.chunkSize, 1)), 0.0f);

  std::vector<TimedSpeakerSegment> segments;
  double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
  const auto count = static_cast<std::int64_t>(samples.size());
  // For 20 s of audio, 10 s chunks and an 8 s step, chunks start at 0, 8 and 16 s and the last
  // holds 4 s. Segments are sorted within a chunk only, and those from overlapping audio are not
  // merged here, so the full list can step back in time. Empty input runs no chunk and gives an
  // empty result.
  for (std::int64_t start = 0; start < count; start += chunking.step) {
    const std::int64_t length = std::min(chunking.chunkSize, count - start);
    const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
    ChunkResult chunk = processChunk(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                                     *models_, chunking.chunkSize, padded, offset);
    std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
    segmentationSeconds += chunk.segmentationSeconds;
    embeddingSeconds += chunk.embeddingSeconds;
    clusteringSeconds += chunk.clusteringSeconds;
  }
  // Nothing lies between the two readings.
  const auto postStart = Clock::now();
  const double postProcessingSeconds = secondsBetween(postStart, Clock::now());

  // The speaker embeddings and timings are gathered only in debug mode; otherwise the result
  // carries just the segments.
  if (!config_.debugMode) return DiarizationResult(std::move(segments));
  DiarizationResult::SpeakerDatabase database;
  for (const auto& [id, speaker] : speakerManager_.speakers()) database.emplace(id, speaker->currentEmbedding());
  PipelineTimings timings(models_->compilationDuration, 0, segmentationSeconds, embeddingSeconds, clusteringSeconds,
                          postProcessingSeconds);
  return DiarizationResult(std::move(segments), std::move(database), timings);
}

// Builds one mask per local speaker slot. A frame whose summed activity reaches overlapLimit stays
// 0 in all three, so that mixed voices do not blur an embedding. Such frames still count in the
// totals that processChunk adds up.
std::vector<std::vector<float>> DiarizerManager::embeddingMasks(
    const std::vector<SegmentationProcessor::FrameActivity>& activity) {
  constexpr std::size_t speakers = 3;
  const std::size_t frames = activity.size();
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
  for (std::size_t f = 0; f < frames; ++f) {
    const auto& a = activity[f];
    if (a[0] + a[1] + a[2] >= overlapLimit) continue;
    for (std::size_t k = 0; k < speakers; ++k) masks[k][f] = a[k];
  }
  return masks;
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk, const DiarizerModels& models,
                                                           std::int64_t chunkSize, std::vector<float>& paddedBuffer,
                                                           double chunkOffset) {
  ChunkResult result;
  const auto start = Clock::now();
  if (static_cast<std::int64_t>(paddedBuffer.size()) != chunkSize) {
    paddedBuffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
  }
  // The buffer still holds the previous chunk; without this, a short last chunk would be followed
  // by old audio instead of silence.
  std::fill(paddedBuffer.begin(), paddedBuffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), paddedBuffer.size()), paddedBuffer.begin());

  SegmentationProcessor::Result segmentation =
      segmentationProcessor_.speakerActivity(paddedBuffer, *models.segmentationModel, modelWindowSamples);
  const std::vector<SegmentationProcessor::FrameActivity>& activity = segmentation.activity.front();
  const auto embeddingStart = Clock::now();
  result.segmentationSeconds = secondsBetween(start, embeddingStart);

  // setEmbeddingExtractor can store null, so having models does not guarantee an extractor.
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  constexpr std::size_t speakers = 3;
  const std::size_t frames = activity.size();
  const std::vector<std::vector<float>> embeddings =
      embeddingExtractor_->getEmbeddings(paddedBuffer, embeddingMasks(activity), config_.minActiveFramesCount);
  const auto clusteringStart = Clock::now();
  result.embeddingSeconds = secondsBetween(embeddingStart, clusteringStart);

  // Summed activity per slot, in frames: it decides whether the slot is used, gives its speech
  // duration and feeds the segment score.
  std::array<float, speakers> totals{};
  for (const auto& a : activity) {
    for (std::size_t k = 0; k < speakers; ++k) totals[k] += a[k];
  }
  std::array<std::string, speakers> ids;
  for (std::size_t k = 0; k < speakers; ++k) {
    // Written as a negated comparison so that a NaN total is skipped as well.
    if (!(totals[k] > config_.minActiveFramesCount) || k >= embeddings.size()) continue;
    // A slot refused here, or one for which assignSpeaker returns nothing, keeps an empty id and
    // yields no segments below.
    if (!AudioValidation::isValidEmbedding(embeddings[k])) continue;
    const auto speaker =
        speakerManager_.assignSpeaker(embeddings[k], totals[k] * static_cast<float>(frameStepSeconds), std::nullopt);
    if (speaker) ids[k] = speaker->id();
  }
  result.clusteringSeconds = secondsBetween(clusteringStart, Clock::now());

  for (std::size_t k = 0; k < speakers; ++k) {
    if (totals[k] < config_.minActiveFramesCount) continue;
    const bool usable = !ids[k].empty() && k < embeddings.size();
    // The embedding's length divided by 10 and capped at 1: a length of 4 gives 0.4, and 10 or
    // more gives 1.
    const float quality = usable ? std::min(norm(embeddings[k]) / 10.0f, 1.0f) : 0.0f;
    const auto emit = [&](std::size_t a, std::size_t b) {
      if (!usable) return;
      const double startTime = chunkOffset + frameStepSeconds * static_cast<double>(a);
      const double endTime = chunkOffset + frameStepSeconds * static_cast<double>(b);
      // Each run of active frames is tested alone. Pauses are not bridged, so two short runs on
      // either side of one can both be dropped.
      if (!(config_.minSpeechDuration <= static_cast<float>(endTime - startTime))) return;
      result.segments.emplace_back(ids[k], embeddings[k], static_cast<float>(startTime), static_cast<float>(endTime),
                                   totals[k] / static_cast<float>(b - a) * quality);
    };
    // Frame 0 is a valid start, so the largest index stands for "no run open".
    constexpr std::size_t closed = static_cast<std::size_t>(-1);
    std::size_t open = closed;
    for (std::size_t f = 0; f < frames; ++f) {
      const auto& a = activity[f];
      bool otherActive = false;
      for (std::size_t j = 0; j < speakers; ++j) otherActive = otherActive || (j != k && a[j] > activityLevel);
      // While another slot is active, this one is judged by overlappedActivityLevel instead. Each
      // slot is scanned on its own, so two speakers can have segments that overlap in time.
      const bool active = otherActive ? a[k] > overlappedActivityLevel : a[k] > activityLevel;
      if (active && open == closed) {
        open = f;
      } else if (!active && open != closed) {
        // f is the first inactive frame, so the end is exclusive: active frames 3 to 5 emit 3 and
        // 6, a length of three steps.
        emit(open, f);
        open = closed;
      }
    }
    // Closes a run that lasts to the end of the chunk. Speech that goes on into the next chunk
    // becomes a separate segment there.
    if (open != closed) emit(open, frames);
  }
  // Segments were gathered slot by slot, so they need sorting by time; a stable sort keeps slot
  // order for equal starts.
  std::stable_sort(result.segments.begin(), result.segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds() < b.startTimeSeconds();
                   });
  return result;
}

}  // namespace vocalith
