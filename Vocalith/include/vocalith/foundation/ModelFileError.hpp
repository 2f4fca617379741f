// A model bundle on disk that is absent or unusable, found before loading it.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace vocalith {

class ModelFileError : public std::exception {
 public:
  enum class Kind {
    fileNoSuchFile,       // nothing at the path
    fileReadCorruptFile,  // something there, but not a usable bundle
  };

  ModelFileError(Kind kind, std::filesystem::path filePath, std::string description)
      : kind_(kind), filePath_(std::move(filePath)), description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  // The path the error is about: the bundle, or the missing file inside it.
  const std::filesystem::path& filePath() const { return filePath_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::filesystem::path filePath_;
  std::string description_;
};

}  // namespace vocalith
