/*
 * Turns each diarizer error kind into a message for the user. Only processingFailed carries
 * details of its own, taken from message_; the other kinds have fixed texts.
 */
#include "vocalith/foundation/DiarizerError.hpp"

namespace vocalith {

std::string DiarizerError::describe() const {
  switch (kind()) {
    case Kind::processingFailed: return "Processing failed: " + message_;
    case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Kind::modelDownloadFailed: return "Failed to download required models.";
    case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
    case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  // Reached only by a value outside the listed kinds, which gives an empty text.
  return {};
}

}  // namespace vocalith
