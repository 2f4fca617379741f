// Invalid audio stream geometry.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class AudioStreamErrorKind : std::uint8_t { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

class AudioStreamError : public ErrorInfo<AudioStreamError, AudioStreamErrorKind> {
 public:
  explicit AudioStreamError(Kind kind) : ErrorInfo(kind) { setDescription(describe()); }

  static AudioStreamError bufferTooSmall() { return make(Kind::bufferTooSmall); }
  static AudioStreamError invalidChunkSkip() { return make(Kind::invalidChunkSkip); }
  static AudioStreamError invalidChunkDuration() { return make(Kind::invalidChunkDuration); }

  // The generic text of an error without a description of its own, naming the case.
  std::string describe() const;

  bool operator==(const AudioStreamError& other) const { return kind() == other.kind(); }

 private:
  friend ErrorInfo;
};

}  // namespace vocalith
