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

// Where an element seems to begin after damage that hid its start from
// scanElement (a missing closing brace, an unclosed string): the first "{"
// in [from, to) followed by a key and preceded by a comma or a closing
// brace. Strings are not tracked, since the damage may have shifted them;
// inside a whole string such a quote would be escaped.
std::optional<std::size_t> nextObjectStart(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] != '{') continue;
    const std::size_t key = skipSpace(text, i + 1);
    if (key >= text.size() || text[key] != '"') continue;
    std::size_t before = i;
    while (before > from && isJsonSpace(text[before - 1])) --before;
    if (before > from && (text[before - 1] == ',' || text[before - 1] == '}')) return i;
  }
  return std::nullopt;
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
  // Why `element` cannot be parsed, or none with `value` set.
  auto parse = [](std::string_view element, std::size_t depth, Json& value) -> std::optional<std::string> {
    if (element.empty()) return "an empty element";
    if (depth > kMaxJsonNesting) return fmt::format("nested more than {} levels deep", kMaxJsonNesting);
    // The parser would take a NUL byte for the end of the text.
    if (const std::size_t nul = element.find('\0'); nul != std::string_view::npos) {
      return fmt::format("not valid JSON (at byte {} of {})", nul + 1, element.size());
    }
    try {
      value = Json::parse(element);
    } catch (const Json::parse_error& e) {
      // The parser's own text quotes the input, which may be long or not UTF-8.
      return fmt::format("not valid JSON (at byte {} of {})", e.byte, element.size());
    } catch (const Json::exception&) {
      return std::string("holds a number too large to read");
    }
    return std::nullopt;
  };
  // Damage that hides an element's end makes its scan run on over the
  // elements after it, which are then scanned again: a bound on all scanning
  // keeps a list damaged throughout from taking time in the square of its
  // length. Past it, damage swallows the rest of the list.
  std::size_t scanBudget = 8 * text.size() + (std::size_t{64} << 10);
  for (std::size_t number = 1; !closed && i < text.size(); ++number) {
    const ElementEnd found = scanElement(text, i);
    scanBudget -= std::min(scanBudget, found.end - i);
    std::string_view element = trimmed(text.substr(i, found.end - i));
    Json value;
    std::optional<std::string> problem = parse(element, found.depth, value);
    // Damage that ran on into the elements after it costs only its own
    // element when another one can be seen starting within it.
    const auto next = problem && scanBudget > 0 ? nextObjectStart(text, i + 1, found.end) : std::nullopt;
    if (next) {
      element = trimmed(text.substr(i, *next - i));
      if (element.ends_with(',')) element = trimmed(element.substr(0, element.size() - 1));
      problem = parse(element, jsonNestingDepth(element), value);
      i = *next;
    } else {
      i = found.end;
      if (i < text.size()) {
        closed = text[i] == ']';
        ++i;
      }
    }
    if (problem) {
      skipped(number, *problem);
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
