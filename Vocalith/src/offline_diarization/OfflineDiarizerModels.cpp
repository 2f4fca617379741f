/*
 * Loads the four models and the PLDA psi vector used by offline diarization and bundles them in
 * one object. load() settles on a folder, then loads segmentation, embedding and PLDA rho as one
 * group and the FBANK model as a second, since compute units are set per group. take() turns an
 * absent model into an error. The psi values come last: a JSON file is searched for below the same
 * folder, its Base64 text is decoded to bytes and the bytes are read as floats. A failure leaves
 * load() as an exception, so the caller gets a complete bundle or none.
 */
#include "vocalith/offline_diarization/OfflineDiarizerModels.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "foundation/ModelLoading.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/SystemInfo.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Names = ModelNames::OfflineDiarizer;

constexpr std::string_view kVariant = "offline";

// Loads one model group; after a failure in the model cache deletes the
// cached repository and tries once more.
DownloadUtils::ModelMap loadGroup(const std::vector<std::string>& names, const fs::path& folder,
                                  mlrt::ComputeUnits units, const DownloadUtils::ProgressHandler& progressHandler) {
  // The callable can run twice, so it only reads what it captures and moves nothing out. The path
  // is the repository's own subdirectory, which keeps the deletion away from the rest of `folder`.
  return detail::loadWithOneRefetch(DownloadUtils::logger(), folder / std::string(Repo::diarizer.folderName()), [&] {
    return DownloadUtils::loadModels(Repo::diarizer, names, folder, units, kVariant, progressHandler);
  });
}

std::shared_ptr<mlrt::Model> take(const DownloadUtils::ModelMap& models, std::string_view file,
                                  std::string_view shortName) {
  const auto found = models.find(std::string(file));
  // An entry that exists but holds a null pointer counts as missing too, so callers may use the
  // result without a null check.
  if (found == models.end() || !found->second) {
    throw OfflineDiarizationError::modelNotLoaded(std::string(shortName));
  }
  return found->second;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" also ends up here, so the decoder has to test for padding before it calls this.
  return -1;
}

}  // namespace

// Stores its arguments unchecked; load() passes only models that take() has found to be non-null.
OfflineDiarizerModels::OfflineDiarizerModels(std::shared_ptr<mlrt::Model> segmentation,
                                             std::shared_ptr<mlrt::Model> fbank, std::shared_ptr<mlrt::Model> embedding,
                                             std::shared_ptr<mlrt::Model> pldaRho, std::vector<double> psi,
                                             double duration)
    : segmentationModel(std::move(segmentation)),
      fbankModel(std::move(fbank)),
      embeddingModel(std::move(embedding)),
      pldaRhoModel(std::move(pldaRho)),
      pldaPsi(std::move(psi)),
      compilationDuration(duration) {}

// The function-local static is built on first use, so the logger is ready whenever it is asked
// for, also during static initialisation.
const AppLogger& OfflineDiarizerModels::logger() {
  static const AppLogger instance(LogCategory::offlineDiarizerModels);
  return instance;
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  mlrt::ComputeUnits /*ignoredComputeUnits*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  // The requested compute units have no effect: each model group has its units fixed in the other
  // overload.
  return load(directory, progressHandler);
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path folder = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + folder.string());
  const auto started = std::chrono::steady_clock::now();

  SystemInfoReporter::shared().logOnce(DownloadUtils::logger());
  const DownloadUtils::ModelMap main = loadGroup(
      {std::string(Names::segmentationFile), std::string(Names::embeddingFile), std::string(Names::pldaRhoFile)},
      folder, mlrt::ComputeUnits::all, progressHandler);
  auto segmentation = take(main, Names::segmentationFile, Names::segmentation);
  auto embedding = take(main, Names::embeddingFile, Names::embedding);
  auto pldaRho = take(main, Names::pldaRhoFile, Names::pldaRho);

  SystemInfoReporter::shared().logOnce(DownloadUtils::logger());
  // FBANK needs a call of its own because loadGroup() applies one compute unit setting to all
  // names it is given, and this model is to run on the CPU only.
  const DownloadUtils::ModelMap frontEnd =
      loadGroup({std::string(Names::fbankFile)}, folder, mlrt::ComputeUnits::cpuOnly, progressHandler);
  auto fbank = take(frontEnd, Names::fbankFile, Names::fbank);

  std::vector<double> psi = loadPldaPsi(folder);
  // Measured from `started`, so it spans both group loads and the reading of the psi file, not
  // compilation alone.
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger().info(
      fmt::format("Offline diarization models ready (compile: {:.3f}s, computeUnits: segmentation/embedding/plda=.all, "
                  "fbank=.cpuOnly)",
                  duration));
  return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho),
                               std::move(psi), duration);
}

// Tries the folder itself first, then three known subfolders. A file that is found but cannot be
// decoded ends the search with an exception; later candidates do not stand in for it.
std::vector<double> OfflineDiarizerModels::loadPldaPsi(const fs::path& folder) {
  const std::string file(Names::pldaParametersFile);
  const std::array<fs::path, 4> candidates = {
      folder / file,
      folder / "speaker-diarization" / file,
      folder / "speaker-diarization-coreml" / file,
      folder / "speaker-diarization-offline" / file,
  };
  // The published file holds a few hundred KB of Base64.
  constexpr std::uint64_t kMaxParametersBytes = 64u << 20;
  for (const fs::path& candidate : candidates) {
    // The first one there is used: one that is no regular file, or is too
    // large, is refused by name rather than passed over or waited on.
    std::error_code error;
    // With an error code passed in, a path that cannot be queried reads as absent instead of
    // throwing.
    if (!fs::exists(candidate, error)) continue;
    return decodePldaPsi(fileops::readFileBytes(candidate, kMaxParametersBytes));
  }
  throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());
}

std::vector<double> OfflineDiarizerModels::decodePldaPsi(std::string_view jsonText) {
  // Malformed JSON throws the library's own parse error here, not an OfflineDiarizationError.
  const nlohmann::json document = nlohmann::json::parse(jsonText);
  const auto fail = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  // Steps one level down, with the same error for a non-object and for a missing key. The
  // reference points into `document`, which therefore has to outlive it.
  const auto member = [&](const nlohmann::json& object, const char* key) -> const nlohmann::json& {
    if (!object.is_object()) throw fail();
    const auto found = object.find(key);
    if (found == object.end()) throw fail();
    return *found;
  };
  const nlohmann::json& data = member(member(member(document, "tensors"), "psi"), "data_base64");
  if (!data.is_string()) throw fail();
  const auto bytes = decodeBase64SkippingUnknown(data.get_ref<const std::string&>());
  if (!bytes) throw fail();
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  // The integer division ignores one to three trailing bytes: 10 bytes give 2 values.
  std::vector<double> psi(bytes->size() / 4);
  for (std::size_t i = 0; i < psi.size(); ++i) {
    const std::uint8_t* b = bytes->data() + 4 * i;
    // Assembled byte by byte as little-endian, so the result does not depend on the host's byte
    // order or on alignment. Bytes 00 00 80 3F become 0x3F800000, which is 1.0f.
    const std::uint32_t bits =
        std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
    psi[i] = static_cast<double>(std::bit_cast<float>(bits));
  }
  return psi;
}

// Collects 6 bits per character and emits 3 bytes per 4 characters. Characters outside the
// alphabet, such as line breaks, are skipped anywhere. Empty text gives an empty vector, while
// wrong padding gives nullopt.
std::optional<std::vector<std::uint8_t>> decodeBase64SkippingUnknown(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;   // alphabet characters in the current group
  int padding = 0;  // "=" seen; only more "=" may follow
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64Value(c);
    if (value < 0) continue;
    // Data after padding is refused, so two padded strings joined together, such as "TQ==TQ==", do
    // not decode.
    if (padding > 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // The last group: 2 or 3 characters padded to four.
  if (filled == 0) return padding == 0 ? std::optional(std::move(out)) : std::nullopt;
  // Padding is mandatory and exact: "TWE=" passes, "TWE" does not. A single leftover character is
  // refused because its 6 bits cannot fill a byte.
  if (filled + padding != 4 || filled < 2) return std::nullopt;
  if (filled == 2) {
    // Two characters carry 12 bits, of which the low 4 are filler: "TQ==" gives 1232, and 1232 >>
    // 4 is 77, the letter M.
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else {
    // Three characters carry 18 bits: two bytes, then 2 filler bits that the shifts drop.
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace vocalith
