/*
 * Builds quoted, escaped texts for log lines and logs the exceptions handed over from tasks.
 * quote_text and preview share escape_prefix, which walks the text one UTF-8 sequence at a time.
 * They differ only in the limit on characters.
 */
#include "log/logging.hpp"

#include <exception>

#include "garrul/core/rt/task.hpp"
#include "support/utf8.hpp"

namespace garrul::core::log {
namespace {

void append_escaped(std::string& out, std::string_view ch) {
  if (ch.size() == 1) {
    const char c = ch[0];
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\0': out += "\\0"; return;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      return;
    }
  }
  out.append(ch);
}

std::string escape_prefix(std::string_view s, std::size_t max_chars) {
  std::string out = "\"";
  std::size_t chars = 0;
  // The limit counts sequences, not bytes, and an invalid byte counts as one, so a cut never
  // splits a character.
  for (std::size_t i = 0; i < s.size() && chars < max_chars; ++chars) {
    const std::size_t n = support::utf8::sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for an invalid byte
      ++i;
      continue;
    }
    append_escaped(out, s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) { return escape_prefix(text, std::string_view::npos); }

std::string preview(std::string_view bytes, std::size_t max_chars) { return escape_prefix(bytes, max_chars); }

}  // namespace garrul::core::log

namespace garrul::core::rt::detail {
// e must hold an exception, since rethrowing a null pointer is undefined; the rethrow is what
// makes its type and message reachable.
void log_escaped_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("garrul_core::rt", "task failed: {}", ex.what());
  } catch (...) {
    log::error("garrul_core::rt", "task failed with an unknown exception");
  }
}
}  // namespace garrul::core::rt::detail
