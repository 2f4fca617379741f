// Reading a record from its JSON form failed.
#pragma once

#include <string>

#include "vocalith/foundation/CodingError.hpp"

namespace vocalith {

enum class DecodingErrorKind {
  typeMismatch,   // a value of another JSON type than the field's
  valueNotFound,  // a required value is null
  keyNotFound,    // a required key is missing
  dataCorrupted,  // not JSON, or a number that does not fit the field
};

class DecodingError : public CodingError<DecodingError, DecodingErrorKind> {
 public:
  DecodingError(Kind kind, std::string codingPath, std::string detail)
      : CodingError(kind, std::move(codingPath), std::move(detail)) {
    setDescription(describe());
  }
  std::string describe() const;
};

}  // namespace vocalith
