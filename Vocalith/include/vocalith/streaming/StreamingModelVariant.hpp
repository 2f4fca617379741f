// The one value by which a caller chooses a cache-aware streaming recognizer:
// the model family and chunk length, with a stable text identifier, a label,
// its repository, and a factory for a ready-to-load engine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/Repo.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"
#include "vocalith/streaming/StreamingAsrManager.hpp"
#include "vocalith/streaming/StreamingChunkSize.hpp"

namespace vocalith {

class StreamingModelVariant {
 public:
  class EngineFamily {
   public:
    enum class Case : std::uint8_t { parakeetEou, nemotron };
    constexpr explicit EngineFamily(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    // "parakeet-eou", "nemotron".
    std::string_view rawValue() const;
    // Exactly one of the two raw values (whole text, case-sensitive).
    static std::optional<EngineFamily> fromRawValue(std::string_view text);
    friend constexpr bool operator==(EngineFamily a, EngineFamily b) { return a.value_ == b.value_; }

   private:
    Case value_;
  };

  enum class Case : std::uint8_t {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron560ms,
    nemotron1120ms
  };
  static const StreamingModelVariant parakeetEou160ms;
  static const StreamingModelVariant parakeetEou320ms;
  static const StreamingModelVariant parakeetEou1280ms;
  static const StreamingModelVariant nemotron560ms;
  static const StreamingModelVariant nemotron1120ms;

  constexpr explicit StreamingModelVariant(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // The five variants in declaration order, end-of-utterance ones first.
  static const std::array<StreamingModelVariant, 5>& allCases();
  // Exactly one of the five raw values (whole text, case-sensitive).
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view text);

  // "parakeet-eou-160ms", …, "nemotron-1120ms".
  std::string_view rawValue() const;
  // The nominal chunk length: "Parakeet EOU 120M (320ms)", "Nemotron 0.6B (560ms)".
  std::string_view displayName() const;
  EngineFamily engineFamily() const;
  Repo repo() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;

  // A new engine, nothing loaded (call loadModels() before use). The
  // end-of-utterance engines debounce for 1280 ms with the feature dump off.
  // Never fails.
  std::unique_ptr<StreamingAsrManager> createManager(
      const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt) const;

  friend constexpr bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou160ms{Case::parakeetEou160ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou320ms{Case::parakeetEou320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou1280ms{Case::parakeetEou1280ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron560ms{Case::nemotron560ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron1120ms{Case::nemotron1120ms};

}  // namespace vocalith

template <>
struct std::hash<vocalith::StreamingModelVariant> {
  std::size_t operator()(vocalith::StreamingModelVariant v) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(v.value()));
  }
};
template <>
struct std::hash<vocalith::StreamingModelVariant::EngineFamily> {
  std::size_t operator()(vocalith::StreamingModelVariant::EngineFamily f) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(f.value()));
  }
};
