/*
 * Converts time points to a fixed UTC text and back. Writing splits the time into a calendar day
 * and the time within it, and always gives nine fractional digits. Reading checks the layout
 * first, then digits, clock ranges and the calendar date, and only then adds the parts up; a
 * failed check gives nullopt.
 */
#include "diarization/TextForms.hpp"

#include <cstdint>

namespace vocalith::diarization_text {
namespace {

using namespace std::chrono;

// The digits of text[pos, pos + count) as a number; -1 when one is not a digit.
std::int64_t digits(std::string_view text, std::size_t pos, std::size_t count) {
  // There is no bounds check here: the caller must keep pos + count within text.
  std::int64_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string timeText(system_clock::time_point time) {
  const auto since = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, which keeps inDay from going negative before 1970. One second
  // before the epoch becomes 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(since);
  const year_month_day date(day);
  const nanoseconds inDay = since - day;
  const hh_mm_ss<nanoseconds> clock(inDay);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<system_clock::time_point> parseTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.f…]Z
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  // The length check above keeps these fixed positions inside the text.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const std::int64_t y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const std::int64_t h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::int64_t fraction = 0;
  // Drops the 19 characters up to the seconds and the final Z. A text of 20 characters leaves
  // nothing, one ending in "56.5Z" leaves ".5".
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    fraction = digits(rest, 1, rest.size() - 1);
    if (fraction < 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has one digit, so eight rounds turn 5 into
    // 500000000.
    for (std::size_t n = rest.size() - 1; n < 9; ++n) fraction *= 10;
  }
  const year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;
  const auto time = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(fraction);
  return time_point_cast<system_clock::duration>(time);
}

}  // namespace vocalith::diarization_text
