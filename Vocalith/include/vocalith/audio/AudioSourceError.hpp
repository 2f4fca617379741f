// Failure of making a sample source.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vocalith {

class AudioSourceError : public std::exception {
 public:
  enum class Kind : std::uint8_t { processingFailed };

  // "Processing failed: <message>"
  static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

  Kind kind() const { return Kind::processingFailed; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit AudioSourceError(std::string message)
      : message_(std::move(message)), description_("Processing failed: " + message_) {}

  std::string message_;
  std::string description_;
};

}  // namespace vocalith
