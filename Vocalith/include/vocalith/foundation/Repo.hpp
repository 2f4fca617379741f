// The model repositories of the speech package: their identifiers on the
// model hub, the folder inside a repository that holds a case's files, and the
// local cache folder below the models folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vocalith {

class Repo {
 public:
  enum class Case : std::uint8_t {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetCtcZhCn,
    parakeetCtcJa,
    parakeetTdtJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming1120,
    nemotronStreaming560,
    diarizer,
    kokoro,
    sortformer,
    lseend,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
    multilingualG2p,
    parakeetTdtCtc110m,
  };
  static constexpr std::size_t caseCount = 22;

  static const Repo vad;
  static const Repo parakeet;
  static const Repo parakeetV2;
  static const Repo parakeetCtc110m;
  static const Repo parakeetCtc06b;
  static const Repo parakeetCtcZhCn;
  static const Repo parakeetCtcJa;
  static const Repo parakeetTdtJa;
  static const Repo parakeetEou160;
  static const Repo parakeetEou320;
  static const Repo parakeetEou1280;
  static const Repo nemotronStreaming1120;
  static const Repo nemotronStreaming560;
  static const Repo diarizer;
  static const Repo kokoro;
  static const Repo sortformer;
  static const Repo lseend;
  static const Repo pocketTts;
  static const Repo qwen3Asr;
  static const Repo qwen3AsrInt8;
  static const Repo multilingualG2p;
  static const Repo parakeetTdtCtc110m;

  constexpr explicit Repo(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // Every case, in declaration order.
  static const std::array<Repo, caseCount>& allCases();
  // Only an exact, case-sensitive match of a full raw value (owner included).
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  // The case by its name in code ("parakeetV2"); for developer tools.
  static std::optional<Repo> fromCaseName(std::string_view caseName);

  // "Vocalithlabs/" + name().
  std::string_view rawValue() const;
  // The repository path below the owner, with the sub-folder when there is one.
  std::string_view name() const;
  // "owner/repository", never with a sub-folder: what hub addresses are built from.
  std::string_view remoteRepository() const;
  // The folder inside the remote repository that holds this case's files.
  std::optional<std::string_view> subPath() const;
  // The cache folder below the models folder; may contain "/" (nested folders).
  std::string_view folderName() const;
  std::string_view caseName() const;

  friend constexpr bool operator==(Repo a, Repo b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr Repo Repo::vad{Repo::Case::vad};
inline constexpr Repo Repo::parakeet{Repo::Case::parakeet};
inline constexpr Repo Repo::parakeetV2{Repo::Case::parakeetV2};
inline constexpr Repo Repo::parakeetCtc110m{Repo::Case::parakeetCtc110m};
inline constexpr Repo Repo::parakeetCtc06b{Repo::Case::parakeetCtc06b};
inline constexpr Repo Repo::parakeetCtcZhCn{Repo::Case::parakeetCtcZhCn};
inline constexpr Repo Repo::parakeetCtcJa{Repo::Case::parakeetCtcJa};
inline constexpr Repo Repo::parakeetTdtJa{Repo::Case::parakeetTdtJa};
inline constexpr Repo Repo::parakeetEou160{Repo::Case::parakeetEou160};
inline constexpr Repo Repo::parakeetEou320{Repo::Case::parakeetEou320};
inline constexpr Repo Repo::parakeetEou1280{Repo::Case::parakeetEou1280};
inline constexpr Repo Repo::nemotronStreaming1120{Repo::Case::nemotronStreaming1120};
inline constexpr Repo Repo::nemotronStreaming560{Repo::Case::nemotronStreaming560};
inline constexpr Repo Repo::diarizer{Repo::Case::diarizer};
inline constexpr Repo Repo::kokoro{Repo::Case::kokoro};
inline constexpr Repo Repo::sortformer{Repo::Case::sortformer};
inline constexpr Repo Repo::lseend{Repo::Case::lseend};
inline constexpr Repo Repo::pocketTts{Repo::Case::pocketTts};
inline constexpr Repo Repo::qwen3Asr{Repo::Case::qwen3Asr};
inline constexpr Repo Repo::qwen3AsrInt8{Repo::Case::qwen3AsrInt8};
inline constexpr Repo Repo::multilingualG2p{Repo::Case::multilingualG2p};
inline constexpr Repo Repo::parakeetTdtCtc110m{Repo::Case::parakeetTdtCtc110m};

}  // namespace vocalith

template <>
struct std::hash<vocalith::Repo> {
  std::size_t operator()(vocalith::Repo repo) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(repo.value()));
  }
};
