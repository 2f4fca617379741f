// A log message and the private values inside it.
//
// What the person dictated, typed, selected or named (transcripts, prompts,
// the agent's answers, glossary entries, selected text, the names of their
// files) goes into a message only as a `Private` argument:
//
//   log.notice("send prompt: {}", unilog::Private{prompt});
//
// The log file, readable by its owner alone, keeps the value; wherever the
// log leaves that file (the journal, the log a bug report sends) the value is
// written as "<private>". A `Private` formatted anywhere else (a plain
// fmt::format) is written as "<private>" too, so a slip never shows it.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace unilog {

// A value of the person's own. It refers to the text; the text must outlive
// the log call (a temporary of the same expression does).
struct Private {
  std::string_view text;
};

// What a private value is shown as outside the person's own log file.
inline constexpr std::string_view kPrivateMark = "<private>";

// The bytes of a message's text that hold one private value.
struct PrivateRange {
  std::size_t offset = 0;
  std::size_t length = 0;

  bool operator==(const PrivateRange&) const = default;
};

namespace detail {

// While a Message is formatted on this thread, a Private argument is written
// as a numbered placeholder that the message then replaces by its value;
// anywhere else as "<private>".
std::string privatePlaceholder(std::string_view text);

template <class T>
inline constexpr bool isPrivate = std::is_same_v<std::remove_cvref_t<T>, Private>;

}  // namespace detail

class Message {
 public:
  Message() = default;
  // A message without private values.
  explicit Message(std::string text) : text_(std::move(text)) {}

  // The format's literal text and every argument but the `Private` ones are
  // public. The format is checked when the call is compiled.
  template <class... Args>
  Message(fmt::format_string<Args...> format, Args&&... args) {
    if constexpr ((detail::isPrivate<Args> || ...)) {
      formatWithPrivate(fmt::string_view(format), fmt::make_format_args(args...));
    } else {
      text_ = fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
    }
  }

  // The whole text, private values included.
  const std::string& text() const { return text_; }
  // Where the private values are, in order, never overlapping.
  const std::vector<PrivateRange>& privateRanges() const { return ranges_; }
  bool hasPrivate() const { return !ranges_.empty(); }
  // The text with each private value written as "<private>".
  std::string publicText() const;

  // A message of `text` with the given private ranges (as read back from a
  // log line). Ranges that are out of order, overlap or reach past the text
  // make the whole text private.
  static Message withRanges(std::string text, std::vector<PrivateRange> ranges);

 private:
  void formatWithPrivate(fmt::string_view format, fmt::format_args args);

  std::string text_;
  std::vector<PrivateRange> ranges_;
};

// Whether the ranges are in order, apart and inside a text of `size` bytes.
bool rangesAreSound(const std::vector<PrivateRange>& ranges, std::size_t size);

// `text` with each range written as "<private>"; all of it when the ranges are not sound.
std::string redact(std::string_view text, const std::vector<PrivateRange>& ranges);

}  // namespace unilog

template <>
struct fmt::formatter<unilog::Private> {
  // A private value takes no width, precision or other format options: they
  // would say something about it.
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') ctx.on_error("a private value takes no format options");
    return it;
  }
  template <class FormatContext>
  auto format(const unilog::Private& value, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string written = unilog::detail::privatePlaceholder(value.text);
    return std::copy(written.begin(), written.end(), ctx.out());
  }
};
