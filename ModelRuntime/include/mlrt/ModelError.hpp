// The runtime's errors: loading, compiling, describing and running models,
// and making multi-arrays. Each case has a fixed description built from its
// payload.
#pragma once

#include <exception>
#include <string>

namespace mlrt {

class ModelError : public std::exception {
 public:
  enum class Kind {
    bundleNotFound,    // the bundle folder does not exist
    missingFile,       // a required file of the bundle is missing
    invalidBundle,     // a file of the bundle cannot be read or is damaged
    parseError,        // the program text cannot be parsed
    unknownOperation,  // the program uses an operation the runtime lacks
    invalidProgram,    // the program is well formed but inconsistent
    invalidMetadata,   // metadata.json cannot be read
    missingInput,      // a required input feature is absent
    invalidInput,      // an input has the wrong type, shape or element type
    invalidArray,      // a multi-array cannot be made over the given layout
    invalidState,      // a state object does not belong to the model
    predictionFailed,  // an operation failed while running
    compileFailed,     // a model package cannot be compiled
  };

  ModelError(Kind kind, std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The payload the description is built from (a message, a path, a name).
  const std::string& detail() const noexcept { return detail_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The fixed text in front of the payload for each case.
  static std::string_view prefix(Kind kind);

 private:
  Kind kind_;
  std::string detail_;
  std::string description_;
};

}  // namespace mlrt
