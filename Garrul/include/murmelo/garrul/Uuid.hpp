// A UUID as the conversation core writes it: 16 bytes, read from the hyphenated 8-4-4-4-12 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmelo::garrul {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // The hyphenated form of 36 characters, hexadecimal digits in either case; nothing otherwise.
  static std::optional<Uuid> parse(std::string_view text);
  // A new random (version 4) UUID.
  static Uuid random();

  // Upper-case hyphenated text.
  std::string uuidString() const;
  // Lower-case hyphenated text, as the core writes identifiers.
  std::string lowercaseString() const;

  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace murmelo::garrul
