/*
 * Turns UUIDs from text into 16 bytes and back, and makes random ones of version 4. Both parsers
 * check the length first, then share read_digits, which relies on that check to stay inside the
 * array.
 */
#include "support/uuid.hpp"

#include <random>

namespace support::uuid {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

// Reads 32 digits, skipping the characters `skip` names (checked by the caller).
template <typename Skip>
std::optional<Bytes> read_digits(std::string_view text, Skip skip) noexcept {
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (skip(i)) continue;
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair is the high half: "4f" stores 0x40, then 0x40 | 0x0F = 0x4F. The
    // index has no check of its own; callers let through exactly 32 digits, 36 characters less
    // four hyphens or 32 with none skipped.
    bytes[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : bytes[digit / 2] | value);
    ++digit;
  }
  return bytes;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  for (const std::size_t i : {8, 13, 18, 23}) {
    if (text[i] != '-') return std::nullopt;
  }
  return read_digits(text, is_hyphen_position);
}

std::optional<Bytes> parse_digits(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  return read_digits(text, [](std::size_t) { return false; });
}

void append(std::string& out, const Bytes& bytes, Letters letters) {
  const char* digits = letters == Letters::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes fall at text positions 8, 13, 18 and 23, where parse() expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
}

std::string to_string(const Bytes& bytes, Letters letters) {
  std::string out;
  out.reserve(36);
  append(out, bytes, letters);
  return out;
}

Bytes as_version4(Bytes random) noexcept {
  // The high half of byte 6 becomes the version, and the top two bits of byte 8 the variant 10:
  // 0xAB turns into 0x4B, 0xFF into 0xBF.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return random;
}

Bytes random_version4() {
  // One engine for each thread, seeded on its first call, so no lock is needed.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = engine();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return as_version4(bytes);
}

}  // namespace support::uuid
