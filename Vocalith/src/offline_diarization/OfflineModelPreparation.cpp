// How the manager comes to hold its models, and the embedding export.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>

#include "mlrt/Model.hpp"
#include "vocalith/foundation/EncodingError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/Repo.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"
#include "vocalith/offline_diarization/OfflineEmbeddingExtractor.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The shortest decimal text that reads back as the same value of T; refuses what JSON cannot hold.
template <typename T>
void appendNumber(std::string& out, T value, const std::string& path) {
  // NaN and infinities have no JSON form. The path in the error names the exact value, such as
  // [2].rho128[5].
  if (!std::isfinite(value)) {
    throw EncodingError(EncodingError::Kind::invalidValue, path,
                        "Unable to encode " + fmt::format("{}", value) + " in JSON.");
  }
  // The shortest round-trip form of a float or double is well under 64 characters, so the
  // conversion cannot run out of room.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// An empty vector is written as []. The element index is added to the path so that a refused value
// can be located.
template <typename T>
void appendArray(std::string& out, const std::vector<T>& values, const std::string& path) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    appendNumber(out, values[i], path + "[" + std::to_string(i) + "]");
  }
  out += ']';
}

}  // namespace

// Replaces any models already held. From then on prepareModels returns early unless a redownload
// is forced. No prewarming happens on this route.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Does nothing when the folder is absent and throws when removal fails; prepareModels turns that
// into a warning.
void OfflineDiarizerManager::removeCachedRepository(const fs::path& base) const {
  const fs::path folder = base / std::string(Repo::diarizer.folderName());
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed.
  const bool present = fs::exists(fs::symlink_status(folder, error));
  if (!present) return;
  fs::remove_all(folder, error);
  if (error) throw fs::filesystem_error("cannot remove the cached repository", folder, error);
}

// Makes up to two load attempts. If the first fails, the cached repository is removed and the load
// is tried once more; if that fails too, the second error reaches the caller and the first is
// found only in the log.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory, bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // The path is tidied as text only, so the directory need not exist yet: a/../b becomes b.
  const fs::path base =
      (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    // A failed purge does not stop the reload; the load then works with whatever is still on disk.
    try {
      removeCachedRepository(base);
    } catch (...) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " +
                      errorDescription(std::current_exception()));
    }
  }
  // Loading goes into a local first, so models_ keeps its earlier value if both attempts throw.
  std::optional<OfflineDiarizerModels> loaded;
  try {
    loaded = OfflineDiarizerModels::load(base);
  } catch (...) {
    logger_.error("Initial offline diarizer model load failed: " + errorDescription(std::current_exception()));
    logger_.info("Attempting fallback download and compilation");
    try {
      // Clearing the folder keeps the second attempt from meeting the same files that may have
      // made the first one fail.
      removeCachedRepository(base);
    } catch (...) {
      logger_.warning("Failed to remove cached diarizer repo before fallback: " +
                      errorDescription(std::current_exception()));
    }
    try {
      loaded = OfflineDiarizerModels::load(base);
    } catch (...) {
      logger_.error("Fallback offline diarizer model load failed: " + errorDescription(std::current_exception()));
      throw;
    }
    models_ = std::move(loaded);
    logger_.info("Offline diarizer models initialized");
    // Runs after models_ is set, and prewarmModels swallows its own errors, so a failed prewarm
    // cannot undo a successful load.
    prewarmModels(*models_);
    logger_.info(fmt::format("Fallback download + compile completed in {:.2f}s at {}", models_->compilationDuration,
                             base.string()));
    return;
  }
  models_ = std::move(loaded);
  logger_.info("Offline diarizer models initialized");
  prewarmModels(*models_);
  logger_.info("Offline diarizer models loaded from " + base.string());
}

// Each stage has its own try block and its own timer, so a failure in segmentation does not keep
// the embedding stack from being warmed. Failures are logged at debug level and go no further.
void OfflineDiarizerManager::prewarmModels(const OfflineDiarizerModels& models) const {
  auto started = Clock::now();
  try {
    prewarmSegmentation(models);
    logger_.debug(fmt::format("Segmentation model prewarmed in {:.3f}s", secondsSince(started)));
  } catch (...) {
    logger_.debug("Segmentation prewarm skipped: " + errorDescription(std::current_exception()));
  }
  started = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug(fmt::format("Embedding stack prewarmed in {:.3f}s", secondsSince(started)));
  } catch (...) {
    logger_.debug("Embedding prewarm skipped: " + errorDescription(std::current_exception()));
  }
}

// Runs one prediction on a silent window and discards the output. Exceptions are left to
// prewarmModels.
void OfflineDiarizerManager::prewarmSegmentation(const OfflineDiarizerModels& models) const {
  const std::int64_t window = config_.segmentation.windowSampleCount().value_or(0);
  const auto array = ANEMemoryOptimizer().createAlignedArray({1, 1, window}, mlrt::DataType::float32);
  // Filled explicitly so that the model is given silence and not whatever the new array holds.
  array->fill(0);
  const ZeroCopyDiarizerFeatureProvider input({{"audio", array}});
  (void)models.segmentationModel->prediction(input);
}

// Sends one silent window through a temporary extractor built on the same models, so that the
// whole chain is exercised and not just a single model.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
  const auto window =
      static_cast<std::size_t>(std::max<std::int64_t>(config_.segmentation.windowSampleCount().value_or(0), 0));
  const std::vector<float> silence(window, 0.0f);
  SegmentationOutput segmentation;
  segmentation.logProbs = {{{0.0f}}};
  // One chunk, one frame, one speaker. The weight is 1 because the embedding stage skips a speaker
  // whose mask sums to 0 and would not reach the embedding model.
  segmentation.speakerWeights = {{{1.0f}}};
  segmentation.numChunks = 1;
  segmentation.numFrames = 1;
  segmentation.numSpeakers = 1;
  segmentation.chunkOffsets = {0.0};
  // The single frame spans the whole window. The floor of 0.001 keeps the duration positive even
  // if the configured window is 0.
  segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  (void)extractor.extractEmbeddings(silence, segmentation);
}

// Builds one compact JSON array with an object per embedding, in input order. Assignments are
// matched by position, and an embedding without one gets cluster -1: with three embeddings and two
// assignments, the third is written as -1.
std::string OfflineDiarizerManager::exportJson(const std::vector<TimedEmbedding>& embeddings,
                                               const std::vector<std::int64_t>& assignments) {
  std::string out = "[";
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& e = embeddings[i];
    const std::string path = "[" + std::to_string(i) + "]";
    const std::int64_t cluster = i < assignments.size() ? assignments[i] : -1;
    if (i) out += ',';
    // Doubled braces are how fmt writes a literal brace. The integers can go straight through fmt,
    // while times and vectors use appendNumber so that non-finite values are refused.
    out += fmt::format("{{\"chunkIndex\":{},\"speakerIndex\":{},\"startFrame\":{},\"endFrame\":{},\"startTime\":",
                       e.chunkIndex, e.speakerIndex, e.startFrame, e.endFrame);
    appendNumber(out, e.startTime, path + ".startTime");
    out += ",\"endTime\":";
    appendNumber(out, e.endTime, path + ".endTime");
    out += ",\"embedding256\":";
    appendArray(out, e.embedding256, path + ".embedding256");
    out += ",\"rho128\":";
    appendArray(out, e.rho128, path + ".rho128");
    out += fmt::format(",\"cluster\":{}}}", cluster);
  }
  return out + "]";
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
  // Encoded whole before the file is touched: a value JSON cannot hold leaves any old file as it was.
  const std::string text = exportJson(embeddings, assignments);
  // Binary mode keeps the bytes exactly as encoded. Opening the stream does not create missing
  // parent folders; that case ends in the exception below.
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so a full disk may show up only here. The stream is
  // therefore tested after the close and not just after the write.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  logger_.info(fmt::format("Exported {} embeddings to {}", embeddings.size(), path));
}

}  // namespace vocalith
