// The failures of the speaker diarizers, also raised by the aligned-array
// support of the model runtime layer.
#pragma once

#include <exception>
#include <string>

namespace vocalith {

// Carries a failure as a kind that code can branch on together with text for people. The static
// factories build the object for each kind, and a handler for std::exception reads the stored
// description through what().
class DiarizerError : public std::exception {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  // `message` is the payload of processingFailed and ignored for the other kinds.
  explicit DiarizerError(Kind kind, std::string message = {});

  static DiarizerError processingFailed(std::string message) {
    return DiarizerError(Kind::processingFailed, std::move(message));
  }
  // Returns the error without throwing it, so the caller writes the throw; the message argument
  // keeps its empty default.
  static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed); }
  static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
  static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  // Points into description_, so the text must be copied to outlive this exception object.
  // Building no string here keeps the noexcept promise.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  // Stored because a string local to what() would be destroyed on return, leaving its pointer
  // dangling.
  std::string description_;
};

}  // namespace vocalith
