// Writing a record in its JSON form failed: a number JSON cannot hold.
#pragma once

#include <string>

#include "vocalith/foundation/CodingError.hpp"

namespace vocalith {

enum class EncodingErrorKind { invalidValue };

class EncodingError : public CodingError<EncodingError, EncodingErrorKind> {
 public:
  EncodingError(Kind kind, std::string codingPath, std::string detail)
      : CodingError(kind, std::move(codingPath), std::move(detail)) {
    setDescription(describe());
  }
  std::string describe() const { return located("The data couldn't be written because it isn't valid."); }
};

}  // namespace vocalith
