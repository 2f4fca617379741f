#include "unilog/Message.hpp"

#include <charconv>

namespace unilog {
namespace {

// A placeholder is these two bytes around the value's number. Any other use
// of the opening byte in the formatted text makes the placeholders
// ambiguous, and the whole message is then treated as private.
constexpr char kOpen = '\x1e';
constexpr char kClose = '\x1f';

// The private values of the message being formatted on this thread.
thread_local std::vector<std::string_view>* tCollected = nullptr;

class CollectingScope {
 public:
  explicit CollectingScope(std::vector<std::string_view>& values) : previous_(tCollected) { tCollected = &values; }
  ~CollectingScope() { tCollected = previous_; }
  CollectingScope(const CollectingScope&) = delete;
  CollectingScope& operator=(const CollectingScope&) = delete;

 private:
  std::vector<std::string_view>* previous_;
};

}  // namespace

namespace detail {

std::string privatePlaceholder(std::string_view text) {
  if (!tCollected) return std::string(kPrivateMark);
  std::string placeholder(1, kOpen);
  placeholder += std::to_string(tCollected->size());
  placeholder.push_back(kClose);
  tCollected->push_back(text);
  return placeholder;
}

}  // namespace detail

void Message::formatWithPrivate(fmt::string_view format, fmt::format_args args) {
  std::vector<std::string_view> values;
  std::string formatted;
  {
    CollectingScope scope(values);
    formatted = fmt::vformat(format, args);
  }
  // Placeholders come out in the order the values were formatted: the k-th
  // opening byte must start the placeholder of value k.
  text_.clear();
  ranges_.clear();
  bool sound = true;
  std::size_t next = 0;
  std::size_t at = 0;
  while (at < formatted.size()) {
    const std::size_t open = formatted.find(kOpen, at);
    if (open == std::string::npos) {
      text_.append(formatted, at, std::string::npos);
      break;
    }
    text_.append(formatted, at, open - at);
    std::size_t index = 0;
    const char* first = formatted.data() + open + 1;
    const char* last = formatted.data() + formatted.size();
    const auto [end, error] = std::from_chars(first, last, index);
    if (error != std::errc() || end == last || *end != kClose || index != next || index >= values.size()) {
      // Not one of ours: kept as it is.
      sound = false;
      text_.push_back(kOpen);
      at = open + 1;
      continue;
    }
    ranges_.push_back({text_.size(), values[index].size()});
    text_.append(values[index]);
    ++next;
    at = static_cast<std::size_t>(end - formatted.data()) + 1;
  }
  if (!sound || next != values.size()) ranges_ = {{0, text_.size()}};
}

std::string Message::publicText() const { return redact(text_, ranges_); }

Message Message::withRanges(std::string text, std::vector<PrivateRange> ranges) {
  Message message(std::move(text));
  if (!rangesAreSound(ranges, message.text_.size())) ranges = {{0, message.text_.size()}};
  message.ranges_ = std::move(ranges);
  return message;
}

bool rangesAreSound(const std::vector<PrivateRange>& ranges, std::size_t size) {
  std::size_t end = 0;
  for (const PrivateRange& r : ranges) {
    if (r.offset < end || r.offset > size || r.length > size - r.offset) return false;
    end = r.offset + r.length;
  }
  return true;
}

std::string redact(std::string_view text, const std::vector<PrivateRange>& ranges) {
  if (ranges.empty()) return std::string(text);
  if (!rangesAreSound(ranges, text.size())) return std::string(kPrivateMark);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const PrivateRange& r : ranges) {
    out.append(text.substr(at, r.offset - at));
    out.append(kPrivateMark);
    at = r.offset + r.length;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace unilog
