#include "garrul/core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "json/quote.hpp"

namespace garrul::core {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Explains why `input` is no UUID text: the first bad character, else the shape.
std::string reason(std::string_view input) {
  std::string_view body = input;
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
    std::size_t len =
        json::detail::utf8_sequence_length(reinterpret_cast<const unsigned char*>(body.data() + i), body.size() - i);
    if (len != 1 || (c != '-' && hex_value(static_cast<char>(c)) < 0)) {
      std::string shown = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(body.substr(i, len));
      return fmt::format("invalid character: found `{}` at {}", shown, position + offset + 1);
    }
    if (c == '-') {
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
    if (bounds[g] != kStarts[g + 1] - 1) {
      std::size_t begin = g == 0 ? 0 : bounds[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g], bounds[g] - begin);
    }
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - bounds[3] - 1);
}

bool decode_hex(std::string_view digits, Uuid::Bytes& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy: nothing sensible can be made
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view grouped;
  switch (text.size()) {
    case 32: {
      Bytes b{};
      if (decode_hex(text, b)) return Uuid(b);
      return fail(reason(text));
    }
    case 36: grouped = text; break;
    case 38:
      if (text.front() == '{' && text.back() == '}') grouped = text.substr(1, 36);
      break;
    case 45:
      if (text.substr(0, 9) == "urn:uuid:") grouped = text.substr(9);
      break;
    default: break;
  }
  if (grouped.size() == 36 && grouped[8] == '-' && grouped[13] == '-' && grouped[18] == '-' && grouped[23] == '-') {
    char digits[32];
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) continue;
      digits[k++] = grouped[i];
    }
    Bytes b{};
    if (decode_hex(std::string_view(digits, 32), b)) return Uuid(b);
  }
  return fail(reason(text));
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xF];
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace garrul::core
