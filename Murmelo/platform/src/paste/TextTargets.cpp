/*
 * Converts between UTF-8 and the encodings that X selection targets ask for. The target's name
 * picks the path both ways: UTF-8 passes through, Latin-1 and named charsets go through iconv, and
 * compound text goes through Xlib where Latin-1 does not suffice. Ranking, decoding and encoding
 * share one parser for text/plain names, so they agree on which charset a target means. No state
 * is kept between calls.
 */
#include "paste/TextTargets.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <iconv.h>

#include <cctype>
#include <cerrno>

namespace murmelo::platform {

namespace {

// Lets targets match however they are spaced or capitalised: "text/plain; Charset=UTF-8" becomes
// "text/plain;charset=utf-8". The unsigned char matters, as std::tolower is undefined for negative
// values.
std::string lowerWithoutBlanks(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c != ' ' && c != '\t') out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The charset a text/plain target names, as given ("utf-8" for plain
// text/plain); none when it is not one.
std::optional<std::string> plainTextCharset(std::string_view target) {
  const std::string name = lowerWithoutBlanks(target);
  if (name == "text/plain") return "utf-8";
  static constexpr std::string_view kPrefix = "text/plain;charset=";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string charset = name.substr(kPrefix.size());
  // Quotes around the charset are dropped. The size check keeps a lone quote, which is both front
  // and back, from counting as a pair.
  if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
    charset = charset.substr(1, charset.size() - 2);
  return charset;
}

bool isUtf8(const std::string& charset) { return charset == "utf-8" || charset == "utf8"; }

// `bytes` from one charset to another, whole; none when a character has no
// place in `to`, the bytes are not `from`, or iconv knows either not.
std::optional<std::string> recode(std::string_view bytes, const char* from, const char* to) {
  const iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  bool ok = true;
  // Each pass fills the buffer afresh while iconv moves `in` and `left` forward. E2BIG only means
  // the buffer is full, so the loop goes on: 10000 ASCII bytes to Latin-1 take passes of 4096,
  // 4096 and 1808. One more pass with null input then writes any closing shift sequence a stateful
  // charset needs. Any other error, a character cut off at the end included, fails the whole text.
  for (bool flushing = false;;) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t result =
        flushing ? ::iconv(cd, nullptr, nullptr, &next, &room) : ::iconv(cd, &in, &left, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
    if (result == static_cast<std::size_t>(-1)) continue;
    if (flushing) break;
    flushing = true;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

bool iconvKnows(const std::string& charset) {
  const iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

std::optional<std::string> latin1ToUtf8(std::string_view bytes) { return recode(bytes, "ISO-8859-1", "UTF-8"); }

std::optional<std::string> fromCompoundText(Display* display, std::string_view bytes) {
  if (!display) return std::nullopt;
  XTextProperty property{};
  // Xlib only reads the property here, so it may point straight into `bytes`; the list it returns
  // is its own allocation and is freed below.
  property.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  property.encoding = XInternAtom(display, "COMPOUND_TEXT", False);
  property.format = 8;
  property.nitems = bytes.size();
  char** list = nullptr;
  int count = 0;
  // Success, or the number of characters it could not convert.
  const int status = Xutf8TextPropertyToTextList(display, &property, &list, &count);
  std::optional<std::string> text;
  // A positive status means some characters were replaced, so the text is refused rather than
  // returned damaged. Several strings in one property are joined with a NUL between them.
  if (status == Success && list) {
    text.emplace();
    for (int i = 0; i < count; ++i) {
      if (i > 0) *text += '\0';
      *text += list[i];
    }
  }
  if (list) XFreeStringList(list);
  return text;
}

std::optional<std::string> toCompoundText(Display* display, const std::string& utf8) {
  if (!display) return std::nullopt;
  char* list[] = {const_cast<char*>(utf8.c_str())};
  XTextProperty property{};
  std::optional<std::string> bytes;
  if (Xutf8TextListToTextProperty(display, list, 1, XCompoundTextStyle, &property) == Success &&
      property.encoding == XInternAtom(display, "COMPOUND_TEXT", False) && property.value) {
    // Copied with its length before XFree releases Xlib's buffer.
    bytes.emplace(reinterpret_cast<const char*>(property.value), property.nitems);
  }
  if (property.value) XFree(property.value);
  return bytes;
}

// Drops one terminator at most: "abc" with two NULs after it keeps the first.
std::string_view withoutTrailingNul(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

}  // namespace

// The X names must match exactly, while text/plain is matched loosely. Any charset passes here,
// even one iconv lacks; textPreference is the stricter test.
bool isTextTarget(const std::string& target) {
  return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
         plainTextCharset(target).has_value();
}

std::optional<int> textPreference(std::string_view target) {
  if (target == "UTF8_STRING") return 0;
  if (const auto charset = plainTextCharset(target)) {
    // Must come before the UTF-8 test, because plainTextCharset reports "utf-8" for the bare name
    // too and it would then rank 1 instead of 2.
    if (lowerWithoutBlanks(target) == "text/plain") return 2;
    if (isUtf8(*charset)) return 1;
    if (iconvKnows(*charset)) return 4;
    return std::nullopt;
  }
  if (target == "COMPOUND_TEXT") return 3;
  if (target == "STRING") return 5;
  if (target == "TEXT") return 6;
  return std::nullopt;
}

std::optional<std::string> decodeText(Display* display, std::string_view target, std::string_view type,
                                      std::string_view bytes) {
  bytes = withoutTrailingNul(bytes);
  // Only TEXT leaves the encoding to the owner, so only there does the type decide: TEXT answered
  // as COMPOUND_TEXT is read as compound text. For other targets the type is ignored.
  const std::string_view as = target == "TEXT" ? type : target;
  if (as == "UTF8_STRING") return std::string(bytes);
  if (as == "COMPOUND_TEXT") return fromCompoundText(display, bytes);
  if (const auto charset = plainTextCharset(as)) {
    if (isUtf8(*charset)) return std::string(bytes);
    return recode(bytes, charset->c_str(), "UTF-8");
  }
  // STRING, and TEXT answered with a type of the owner's own.
  return latin1ToUtf8(bytes);
}

// An "é" (C3 A9 in UTF-8) goes out as the single byte E9 for STRING and TEXT. A "€" has no place
// in Latin-1, so STRING gives none while TEXT falls back to UTF8_STRING, and the returned type
// tells the reader which it got.
std::optional<EncodedText> encodeText(Display* display, std::string_view target, const std::string& utf8) {
  if (target == "UTF8_STRING") return EncodedText{"UTF8_STRING", utf8};
  if (target == "STRING") {
    if (auto bytes = recode(utf8, "UTF-8", "ISO-8859-1")) return EncodedText{"STRING", std::move(*bytes)};
    return std::nullopt;
  }
  if (target == "TEXT") {
    // Latin-1 where it can be written so, for the oldest readers.
    if (auto bytes = recode(utf8, "UTF-8", "ISO-8859-1")) return EncodedText{"STRING", std::move(*bytes)};
    return EncodedText{"UTF8_STRING", utf8};
  }
  if (target == "COMPOUND_TEXT") {
    // Latin-1 is compound text as it is; other text as Xlib writes it.
    if (auto bytes = recode(utf8, "UTF-8", "ISO-8859-1")) return EncodedText{"COMPOUND_TEXT", std::move(*bytes)};
    // Only this step needs the display; with a null one, text beyond Latin-1 gives none.
    if (auto bytes = toCompoundText(display, utf8)) return EncodedText{"COMPOUND_TEXT", std::move(*bytes)};
    return std::nullopt;
  }
  if (const auto charset = plainTextCharset(target)) {
    // The type repeats the target as it was asked for, with its own capitals, blanks and quotes,
    // not the normalised name.
    if (isUtf8(*charset)) return EncodedText{std::string(target), utf8};
    if (auto bytes = recode(utf8, "UTF-8", charset->c_str()))
      return EncodedText{std::string(target), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace murmelo::platform
