// A model bundle on disk that is absent or unusable, found before loading it.
#pragma once

#include <filesystem>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class ModelFileErrorKind {
  fileNoSuchFile,       // nothing at the path
  fileReadCorruptFile,  // something there, but not a usable bundle
};

class ModelFileError : public ErrorInfo<ModelFileError, ModelFileErrorKind> {
 public:
  // The description is the loader's own sentence about the bundle.
  ModelFileError(Kind kind, std::filesystem::path filePath, std::string description)
      : ErrorInfo(kind), filePath_(std::move(filePath)), text_(std::move(description)) {
    setDescription(describe());
  }

  // The path the error is about: the bundle, or the missing file inside it.
  const std::filesystem::path& filePath() const { return filePath_; }
  std::string describe() const { return text_; }

 private:
  std::filesystem::path filePath_;
  std::string text_;
};

}  // namespace vocalith
