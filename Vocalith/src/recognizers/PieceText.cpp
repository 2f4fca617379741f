#include "recognizers/PieceText.hpp"

namespace vocalith::recognizers {
namespace {

constexpr std::string_view kWordMark = "\u2581";

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar of a well-formed UTF-8 sequence of `length` bytes at `p`.
char32_t scalarAt(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  char32_t c = p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string joinPieces(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary, std::int64_t skipId) {
  std::string text;
  for (const std::int64_t id : ids) {
    if (id == skipId) continue;
    if (const auto found = vocabulary.find(id); found != vocabulary.end()) text += found->second;
  }
  return text;
}

std::string wordMarksToSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kWordMark.size(), kWordMark) == 0) {
      out += ' ';
      i += kWordMark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t length = sequenceLength(bytes[begin]);
    if (length == 0 || begin + length > end || !isWhiteSpace(scalarAt(bytes + begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    // The start of the last sequence: back over continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t length = sequenceLength(bytes[start]);
    if (length != end - start || !isWhiteSpace(scalarAt(bytes + start, length))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string trimSpacesAndTabs(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace vocalith::recognizers
