// The failures of the speaker diarizers, also raised by the aligned-array
// support of the model runtime layer.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class DiarizerErrorKind {
  processingFailed,
  notInitialized,
  modelDownloadFailed,
  modelCompilationFailed,
  embeddingExtractionFailed,
  invalidAudioData,
  memoryAllocationFailed,
  invalidArrayBounds,
};

class DiarizerError : public ErrorInfo<DiarizerError, DiarizerErrorKind> {
 public:
  static DiarizerError processingFailed(std::string message) {
    return make(Kind::processingFailed, [&](DiarizerError& e) { e.message_ = std::move(message); });
  }
  static DiarizerError notInitialized() { return make(Kind::notInitialized); }
  static DiarizerError modelDownloadFailed() { return make(Kind::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() { return make(Kind::modelCompilationFailed); }
  static DiarizerError embeddingExtractionFailed() { return make(Kind::embeddingExtractionFailed); }
  static DiarizerError invalidAudioData() { return make(Kind::invalidAudioData); }
  static DiarizerError memoryAllocationFailed() { return make(Kind::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return make(Kind::invalidArrayBounds); }

  // The payload of processingFailed; empty for the other cases.
  const std::string& message() const { return message_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::string message_;
};

}  // namespace vocalith
