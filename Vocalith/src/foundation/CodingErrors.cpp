#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/EncodingError.hpp"

namespace vocalith {
namespace {

std::string located(std::string text, const std::string& codingPath, const std::string& detail) {
  if (!detail.empty()) text += " " + detail;
  if (!codingPath.empty()) text += " (at " + codingPath + ")";
  return text;
}

const char* sentence(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound: return "The data couldn't be read because it is missing.";
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted: return "The data couldn't be read because it isn't in the correct format.";
  }
  return "";
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string detail)
    : kind_(kind),
      codingPath_(std::move(codingPath)),
      detail_(std::move(detail)),
      description_(located(sentence(kind_), codingPath_, detail_)) {}

EncodingError::EncodingError(Kind kind, std::string codingPath, std::string detail)
    : kind_(kind),
      codingPath_(std::move(codingPath)),
      detail_(std::move(detail)),
      description_(located("The data couldn't be written because it isn't valid.", codingPath_, detail_)) {}

}  // namespace vocalith
