// The error cases both speech-synthesis engines share, with one description
// routine. Each engine has its own error type built on SynthesisError, so a
// caller can tell the engines apart while the texts stay the same:
//
//   class TTSError final : public SynthesisError<TTSError> { ... };
#pragma once

#include <string>
#include <utility>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class SynthesisErrorKind {
  downloadFailed,
  corruptedModel,
  modelNotFound,
  processingFailed,
};

// "Download failed: " + message, "Model " + message + " is corrupted",
// "Model " + message + " not found", "Processing failed: " + message.
std::string describeSynthesisError(SynthesisErrorKind kind, const std::string& message);

template <typename Derived>
class SynthesisError : public ErrorInfo<Derived, SynthesisErrorKind> {
  using Base = ErrorInfo<Derived, SynthesisErrorKind>;

 public:
  using Kind = SynthesisErrorKind;

  static Derived downloadFailed(std::string message) { return withMessage(Kind::downloadFailed, std::move(message)); }
  static Derived corruptedModel(std::string message) { return withMessage(Kind::corruptedModel, std::move(message)); }
  static Derived modelNotFound(std::string message) { return withMessage(Kind::modelNotFound, std::move(message)); }
  // modelNotFound whose message is a sentence of its own, saying what is
  // missing and why ("Failed to download x: " + the failure's description,
  // "Kokoro model not initialized"): the message alone is its description,
  // where the framed form would read "Model <sentence> not found".
  static Derived modelNotFoundWithReason(std::string message) {
    return withMessage(Kind::modelNotFound, std::move(message), /*framed=*/false);
  }
  static Derived processingFailed(std::string message) {
    return withMessage(Kind::processingFailed, std::move(message));
  }

  // The text the case was made with.
  const std::string& message() const { return message_; }
  std::string describe() const { return framed_ ? describeSynthesisError(this->kind(), message_) : message_; }

 protected:
  using Base::Base;

 private:
  static Derived withMessage(Kind kind, std::string message, bool framed = true) {
    return Base::make(kind, [&](Derived& e) {
      e.message_ = std::move(message);
      e.framed_ = framed;
    });
  }

  std::string message_;
  bool framed_ = true;
};

}  // namespace vocalith
