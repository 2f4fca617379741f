// Loading a custom vocabulary from its two file forms, and the cleaning every
// term and alias passes on the way.
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "foundation/UnicodeText.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith {
namespace {

using unicode::Scalar;

// The text form has no place for a weight, so its terms all get this one.
constexpr float kTextFileWeight = 10.0f;
// A person's vocabulary holds hundreds of terms, not megabytes of them.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// Tests whole scalars rather than bytes and stops at the first hit; empty text gives false.
bool anyScalar(std::string_view text, bool (*predicate)(Scalar)) {
  for (Scalar c : unicode::scalars(text)) {
    if (predicate(c)) return true;
  }
  return false;
}

bool isAllowedInTerm(Scalar c) {
  // Digits are not in the set, so a term like "A1" is warned about twice, for numbers and for
  // unusual characters.
  return unicode::isLetterOrMark(c) || unicode::isSpaceOrTab(c) || c == '-' || c == '\'';
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The non-empty cleaned aliases in order; none left gives no aliases.
std::optional<std::vector<std::string>> cleanedAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const std::string& alias : aliases) {
    // Takes the text alone; warnings about an alias are not passed on.
    std::string cleaned = CustomVocabularyContext::sanitizeTerm(alias).text;
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The text's lines: broken at every line break, a CR LF pair being one
// break; empty lines are left out.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const Scalar c = unicode::decodeAt(text, i, length);
    if (!unicode::isLineBreak(c)) {
      // Steps by the decoded length, so a character of several bytes is never cut in two.
      i += length;
      continue;
    }
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += length;
    if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  // The last line may end without a break.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Pieces of `text` between commas, trimmed of spaces and tabs, empty ones left out.
std::vector<std::string> aliasPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        unicode::trimSpacesAndTabs(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the text's size, which find and substr both accept;
    // the empty piece is then left out.
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

// Stores the settings as given, with no range check; the loaders supply the defaults.
CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha,
                                                 float minCtcScore, float minSimilarity, float minCombinedConfidence,
                                                 std::int64_t minTermLength)
    : terms_(std::move(terms)),
      alpha_(alpha),
      minCtcScore_(minCtcScore),
      minSimilarity_(minSimilarity),
      minCombinedConfidence_(minCombinedConfidence),
      minTermLength_(minTermLength) {}

// Removing characters is the one change made to the text; the later steps add warnings and leave
// the term as it is. "a\tb" becomes "ab" with one warning.
CustomVocabularyContext::SanitizedTerm CustomVocabularyContext::sanitizeTerm(std::string_view text) {
  SanitizedTerm result;
  std::string t(text);
  if (anyScalar(t, unicode::isControlOrFormat)) {
    result.warnings.emplace_back("contains control characters");
    // Tabs and line breaks go without a replacement; controls that are not
    // white space stay.
    std::string kept;
    for (std::string_view character : unicode::characters(t)) {
      const Scalar first = unicode::firstScalar(character);
      // Once a control character has brought the term here, white space other than the plain space
      // is removed as well.
      if (character == " " || (!unicode::isLineBreak(first) && !unicode::isWhiteSpace(first))) kept += character;
    }
    t = std::move(kept);
  }
  // Canonical equality ignores whether an accent is composed or separate, so that difference alone
  // brings no warning.
  if (!unicode::canonicallyEqual(unicode::withoutDiacritics(t), t)) {
    result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  }
  if (anyScalar(t, unicode::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
  for (Scalar c : unicode::scalars(t)) {
    if (!isAllowedInTerm(c)) {
      result.warnings.emplace_back("contains unusual characters");
      // One warning is enough, however many such characters follow.
      break;
    }
  }
  result.text = std::move(t);
  return result;
}

// `warnings` may be null; the lines go to the log either way. A file that cannot be read or
// decoded throws before a term is looked at.
CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file,
                                                      std::vector<std::string>* warnings) {
  const AppLogger logger(LogCategory::customVocabulary);
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(fileops::readFileBytes(file, kMaxFileBytes));
  const auto warn = [&](const std::string& line) {
    logger.warning(line);
    if (warnings) warnings->push_back(line);
  };

  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : config.terms) {
    SanitizedTerm cleaned = sanitizeTerm(term.text());
    if (!cleaned.warnings.empty()) warn("Term '" + term.text() + "': " + joined(cleaned.warnings, ", "));
    if (cleaned.text.empty()) {
      // Quotes the text from before cleaning, since the cleaned one is empty.
      warn("Term '" + term.text() + "' is empty after sanitization, skipping");
      continue;
    }
    std::optional<std::vector<std::string>> aliases;
    if (term.aliases()) aliases = cleanedAliases(*term.aliases());
    // Token ids are passed on as the file gives them, even when cleaning has changed the text they
    // stand beside.
    terms.emplace_back(std::move(cleaned.text), term.weight(), std::move(aliases), term.tokenIds(), term.ctcTokenIds());
  }
  using C = ContextBiasingConstants;
  // Settings fall back one by one, so a file may set alpha alone and keep the other defaults.
  return CustomVocabularyContext(std::move(terms), config.alpha.value_or(C::defaultAlpha),
                                 config.minCtcScore.value_or(C::defaultMinCtcScore),
                                 config.minSimilarity.value_or(C::defaultMinSimilarity),
                                 config.minCombinedConfidence.value_or(C::defaultMinCombinedConfidence),
                                 config.minTermLength.value_or(C::defaultMinTermLength));
}

// Reads one term a line, with aliases after a colon: "Keynote: key note, kinote" gives the term
// "Keynote" and two aliases.
CustomVocabularyContext CustomVocabularyContext::loadTextFile(const std::filesystem::path& file) {
  const std::string bytes = fileops::readFileBytes(file, kMaxFileBytes);
  // The whole file is checked before it is split, so one bad byte refuses the file and not just
  // its line.
  if (!unicode::isValidUtf8(bytes)) {
    throw std::filesystem::filesystem_error("The file couldn't be read as UTF-8 text", file,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::vector<CustomVocabularyTerm> terms;
  for (std::string_view rawLine : nonEmptyLines(bytes)) {
    const std::string_view line = unicode::trimWhiteSpace(rawLine);
    // Tested after trimming, so an indented "#" also starts a comment line; a "#" further along is
    // ordinary text.
    if (line.empty() || line.front() == '#') continue;

    std::string_view termText = line;
    std::vector<std::string> aliases;
    // The first colon divides the line, and later ones stay in the aliases: "a: b:c" has the
    // single alias "b:c".
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      termText = unicode::trimSpacesAndTabs(line.substr(0, colon));
      aliases = aliasPieces(line.substr(colon + 1));
    }
    std::string cleaned = sanitizeTerm(termText).text;
    // A line such as ": x" has no term, so its aliases go with it.
    if (cleaned.empty()) continue;
    // Without usable aliases the term has none at all rather than an empty list, as in load.
    terms.emplace_back(std::move(cleaned), kTextFileWeight, cleanedAliases(aliases));
  }
  using C = ContextBiasingConstants;
  return CustomVocabularyContext(std::move(terms), C::defaultAlpha, C::defaultMinCtcScore, C::defaultMinSimilarity,
                                 C::defaultMinCombinedConfidence, C::defaultMinTermLength);
}

}  // namespace vocalith
