#include "vocalith/foundation/HubContentError.hpp"

namespace vocalith {

std::string HubContentError::describe() const {
  const std::string expected = std::to_string(expected_);
  switch (kind()) {
    case Kind::sizeMismatch:
      return "the hub sent " + std::to_string(actual_) + " bytes where its listing announced " + expected;
    case Kind::sizeExceeded: return "the hub sent more than the " + expected + " bytes its listing announced";
    case Kind::listingTooLarge: return "the listing is larger than " + expected + " bytes";
    case Kind::listingTooDeep: return "the listing nests folders more than " + expected + " levels deep";
    case Kind::tooManyEntries: return "the listing names more than " + expected + " entries";
    case Kind::invalidSize: return "the listing gives " + listedSize_ + " as its size, which is no byte count";
  }
  return {};
}

}  // namespace vocalith
