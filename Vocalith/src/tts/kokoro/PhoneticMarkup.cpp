// Link-like markup: "[text](alias)" read as the alias, and
// "[word](/phonemes/)" read as the word with an explicit pronunciation.
#include <optional>
#include <vector>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/Passes.hpp"
#include "tts/kokoro/WordCounting.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

namespace vocalith {

using namespace ttstext;
using namespace unicode;
using icu::UnicodeString;

namespace {

// The link-like form "[" text "](" target ")": 1 to 256 characters other
// than brackets between the brackets, and a target of 1 to 512 characters
// other than ")" once white space around it is set aside.
constexpr int32_t kMaxMarkupText = 256;
constexpr int32_t kMaxMarkupTarget = 512;

// Each markup of the text, left to right, found in one walk: a text of many
// "[a](" that share one far ")", or none, would cost a backtracking pattern
// the square of their count times the target's length.
class MarkupScanner {
 public:
  struct Found {
    int32_t start;         // the "["
    int32_t end;           // after the ")"
    UnicodeString target;  // between "(" and ")", white space trimmed
  };

  explicit MarkupScanner(const UnicodeString& text) : text_(text) {}

  // The first markup at or after `from`.
  std::optional<Found> next(int32_t from) {
    const int32_t length = text_.length();
    for (int32_t open = text_.indexOf(u'[', from); open >= 0; open = text_.indexOf(u'[', open + 1)) {
      // The bracketed text, up to the first bracket.
      int32_t i = open + 1;
      int32_t count = 0;
      while (i < length && text_.charAt(i) != u'[' && text_.charAt(i) != u']' && count <= kMaxMarkupText) {
        i = text_.moveIndex32(i, 1);
        ++count;
      }
      if (i + 1 >= length || text_.charAt(i) != u']' || count < 1 || count > kMaxMarkupText) continue;
      if (text_.charAt(i + 1) != u'(') continue;
      const int32_t targetStart = i + 2;
      const int32_t close = closeAtOrAfter(targetStart);
      if (close < 0 || close == targetStart) continue;
      // The target between white space: none of it, or at most the limit.
      int32_t first = targetStart;
      while (first < close && isWhiteSpace(text_.char32At(first))) first = text_.moveIndex32(first, 1);
      const int32_t last = first == close ? close : lastNonSpaceBefore(close);
      if (text_.hasMoreChar32Than(first, last - first, kMaxMarkupTarget)) continue;
      return Found{open, close + 1, UnicodeString(text_, first, last - first)};
    }
    return std::nullopt;
  }

 private:
  // The first ")" at or after `from`, or -1. The positions asked for only
  // grow, so the text is searched once.
  int32_t closeAtOrAfter(int32_t from) {
    if (close_ == -2 || (close_ >= 0 && close_ < from)) close_ = text_.indexOf(u')', from);
    return close_;
  }
  // The end of the last character before `end` that is not white space,
  // remembered for the ")" that many markups may share.
  int32_t lastNonSpaceBefore(int32_t end) {
    if (end != trimmedFor_) {
      trimmedFor_ = end;
      trimmedEnd_ = end;
      while (trimmedEnd_ > 0 && isWhiteSpace(text_.char32At(trimmedEnd_ - 1))) {
        trimmedEnd_ = text_.moveIndex32(trimmedEnd_, -1);
      }
    }
    return trimmedEnd_;
  }

  const UnicodeString& text_;
  int32_t close_ = -2;  // -2: not searched yet
  int32_t trimmedFor_ = -1;
  int32_t trimmedEnd_ = -1;
};

bool isCharacter(const UnicodeString& text, const std::vector<int32_t>& bounds, std::size_t k, char16_t c) {
  return bounds[k + 1] - bounds[k] == 1 && text.charAt(bounds[k]) == c;
}

struct ParsedMarkup {
  int32_t wordStart;
  int32_t wordEnd;
  UnicodeString raw;
  TtsTextPreprocessor::OverrideTokens tokens;
  std::size_t next;  // the character after the ")"
};

// Facts about the characters of a text, made in one pass, that let each "["
// be judged without walking the rest of the text: a text of many "[" that
// share one far ")" would otherwise take time quadratic in its length.
struct MarkupIndex {
  std::vector<std::size_t> nextClose;     // the first ")" at or after each character
  std::vector<std::size_t> nextNonSpace;  // the first character at or after it that is not white space
  std::vector<std::size_t> prevNonSpace;  // the last character before it that is not white space, +1 (0: none)
  std::vector<std::size_t> anchorsBefore;

  MarkupIndex(const UnicodeString& text, const std::vector<int32_t>& bounds) {
    const std::size_t count = bounds.size() - 1;
    nextClose.resize(count + 1, count);
    nextNonSpace.resize(count + 1, count);
    prevNonSpace.resize(count + 1, 0);
    anchorsBefore.resize(count + 1, 0);
    std::vector<bool> space(count);
    for (std::size_t k = 0; k < count; ++k) {
      bool allSpace = true;
      for (int32_t i = bounds[k]; i < bounds[k + 1]; i += U16_LENGTH(text.char32At(i))) {
        allSpace = allSpace && isWhiteSpace(text.char32At(i));
      }
      space[k] = allSpace;
      anchorsBefore[k + 1] = anchorsBefore[k] + (containsAnchorCharacter(text, bounds[k], bounds[k + 1]) ? 1 : 0);
      prevNonSpace[k + 1] = allSpace ? prevNonSpace[k] : k + 1;
    }
    for (std::size_t k = count; k-- > 0;) {
      nextClose[k] = isCharacter(text, bounds, k, u')') ? k : nextClose[k + 1];
      nextNonSpace[k] = space[k] ? nextNonSpace[k + 1] : k;
    }
  }
};

// The phonetic markup whose "[" is character k.
std::optional<ParsedMarkup> parseAt(const UnicodeString& text, const std::vector<int32_t>& bounds,
                                    const MarkupIndex& index, std::size_t k, bool anchors, bool requireWord) {
  const std::size_t count = bounds.size() - 1;
  std::size_t close = k + 1;
  for (; close < count; ++close) {
    if (isCharacter(text, bounds, close, u'[')) return std::nullopt;
    if (isCharacter(text, bounds, close, u']')) break;
  }
  if (close + 1 >= count || !isCharacter(text, bounds, close + 1, u'(')) return std::nullopt;
  if (requireWord && index.nextNonSpace[k + 1] >= close) return std::nullopt;
  const std::size_t end = index.nextClose[close + 2];
  if (end >= count) return std::nullopt;
  if (anchors && index.anchorsBefore[end + 1] != index.anchorsBefore[k]) return std::nullopt;
  // The text between the parentheses, trimmed, is "/", a pronunciation, "/".
  const std::size_t first = index.nextNonSpace[close + 2];
  const std::size_t lastPlusOne = index.prevNonSpace[end];
  if (first >= end || lastPlusOne <= first + 1) return std::nullopt;
  if (!isCharacter(text, bounds, first, u'/') || !isCharacter(text, bounds, lastPlusOne - 1, u'/')) return std::nullopt;
  if (index.nextNonSpace[first + 1] >= lastPlusOne - 1) return std::nullopt;

  const int32_t innerStart = bounds[close + 2];
  const UnicodeString inner = trimWhiteSpace(UnicodeString(text, innerStart, bounds[end] - innerStart));
  if (inner.length() < 2 || !inner.startsWith(u"/") || !inner.endsWith(u"/")) return std::nullopt;
  UnicodeString raw = trimWhiteSpace(UnicodeString(inner, 1, inner.length() - 2));
  if (raw.isEmpty()) return std::nullopt;
  TtsTextPreprocessor::OverrideTokens tokens = TtsTextPreprocessor::overrideTokens(toUtf8(raw));
  if (tokens.tokens.empty() && tokens.scalarTokens.empty()) return std::nullopt;
  return ParsedMarkup{bounds[k + 1], bounds[close], std::move(raw), std::move(tokens), end + 1};
}

}  // namespace

namespace passes {

UnicodeString applyAliasMarkup(const UnicodeString& input) {
  if (input.indexOf(u'[') < 0 || input.indexOf(u"](") < 0) return input;
  MarkupScanner scanner(input);
  UnicodeString out;
  int32_t copied = 0;
  for (auto found = scanner.next(0); found; found = scanner.next(found->end)) {
    const UnicodeString& target = found->target;
    // "/.../" is phonetic markup, read at the end.
    if (target.length() >= 2 && target.startsWith(u"/") && target.endsWith(u"/")) continue;
    out.append(input, copied, found->start - copied).append(target);
    copied = found->end;
  }
  if (copied == 0) return input;
  return out.append(input, copied, input.length() - copied);
}

MarkupResult extractPhoneticMarkup(const UnicodeString& input, bool anchors) {
  MarkupResult result{input, {}};
  if (input.indexOf(u'[') < 0) return result;
  const std::vector<int32_t> bounds = characterBoundaries(input);
  const MarkupIndex index(input, bounds);
  WordCounter counter(WordCounter::Rule::markup, anchors);
  UnicodeString out;
  std::size_t k = 0;
  while (k + 1 < bounds.size()) {
    if (isCharacter(input, bounds, k, u'[')) {
      if (auto markup = parseAt(input, bounds, index, k, anchors, true)) {
        const UnicodeString word =
            nfc(trimWhiteSpace(UnicodeString(input, markup->wordStart, markup->wordEnd - markup->wordStart)));
        if (!word.isEmpty()) {
          // A word running up to the markup ends there, in the text too:
          // glued to the marked word it would read as one word with it, and
          // the override would fall on the word after.
          if (counter.inWord()) {
            counter.addWord();
            out.append(u' ');
          }
          counter.setInWord(false);
          TtsPhoneticOverride made;
          made.wordIndex = counter.count();
          made.tokens = std::move(markup->tokens.tokens);
          made.scalarTokens = std::move(markup->tokens.scalarTokens);
          made.raw = toUtf8(markup->raw);
          made.word = toUtf8(word);
          counter.readAll(word, 0, word.length());
          out.append(word);
          result.overrides.push_back(std::move(made));
          k = markup->next;
          continue;
        }
      }
    }
    counter.read(input, bounds[k], bounds[k + 1]);
    out.append(input, bounds[k], bounds[k + 1] - bounds[k]);
    ++k;
  }
  result.text = std::move(out);
  return result;
}

}  // namespace passes

std::string TtsTextPreprocessor::applyAliasMarkup(std::string_view text) {
  return toUtf8(passes::applyAliasMarkup(fromUtf8(text)));
}

TtsTextPreprocessor::TextWithOverrides TtsTextPreprocessor::extractPhoneticMarkup(std::string_view text) {
  passes::MarkupResult result = passes::extractPhoneticMarkup(fromUtf8(text), false);
  return {toUtf8(result.text), std::move(result.overrides)};
}

std::optional<TtsTextPreprocessor::PhoneticMarkup> TtsTextPreprocessor::parseMarkup(std::string_view text,
                                                                                    std::size_t position) {
  const UnicodeString unicode = fromUtf8(text);
  const std::vector<int32_t> bounds = characterBoundaries(unicode);
  const int32_t at = utf16Offset(text, position);
  std::size_t k = 0;
  while (k + 1 < bounds.size() && bounds[k] < at) ++k;
  if (k + 1 >= bounds.size() || bounds[k] != at || !isCharacter(unicode, bounds, k, u'[')) return std::nullopt;
  auto markup = parseAt(unicode, bounds, MarkupIndex(unicode, bounds), k, false, false);
  if (!markup) return std::nullopt;
  PhoneticMarkup out;
  out.word = toUtf8(UnicodeString(unicode, markup->wordStart, markup->wordEnd - markup->wordStart));
  out.raw = toUtf8(markup->raw);
  out.tokens = std::move(markup->tokens.tokens);
  out.scalarTokens = std::move(markup->tokens.scalarTokens);
  out.end = utf8Offset(unicode, bounds[markup->next]);
  return out;
}

TtsTextPreprocessor::OverrideTokens TtsTextPreprocessor::overrideTokens(std::string_view pronunciation) {
  const std::string trimmed = toUtf8(trimWhiteSpace(fromUtf8(pronunciation)));
  if (trimmed.empty()) return {};
  OverrideTokens out;
  out.scalarTokens = unicodeScalarStrings(trimmed);
  out.tokens = splitOnWhitespace(trimmed);
  if (out.tokens.size() < 2) out.tokens = {trimmed};
  return out;
}

}  // namespace vocalith
