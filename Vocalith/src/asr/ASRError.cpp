#include "vocalith/asr/ASRError.hpp"

#include "vocalith/foundation/ErrorDescription.hpp"

namespace vocalith {

ASRError::ASRError(Kind kind) : kind_(kind) {}

void ASRError::describe() {
  switch (kind_) {
    case Kind::processingFailed: description_ = "ASR processing failed: " + message_; break;
    case Kind::unsupportedPlatform: description_ = message_; break;
    case Kind::streamingConversionFailed:
      description_ = "Streaming audio conversion failed: " + errorDescription(underlying_);
      break;
    case Kind::fileAccessFailed:
      description_ = "Failed to access audio file at " + file_.string() + ": " + errorDescription(underlying_);
      break;
    case Kind::notInitialized: description_ = "AsrManager not initialized. Call initialize() first."; break;
    case Kind::invalidAudioData:
      description_ = "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
      break;
    case Kind::modelLoadFailed: description_ = "Failed to load Parakeet CoreML models."; break;
    case Kind::modelCompilationFailed: description_ = "CoreML model compilation failed after recovery attempts."; break;
  }
}

ASRError ASRError::processingFailed(std::string message) {
  ASRError e(Kind::processingFailed);
  e.message_ = std::move(message);
  e.describe();
  return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
  ASRError e(Kind::unsupportedPlatform);
  e.message_ = std::move(message);
  e.describe();
  return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
  ASRError e(Kind::streamingConversionFailed);
  e.underlying_ = std::move(underlying);
  e.describe();
  return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
  ASRError e(Kind::fileAccessFailed);
  e.file_ = std::move(file);
  e.underlying_ = std::move(underlying);
  e.describe();
  return e;
}

#define VOCALITH_PLAIN_CASE(name) \
  ASRError ASRError::name() {     \
    ASRError e(Kind::name);       \
    e.describe();                 \
    return e;                     \
  }
VOCALITH_PLAIN_CASE(notInitialized)
VOCALITH_PLAIN_CASE(invalidAudioData)
VOCALITH_PLAIN_CASE(modelLoadFailed)
VOCALITH_PLAIN_CASE(modelCompilationFailed)
#undef VOCALITH_PLAIN_CASE

}  // namespace vocalith
