#include "vocalith/foundation/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace vocalith {

std::vector<std::u16string> StringUtils::characters(std::string_view text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  // Invalid UTF-8 sequences become U+FFFD, one character each.
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !breaks || !nfd) throw std::runtime_error("Unicode character data is unavailable");
  breaks->setText(unicode);
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    const icu::UnicodeString cluster = nfd->normalize(unicode.tempSubStringBetween(start, end), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    out.emplace_back(reinterpret_cast<const char16_t*>(cluster.getBuffer()),
                     static_cast<std::size_t>(cluster.length()));
  }
  return out;
}

std::int64_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(characters(a), characters(b));
}

}  // namespace vocalith
