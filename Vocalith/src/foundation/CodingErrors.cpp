/*
 * Maps the four decoding error kinds onto two messages, one for missing data and one for malformed
 * data, each passed through located().
 */
#include "vocalith/foundation/DecodingError.hpp"

namespace vocalith {

std::string DecodingError::describe() const {
  switch (kind()) {
    case Kind::keyNotFound:
    case Kind::valueNotFound: return located("The data couldn't be read because it is missing.");
    case Kind::typeMismatch:
    case Kind::dataCorrupted: return located("The data couldn't be read because it isn't in the correct format.");
  }
  return {};
}

}  // namespace vocalith
