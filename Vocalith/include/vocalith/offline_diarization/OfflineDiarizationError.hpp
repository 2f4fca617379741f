// The failures of the offline diarizer, each with a fixed description.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

// Ties each failure kind to an optional text payload. The factories that take a text pass it
// through one shared helper into the base's make, while noSpeechDetected calls make directly and
// so leaves the payload empty.
enum class OfflineDiarizationErrorKind {
  modelNotLoaded,
  invalidConfiguration,
  invalidBatchSize,
  processingFailed,
  exportFailed,
  noSpeechDetected,
};

class OfflineDiarizationError : public ErrorInfo<OfflineDiarizationError, OfflineDiarizationErrorKind> {
 public:
  static OfflineDiarizationError modelNotLoaded(std::string m) { return with(Kind::modelNotLoaded, m); }
  static OfflineDiarizationError invalidConfiguration(std::string m) { return with(Kind::invalidConfiguration, m); }
  static OfflineDiarizationError invalidBatchSize(std::string m) { return with(Kind::invalidBatchSize, m); }
  static OfflineDiarizationError processingFailed(std::string m) { return with(Kind::processingFailed, m); }
  static OfflineDiarizationError exportFailed(std::string m) { return with(Kind::exportFailed, m); }
  static OfflineDiarizationError noSpeechDetected() { return make(Kind::noSpeechDetected); }

  // The payload; empty for noSpeechDetected.
  const std::string& message() const { return message_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  // The non-const reference binds to the calling factory's own by-value parameter, so moving from
  // it spares a copy, but that factory must not read its parameter afterwards. The lambda captures
  // by reference and is valid only during this call.
  static OfflineDiarizationError with(Kind kind, std::string& message) {
    return make(kind, [&](OfflineDiarizationError& e) { e.message_ = std::move(message); });
  }

  std::string message_;
};

}  // namespace vocalith
