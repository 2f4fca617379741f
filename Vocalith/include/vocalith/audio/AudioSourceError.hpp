// Failure of making a sample source.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class AudioSourceErrorKind : std::uint8_t { processingFailed };

class AudioSourceError : public ErrorInfo<AudioSourceError, AudioSourceErrorKind> {
 public:
  // "Processing failed: <message>"
  static AudioSourceError processingFailed(std::string message) {
    // The lambda captures the by-value parameter by reference and moves from it, so it must run
    // before this function returns and only once.
    return make(Kind::processingFailed, [&](AudioSourceError& e) { e.message_ = std::move(message); });
  }

  const std::string& message() const { return message_; }
  // The prefix is added on each call and never stored, so message() returns the bare cause.
  std::string describe() const { return "Processing failed: " + message_; }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::string message_;
};

}  // namespace vocalith
