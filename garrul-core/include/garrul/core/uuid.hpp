#pragma once

// 128-bit UUIDs: made at random (version 4), written as 36 lowercase hyphenated characters,
// read from any of the four usual text forms.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "garrul/core/result.hpp"

namespace garrul::core {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A fresh random version-4 UUID from the system's entropy source (all 16 bytes in one request).
  static Uuid new_v4();

  // Accepts 32 hexadecimal digits, the 36-character hyphenated form, that form in braces, or
  // behind "urn:uuid:"; digits in either case. The error is the reason, as in
  // "invalid length: expected length 32 for simple format, found 3".
  static Result<Uuid, std::string> parse(std::string_view text);

  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in lowercase.
  std::string to_string() const;
  void append_to(std::string& out) const;

  const Bytes& bytes() const noexcept { return bytes_; }
  std::uint8_t version() const noexcept { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    for (int i = 0; i < 8; ++i) {
      a = a << 8 | u.bytes()[i];
      b = b << 8 | u.bytes()[8 + i];
    }
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace garrul::core
