/*
 * Turns an error met while downloading from the hub into one English clause. describe() picks the
 * wording by kind() and fills it from the fields that kind uses: counts, seconds, a rate or a
 * piece of text. Durations go through secondsText so that they read alike in each message.
 */
#include "vocalith/foundation/HubContentError.hpp"

#include <fmt/core.h>

#include <cmath>

#include "support/whole_file.hpp"

namespace vocalith {
namespace {

// Uses hours only when they come out whole: 7200 gives "2 hours", 5400 stays "5400 seconds" and
// 0.5 gives "0.5 seconds". From 1e15 up, and for infinity, the last form avoids a long row of
// digits.
std::string secondsText(double seconds) {
  if (seconds == 1) return "1 second";
  if (seconds == 3600) return "1 hour";
  if (seconds > 3600 && std::fmod(seconds, 3600) == 0 && seconds < 1e15)
    return fmt::format("{:.0f} hours", seconds / 3600);
  if (seconds == std::floor(seconds) && seconds < 1e15) return fmt::format("{:.0f} seconds", seconds);
  return fmt::format("{:g} seconds", seconds);
}

}  // namespace

std::string HubContentError::describe() const {
  const std::string expected = std::to_string(expected_);
  switch (kind()) {
    case Kind::sizeMismatch:
      return "the hub sent " + std::to_string(actual_) + " bytes where its listing announced " + expected;
    case Kind::sizeExceeded: return "the hub sent more than the " + expected + " bytes its listing announced";
    case Kind::listingTooLarge: return "the listing is larger than " + expected + " bytes";
    case Kind::listingTooDeep: return "the listing nests folders more than " + expected + " levels deep";
    case Kind::tooManyEntries: return "the listing names more than " + expected + " entries";
    case Kind::invalidSize: return "the listing gives " + listedSize_ + " as its size, which is no byte count";
    case Kind::unlistedSizeExceeded:
      return "the listing gives no size, and the hub sent more than " + expected +
             " bytes, the most taken for a file without one";
    case Kind::tooManyFiles: return "the listing names more than " + expected + " files";
    // For this kind listedSize_ carries the reason the JSON was rejected, not a size.
    case Kind::unreadableListing: return "the listing cannot be read as JSON: " + listedSize_;
    case Kind::listingTimeExceeded: return "the listing took longer than " + secondsText(seconds_);
    case Kind::fileTimeExceeded: return "the hub took longer than " + secondsText(seconds_) + " to send the file";
    case Kind::stalled: return "the hub sent no data for " + secondsText(seconds_);
    case Kind::belowMinimumRate: {
      // The range test guards the cast below: converting a negative, NaN or too large double to an
      // unsigned integer is undefined. A rate of 0.5 fails it and prints as "0.5 bytes".
      const bool whole = rate_ == std::floor(rate_) && rate_ >= 1 && rate_ < 1e18;
      const std::string rate =
          whole ? support::describe_limit(static_cast<std::uint64_t>(rate_)) : fmt::format("{:g} bytes", rate_);
      return "the hub sent less than " + rate + " a second over " + secondsText(seconds_);
    }
    case Kind::repositoryTimeExceeded:
      return "the download took longer than " + secondsText(seconds_) + ", the most one repository may take";
    case Kind::bodyTooLarge:
      return "the hub sent more than " + support::describe_limit(static_cast<std::uint64_t>(expected_)) +
             ", the most the file may hold";
  }
  // Reached only when kind() matches no case; without a default label the compiler can warn about
  // a missing one.
  return {};
}

}  // namespace vocalith
