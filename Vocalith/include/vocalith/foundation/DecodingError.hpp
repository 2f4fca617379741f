// Reading a record from its JSON form failed.
#pragma once

#include <exception>
#include <string>

namespace vocalith {

class DecodingError : public std::exception {
 public:
  enum class Kind {
    typeMismatch,   // a value of another JSON type than the field's
    valueNotFound,  // a required value is null
    keyNotFound,    // a required key is missing
    dataCorrupted,  // not JSON, or a number that does not fit the field
  };

  // `codingPath` names the value ("tokenTimings[1].confidence"; empty: the
  // whole document); `detail` says what was wrong with it.
  DecodingError(Kind kind, std::string codingPath, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& detail() const { return detail_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string detail_;
  std::string description_;
};

}  // namespace vocalith
