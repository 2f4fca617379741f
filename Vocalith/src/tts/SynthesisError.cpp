/*
 * Turns an error kind and its message into one readable line; for a corrupted or missing model the
 * message stands where the model's name belongs.
 */
#include "vocalith/tts/SynthesisError.hpp"

namespace vocalith {

std::string describeSynthesisError(SynthesisErrorKind kind, const std::string& message) {
  switch (kind) {
    case SynthesisErrorKind::downloadFailed: return "Download failed: " + message;
    case SynthesisErrorKind::corruptedModel: return "Model " + message + " is corrupted";
    case SynthesisErrorKind::modelNotFound: return "Model " + message + " not found";
    case SynthesisErrorKind::processingFailed: return "Processing failed: " + message;
  }
  return message;
}

}  // namespace vocalith
