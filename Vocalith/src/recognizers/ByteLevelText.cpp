#include "recognizers/ByteLevelText.hpp"

#include <cstdint>

namespace vocalith::recognizers {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kSymbolLimit = 324;  // symbols are below this

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The byte each symbol stands for; -1 for characters that stand for none.
const std::array<std::int16_t, kSymbolLimit>& symbolBytes() {
  static const auto table = [] {
    std::array<std::int16_t, kSymbolLimit> t{};
    t.fill(-1);
    const auto& symbols = byteLevelSymbols();
    for (int b = 0; b < 256; ++b) t[symbols[static_cast<std::size_t>(b)]] = static_cast<std::int16_t>(b);
    return t;
  }();
  return table;
}

// Decodes one UTF-8 sequence at `i`; on an ill-formed one returns U+FFFD and
// advances past its maximal subpart only.
char32_t nextScalar(std::string_view bytes, std::size_t& i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int need;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  char32_t c = lead & (0x3F >> need);
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= bytes.size() || at(j) < low || at(j) > high) {
      i = j;
      return kReplacement;
    }
    c = (c << 6) | (at(j) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  i = j;
  return c;
}

}  // namespace

const std::array<char32_t, 256>& byteLevelSymbols() {
  static const auto table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table;
}

std::string byteLevelBytes(std::string_view symbols) {
  const auto& table = symbolBytes();
  std::string out;
  out.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size();) {
    const char32_t c = nextScalar(symbols, i);
    if (c < kSymbolLimit && table[c] >= 0) out += static_cast<char>(table[c]);
  }
  return out;
}

std::string decodeUtf8Replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) appendUtf8(out, nextScalar(bytes, i));
  return out;
}

}  // namespace vocalith::recognizers
