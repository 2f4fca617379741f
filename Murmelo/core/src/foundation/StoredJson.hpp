// Reading JSON that the app stored and someone else may have damaged: how
// deep it nests, found before anything is built from it, and a stored list
// read element by element, so that one bad element costs only itself.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo {

// The deepest nesting of arrays and objects the app reads from stored JSON.
// Deeper input is refused before it is parsed: copying, comparing and
// writing a document all recurse once per level.
inline constexpr std::size_t kMaxJsonNesting = 128;

// The deepest nesting of arrays and objects in `text` (0 for a scalar),
// without decoding it. Exact for any text a JSON parser accepts.
std::size_t jsonNestingDepth(std::string_view text);

// Why one stored element cannot be read; thrown by element readers.
struct UnreadableElement {
  std::string reason;
};

// A short, bounded description of a value for a log line: scalars as JSON
// (texts cut after a few dozen bytes), arrays and objects by their size.
std::string jsonExcerpt(const nlohmann::json& value);

// Reads a stored JSON array one element at a time. Each element is refused
// when it nests deeper than kMaxJsonNesting, is not JSON on its own (a byte
// that is not UTF-8, a value cut short, a number beyond a double's range),
// or `read` throws UnreadableElement; `skipped` then hears its number (from
// 1) and why. An element whose damage (a missing closing brace, an unclosed
// string) hides where it ends ends where the next object can be seen to
// begin, so the elements after it are still read. Damage around the
// elements (no closing bracket, text after it) is told to `skipped` with
// number 0. False, with nothing read, when the text is not a JSON array.
bool readStoredList(std::string_view text, const std::function<void(const nlohmann::json&)>& read,
                    const std::function<void(std::size_t number, const std::string& reason)>& skipped);

}  // namespace murmelo
