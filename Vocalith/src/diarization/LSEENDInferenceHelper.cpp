/*
 * Loads an LS-EEND model with its metadata and runs it one frame at a time. load() reads and
 * validates the description, compiles the model or finds it in a cache keyed by a fingerprint of
 * its files, and allocates the input arrays. A caller starts from makeInitialState() and passes
 * the state returned by one predictStep() into the next, so the recurrent state lives with the
 * caller and not in the engine. The input arrays are shared by all steps and guarded by lock_.
 */
#include "vocalith/diarization/LSEENDInferenceHelper.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "foundation/FileOperations.hpp"
#include "mlrt/Model.hpp"
#include "support/whole_file.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

// Throws with the reader's own reason instead of passing on an empty text. The cap comes to 16
// MiB.
std::string readFile(const fs::path& path) {
  // A description is a few KB of JSON.
  constexpr std::uint64_t kMaxDescriptionBytes = 16u << 20;
  support::whole_file text = support::read_whole_file(path, kMaxDescriptionBytes);
  if (!text) {
    throw fs::filesystem_error("cannot read the model description: " + text.reason(), path, text.error_code());
  }
  return std::move(text.bytes);
}

// lstat() describes a symbolic link itself and not its target, which is how typeName() comes to
// report links.
struct stat attributes(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw fs::filesystem_error("cannot read the attributes", path, std::error_code(errno, std::generic_category()));
  }
  return info;
}

std::string typeName(mode_t mode) {
  if (S_ISREG(mode)) return "regular";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISCHR(mode)) return "character-device";
  if (S_ISBLK(mode)) return "block-device";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown";
}

// A 1024-byte file changed 1.5 s after the start of 2001 (UTC) gives
// "weights.bin|regular|1024|1.5". modelFingerprint() hashes this text, so changing the format
// gives models new cache names and leaves their present entries unused.
std::string line(const std::string& relative, const struct stat& info) {
  const double modified = static_cast<double>(info.st_mtim.tv_sec) - kReferenceDateOffset +
                          static_cast<double>(info.st_mtim.tv_nsec) * 1e-9;
  return fmt::format("{}|{}|{}|{}\n", relative, typeName(info.st_mode), static_cast<long long>(info.st_size), modified);
}

bool hidden(const fs::path& entry) { return entry.filename().string().starts_with("."); }

// The result is a new float32 array whatever the source holds. A float32 source is copied as a
// block with regard to strides, and other types are converted value by value.
mlrt::MultiArrayPtr copyOf(const mlrt::MultiArray& source, ANEMemoryOptimizer* optimizer) {
  mlrt::MultiArrayPtr copy = optimizer
                                 ? optimizer->createAlignedArray(source.shape(), mlrt::DataType::float32)
                                 : ANEMemoryUtils::createAlignedArray(source.shape(), mlrt::DataType::float32, false);
  if (source.dataType() == mlrt::DataType::float32) {
    ANEMemoryUtils::copyStrided(source, *copy);
  } else {
    for (std::int64_t i = 0; i < source.count(); ++i) copy->setValue(i, source.value(i));
  }
  return copy;
}

}  // namespace

// Gives the new state arrays of its own. A DiarizerError passes through unchanged, and anything
// else thrown while copying is reported as a failed allocation.
LSEENDModelState LSEENDModelState::copy() const {
  std::array<mlrt::MultiArrayPtr, 6> arrays;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    try {
      arrays[i] = copyOf(*arrays_[i], nullptr);
    } catch (const DiarizerError&) {
      throw;
    } catch (...) {
      throw DiarizerError::memoryAllocationFailed();
    }
  }
  return LSEENDModelState(std::move(arrays));
}

LSEENDInferenceHelper::LSEENDInferenceHelper() : logger_(LogCategory::lseendInferenceHelper) {}

// The steps build on one another: the metadata is validated before rates and sizes are taken from
// it, and featureConfig_ is set before it makes the spectrogram, which the offline extractor then
// shares. A throw at any step destroys the half-built engine, so callers get a complete one or
// none.
std::shared_ptr<LSEENDInferenceHelper> LSEENDInferenceHelper::load(const LSEENDModelDescriptor& descriptor,
                                                                   mlrt::ComputeUnits computeUnits) {
  std::shared_ptr<LSEENDInferenceHelper> engine(new LSEENDInferenceHelper());
  engine->descriptor_ = descriptor;
  engine->computeUnits_ = computeUnits;
  engine->metadata_ = LSEENDModelMetadata::fromJson(readFile(descriptor.metadataURL));
  engine->metadata_.validate();
  const LSEENDModelMetadata& m = engine->metadata_;
  engine->featureConfig_ = LSEENDFeatureConfig(m);
  engine->targetSampleRate_ = m.resolvedSampleRate();
  engine->modelFrameHz_ = m.frameHz;
  engine->streamingLatencySeconds_ = m.streamingLatencySeconds();
  engine->decodeMaxSpeakers_ = m.maxNspks;
  engine->melSpectrogram_ = engine->featureConfig_.makeSpectrogram();
  engine->model_ = loadMLModel(compiledModelURL(descriptor.modelURL), makeConfiguration(computeUnits));
  engine->offlineFeatureExtractor_ = std::make_unique<LSEENDOfflineFeatureExtractor>(m, engine->melSpectrogram_);
  // These three arrays are allocated once and rewritten by predictStep(), which saves an
  // allocation per frame.
  engine->frameArray_ = engine->memoryOptimizer_.createAlignedArray({1, 1, m.inputDim}, mlrt::DataType::float32);
  engine->ingestArray_ = engine->memoryOptimizer_.createAlignedArray({1}, mlrt::DataType::float32);
  engine->decodeArray_ = engine->memoryOptimizer_.createAlignedArray({1}, mlrt::DataType::float32);
  engine->logger_.info("Loaded LS-EEND variant " + std::string(ModelNames::LSEEND::rawValue(descriptor.variant)) +
                       " @ " + descriptor.modelURL.string());
  return engine;
}

fs::path LSEENDInferenceHelper::compiledModelCacheDirectory() {
  return MLModelConfigurationUtils::userCachesDirectory() / "LS-EENDCompiledModels";
}

// Describes a model by the path, type, size and modification time of its entries without reading
// their contents, so large weights add no reading time. A model that is a single file gives one
// line under its own name; a folder gives one for each entry that is not hidden, subfolders
// included.
std::string LSEENDInferenceHelper::fingerprintLines(const fs::path& model) {
  const fs::path location = model.lexically_normal();
  const struct stat info = attributes(location);
  if (!S_ISDIR(info.st_mode)) return line(location.filename().string(), info);
  std::vector<std::string> relative;
  for (auto it = fs::recursive_directory_iterator(location); it != fs::recursive_directory_iterator(); ++it) {
    if (hidden(it->path())) {
      // Skipping the entry alone would still descend into a hidden folder and list what is inside.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    relative.push_back(it->path().lexically_relative(location).string());
  }
  // Directory iteration has no fixed order, so without sorting the same model could get different
  // fingerprints.
  std::sort(relative.begin(), relative.end());
  std::string lines;
  for (const std::string& path : relative) lines += line(path, attributes(location / path));
  return lines;
}

// Keeps the first 8 bytes of the SHA-256 digest, which make 16 hex digits for use in a folder
// name.
std::string LSEENDInferenceHelper::modelFingerprint(const fs::path& model) {
  const std::string lines = fingerprintLines(model);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lines.data()), lines.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A model that is already compiled is returned as it is. Otherwise the result is a cache entry,
// compiled first if it does not exist. A model whose files change gets another fingerprint and so
// a new entry, while the old one is left in place.
fs::path LSEENDInferenceHelper::compiledModelURL(const fs::path& model) {
  if (model.extension() == ".mlmodelc") return model;
  const fs::path folder = compiledModelCacheDirectory();
  fileops::createFolders(folder);
  const fs::path cached = folder / (model.stem().string() + "-" + modelFingerprint(model) + ".mlmodelc");
  if (fs::exists(cached)) return cached;
  const fs::path compiled = mlrt::Model::compileModel(model);
  // Removes the folder around the compile result on every way out, including a throw from the copy
  // below. The whole folder goes, so compileModel() has to put its result into one that holds
  // nothing else of value.
  struct RemoveFolder {
    fs::path folder;
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{compiled.parent_path()};
  // Copied beside the entry first, then renamed: a reader never sees half an entry.
  std::random_device random;
  // Staging inside the cache folder keeps the rename within one directory, and the random number
  // keeps processes that store the same model from writing to the same place.
  const fs::path staging = folder / (".staging-" + std::to_string(random()) + "-" + cached.filename().string());
  fs::copy(compiled, staging, fs::copy_options::recursive);
  std::error_code renamed;
  fs::rename(staging, cached, renamed);
  // Renaming onto a folder that is not empty fails, as happens when another process has stored the
  // entry first. That entry has the same fingerprint and is used instead, so the failure is
  // reported just when no entry exists.
  if (renamed) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!fs::exists(cached)) throw fs::filesystem_error("cannot store the compiled model", cached, renamed);
  }
  return cached;
}

// The order of the shapes has to match LSEENDModelState::names, because predictStep() pairs array
// i with name i.
LSEENDModelState LSEENDInferenceHelper::makeInitialState() {
  const LSEENDStateShapes& s = metadata_.stateShapes;
  const std::array<const std::vector<std::int64_t>*, 6> shapes = {&s.encRetKv, &s.encRetScale, &s.encConvCache,
                                                                  &s.decRetKv, &s.decRetScale, &s.topBuffer};
  std::array<mlrt::MultiArrayPtr, 6> arrays;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    arrays[i] =
        memoryOptimizer_.createAlignedArray(mlrt::Shape(shapes[i]->begin(), shapes[i]->end()), mlrt::DataType::float32);
  }
  return LSEENDModelState(std::move(arrays));
}

// Returns the logits for one frame together with the state that follows it. The state passed in is
// not written to here, so a caller can keep it and step from it again.
std::pair<std::vector<float>, LSEENDModelState> LSEENDInferenceHelper::predictStep(std::span<const float> frame,
                                                                                   const LSEENDModelState& state,
                                                                                   float ingest, float decode) {
  // Held through the prediction and the copying of its outputs. Without it, two sessions on one
  // engine could overwrite each other's frame before the model has read it.
  std::lock_guard guard(lock_);
  // Values beyond the array's size are left out, so the copy cannot run past its end.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(frameArray_->count()), frame.size());
  std::memcpy(frameArray_->dataAs<float>(), frame.data(), n * sizeof(float));
  ingestArray_->setValue(0, ingest);
  decodeArray_->setValue(0, decode);
  FeatureDictionary inputs{{"frame", mlrt::FeatureValue(frameArray_)},
                           {"ingest", mlrt::FeatureValue(ingestArray_)},
                           {"decode", mlrt::FeatureValue(decodeArray_)}};
  for (std::size_t i = 0; i < LSEENDModelState::names.size(); ++i) {
    inputs.emplace(LSEENDModelState::names[i], mlrt::FeatureValue(state.arrays()[i]));
  }
  const mlrt::FeatureProviderPtr output = model_->prediction(ZeroCopyDiarizerFeatureProvider(std::move(inputs)));

  const mlrt::MultiArrayPtr logits = output ? output->multiArray("full_logits") : nullptr;
  if (!logits) throw LSEENDError::missingFeature("full_logits");
  std::array<mlrt::MultiArrayPtr, 6> outputs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // A state input and its successor share a name apart from the "_out" ending, and the outputs
    // keep the order of names, so the new state can be fed straight back in.
    const std::string name = std::string(LSEENDModelState::names[i]) + "_out";
    outputs[i] = output->multiArray(name);
    if (!outputs[i]) throw LSEENDError::missingFeature(name);
  }
  // Outputs without a backing belong to this prediction alone (or pass a
  // state array through, and states never change): one that is 32-bit float
  // over 64-byte aligned storage becomes the next state as it is. Any other,
  // and one over the inputs this engine rewrites, is copied.
  std::array<mlrt::MultiArrayPtr, 6> next;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const void* data = outputs[i]->data();
    const bool shared = data == frameArray_->data() || data == ingestArray_->data() || data == decodeArray_->data();
    // With 64-byte alignment, storage at address 4160 (65 × 64) can be adopted, while storage at
    // 4112 leaves a remainder of 16 and is copied.
    const bool adoptable = !shared && outputs[i]->dataType() == mlrt::DataType::float32 &&
                           reinterpret_cast<std::uintptr_t>(data) % ANEMemoryUtils::alignment == 0;
    next[i] = adoptable ? outputs[i] : copyOf(*outputs[i], &memoryOptimizer_);
  }
  // The row is brought to fullOutputDim values: a longer one is cut and a shorter one filled with
  // zeros. A negative dimension counts as 0, as the cast would otherwise turn it into a huge size.
  std::vector<float> row = logits->toFloats();
  row.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, metadata_.fullOutputDim)), 0.0f);
  return {std::move(row), LSEENDModelState(std::move(next))};
}

}  // namespace vocalith
