/*
 * Makes UUIDs from kernel randomness, parses four text forms and prints lower-case letters.
 * Parsing chooses the form by length first and leaves the digits to the support parser. Only when
 * that yields nothing is the text scanned again, to word the error.
 */
#include "garrul/core/uuid.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace garrul::core {

namespace {

// Explains why `input` is no UUID text: the first bad character, else the shape.
std::string reason(std::string_view input) {
  std::string_view body = input;
  // Length of the stripped prefix, added back so that reported positions refer to the whole input:
  // in "{g}" the bad character is at 0 + 1 + 1 = 2.
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  std::size_t position = 0;  // in characters
  for (std::size_t i = 0; i < body.size(); ++position) {
    auto c = static_cast<unsigned char>(body[i]);
    const std::size_t len = support::utf8::sequence_length(body, i);
    if (len != 1 || (c != '-' && !std::isxdigit(c))) {
      // A malformed byte is shown as U+FFFD, which keeps the message valid UTF-8.
      std::string shown = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(body.substr(i, len));
      return fmt::format("invalid character: found `{}` at {}", shown, position + offset + 1);
    }
    if (c == '-') {
      // Only four bounds fit, but counting goes on so that the message gives the real number of
      // groups.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    }
    i += len;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", input.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The hyphens belong at 8, 13, 18 and 23. The first one out of place names its group, counted
    // from 0.
    if (bounds[g] != kStarts[g + 1] - 1) {
      std::size_t begin = g == 0 ? 0 : bounds[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g], bounds[g] - begin);
    }
  }
  // The first four groups fit by now, which leaves the last.
  return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - bounds[3] - 1);
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // fills the rest from `got` on.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy: nothing sensible can be made
    }
    got += static_cast<std::size_t>(n);
  }
  return Uuid(support::uuid::as_version4(b));
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::optional<Bytes> bytes;
  // 38 is the 36-character form plus two braces, 45 the same plus the nine characters of the
  // prefix. Other lengths leave `bytes` empty.
  switch (text.size()) {
    case 32: bytes = support::uuid::parse_digits(text); break;
    case 36: bytes = support::uuid::parse(text); break;
    case 38:
      if (text.front() == '{' && text.back() == '}') bytes = support::uuid::parse(text.substr(1, 36));
      break;
    case 45:
      if (text.substr(0, 9) == "urn:uuid:") bytes = support::uuid::parse(text.substr(9));
      break;
    default: break;
  }
  if (bytes) return Uuid(*bytes);
  return fail(reason(text));
}

void Uuid::append_to(std::string& out) const { support::uuid::append(out, bytes_, support::uuid::Letters::lower); }

std::string Uuid::to_string() const { return support::uuid::to_string(bytes_, support::uuid::Letters::lower); }

}  // namespace garrul::core
