// The batch recognizer's errors, with the texts the app shows to the user.
// Other recognizers, vocabulary boosting and the offline diarizer raise them too.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace vocalith {

class ASRError : public std::exception {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(std::string message);
  static ASRError unsupportedPlatform(std::string message);
  // `underlying` is the caught error (std::current_exception()).
  static ASRError streamingConversionFailed(std::exception_ptr underlying);
  static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }      // processingFailed, unsupportedPlatform
  const std::filesystem::path& file() const { return file_; }  // fileAccessFailed
  const std::exception_ptr& underlying() const { return underlying_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit ASRError(Kind kind);
  void describe();

  Kind kind_;
  std::string message_;
  std::filesystem::path file_;
  std::exception_ptr underlying_;
  std::string description_;
};

}  // namespace vocalith
