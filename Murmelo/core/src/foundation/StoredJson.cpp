#include "foundation/StoredJson.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace murmelo {

namespace {

using Json = nlohmann::json;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  return i;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = skipSpace(text, 0);
  std::size_t end = text.size();
  while (end > begin && isJsonSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Where one element of an array ends: at the first comma or closing bracket
// outside strings and nested values, or at the end of the text.
struct ElementEnd {
  std::size_t end;
  std::size_t depth;
};

ElementEnd scanElement(std::string_view text, std::size_t i) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      if (depth == 0 && c == ']') break;
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  return {std::min(i, text.size()), deepest};
}

// A prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::size_t jsonNestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string jsonExcerpt(const Json& value) {
  constexpr std::size_t kTextBytes = 48;
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      const std::string_view head = utf8Prefix(text, kTextBytes);
      std::string shown = Json(std::string(head)).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (head.size() < text.size()) shown += fmt::format(" (cut; {} bytes in all)", text.size());
      return shown;
    }
    case Json::value_t::array: return fmt::format("an array of {} values", value.size());
    case Json::value_t::object: return fmt::format("an object of {} keys", value.size());
    default: return value.dump();
  }
}

bool readStoredList(std::string_view text, const std::function<void(const Json&)>& read,
                    const std::function<void(std::size_t, const std::string&)>& skipped) {
  std::size_t i = skipSpace(text, 0);
  if (i == text.size() || text[i] != '[') return false;
  i = skipSpace(text, i + 1);
  bool closed = false;
  if (i < text.size() && text[i] == ']') {
    closed = true;
    ++i;
  }
  for (std::size_t number = 1; !closed && i < text.size(); ++number) {
    const ElementEnd found = scanElement(text, i);
    const std::string_view element = trimmed(text.substr(i, found.end - i));
    i = found.end;
    if (i < text.size()) {
      closed = text[i] == ']';
      ++i;
    }
    if (element.empty()) {
      skipped(number, "an empty element");
      continue;
    }
    if (found.depth > kMaxJsonNesting) {
      skipped(number, fmt::format("nested more than {} levels deep", kMaxJsonNesting));
      continue;
    }
    Json value;
    try {
      value = Json::parse(element);
    } catch (const Json::parse_error& e) {
      // The parser's own text quotes the input, which may be long or not UTF-8.
      skipped(number, fmt::format("not valid JSON (at byte {} of {})", e.byte, element.size()));
      continue;
    }
    try {
      read(value);
    } catch (const UnreadableElement& e) {
      skipped(number, e.reason);
    }
  }
  if (!closed) {
    skipped(0, "the list ends before its closing bracket");
  } else if (skipSpace(text, i) < text.size()) {
    skipped(0, "other text follows the list");
  }
  return true;
}

}  // namespace murmelo
