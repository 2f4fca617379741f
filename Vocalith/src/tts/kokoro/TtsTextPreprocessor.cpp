/*
 * Rewrites input text into a form to be spoken and collects the phonetic overrides that belong to
 * its words. preprocess converts UTF-8 to ICU strings, sets tagged words aside, runs the passes in
 * a fixed order over the whole text and then ties the overrides to word positions in the result.
 * The order carries meaning, since each pass reads what the earlier ones left. The other string
 * methods run a single pass alone.
 */
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/Passes.hpp"
#include "tts/kokoro/Ssml.hpp"

namespace vocalith {

using namespace ttstext;
using namespace unicode;
using icu::UnicodeString;

namespace passes {

// Each replacement swaps one UTF-16 unit for one, so the length and positions of the text do not
// change.
UnicodeString plainQuotes(const UnicodeString& input) {
  UnicodeString text = input;
  text.findAndReplace(UnicodeString(u"\u2018"), UnicodeString(u"'"));
  text.findAndReplace(UnicodeString(u"\u2019"), UnicodeString(u"'"));
  text.findAndReplace(UnicodeString(u"\u201C"), UnicodeString(u"\""));
  text.findAndReplace(UnicodeString(u"\u201D"), UnicodeString(u"\""));
  return text;
}

// "1,234,567" → "1234567"; other commas stay.
UnicodeString removeDigitSeparators(const UnicodeString& input) {
  // The lookarounds leave the digits out of the match, so only the comma itself is removed.
  static const auto pattern = compilePattern(R"((?<=\d),(?=\d))");
  return replaceAll(*pattern, input, UnicodeString());
}

// "1990-2000" → "1990 to 2000", "$5-$10" → "$5 to $10", "5%-10%" → "5% to 10%".
UnicodeString expandRanges(const UnicodeString& input) {
  // A range starts where a digit run starts: trying every digit of a long run
  // as a start would take time quadratic in its length.
  static const auto pattern = compilePattern(R"(([\$£€]?(?<!\d)\d+%?)-([\$£€]?\d+))");
  // The second group stops before a trailing percent sign, which stays in place: in "5%-10%" the
  // match is "5%-10" and the last "%" follows the rewritten text.
  return rewriteMatches(*pattern, input, [](const icu::RegexMatcher& match, UnicodeString& out) {
    out = group(match, 1).append(u" to ").append(group(match, 2));
    return true;
  });
}

}  // namespace passes

TtsPreprocessingResult TtsTextPreprocessor::preprocess(std::string_view input) {
  UnicodeString text = passes::plainQuotes(fromUtf8(input));

  // Phoneme tags leave anchors that keep their words out of the later passes
  // and mark where the words stand in the final text.
  ssml::AnchoredText tagged{text, {}};
  if (text.indexOf(u'<') >= 0) tagged = ssml::applyTags(text);
  text = std::move(tagged.text);

  text = passes::removeDigitSeparators(text);
  text = passes::expandDigitGroups(text);
  // Runs ahead of the currency pass while the signs are still there, so that pass meets "$5 to
  // $10" as two amounts.
  text = passes::expandRanges(text);
  text = passes::expandSigns(text);
  text = passes::expandCurrency(text);
  text = passes::expandClockTimes(text);
  text = passes::expandVersions(text);
  text = passes::expandDecimals(text);
  // Units come before fractions and integers because the unit pass looks for digits, and for the
  // "1/2" in "1/2 cup" to choose the singular.
  for (const auto& table : {massUnits(), volumeUnits(), lengthUnits(), temperatureUnits(), timeUnits()}) {
    text = passes::expandUnits(text, table);
  }
  text = passes::expandFractions(text);
  text = passes::expandAbbreviations(text);
  text = passes::applyAliasMarkup(text);
  text = passes::expandIntegers(text);

  // Must be read before resolveAnchors takes the phonemes over by move.
  const bool anchors = !tagged.phonemes.empty();
  passes::MarkupResult marked = passes::extractPhoneticMarkup(ssml::revealContents(text, tagged.phonemes), anchors);
  std::vector<TtsPhoneticOverride> ssmlOverrides = ssml::resolveAnchors(marked.text, std::move(tagged.phonemes));
  return {toUtf8(marked.text), mergeOverrides(std::move(ssmlOverrides), std::move(marked.overrides))};
}

// Runs this pass alone, so quotes and digit separators arrive as written.
std::string TtsTextPreprocessor::expandCurrency(std::string_view text) {
  return toUtf8(passes::expandCurrency(fromUtf8(text)));
}

std::string TtsTextPreprocessor::expandClockTimes(std::string_view text) {
  return toUtf8(passes::expandClockTimes(fromUtf8(text)));
}

std::string TtsTextPreprocessor::expandDecimals(std::string_view text) {
  return toUtf8(passes::expandDecimals(fromUtf8(text)));
}

std::string TtsTextPreprocessor::expandAbbreviations(std::string_view text) {
  return toUtf8(passes::expandAbbreviations(fromUtf8(text)));
}

std::string TtsTextPreprocessor::expandIntegers(std::string_view text) {
  return toUtf8(passes::expandIntegers(fromUtf8(text)));
}

std::string TtsTextPreprocessor::expandUnits(std::string_view text, std::span<const UnitName> table) {
  return toUtf8(passes::expandUnits(fromUtf8(text), table));
}

// Both lists must already be sorted by wordIndex. On a tie the entry of first goes ahead and both
// are kept: indexes 2, 5 and 2, 3 merge to 2, 2, 3, 5.
std::vector<TtsPhoneticOverride> TtsTextPreprocessor::mergeOverrides(std::vector<TtsPhoneticOverride> first,
                                                                     std::vector<TtsPhoneticOverride> second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::vector<TtsPhoneticOverride> out;
  out.reserve(first.size() + second.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < first.size() && j < second.size()) {
    if (second[j].wordIndex < first[i].wordIndex) {
      out.push_back(std::move(second[j++]));
    } else {
      out.push_back(std::move(first[i++]));
    }
  }
  for (; i < first.size(); ++i) out.push_back(std::move(first[i]));
  for (; j < second.size(); ++j) out.push_back(std::move(second[j]));
  return out;
}

}  // namespace vocalith
