/*
 * Reads JSON in one forward pass over the `n_` bytes at `p_`, with `i_` as the index of the next
 * unread byte. Callers step through containers with the enter and next calls, while `take` builds
 * a whole subtree by recursion; both count nesting in `depth_`, so one limit covers them together.
 * `next_key` stops before the colon and sets `pending_colon_`, and `prepare`, run at the start of
 * a value read, consumes it.
 */
#include "json/text_deserializer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/quote.hpp"
#include "support/utf8.hpp"

namespace garrul::core::json::detail {

namespace {

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash, control characters
// and every non-ASCII byte (checked as UTF-8).
constexpr auto kStringStops = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text whose conversion left the float range is too large (rather than too
// small): the power of ten of its first significant digit, plus its exponent, is positive.
bool magnitude_overflows(std::string_view text) {
  // In `123.4e400` the first significant digit stands for 10^2, and 2 + 400 is positive: too
  // large. In `0.001e-400` it stands for 10^-3, and the sum of -403 means too small.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long first_significant = 0;
  bool found = false;
  long long int_digits = 0;
  std::size_t j = i;
  for (; j < text.size() && is_digit(text[j]); ++j) {
    if (!found && text[j] != '0') {
      found = true;
      first_significant = int_digits;
    }
    ++int_digits;
  }
  long long magnitude = 0;
  if (found) {
    magnitude = int_digits - first_significant - 1;
  } else if (j < text.size() && text[j] == '.') {
    long long k = 0;
    for (++j; j < text.size() && is_digit(text[j]); ++j, ++k) {
      if (text[j] != '0') {
        found = true;
        magnitude = -(k + 1);
        break;
      }
    }
  }
  // With zeros alone no exponent can make the number large.
  if (!found) return false;
  auto e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    for (; k < text.size() && is_digit(text[k]); ++k) {
      // The cap keeps a long row of exponent digits from overflowing `long long`, and the sign of
      // the sum stays right for any text of ordinary length.
      exponent = std::min<long long>(exponent * 10 + (text[k] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// --- positions ----------------------------------------------------------------------------------

ReadError TextDeserializer::error_at(std::size_t index, std::string message) const {
  index = std::min(index, n_);
  const char* begin = p_;
  std::size_t start_of_line = 0;
  std::uint64_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (begin[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return ReadError{std::move(message), line, index - start_of_line};
}

// A line other than 0 shows that the error was placed where it arose. Outer readers can therefore
// call this again on the way up without moving it.
void TextDeserializer::locate(ReadError& error) {
  if (error.line != 0) return;
  ReadError at = err({});
  error.line = at.line;
  error.column = at.column;
}

void TextDeserializer::locate_next(ReadError& error) {
  if (error.line != 0) return;
  ReadError at = peek_err({});
  error.line = at.line;
  error.column = at.column;
}

// --- tokens -------------------------------------------------------------------------------------

char TextDeserializer::skip_blanks() noexcept {
  while (i_ < n_ && is_blank(p_[i_])) ++i_;
  // A zero byte can also occur in the text, so callers compare `i_` with `n_` to recognise the
  // end.
  return i_ < n_ ? p_[i_] : '\0';
}

// Calling this twice for one value does no harm: `peek` consumes the colon and clears the flag,
// and the read that follows finds at most blanks.
ReadStatus TextDeserializer::prepare() {
  if (pending_colon_) {
    pending_colon_ = false;
    char c = skip_blanks();
    if (i_ == n_) return fail(peek_err("EOF while parsing an object"));
    if (c != ':') return fail(peek_err("expected `:`"));
    ++i_;
  }
  skip_blanks();
  return {};
}

ReadResult<Kind> TextDeserializer::peek() {
  if (auto s = prepare(); !s) return fail(std::move(s).error());
  if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
  switch (p_[i_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      // Only the first character is judged; a lone `-` peeks as a number and fails in
      // `parse_number`.
      if (p_[i_] == '-' || is_digit(p_[i_])) return Kind::Number;
      return fail(peek_err("expected value"));
  }
}

ReadStatus TextDeserializer::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == n_) return fail(err("EOF while parsing a value"));
    // The index advances even on a mismatch, so `err` is called with the offending byte already
    // read.
    if (p_[i_++] != expected) return fail(err("expected ident"));
  }
  return {};
}

// The first letter is stepped over unchecked, so `peek` must have answered `Null` before.
ReadStatus TextDeserializer::null() {
  if (auto s = prepare(); !s) return s;
  ++i_;
  return ident("ull");
}

ReadResult<bool> TextDeserializer::boolean() {
  if (auto s = prepare(); !s) return fail(std::move(s).error());
  // Whatever is not `t` is taken as the start of `false`, which relies on an earlier `peek` having
  // found a boolean.
  bool value = p_[i_++] == 't';
  if (auto s = ident(value ? "rue" : "alse"); !s) return fail(std::move(s).error());
  return value;
}

ReadStatus TextDeserializer::parse_number(Number& out) {
  // Kept so that a floating point number can be converted from its original text instead of from
  // the digits gathered below.
  const std::size_t start = i_;
  bool negative = false;
  if (p_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ == n_) return fail(err("EOF while parsing a value"));
  char c = p_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A leading zero must stand alone before the fraction or exponent: `0.5` passes, `01` does
    // not.
    if (i_ < n_ && is_digit(p_[i_])) return fail(peek_err("invalid number"));
  } else if (is_digit(c)) {
    significand = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) {
      auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
      // Tests whether `significand * 10 + digit` fits without computing it. For
      // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
      // fits; a final 6 lowers the limit by one and overflows.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else if (!overflow) {
        significand = significand * 10 + digit;
      }
      ++i_;
    }
  } else {
    return fail(err("invalid number"));
  }
  // An integer too large for 64 bits is not an error; it is converted as a floating point number.
  bool is_float = overflow;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    std::size_t digits = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    if (i_ == digits) {
      return fail(peek_err(i_ == n_ ? "EOF while parsing a value" : "invalid number"));
    }
    is_float = true;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ == n_) return fail(err("EOF while parsing a value"));
    if (!is_digit(p_[i_++])) return fail(err("invalid number"));
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.type = Number::Type::UInt;
      out.u = significand;
    } else if (significand == 0) {
      // An integer cannot hold a negative zero, so `-0` becomes a double to keep its sign.
      out.type = Number::Type::Double;
      out.d = -0.0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::Int;
      // The unsigned subtraction wraps modulo 2^64, so the magnitude 2^63 gives the smallest
      // `int64_t` without a signed overflow.
      out.i = static_cast<std::int64_t>(0 - significand);
    } else {
      // Magnitudes above 2^63 that still fit 64 bits, such as in -9223372036854775809, are below
      // the range of `int64_t`.
      out.type = Number::Type::Double;
      out.d = -static_cast<double>(significand);
    }
    return {};
  }
  double d = 0;
  auto r = std::from_chars(p_ + start, p_ + i_, d);
  // `from_chars` reports too large and too small with the same code. Only the first is an error:
  // `1e400` fails, while `-1e-400` becomes -0.0.
  if (r.ec == std::errc::result_out_of_range || std::isinf(d)) {
    std::string_view text(p_ + start, i_ - start);
    if (magnitude_overflows(text)) return fail(err("number out of range"));
    d = negative ? -0.0 : 0.0;
  }
  out.type = Number::Type::Double;
  out.d = d;
  return {};
}

ReadResult<Number> TextDeserializer::number() {
  if (auto s = prepare(); !s) return fail(std::move(s).error());
  Number n;
  if (auto s = parse_number(n); !s) return fail(std::move(s).error());
  return n;
}

ReadResult<unsigned> TextDeserializer::hex4() {
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == n_) return fail(err("EOF while parsing a string"));
    int h = hex_value(p_[i_++]);
    if (h < 0) return fail(err("unexpected end of hex escape"));
    value = value * 16 + static_cast<unsigned>(h);
  }
  return value;
}

ReadStatus TextDeserializer::parse_unicode_escape(std::string& out) {
  auto first = hex4();
  if (!first) return fail(std::move(first).error());
  unsigned cp = *first;
  // The trailing half of a surrogate pair cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(err("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate needs its trailing half as the next escape.
    for (char expected : {'\\', 'u'}) {
      if (i_ == n_) return fail(err("EOF while parsing a string"));
      if (p_[i_++] != expected) return fail(err("lone leading surrogate in hex escape"));
    }
    auto second = hex4();
    if (!second) return fail(std::move(second).error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return fail(err("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  support::utf8::append(out, static_cast<char32_t>(cp));
  return {};
}

// Starts behind the opening quote and consumes the closing one. The text is appended to `out`, so
// callers pass an empty string. Plain runs are copied in one piece, and only the stop bytes are
// handled singly.
ReadStatus TextDeserializer::parse_string_body(std::string& out) {
  for (;;) {
    std::size_t run = i_;
    while (i_ < n_ && !kStringStops[static_cast<unsigned char>(p_[i_])]) ++i_;
    out.append(p_ + run, i_ - run);
    if (i_ == n_) return fail(err("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c < 0x20) {
      ++i_;
      return fail(err("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // A valid sequence is copied whole, so its later bytes are not examined again as stops.
      const std::size_t len = support::utf8::sequence_length(std::string_view(p_, n_), i_);
      if (len == 0) {
        ++i_;
        return fail(err("invalid unicode code point"));
      }
      out.append(p_ + i_, len);
      i_ += len;
      continue;
    }
    ++i_;  // the backslash
    if (i_ == n_) return fail(err("EOF while parsing a string"));
    switch (p_[i_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (auto s = parse_unicode_escape(out); !s) return s;
        break;
      default: return fail(err("invalid escape"));
    }
  }
}

ReadResult<std::string> TextDeserializer::string() {
  if (auto s = prepare(); !s) return fail(std::move(s).error());
  ++i_;
  std::string out;
  if (auto s = parse_string_body(out); !s) return fail(std::move(s).error());
  return out;
}

// --- containers ---------------------------------------------------------------------------------

ReadStatus TextDeserializer::enter_object() {
  if (auto s = prepare(); !s) return s;
  // Tested before the brace is consumed. With a limit of 2, `[[[` fails at the third bracket.
  if (depth_ == max_depth_) return fail(peek_err("recursion limit exceeded"));
  ++depth_;
  ++i_;
  frames_.push_back({true, true});
  return {};
}

ReadStatus TextDeserializer::enter_array() {
  if (auto s = prepare(); !s) return s;
  if (depth_ == max_depth_) return fail(peek_err("recursion limit exceeded"));
  ++depth_;
  ++i_;
  frames_.push_back({false, true});
  return {};
}

ReadResult<bool> TextDeserializer::next_key(std::string& key) {
  Frame& frame = frames_.back();
  char c = skip_blanks();
  if (i_ == n_) return fail(peek_err("EOF while parsing an object"));
  // Tested before `first` is looked at, so `{}` is accepted; a brace after a comma is caught below
  // as a trailing comma.
  if (c == '}') {
    ++i_;
    --depth_;
    frames_.pop_back();
    return false;
  }
  if (frame.first) {
    frame.first = false;
    if (c != '"') return fail(peek_err("key must be a string"));
  } else if (c == ',') {
    ++i_;
    c = skip_blanks();
    if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
    if (c == '}') return fail(peek_err("trailing comma"));
    if (c != '"') return fail(peek_err("key must be a string"));
  } else {
    return fail(peek_err("expected `,` or `}`"));
  }
  ++i_;
  // `parse_string_body` appends, and callers pass the same string for each key.
  key.clear();
  if (auto s = parse_string_body(key); !s) return fail(std::move(s).error());
  // The value must now be read or skipped before the next key is asked for, since `prepare` is
  // what gets past the colon.
  pending_colon_ = true;
  return true;
}

ReadResult<bool> TextDeserializer::next_element() {
  Frame& frame = frames_.back();
  char c = skip_blanks();
  if (i_ == n_) return fail(peek_err("EOF while parsing a list"));
  if (c == ']') {
    ++i_;
    --depth_;
    frames_.pop_back();
    return false;
  }
  if (frame.first) {
    frame.first = false;
    // The element itself has not been looked at: `[,1]` passes here and fails with `expected
    // value` in the read that follows.
    return true;
  }
  if (c != ',') return fail(peek_err("expected `,` or `]`"));
  ++i_;
  c = skip_blanks();
  if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
  if (c == ']') return fail(peek_err("trailing comma"));
  return true;
}

// Keeps its place in the call stack and pushes no frames. It does not call `prepare`, so a pending
// colon must be gone already, which `take` sees to.
ReadStatus TextDeserializer::parse_value(Value& out, bool canonical) {
  char c = skip_blanks();
  if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
  switch (c) {
    case 'n':
      ++i_;
      if (auto s = ident("ull"); !s) return s;
      out = Value();
      return {};
    case 't':
      ++i_;
      if (auto s = ident("rue"); !s) return s;
      out = Value(true);
      return {};
    case 'f':
      ++i_;
      if (auto s = ident("alse"); !s) return s;
      out = Value(false);
      return {};
    case '"': {
      ++i_;
      std::string text;
      if (auto s = parse_string_body(text); !s) return s;
      out = Value(std::move(text));
      return {};
    }
    case '[': {
      if (depth_ == max_depth_) return fail(peek_err("recursion limit exceeded"));
      ++depth_;
      ++i_;
      Array items;
      c = skip_blanks();
      if (i_ == n_) return fail(peek_err("EOF while parsing a list"));
      if (c == ']') {
        ++i_;
      } else {
        for (;;) {
          // The element is parsed straight into its slot. Nested calls fill containers of their
          // own, so the reference to this slot stays valid meanwhile.
          items.emplace_back();
          if (auto s = parse_value(items.back(), canonical); !s) return s;
          c = skip_blanks();
          if (i_ == n_) return fail(peek_err("EOF while parsing a list"));
          if (c == ']') {
            ++i_;
            break;
          }
          if (c != ',') return fail(peek_err("expected `,` or `]`"));
          ++i_;
          c = skip_blanks();
          if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
          if (c == ']') return fail(peek_err("trailing comma"));
        }
      }
      --depth_;
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      if (depth_ == max_depth_) return fail(peek_err("recursion limit exceeded"));
      ++depth_;
      ++i_;
      Object members;
      c = skip_blanks();
      if (i_ == n_) return fail(peek_err("EOF while parsing an object"));
      if (c == '}') {
        ++i_;
      } else {
        for (;;) {
          if (c != '"') return fail(peek_err("key must be a string"));
          ++i_;
          members.emplace_back();
          Member& m = members.back();
          if (auto s = parse_string_body(m.first); !s) return s;
          c = skip_blanks();
          if (i_ == n_) return fail(peek_err("EOF while parsing an object"));
          if (c != ':') return fail(peek_err("expected `:`"));
          ++i_;
          if (auto s = parse_value(m.second, canonical); !s) return s;
          c = skip_blanks();
          if (i_ == n_) return fail(peek_err("EOF while parsing an object"));
          if (c == '}') {
            ++i_;
            break;
          }
          if (c != ',') return fail(peek_err("expected `,` or `}`"));
          ++i_;
          c = skip_blanks();
          if (i_ == n_) return fail(peek_err("EOF while parsing a value"));
          if (c == '}') return fail(peek_err("trailing comma"));
        }
      }
      --depth_;
      // The values were parsed with the same flag, so nested objects have already been through
      // this step.
      if (canonical) canonicalize_members(members);
      out = Value(std::move(members), InDocumentOrder{});
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto s = parse_number(n); !s) return s;
        switch (n.type) {
          case Number::Type::UInt: out = Value(n.u); break;
          case Number::Type::Int: out = Value(n.i); break;
          case Number::Type::Double: out = Value(n.d); break;
        }
        return {};
      }
      return fail(peek_err("expected value"));
  }
}

ReadResult<Value> TextDeserializer::take(bool canonical) {
  if (auto s = prepare(); !s) return fail(std::move(s).error());
  Value out;
  if (auto s = parse_value(out, canonical); !s) return fail(std::move(s).error());
  return out;
}

ReadStatus TextDeserializer::skip() {
  // Builds the value and drops it, so skipped parts meet the same syntax and depth checks as the
  // rest.
  auto v = take(false);
  if (!v) return fail(std::move(v).error());
  return {};
}

// Meant for the point after the outermost value, where only blanks may remain: `1 2` fails at the
// 2.
ReadStatus TextDeserializer::end() {
  skip_blanks();
  if (i_ < n_) return fail(peek_err("trailing characters"));
  return {};
}

}  // namespace garrul::core::json::detail
