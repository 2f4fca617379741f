// The errors of the recognizer's model store.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace vocalith {

class AsrModelsError : public std::exception {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path location);
  static AsrModelsError downloadFailed(std::string message);
  static AsrModelsError loadingFailed(std::string message);
  static AsrModelsError modelCompilationFailed(std::string message);

  Kind kind() const { return kind_; }
  const std::string& fileName() const { return message_; }             // modelNotFound
  const std::filesystem::path& location() const { return location_; }  // modelNotFound
  const std::string& message() const { return message_; }              // the other cases
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AsrModelsError(Kind kind, std::string message, std::filesystem::path location, std::string description)
      : kind_(kind),
        message_(std::move(message)),
        location_(std::move(location)),
        description_(std::move(description)) {}

  Kind kind_;
  std::string message_;
  std::filesystem::path location_;
  std::string description_;
};

}  // namespace vocalith
