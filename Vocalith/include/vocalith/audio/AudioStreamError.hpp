// Invalid audio stream geometry.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vocalith {

class AudioStreamError : public std::exception {
 public:
  enum class Kind : std::uint8_t { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

  explicit AudioStreamError(Kind kind);

  static AudioStreamError bufferTooSmall() { return AudioStreamError(Kind::bufferTooSmall); }
  static AudioStreamError invalidChunkSkip() { return AudioStreamError(Kind::invalidChunkSkip); }
  static AudioStreamError invalidChunkDuration() { return AudioStreamError(Kind::invalidChunkDuration); }

  Kind kind() const { return kind_; }
  // The generic text of an error without a description of its own, naming the case.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
  std::string description_;
};

}  // namespace vocalith
