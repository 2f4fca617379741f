// The three chunk sizes of the end-of-utterance models: every number that
// depends on the size, and the size's model repository.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

class StreamingChunkSize {
 public:
  enum class Case : std::uint8_t { ms160, ms320, ms1280 };
  static const StreamingChunkSize ms160;
  static const StreamingChunkSize ms320;
  static const StreamingChunkSize ms1280;

  constexpr explicit StreamingChunkSize(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }
  static const std::array<StreamingChunkSize, 3>& allCases();

  // Samples in one window fed to the front end: 2560, 10080, 20480.
  std::int64_t chunkSamples() const;
  // Samples dropped after each window: 1280, 5120, 20480.
  std::int64_t shiftSamples() const;
  // Mel frames the front end makes of one window: 17, 64, 129.
  std::int64_t chunkMelFrames() const;
  // Encoder frames decoded per chunk: 2, 4, 16.
  std::int64_t encoderFrames() const;
  // Window length in milliseconds (chunkSamples / 16): 160, 630, 1280.
  std::int64_t chunkMs() const;
  // Third dimension of the "pre_cache" array: 16, 9, 16.
  std::int64_t preCacheFrames() const;
  // The size's bundle folder: "160ms", "320ms", "1280ms".
  std::string_view subPath() const;
  Repo repo() const;

  friend constexpr bool operator==(StreamingChunkSize a, StreamingChunkSize b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline constexpr StreamingChunkSize StreamingChunkSize::ms160{StreamingChunkSize::Case::ms160};
inline constexpr StreamingChunkSize StreamingChunkSize::ms320{StreamingChunkSize::Case::ms320};
inline constexpr StreamingChunkSize StreamingChunkSize::ms1280{StreamingChunkSize::Case::ms1280};

}  // namespace vocalith
