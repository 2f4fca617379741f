// The model store of the Qwen3 recognizer: the two published variants, their
// folders in the model cache, the download, and the load of the audio
// encoder, the stateful decoder, the embedding table and the vocabulary.
// A folder may hold a model as an uncompiled package (".mlpackage"); the
// first load compiles it and keeps the compiled bundle beside it.
//
// Logs go to the process log under "Vocalith" / "Qwen3AsrModels", never to
// standard error. Every operation is static and blocks its caller; they keep
// no shared state, so several may run at once (on different folders).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/Repo.hpp"
#include "vocalith/recognizers/EmbeddingWeights.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

enum class Qwen3AsrVariant { f32, int8 };

struct Qwen3AsrVariants {
  static const std::array<Qwen3AsrVariant, 2>& allCases();
  // "f32", "int8".
  static std::string_view rawValue(Qwen3AsrVariant variant);
  static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);
  // qwen3Asr, qwen3AsrInt8.
  static Repo repo(Qwen3AsrVariant variant);
};

struct Qwen3AsrModels {
  static constexpr std::string_view audioEncoderName = "qwen3_asr_audio_encoder_v2";
  static constexpr std::string_view decoderName = "qwen3_asr_decoder_stateful";
  static constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
  static constexpr std::string_view vocabularyFile = "vocab.json";

  std::shared_ptr<mlrt::Model> audioEncoder;
  std::shared_ptr<mlrt::Model> decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  AsrVocabulary vocabulary;  // token id to piece

  using ProgressHandler = DownloadUtils::ProgressHandler;

  // "Vocalith/Models" in the user's data folder; in the temporary folder
  // ($TMPDIR, else /tmp) when there is no home folder. Nothing is created.
  static std::filesystem::path modelsRoot();
  // modelsRoot() followed by "qwen3-asr-0.6b/f32" or "qwen3-asr-0.6b/int8".
  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
  // The two compiled bundles, the embeddings file and "vocab.json" are there.
  static bool modelsExist(const std::filesystem::path& directory);

  // Makes sure the variant's files are in the folder (default:
  // defaultCacheDirectory()) and returns it. With `force` the folder is
  // emptied and filled again. A folder of the caller's gets the files
  // itself: they are fetched beside it and moved in once all have arrived,
  // so a failed download leaves both it and the default folder as they were.
  static std::filesystem::path download(Qwen3AsrVariant variant,
                                        const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, const ProgressHandler& progressHandler = nullptr);
  // Throws Qwen3AsrError (modelNotFound, invalidVocabulary, the embedding
  // checks), the JSON reader's, the file system's and the runtime's errors.
  static Qwen3AsrModels load(const std::filesystem::path& directory,
                             mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all);
  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant,
                                        const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                                        const ProgressHandler& progressHandler = nullptr);
};

}  // namespace vocalith
