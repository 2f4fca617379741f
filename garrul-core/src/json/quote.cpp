/*
 * Makes arbitrary bytes presentable in error messages. `debug_quote` first passes the text through
 * `lossy_utf8`, so its escaping loop can rely on well-formed UTF-8.
 */
#include "json/quote.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace garrul::core::json::detail {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = support::utf8::sequence_length(bytes, i);
    if (len == 0) {
      // Each rejected byte gets its own replacement and the scan resumes at the next byte, so
      // valid characters behind a broken sequence survive.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.data() + i, len);
    i += len;
  }
  return out;
}

std::string debug_quote(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // C1 control characters U+0080..U+009F
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace garrul::core::json::detail
