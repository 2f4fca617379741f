// The CTC keyword models: a mel-spectrogram model, an encoder with a CTC head
// and the token vocabulary, published in two sizes; where a set lives on disk
// and how it is downloaded, checked and loaded.
//
// Downloads and loads go through the shared model loader, which is retried
// once after the variant's cache folder has been deleted; the retry lines go
// through the loader's own logger. A loaded set is immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Repo.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// Token id to token text.
using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

class CtcModelVariant {
 public:
  enum class Case : std::uint8_t { ctc110m, ctc06b };

  static const CtcModelVariant ctc110m;
  static const CtcModelVariant ctc06b;

  constexpr explicit CtcModelVariant(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // Every case, in declaration order.
  static const std::array<CtcModelVariant, 2>& allCases();
  // Exact, case-sensitive match of "ctc110m" or "ctc06b".
  static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  // "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
  std::string_view displayName() const;
  Repo repo() const;
  // The cache folder below the models folder.
  std::string_view folderName() const { return repo().folderName(); }

  friend constexpr bool operator==(CtcModelVariant a, CtcModelVariant b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr CtcModelVariant CtcModelVariant::ctc110m{CtcModelVariant::Case::ctc110m};
inline constexpr CtcModelVariant CtcModelVariant::ctc06b{CtcModelVariant::Case::ctc06b};

struct CtcModels {
  std::shared_ptr<mlrt::Model> melSpectrogram;  // audio samples to log-mel features
  std::shared_ptr<mlrt::Model> encoder;         // features to per-frame CTC scores
  mlrt::ModelConfiguration configuration;       // what both were loaded with
  // Its number of entries is the blank id the keyword spotter uses.
  CtcVocabulary vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // Category "CtcModels", made once per process.
  static const AppLogger& logger();
  // Low-precision accumulation allowed, CPU and Neural Engine.
  static mlrt::ModelConfiguration modelConfiguration();

  // <application data>/Vocalith/Models/<variant folder>. Creates nothing.
  // Throws MLModelConfigurationUtils::Error when there is no home folder.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);

  // Both bundles and "vocab.json" exist in the folder.
  static bool modelsExist(const std::filesystem::path& directory);

  // The folder's "vocab.json": an object of decimal ids to texts. A file that
  // is not such an object gives an empty vocabulary; keys that are not
  // integers are dropped. Throws AsrModelsError (modelNotFound) when the file
  // is missing, the read error, or the JSON reader's parse error.
  static CtcVocabulary loadVocabulary(const std::filesystem::path& directory);

  // Loads the bundles in the folder without any download; a bundle that does
  // not load is compiled by the runtime and the result loaded instead.
  static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);

  // Makes sure the folder (default: the variant's cache folder) holds the
  // models, fetching them through the loader; `force` starts afresh.
  // Returns the folder.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant,
                                        bool force = false);

  // Loads through the loader: the bundles from the folder's parent joined
  // with the variant's folder name, the vocabulary from the folder itself.
  static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);

  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant);
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::CtcModelVariant> {
  std::size_t operator()(vocalith::CtcModelVariant v) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(v.value()));
  }
};
