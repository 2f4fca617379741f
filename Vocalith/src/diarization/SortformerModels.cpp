/*
 * Loads the Sortformer model, from a download or a local path, and runs it on one chunk together
 * with the speaker cache and the queue. The input arrays are allocated once and reused by each
 * call, so calls on one object must not overlap. A state version tells runMainModel whether the
 * cache and queue already in those arrays still hold, in which case only the queue's new end is
 * copied. Outputs are looked up by name, with fallbacks, and returned as plain vectors.
 */
#include "vocalith/diarization/SortformerModels.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "foundation/ModelLoading.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/SystemInfo.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

const AppLogger& storeLogger() {
  static const AppLogger logger(LogCategory::sortformerModels);
  return logger;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies what fits and clears the rest of the array.
void fillFloats(mlrt::MultiArray& array, std::span<const float> values) {
  // An array of another type is left as it is.
  if (array.dataType() != mlrt::DataType::float32) return;
  const std::int64_t n = std::min<std::int64_t>(array.count(), static_cast<std::int64_t>(values.size()));
  float* data = array.dataAs<float>();
  // One block copy works only without gaps between elements; other layouts go through setValue
  // index by index. Either way, 4 values in an array of 10 leave 6 zeros behind them.
  if (array.isContiguous()) {
    std::memcpy(data, values.data(), static_cast<std::size_t>(n) * sizeof(float));
    std::fill(data + n, data + array.count(), 0.0f);
    return;
  }
  for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, i < n ? values[static_cast<std::size_t>(i)] : 0.0);
}

// The array must hold int32, and value must fit into it.
void setLength(mlrt::MultiArray& array, std::int64_t value) {
  array.dataAs<std::int32_t>()[array.offsetOf(0)] = static_cast<std::int32_t>(value);
}

// A missing output and one of the wrong type both give null, so callers can simply try the next
// name.
mlrt::MultiArrayPtr outputOfType(const mlrt::FeatureProvider& output, const std::string& name, mlrt::DataType type) {
  mlrt::MultiArrayPtr array = output.multiArray(name);
  return array && array->dataType() == type ? array : nullptr;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<mlrt::Model> mainModel,
                                   double compilationDuration)
    : mainModel_(std::move(mainModel)), compilationDuration_(compilationDuration), config_(config) {
  using mlrt::DataType;
  // The shapes are fixed by the configuration. Shorter input is filled up with zeros, and the
  // three length arrays tell the model how much of it counts.
  chunkArray_ =
      memoryOptimizer_.createAlignedArray({1, config.chunkInputMelFrames(), config.melFeatures}, DataType::float32);
  fifoArray_ = memoryOptimizer_.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, DataType::float32);
  spkcacheArray_ =
      memoryOptimizer_.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, DataType::float32);
  chunkLengthArray_ = memoryOptimizer_.createAlignedArray({1}, DataType::int32);
  fifoLengthArray_ = memoryOptimizer_.createAlignedArray({1}, DataType::int32);
  spkcacheLengthArray_ = memoryOptimizer_.createAlignedArray({1}, DataType::int32);
}

std::shared_ptr<SortformerModels> SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<fs::path>& cacheDirectory, mlrt::ComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progressHandler) {
  const AppLogger& logger = storeLogger();
  logger.info("Loading Sortformer models from HuggingFace...");
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // The bundle name comes from the variant, so a configuration without one fails before anything
  // is downloaded.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string bundle(ModelNames::Sortformer::bundleName(*config.modelVariant));
  logger.info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
  SystemInfoReporter::shared().logOnce(DownloadUtils::logger());

  const DownloadUtils::ModelMap models =
      detail::loadWithOneRefetch(DownloadUtils::logger(), root / std::string(Repo::sortformer.folderName()), [&] {
        return DownloadUtils::loadModels(Repo::sortformer, {bundle}, root, computeUnits, bundle, progressHandler);
      });
  const auto found = models.find(bundle);
  // A bundle absent from the map and one present without a model are the same failure.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  // Includes the download, and is what the object later reports as its compilation duration.
  const double elapsed = secondsSince(started);
  logger.info(fmt::format("Sortformer models loaded from HuggingFace in {:.2f}s", elapsed));
  return std::make_shared<SortformerModels>(config, found->second, elapsed);
}

// Compiles the model into a temporary folder, loads it from there and deletes the folder. The
// duration kept covers both compiling and loading.
std::shared_ptr<SortformerModels> SortformerModels::load(const SortformerConfig& config,
                                                         const fs::path& mainModelPath) {
  const AppLogger& logger = storeLogger();
  logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto started = std::chrono::steady_clock::now();
  logger.info("Compiling main model...");
  const fs::path compiled = mlrt::Model::compileModel(mainModelPath);
  // The compiled copy lives in a temporary folder of its own; the loaded
  // model no longer needs it on disk.
  struct RemoveFolder {
    fs::path folder;
    // Runs on leaving load, also when loading throws. The error_code overload keeps a failed
    // removal from throwing out of the destructor. The parent folder goes with everything in it,
    // so it must hold nothing but the compiled model.
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{compiled.parent_path()};
  std::shared_ptr<mlrt::Model> model = loadMLModel(compiled, makeConfiguration(mlrt::ComputeUnits::all));
  logger.info("Loaded main Sortformer model");
  const double elapsed = secondsSince(started);
  logger.info(fmt::format("Models loaded in {:.2f}s", elapsed));
  return std::make_shared<SortformerModels>(config, std::move(model), elapsed);
}

// Counting starts at 1 because runMainModel takes 0 to mean no version. The counter is shared by
// the whole process, so two diarizers using the same models object cannot mistake each other's
// state for their own. Relaxed order is enough, as only distinct numbers matter.
std::uint64_t SortformerModels::newStateVersion() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength) {
  // Version 0 forces a full copy of cache and queue, and because it is stored, the next versioned
  // call copies in full as well.
  return runMainModel(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength, 0);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 std::uint64_t stateVersion) {
  // The chunk differs in every call, so it is rewritten whatever the version says.
  fillFloats(*chunkArray_, chunk);
  // Between the frames moving from the queue into the cache, every few
  // chunks, the cache stays and the queue grows.
  if (stateVersion == 0 || stateVersion != stateVersion_ || fifo.size() < fifoValuesWritten_ ||
      !fifoArray_->isContiguous()) {
    fillFloats(*fifoArray_, fifo);
    fillFloats(*spkcacheArray_, spkcache);
  } else {
    const auto capacity = static_cast<std::size_t>(fifoArray_->count());
    const std::size_t end = std::min(fifo.size(), capacity);
    // With 6144 values written and a queue of 9216, only the last 3072 are copied. Values beyond
    // the array's capacity are left out.
    if (end > fifoValuesWritten_) {
      std::memcpy(fifoArray_->dataAs<float>() + fifoValuesWritten_, fifo.data() + fifoValuesWritten_,
                  (end - fifoValuesWritten_) * sizeof(float));
    }
  }
  // Recorded before the prediction, because the arrays hold this state even if the model throws; a
  // retry with the same version can then build on them.
  stateVersion_ = stateVersion;
  fifoValuesWritten_ = std::min(fifo.size(), static_cast<std::size_t>(fifoArray_->count()));
  setLength(*chunkLengthArray_, chunkLength);
  setLength(*fifoLengthArray_, fifoLength);
  setLength(*spkcacheLengthArray_, spkcacheLength);

  const ZeroCopyDiarizerFeatureProvider input({
      {"chunk", mlrt::FeatureValue(chunkArray_)},
      {"chunk_lengths", mlrt::FeatureValue(chunkLengthArray_)},
      {"spkcache", mlrt::FeatureValue(spkcacheArray_)},
      {"spkcache_lengths", mlrt::FeatureValue(spkcacheLengthArray_)},
      {"fifo", mlrt::FeatureValue(fifoArray_)},
      {"fifo_lengths", mlrt::FeatureValue(fifoLengthArray_)},
  });
  const mlrt::FeatureProviderPtr output = mainModel_->prediction(input);

  using mlrt::DataType;
  MainModelOutput result;
  // The _out name takes precedence; the plain name serves models that export it instead.
  mlrt::MultiArrayPtr preds = outputOfType(*output, "speaker_preds_out", DataType::float32);
  if (!preds) preds = outputOfType(*output, "speaker_preds", DataType::float32);
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  result.predictions = preds->toFloats();

  mlrt::MultiArrayPtr lengths = output->multiArray("chunk_pre_encoder_lengths_out");
  // An empty array is treated like a missing one, as value(0) below needs an element.
  if (!lengths || lengths->count() < 1) lengths = output->multiArray("chunk_pre_encoder_lengths");
  if (!lengths || lengths->count() < 1) {
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  result.chunkLength = static_cast<std::int64_t>(lengths->value(0));

  mlrt::MultiArrayPtr embeddings = outputOfType(*output, "chunk_pre_encoder_embs_out", DataType::float32);
  // Single precision is tried under both names before half precision, which is accepted only under
  // the _out name.
  if (!embeddings) embeddings = outputOfType(*output, "chunk_pre_encoder_embs", DataType::float32);
  // Half precision is widened value by value.
  if (!embeddings) embeddings = outputOfType(*output, "chunk_pre_encoder_embs_out", DataType::float16);
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.chunkEmbeddings = embeddings->toFloats();
  return result;
}

}  // namespace vocalith
