// The model store of the Mandarin (zh-CN) CTC recognizer and the record it
// loads: "Preprocessor.mlmodelc", one of "Encoder-v2-int8.mlmodelc" and
// "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc" and "vocab.json" from the
// repository folder "parakeet-ctc-zh-cn". The encoder is chosen per call; the
// record does not remember which one it holds.
//
// The store works as CtcJaModels does (see there): static, blocking, one
// retry after deleting the repository folder, the vocabulary read from the
// folder given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct CtcZhCnModels {
  static constexpr std::int64_t kBlankId = 7000;

  std::shared_ptr<mlrt::Model> preprocessor;
  std::shared_ptr<mlrt::Model> encoder;
  std::shared_ptr<mlrt::Model> decoder;
  mlrt::ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  std::int64_t blankId = kBlankId;

  using ProgressHandler = DownloadUtils::ProgressHandler;

  // Category "CtcZhCnModels".
  static const AppLogger& logger();
  // "Encoder-v2-int8.mlmodelc" or "Encoder-v1-fp32.mlmodelc".
  static const char* encoderBundle(bool useInt8Encoder);

  // The models folder followed by "parakeet-ctc-zh-cn".
  static std::filesystem::path defaultCacheDirectory();
  // The preprocessor, the decoder, "vocab.json" and at least one encoder are there.
  static bool modelsExist(const std::filesystem::path& directory);

  // As CtcJaModels::download; the downloader loads the chosen encoder, and
  // with `downloadBothEncoders` the other one too.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                        bool force = false, const ProgressHandler& progressHandler = nullptr);
  static CtcZhCnModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                            const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                            const ProgressHandler& progressHandler = nullptr);
  static CtcZhCnModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                       bool useInt8Encoder = true,
                                       const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                       const ProgressHandler& progressHandler = nullptr);

  static AsrVocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace vocalith
