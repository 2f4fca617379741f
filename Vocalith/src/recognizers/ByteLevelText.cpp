/*
 * Maps between bytes and the characters that stand for them in byte-level token pieces. The
 * reverse table is filled from the forward one, so the two cannot drift apart, and both are built
 * once, on first use. To get text back, a caller turns symbols into bytes and then repairs those
 * bytes into UTF-8.
 */
#include "recognizers/ByteLevelText.hpp"

#include <cstdint>

#include "foundation/UnicodeText.hpp"

namespace vocalith::recognizers {
namespace {

// 68 bytes are not printable and take the symbols 256 to 323, so 324 is the first code past the
// last symbol.
constexpr char32_t kSymbolLimit = 324;  // symbols are below this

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

}  // namespace

const std::array<char32_t, 256>& byteLevelSymbols() {
  static const auto table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes 0 to 32 take 256 to 288, so a space (32) becomes 288, while 'A' (65) stays 65.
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
    const unicode::Scalar c = unicode::nextScalar(symbols, i);
    if (c < static_cast<unicode::Scalar>(kSymbolLimit) && table[static_cast<std::size_t>(c)] >= 0) {
      out += static_cast<char>(table[static_cast<std::size_t>(c)]);
    }
  }
  return out;
}

std::string decodeUtf8Replacing(std::string_view bytes) { return unicode::repairedUtf8(bytes); }

}  // namespace vocalith::recognizers
