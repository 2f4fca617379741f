// Writing a record in its JSON form failed: a number JSON cannot hold.
#pragma once

#include <exception>
#include <string>

namespace vocalith {

class EncodingError : public std::exception {
 public:
  enum class Kind { invalidValue };

  EncodingError(Kind kind, std::string codingPath, std::string detail);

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
