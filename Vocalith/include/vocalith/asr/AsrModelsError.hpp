// The errors of the recognizer's model store.
#pragma once

#include <filesystem>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

// Carries a model store failure as a kind plus its details: each factory picks the kind and fills
// the fields in a callback passed to make, so callers must check the kind to know what the fields
// mean.
enum class AsrModelsErrorKind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

class AsrModelsError : public ErrorInfo<AsrModelsError, AsrModelsErrorKind> {
 public:
  static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path location) {
    return make(Kind::modelNotFound, [&](AsrModelsError& e) {
      e.message_ = std::move(fileName);
      e.location_ = std::move(location);
    });
  }
  static AsrModelsError downloadFailed(std::string message) { return withMessage(Kind::downloadFailed, message); }
  static AsrModelsError loadingFailed(std::string message) { return withMessage(Kind::loadingFailed, message); }
  static AsrModelsError modelCompilationFailed(std::string message) {
    return withMessage(Kind::modelCompilationFailed, message);
  }

  const std::string& fileName() const { return message_; }             // modelNotFound
  const std::filesystem::path& location() const { return location_; }  // modelNotFound
  const std::string& message() const { return message_; }              // the other cases
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  // The non-const reference binds to the calling factory's by-value parameter, so the text is
  // moved into the error, not copied.
  static AsrModelsError withMessage(Kind kind, std::string& message) {
    return make(kind, [&](AsrModelsError& e) { e.message_ = std::move(message); });
  }

  // One slot with two meanings: the file name for modelNotFound, the text for the other kinds.
  std::string message_;
  // Stays an empty path for every kind but modelNotFound.
  std::filesystem::path location_;
};

}  // namespace vocalith
