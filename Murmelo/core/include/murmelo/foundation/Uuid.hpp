// A 128-bit identifier in its 36-character hyphenated text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmelo {

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random (version 4) identifier.
  static Uuid random();
  // The hyphenated form, hexadecimal digits in either case; anything else is none.
  static std::optional<Uuid> parse(std::string_view text);

  // Upper-case hexadecimal, the form the app writes and logs.
  std::string string() const;
  std::string lowercaseString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace murmelo
