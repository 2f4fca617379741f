// Internal: formatted logging for the core's sources, and the diagnostic
// text forms that log lines use (Some(..)/None, quoted and escaped texts).
// What the person wrote and what the agent answers goes in as
// unilog::Private{...}: the log file keeps it, the journal and bug reports
// see "<private>".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "garrul/core/log/log.hpp"
#include "unilog/Message.hpp"

namespace garrul::core::log {

using unilog::Private;

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(level, target, unilog::Message(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Error, target, f, std::forward<A>(args)...);
}

// A text in double quotes with backslash escapes (quote, backslash, control
// characters), as diagnostic forms print texts.
std::string quote_text(std::string_view text);

// The first `max_chars` characters of UTF-8 bytes (invalid sequences
// replaced), quoted and escaped.
std::string preview(std::string_view bytes, std::size_t max_chars);

// Some(value) or None.
template <class T>
std::string optional_form(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
inline std::string optional_quoted(const std::optional<std::string>& v) {
  return v ? "Some(" + quote_text(*v) + ")" : std::string("None");
}

}  // namespace garrul::core::log
