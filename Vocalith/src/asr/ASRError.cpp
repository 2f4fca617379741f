/*
 * Turns an error's kind into readable text, adding the stored message, file path or underlying
 * error where the kind carries one.
 */
#include "vocalith/asr/ASRError.hpp"

#include "vocalith/foundation/ErrorDescription.hpp"

namespace vocalith {

std::string ASRError::describe() const {
  switch (kind()) {
    case Kind::processingFailed: return "ASR processing failed: " + message_;
    case Kind::unsupportedPlatform: return message_;
    case Kind::streamingConversionFailed: return "Streaming audio conversion failed: " + errorDescription(underlying_);
    case Kind::fileAccessFailed:
      return "Failed to access audio file at " + file_.string() + ": " + errorDescription(underlying_);
    case Kind::notInitialized: return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
    case Kind::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
    case Kind::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    case Kind::incompatibleModels: return "Incompatible ASR models: " + message_;
  }
  // Reached only if kind() holds a value outside the listed cases. The switch has no default, so a
  // compiler can warn when a new kind lacks its text.
  return {};
}

}  // namespace vocalith
