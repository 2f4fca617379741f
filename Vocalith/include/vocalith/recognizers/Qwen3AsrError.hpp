// The errors of the Qwen3 recognizer, its model store and its streaming wrapper.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class Qwen3AsrErrorKind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

class Qwen3AsrError : public ErrorInfo<Qwen3AsrError, Qwen3AsrErrorKind> {
 public:
  // The missing name: "Qwen3-ASR model not found: <name>".
  static Qwen3AsrError modelNotFound(std::string name) { return withText(Kind::modelNotFound, name); }
  // "Audio encoder failed: <text>".
  static Qwen3AsrError encoderFailed(std::string text) { return withText(Kind::encoderFailed, text); }
  // "Decoder failed: <text>".
  static Qwen3AsrError decoderFailed(std::string text) { return withText(Kind::decoderFailed, text); }
  // "Generation failed: <text>".
  static Qwen3AsrError generationFailed(std::string text) { return withText(Kind::generationFailed, text); }
  // "Invalid vocabulary file".
  static Qwen3AsrError invalidVocabulary() { return make(Kind::invalidVocabulary); }

  // The case's text (empty for invalidVocabulary).
  const std::string& text() const { return text_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  static Qwen3AsrError withText(Kind kind, std::string& text) {
    return make(kind, [&](Qwen3AsrError& e) { e.text_ = std::move(text); });
  }

  std::string text_;
};

}  // namespace vocalith
