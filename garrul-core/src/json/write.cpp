/*
 * Turns Value trees and single scalars into JSON text, appended to the caller's string. The
 * compact and the indented writer each recurse through arrays and objects, and the indented one
 * hands scalars to the compact one. Doubles are first split by shortest_digits into sign, digits
 * and decimal exponent; write_f64 then places the point for JSON and format_f64 for messages.
 */
#include "garrul/core/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "garrul/core/json/value.hpp"

namespace garrul::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written unchanged; otherwise the letter after the backslash ('u' for \u00xx).
constexpr auto kEscapes = [] {
  // Zero-filled, so bytes from 0x80 up, and with them UTF-8 sequences, pass through unchanged.
  std::array<char, 256> table{};
  // This loop has to run before the short escapes are set, or it would overwrite them with 'u'.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

void append_exponent(std::string& out, int e) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Value& value);

// An opening bracket gets no indent here, because the caller has already written what precedes it
// on the line; depth, at two spaces a level, places the items and the closing bracket.
void write_pretty_value(std::string& out, const Value& value, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (const Array* items = value.as_array()) {
    if (items->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i) out += ",\n";
      indent(depth + 1);
      write_pretty_value(out, (*items)[i], depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else if (const Object* members = value.as_object()) {
    if (members->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (i) out += ",\n";
      indent(depth + 1);
      write_string(out, (*members)[i].first);
      out += ": ";
      write_pretty_value(out, (*members)[i].second, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else {
    write_value(out, value);
  }
}

void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += *value.as_bool() ? "true" : "false"; return;
    case Value::Type::Int: write_i64(out, *value.as_int()); return;
    case Value::Type::UInt: write_u64(out, *value.as_uint()); return;
    case Value::Type::Double: write_f64(out, *value.as_double()); return;
    case Value::Type::String: write_string(out, *value.as_string()); return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::Type::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : *value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.first);
        out += ':';
        write_value(out, m.second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Unescaped stretches are copied in one append: run marks the start of what is not yet written,
// and each escape flushes up to itself and moves run past it. The bytes are not checked for valid
// UTF-8.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscapes[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    out += e;
    if (e == 'u') {
      auto c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void write_u64(std::string& out, std::uint64_t n) {
  // The longest value, 18446744073709551615, takes 20 characters, so the conversion always fits
  // and its error code need not be looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

namespace {

// The shortest digits that read back as d (d finite, not zero): d = digits * 10^(kk - length).
struct ShortestDigits {
  bool negative = false;
  // The shortest form of a double needs at most 17 significant digits.
  char digits[20];
  int length = 0;
  int kk = 0;  // 10^(kk-1) <= |d| < 10^kk
};

// For 1234.5 to_chars gives 1.2345e+03: the digits become 12345 with length 5, and the exponent 3
// makes kk 4, since 10^3 <= 1234.5 < 10^4.
ShortestDigits shortest_digits(double d) {
  ShortestDigits s;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.length++] = *p;
  }
  int e10 = 0;
  // from_chars accepts a minus sign but no plus, so the plus of e+03 has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e10);
  s.kk = e10 + 1;
  return s;
}

}  // namespace

void write_f64(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero fits no power-of-ten range, so it must not reach shortest_digits; the sign of -0.0 is
  // kept.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Plain decimals for magnitudes from 1e-5 below 1e16, exponent form outside.
  const ShortestDigits s = shortest_digits(d);
  const char* digits = s.digits;
  const int length = s.length;
  const int kk = s.kk;
  const int k = kk - length;  // d = digits * 10^k
  if (s.negative) out += '-';
  // Whole numbers: 1500 has digits 15, kk 4 and k 2, giving 1500.0. The ".0" keeps the text
  // distinct from an integer.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else if (length == 1) {
    // A single digit takes no point: 1e16 has kk 17 and is written as 1e16.
    out += digits[0];
    out += 'e';
    append_exponent(out, kk - 1);
  } else {
    // 1.5e-7 has digits 15 and kk -6; the exponent is kk - 1 because one digit stands before the
    // point.
    out += digits[0];
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(length - 1));
    out += 'e';
    append_exponent(out, kk - 1);
  }
}

std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Messages never use the exponent form: a whole number always ends in ".0", however large,
  // and a small one is written out with its leading zeros.
  const ShortestDigits s = shortest_digits(d);
  // With k >= 0 zeros fill up to the point: 1e20 has one digit and k 20, so it prints as 1, twenty
  // zeros and ".0".
  const int k = s.kk - s.length;
  std::string out;
  if (s.negative) out += '-';
  if (k >= 0) {
    out.append(s.digits, static_cast<std::size_t>(s.length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (s.kk > 0) {
    out.append(s.digits, static_cast<std::size_t>(s.kk));
    out += '.';
    out.append(s.digits + s.kk, static_cast<std::size_t>(s.length - s.kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.kk), '0');
    out.append(s.digits, static_cast<std::size_t>(s.length));
  }
  return out;
}

void write(std::string& out, const Value& value) { write_value(out, value); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void write_pretty(std::string& out, const Value& value) { write_pretty_value(out, value, 0); }

std::string to_pretty_string(const Value& value) {
  std::string out;
  write_pretty_value(out, value, 0);
  return out;
}

}  // namespace garrul::core::json
