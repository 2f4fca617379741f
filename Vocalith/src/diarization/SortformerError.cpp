/*
 * Turns an error's kind into readable text, adding the stored message where the kind carries
 * details.
 */
#include "vocalith/diarization/SortformerError.hpp"

namespace vocalith {

std::string SortformerError::describe() const {
  // Without a default label, compilers can warn when a new Kind has no case here; the empty string
  // after the switch covers values outside the enumeration.
  switch (kind()) {
    case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message_;
    case Kind::preprocessorFailed: return "Preprocessor failed: " + message_;
    case Kind::inferenceFailed: return "Inference failed: " + message_;
    case Kind::invalidState: return "Invalid state: " + message_;
    case Kind::configurationError: return "Configuration error: " + message_;
    case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message_;
    case Kind::insufficientPredsLength: return "Insufficient preds length: " + message_;
    case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
  }
  return {};
}

}  // namespace vocalith
