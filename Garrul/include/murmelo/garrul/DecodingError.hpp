// Why a JSON text from the conversation core could not be decoded.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace murmelo::garrul {

class DecodingError : public std::exception {
 public:
  enum class Kind {
    typeMismatch,   // a value of another JSON type than the one required
    valueNotFound,  // null where a value is required
    keyNotFound,    // a required key is missing
    dataCorrupted,  // not UTF-8, not JSON, or a value outside its set (enumerations, UUIDs, integer widths)
  };

  // `codingPath`: the keys (and array indexes, as "[n]") from the top-level value to the failing one.
  DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

  Kind kind() const noexcept { return kind_; }
  const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
  const std::string& description() const noexcept { return description_; }
  // "<kind> at <path>: <description>", or "<kind>: <description>" for the top level.
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const DecodingError& a, const DecodingError& b) {
    return a.kind_ == b.kind_ && a.codingPath_ == b.codingPath_ && a.description_ == b.description_;
  }

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
  std::string description_;
  std::string what_;
};

}  // namespace murmelo::garrul
