// The failures of the LS-EEND diarizer. Every case carries a message; the
// description is the case's fixed prefix followed directly by it.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

// Each kind has one public factory, and all of them go through a single private helper that stores
// the kind and moves the text in. Callers tell failures apart by kind, since the text is
// free-form.
enum class LSEENDErrorKind {
  invalidMetadata,
  invalidMatrixShape,
  unsupportedAudio,
  modelPredictionFailed,
  missingFeature,
  invalidPath,
  modelLoadFailed,
};

class LSEENDError : public ErrorInfo<LSEENDError, LSEENDErrorKind> {
 public:
  static LSEENDError invalidMetadata(std::string message) { return with(Kind::invalidMetadata, message); }
  static LSEENDError invalidMatrixShape(std::string message) { return with(Kind::invalidMatrixShape, message); }
  static LSEENDError unsupportedAudio(std::string message) { return with(Kind::unsupportedAudio, message); }
  static LSEENDError modelPredictionFailed(std::string message) { return with(Kind::modelPredictionFailed, message); }
  // The argument is the bare feature name, so message() returns just that name for this kind.
  static LSEENDError missingFeature(std::string name) { return with(Kind::missingFeature, name); }
  static LSEENDError invalidPath(std::string message) { return with(Kind::invalidPath, message); }
  static LSEENDError modelLoadFailed(std::string message) { return with(Kind::modelLoadFailed, message); }

  const std::string& message() const { return message_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  // Takes a non-const reference to the factory's own by-value parameter so that the text can be
  // moved, not copied; the factory must not read it afterwards.
  static LSEENDError with(Kind kind, std::string& message) {
    return make(kind, [&](LSEENDError& e) { e.message_ = std::move(message); });
  }

  std::string message_;
};

}  // namespace vocalith
