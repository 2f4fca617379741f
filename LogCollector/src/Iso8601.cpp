/*
 * Converts between time points and ISO 8601 text. format() writes UTC with a Z, while parse()
 * accepts Z or a numeric offset and returns an empty optional for anything that does not fit the
 * pattern to its last character.
 */
#include "logcollector/Iso8601.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace logcollector::iso8601 {
namespace {

using namespace std::chrono;

// Reads exactly count decimal digits and checks the bounds itself. After a failure value may hold
// a partial number, so callers must look at the result first.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string format(Clock::time_point time, bool fractionalSeconds) {
  // floor rounds towards the past even before 1970: one millisecond before the epoch gives
  // 1969-12-31T23:59:59.999Z, not a negative clock time.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> clock{ms - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fractionalSeconds) out += fmt::format(".{:03}", clock.subseconds().count());
  out += 'Z';
  return out;
}

std::optional<Clock::time_point> parse(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The size test comes before text[4] and the later direct indexing, which rely on it.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February; hour 24 and second 60 are refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t value = 0, scale = 1'000'000'000;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and 50,000,000
      // nanoseconds. Digits after the ninth are consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        value += (text[at] - '0') * scale;
      }
      ++at;
    }
    // A dot needs at least one digit after it.
    if (at == start) return std::nullopt;
    fraction = nanoseconds(value);
  }
  minutes offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-03:30" is -210 minutes.
    offset = minutes(sign * (oh * 60 + om));
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00 is
  // 10:00 UTC.
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + fraction;
  return time_point_cast<Clock::duration>(local - offset);
}

}  // namespace logcollector::iso8601
