// Before chunking: words the lexicon lacks need the English
// grapheme-to-phoneme models, so their absence is found before any audio work.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include "foundation/UnicodeTextIcu.hpp"
#include "tts/kokoro/G2PSupport.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

// The cap counts repeats, because duplicates are only removed after the scan. A text whose first
// unknown word comes eight times ends the scan with that one word.
constexpr std::size_t kMaxWords = 8;
constexpr std::size_t kNamedWords = 5;

// Letters (with their marks), decimal digits and the apostrophe.
bool isWordCharacter(UChar32 c) {
  if (c == u'\'') return true;
  const int32_t category = u_charType(c);
  switch (category) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: return true;
    default: return false;
  }
}

}  // namespace

// Lower-cases the text, cuts it at white space, reduces each piece to its word characters and
// looks it up in the lexicon. When no word is missing it returns without touching the models, so a
// fully covered text works without them.
void KokoroSynthesizer::ensureG2PAvailability(std::string_view text) {
  const LexiconCache::WordMap lexicon = sharedLexiconCache().wordToPhonemes();
  const icu::UnicodeString lower = unicode::lowercased(unicode::fromUtf8(text));

  std::vector<std::string> missing;
  int32_t k = 0;
  const int32_t length = lower.length();
  while (k < length && missing.size() < kMaxWords) {
    while (k < length && unicode::isWhiteSpace(lower.char32At(k))) k = lower.moveIndex32(k, 1);
    const int32_t start = k;
    while (k < length && !unicode::isWhiteSpace(lower.char32At(k))) k = lower.moveIndex32(k, 1);
    if (start == k) break;
    const icu::UnicodeString word = unicode::lowercased(icu::UnicodeString(lower, start, k - start));
    icu::UnicodeString cleaned;
    for (int32_t j = 0; j < word.length(); j = word.moveIndex32(j, 1)) {
      UChar32 c = word.char32At(j);
      // Typographic single quotes become the plain apostrophe, so a contraction typed with a curly
      // quote is looked up under the same key as one typed with a straight quote.
      if (c == 0x2019 || c == 0x2018) c = u'\'';
      // Other characters are dropped and their neighbours close up: "well-known" is looked up as
      // "wellknown".
      if (isWordCharacter(c)) cleaned.append(c);
    }
    // A piece of punctuation alone, such as "--", leaves nothing to pronounce and is not missing.
    if (cleaned.isEmpty()) continue;
    std::string key = unicode::toUtf8(cleaned);
    if (lexicon.contains(key)) continue;
    missing.push_back(std::move(key));
  }
  if (missing.empty()) return;

  // The set removes repeats and sorts, so the message lists the words in byte order, not in text
  // order.
  const std::set<std::string> distinct(missing.begin(), missing.end());
  std::string named;
  std::size_t count = 0;
  for (const std::string& word : distinct) {
    // The count is compared before it is raised, so five words are named and the sixth ends the
    // loop.
    if (count++ == kNamedWords) break;
    named += (named.empty() ? "" : ", ") + word;
  }
  try {
    G2PModel::shared().loadModels();
  } catch (...) {
    if (g2p::ciEnvironment()) {
      std::printf("Warning: G2P models unavailable in CI environment. OOV words (%s) will be skipped or incorrect.\n",
                  named.c_str());
      std::fflush(stdout);
      return;
    }
    throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + named +
                                     "): " + errorDescription(std::current_exception()));
  }
}

}  // namespace vocalith
