// The batch recognizer's model families and the fixed facts about each:
// repository, blank token, encoder width, prediction-network layers and the
// shape of the front end.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

class AsrModelVersion {
 public:
  enum class Case : std::uint8_t { v2, v3, tdtCtc110m, ctcZhCn, ctcJa, tdtJa };

  static const AsrModelVersion v2;
  static const AsrModelVersion v3;
  static const AsrModelVersion tdtCtc110m;
  static const AsrModelVersion ctcZhCn;
  static const AsrModelVersion ctcJa;
  static const AsrModelVersion tdtJa;

  constexpr explicit AsrModelVersion(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // The name in code: "v3", "tdtCtc110m", ...
  std::string_view caseName() const;
  Repo repo() const;
  // The repository's cache folder name below the models folder.
  std::string_view localFolderName() const { return repo().folderName(); }
  std::int64_t blankId() const;
  std::int64_t encoderHiddenSize() const;
  std::int64_t decoderLayers() const;
  // The preprocessor also does the encoder's work: no separate encoder model.
  bool hasFusedEncoder() const;
  // Families the token-and-duration decoder cannot decode.
  bool isCtcOnly() const;

  friend constexpr bool operator==(AsrModelVersion a, AsrModelVersion b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr AsrModelVersion AsrModelVersion::v2{AsrModelVersion::Case::v2};
inline constexpr AsrModelVersion AsrModelVersion::v3{AsrModelVersion::Case::v3};
inline constexpr AsrModelVersion AsrModelVersion::tdtCtc110m{AsrModelVersion::Case::tdtCtc110m};
inline constexpr AsrModelVersion AsrModelVersion::ctcZhCn{AsrModelVersion::Case::ctcZhCn};
inline constexpr AsrModelVersion AsrModelVersion::ctcJa{AsrModelVersion::Case::ctcJa};
inline constexpr AsrModelVersion AsrModelVersion::tdtJa{AsrModelVersion::Case::tdtJa};

}  // namespace vocalith

template <>
struct std::hash<vocalith::AsrModelVersion> {
  std::size_t operator()(vocalith::AsrModelVersion v) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(v.value()));
  }
};
