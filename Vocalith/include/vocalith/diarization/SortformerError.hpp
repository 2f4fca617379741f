// The failures of the Sortformer diarizer, its model store and its state
// updater. The cases with a message describe themselves as a fixed prefix
// followed directly by the message.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class SortformerErrorKind {
  modelLoadFailed,
  preprocessorFailed,
  inferenceFailed,
  invalidState,
  configurationError,
  insufficientChunkLength,
  insufficientPredsLength,
  notInitialized,
  invalidAudioData,
};

class SortformerError : public ErrorInfo<SortformerError, SortformerErrorKind> {
 public:
  static SortformerError modelLoadFailed(std::string message) { return with(Kind::modelLoadFailed, message); }
  static SortformerError preprocessorFailed(std::string message) { return with(Kind::preprocessorFailed, message); }
  static SortformerError inferenceFailed(std::string message) { return with(Kind::inferenceFailed, message); }
  static SortformerError invalidState(std::string message) { return with(Kind::invalidState, message); }
  static SortformerError configurationError(std::string message) { return with(Kind::configurationError, message); }
  static SortformerError insufficientChunkLength(std::string message) {
    return with(Kind::insufficientChunkLength, message);
  }
  static SortformerError insufficientPredsLength(std::string message) {
    return with(Kind::insufficientPredsLength, message);
  }
  static SortformerError notInitialized() { return make(Kind::notInitialized); }
  static SortformerError invalidAudioData() { return make(Kind::invalidAudioData); }

  // The message of the cases that carry one; empty for the others.
  const std::string& message() const { return message_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  static SortformerError with(Kind kind, std::string& message) {
    return make(kind, [&](SortformerError& e) { e.message_ = std::move(message); });
  }

  std::string message_;
};

}  // namespace vocalith
