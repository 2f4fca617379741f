// A 128-bit universally unique identifier. Random ones are version 4; the text
// form is the standard 8-4-4-4-12 hexadecimal spelling in upper case, which
// every JSON form of the package writes.
//
// Thread safety: values are plain and immutable; random() may be called from
// any thread (each thread draws from a generator of its own).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random version-4 identifier.
  static Uuid random();
  // The text form in either case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // none for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // Upper-case 8-4-4-4-12 form.
  std::string uuidString() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::Uuid> {
  std::size_t operator()(const vocalith::Uuid& uuid) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      a = (a << 8) | uuid.bytes()[i];
      b = (b << 8) | uuid.bytes()[i + 8];
    }
    return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
