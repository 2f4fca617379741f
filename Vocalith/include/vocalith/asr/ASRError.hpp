// The batch recognizer's errors, with the texts the app shows to the user.
// Other recognizers, vocabulary boosting and the offline diarizer raise them too.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class ASRErrorKind {
  processingFailed,
  unsupportedPlatform,
  streamingConversionFailed,
  fileAccessFailed,
  notInitialized,
  invalidAudioData,
  modelLoadFailed,
  modelCompilationFailed,
  incompatibleModels,
};

class ASRError : public ErrorInfo<ASRError, ASRErrorKind> {
 public:
  static ASRError processingFailed(std::string message) {
    return make(Kind::processingFailed, [&](ASRError& e) { e.message_ = std::move(message); });
  }
  static ASRError unsupportedPlatform(std::string message) {
    return make(Kind::unsupportedPlatform, [&](ASRError& e) { e.message_ = std::move(message); });
  }
  // `underlying` is the caught error (std::current_exception()).
  static ASRError streamingConversionFailed(std::exception_ptr underlying) {
    return make(Kind::streamingConversionFailed, [&](ASRError& e) { e.underlying_ = std::move(underlying); });
  }
  static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
    return make(Kind::fileAccessFailed, [&](ASRError& e) {
      e.file_ = std::move(file);
      e.underlying_ = std::move(underlying);
    });
  }
  static ASRError notInitialized() { return make(Kind::notInitialized); }
  static ASRError invalidAudioData() { return make(Kind::invalidAudioData); }
  static ASRError modelLoadFailed() { return make(Kind::modelLoadFailed); }
  static ASRError modelCompilationFailed() { return make(Kind::modelCompilationFailed); }
  // A model set whose networks do not fit together or do not fit its
  // vocabulary; the message names the numbers that disagree.
  static ASRError incompatibleModels(std::string message) {
    return make(Kind::incompatibleModels, [&](ASRError& e) { e.message_ = std::move(message); });
  }

  const std::string& message() const { return message_; }      // processingFailed, unsupportedPlatform
  const std::filesystem::path& file() const { return file_; }  // fileAccessFailed
  const std::exception_ptr& underlying() const { return underlying_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::string message_;
  std::filesystem::path file_;
  std::exception_ptr underlying_;
};

}  // namespace vocalith
