#pragma once

// The compact JSON writer of the core: no blanks, no line breaks, strings escaped the one way
// every record uses, floats in the shortest form that reads back as the same number.

#include <cstdint>
#include <string>
#include <string_view>

namespace garrul::core::json {

class Value;

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other
// bytes below 0x20 as \u00xx; everything else unchanged.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// Shortest round-trip digits; a whole number keeps ".0"; exponent form from 1e16 up and below
// 1e-5 (as 1e20, 1.5e-7). Non-finite numbers have no JSON form and are written as null.
void write_f64(std::string& out, double d);
// The float text of error messages: the shortest digits, never in exponent form, a whole
// number with ".0" (1e20 as 100000000000000000000.0); non-finite as NaN, inf, -inf.
std::string format_f64(double d);

void write(std::string& out, const Value& value);
std::string to_string(const Value& value);

// Two blanks per level, one member or element per line, ": " after member names, empty arrays
// and objects as [] and {}. Members come out in the order held.
void write_pretty(std::string& out, const Value& value);
std::string to_pretty_string(const Value& value);

}  // namespace garrul::core::json
