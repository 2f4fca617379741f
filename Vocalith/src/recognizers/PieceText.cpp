/*
 * Joins the pieces of token ids into one string and cleans up text by replacing word marks and
 * trimming; each function returns a new string and keeps no state.
 */
#include "recognizers/PieceText.hpp"

#include "foundation/UnicodeText.hpp"

namespace vocalith::recognizers {
namespace {

constexpr std::string_view kWordMark = "\u2581";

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
    // The mark is three bytes in UTF-8. Other bytes are copied singly, so other multi-byte
    // characters pass through unchanged.
    if (text.compare(i, kWordMark.size(), kWordMark) == 0) {
      out += ' ';
      i += kWordMark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) { return std::string(unicode::trimWhiteSpace(text)); }

std::string trimSpacesAndTabs(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  // Empty or all-blank text ends here; without this return, substr would throw on a start of npos.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace vocalith::recognizers
