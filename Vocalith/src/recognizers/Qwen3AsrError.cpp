/*
 * Turns an error's kind into its message, followed by the stored text except for
 * invalidVocabulary; a kind outside the switch gives an empty string.
 */
#include "vocalith/recognizers/Qwen3AsrError.hpp"

namespace vocalith {

std::string Qwen3AsrError::describe() const {
  switch (kind()) {
    case Kind::modelNotFound: return "Qwen3-ASR model not found: " + text_;
    case Kind::encoderFailed: return "Audio encoder failed: " + text_;
    case Kind::decoderFailed: return "Decoder failed: " + text_;
    case Kind::generationFailed: return "Generation failed: " + text_;
    case Kind::invalidVocabulary: return "Invalid vocabulary file";
  }
  return {};
}

}  // namespace vocalith
