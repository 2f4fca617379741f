// The text forms of a 128-bit UUID: 8-4-4-4-12 hexadecimal digits with
// hyphens ("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), or 32 digits alone;
// digits are read in either case and written in the case asked for. And the
// bytes of a fresh random version-4 UUID.
//
// Every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::uuid {

using Bytes = std::array<std::uint8_t, 16>;

enum class Letters { lower, upper };

// The hyphenated form of 36 characters; none for anything else.
std::optional<Bytes> parse(std::string_view text) noexcept;
// 32 hexadecimal digits; none for anything else.
std::optional<Bytes> parse_digits(std::string_view text) noexcept;

// The hyphenated form.
void append(std::string& out, const Bytes& bytes, Letters letters);
std::string to_string(const Bytes& bytes, Letters letters);

// Marks random bytes as a version-4 UUID of the standard's variant.
Bytes as_version4(Bytes random) noexcept;
// A version-4 UUID from a generator of the calling thread's own, seeded once
// from the system's random source: cheap enough to make one per record.
Bytes random_version4();

}  // namespace support::uuid
