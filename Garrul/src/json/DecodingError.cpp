/*
 * Builds the one-line message of a decoding failure once, in the constructor, from the kind, the
 * coding path and the description. An empty path, meaning the top-level value, leaves out the " at
 * " part.
 */
#include "murmelo/garrul/DecodingError.hpp"

#include <string_view>

namespace murmelo::garrul {

namespace {

std::string_view kindText(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::typeMismatch: return "type mismatch";
    case DecodingError::Kind::valueNotFound: return "value not found";
    case DecodingError::Kind::keyNotFound: return "key not found";
    case DecodingError::Kind::dataCorrupted: return "data corrupted";
  }
  return "decoding error";
}

// Index components already carry their brackets, so no dot goes before them: "messages", "[2]",
// "text" becomes "messages[2].text".
std::string pathText(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& component : path) {
    if (!out.empty() && component.front() != '[') out.push_back('.');
    out += component;
  }
  return out;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
  what_ = std::string(kindText(kind_));
  if (!codingPath_.empty()) what_ += " at " + pathText(codingPath_);
  what_ += ": " + description_;
}

}  // namespace murmelo::garrul
