#include "vocalith/tts/kokoro/SSMLProcessor.hpp"

#include <algorithm>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/SayAs.hpp"
#include "tts/kokoro/Ssml.hpp"
#include "tts/kokoro/WordCounting.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

namespace vocalith {

using namespace ttstext;
using namespace unicode;
using icu::UnicodeString;

namespace ssml {
namespace {

// The patterns' "\s".
bool isPatternSpace(UChar32 c) {
  return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// For every position of a text, where the next '<' and the next '>' are (the
// length when there is none), so that a tag that never closes costs one look
// instead of a walk to the end of the text.
struct NextAngles {
  std::vector<int32_t> open;
  std::vector<int32_t> close;
  explicit NextAngles(const UnicodeString& text)
      : open(static_cast<std::size_t>(text.length()) + 1), close(static_cast<std::size_t>(text.length()) + 1) {
    int32_t nextOpen = text.length();
    int32_t nextClose = text.length();
    for (int32_t i = text.length(); i >= 0; --i) {
      if (i < text.length() && text.charAt(i) == u'<') nextOpen = i;
      if (i < text.length() && text.charAt(i) == u'>') nextClose = i;
      open[static_cast<std::size_t>(i)] = nextOpen;
      close[static_cast<std::size_t>(i)] = nextClose;
    }
  }
};

bool startsWithIgnoringCase(const UnicodeString& text, int32_t at, const UnicodeString& literal) {
  return text.length() - at >= literal.length() &&
         text.caseCompare(at, literal.length(), literal, U_FOLD_CASE_DEFAULT) == 0;
}

// One tag "<name" white space, attributes, ">", content without '<',
// "</name>", in any letter case, starting at `at`.
struct TagMatch {
  int32_t attributesStart, attributesEnd, contentStart, contentEnd, end;
};

std::optional<TagMatch> tagAt(const UnicodeString& text, const NextAngles& next, int32_t at,
                              const UnicodeString& opening, const UnicodeString& closing) {
  if (!startsWithIgnoringCase(text, at, opening)) return std::nullopt;
  const int32_t afterName = at + opening.length();
  const int32_t close = next.close[static_cast<std::size_t>(afterName)];
  if (close == text.length()) return std::nullopt;
  // At least one white space, then at least one character before the '>'.
  int32_t attributes = afterName;
  while (attributes < close && isPatternSpace(text.char32At(attributes)))
    attributes += U16_LENGTH(text.char32At(attributes));
  if (attributes == afterName) return std::nullopt;
  if (attributes == close) {
    if (close - afterName < 2) return std::nullopt;
    attributes = close - 1;  // all white space: the last one is the attributes
  }
  const int32_t contentEnd = next.open[static_cast<std::size_t>(close + 1)];
  if (contentEnd == text.length() || !startsWithIgnoringCase(text, contentEnd, closing)) return std::nullopt;
  return TagMatch{attributes, close, close + 1, contentEnd, contentEnd + closing.length()};
}

enum class Attribute { ph, alphabet, alias, interpretAs, format };

const icu::RegexPattern& attributePattern(Attribute attribute) {
  // A name, "=", and a value between two quote characters of either kind.
  // "[\s]*" rather than "\s*": ICU saves a state to go back to for every
  // character that "\s*" takes, and gives up after some hundred thousand
  // blanks; the loop over a set saves none.
  static const auto make = [](const char* name) {
    return compilePattern(std::string(R"(\b)") + name + R"([\s]*=[\s]*["']([^"']*)["'])", UREGEX_CASE_INSENSITIVE);
  };
  static const auto ph = make("ph");
  static const auto alphabet = make("alphabet");
  static const auto alias = make("alias");
  static const auto interpretAs = make("interpret-as");
  static const auto format = make("format");
  switch (attribute) {
    case Attribute::ph: return *ph;
    case Attribute::alphabet: return *alphabet;
    case Attribute::alias: return *alias;
    case Attribute::interpretAs: return *interpretAs;
    case Attribute::format: return *format;
  }
  return *ph;
}

std::optional<Tag> readTag(TagKind kind, const UnicodeString& text, int32_t start, const TagMatch& match) {
  Tag tag{kind,  {},       {}, false, UnicodeString(text, match.contentStart, match.contentEnd - match.contentStart),
          start, match.end};
  const UnicodeString attributes(text, match.attributesStart, match.attributesEnd - match.attributesStart);
  bool unreadable = false;
  const auto attribute = [&](Attribute name) {
    FirstGroup found = firstGroup(attributePattern(name), attributes, 1);
    unreadable = unreadable || found.failed;
    return std::move(found.value);
  };
  switch (kind) {
    case TagKind::phoneme: {
      auto ph = attribute(Attribute::ph);
      if (!ph) return std::nullopt;
      tag.first = *ph;
      tag.second = attribute(Attribute::alphabet).value_or(UnicodeString(u"ipa"));
      tag.hasSecond = true;
      break;
    }
    case TagKind::sub: {
      auto alias = attribute(Attribute::alias);
      if (!alias) return std::nullopt;
      tag.first = *alias;
      break;
    }
    case TagKind::sayAs: {
      auto interpretAs = attribute(Attribute::interpretAs);
      if (!interpretAs) return std::nullopt;
      tag.first = *interpretAs;
      if (auto format = attribute(Attribute::format)) {
        tag.second = *format;
        tag.hasSecond = true;
      }
      break;
    }
  }
  // A search that gave up on the attributes leaves the tag as written.
  if (unreadable) return std::nullopt;
  return tag;
}

bool hasPhonemeTag(const std::vector<Tag>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const Tag& t) { return t.kind == TagKind::phoneme; });
}

TtsPhoneticOverride overrideFor(const Tag& tag) {
  const std::string ph = toUtf8(tag.first);
  TtsPhoneticOverride made;
  made.tokens = SSMLProcessor::phonemeTokens(ph);
  made.scalarTokens = unicodeScalarStrings(ph);
  made.raw = ph;
  made.word = toUtf8(trimSpacesAndTabs(tag.content));
  return made;
}

}  // namespace

std::vector<Tag> parseTags(const UnicodeString& text) {
  std::vector<Tag> tags;
  if (text.indexOf(u'<') < 0) return tags;
  const NextAngles next(text);
  const struct {
    TagKind kind;
    UnicodeString opening;
    UnicodeString closing;
  } kinds[] = {
      {TagKind::phoneme, u"<phoneme", u"</phoneme>"},
      {TagKind::sub, u"<sub", u"</sub>"},
      {TagKind::sayAs, u"<say-as", u"</say-as>"},
  };
  // Each kind on its own, left to right without overlaps, as a search for the
  // kind's pattern would find them.
  for (const auto& kind : kinds) {
    for (int32_t at = next.open[0]; at < text.length();) {
      if (const auto match = tagAt(text, next, at, kind.opening, kind.closing)) {
        if (auto tag = readTag(kind.kind, text, at, *match)) tags.push_back(std::move(*tag));
        at = next.open[static_cast<std::size_t>(match->end)];
      } else {
        at = next.open[static_cast<std::size_t>(at + 1)];
      }
    }
  }
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.start > b.start; });
  return tags;
}

AnchoredText applyTags(const UnicodeString& input) {
  AnchoredText out{input, {}};
  std::vector<Tag> tags = parseTags(out.text);
  if (hasPhonemeTag(tags) && containsAnchorCharacter(out.text, 0, out.text.length())) {
    // Anchors must be the only noncharacters of the text.
    out.text = withoutAnchorCharacters(out.text);
    tags = parseTags(out.text);
  }
  // Replaced from the last tag to the first (anchors are numbered in that
  // order), then the text is rebuilt in one pass.
  std::vector<std::pair<const Tag*, UnicodeString>> kept;
  int32_t applied = out.text.length();  // start of the last tag replaced
  for (const Tag& tag : tags) {
    if (tag.end > applied) continue;  // overlaps a tag already replaced
    UnicodeString replacement;
    switch (tag.kind) {
      case TagKind::sub: replacement = tag.first; break;
      case TagKind::sayAs:
        replacement = sayAs(tag.content, tag.first, tag.hasSecond ? std::optional(tag.second) : std::nullopt);
        break;
      case TagKind::phoneme:
        replacement = makeAnchor(out.phonemes.size());
        out.phonemes.push_back({tag.content, overrideFor(tag)});
        break;
    }
    kept.emplace_back(&tag, std::move(replacement));
    applied = tag.start;
  }
  if (kept.empty()) return out;
  UnicodeString rebuilt;
  int32_t copied = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    rebuilt.append(out.text, copied, it->first->start - copied).append(it->second);
    copied = it->first->end;
  }
  rebuilt.append(out.text, copied, out.text.length() - copied);
  out.text = std::move(rebuilt);
  return out;
}

UnicodeString revealContents(const UnicodeString& text, const std::vector<PendingPhoneme>& phonemes) {
  if (phonemes.empty()) return text;
  UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    out.append(c);
    if (c != kAnchorStart) continue;
    std::size_t number = 0;
    int32_t j = i + 1;
    for (; j < text.length() && text.charAt(j) != kAnchorEnd; ++j) {
      number = number * 10 + static_cast<std::size_t>(text.charAt(j) - kAnchorDigitZero);
    }
    if (j == text.length()) continue;  // a broken anchor: copied as it is
    out.append(text, i + 1, j - i);
    if (number < phonemes.size()) out.append(phonemes[number].content);
    i = j;
  }
  return out;
}

std::vector<TtsPhoneticOverride> resolveAnchors(UnicodeString& text, std::vector<PendingPhoneme> phonemes) {
  if (phonemes.empty()) return {};
  std::vector<std::pair<int, std::size_t>> found;  // word index, phoneme number
  WordCounter counter(WordCounter::Rule::ssml, true);
  const std::vector<int32_t> bounds = characterBoundaries(text);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (text.charAt(bounds[k]) == kAnchorStart) {
      std::size_t number = 0;
      for (int32_t j = bounds[k] + 1; j < text.length() && text.charAt(j) != kAnchorEnd; ++j) {
        number = number * 10 + static_cast<std::size_t>(text.charAt(j) - kAnchorDigitZero);
      }
      if (number < phonemes.size()) found.emplace_back(counter.count(), number);
    }
    counter.read(text, bounds[k], bounds[k + 1]);
  }
  text = withoutAnchorCharacters(text);
  // Ties keep the order in which the tags were replaced.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  std::vector<TtsPhoneticOverride> out;
  out.reserve(found.size());
  for (const auto& [index, number] : found) {
    TtsPhoneticOverride& made = phonemes[number].override;
    made.wordIndex = index;
    out.push_back(std::move(made));
  }
  return out;
}

}  // namespace ssml

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
  const UnicodeString unicode = fromUtf8(text);
  const std::vector<ssml::Tag> tags = ssml::parseTags(unicode);
  // The byte ranges in one pass: counting from the start for every tag took
  // time in the square of the text's length.
  std::vector<int32_t> bounds;
  bounds.reserve(2 * tags.size());
  for (const ssml::Tag& tag : tags) {
    bounds.push_back(tag.start);
    bounds.push_back(tag.end);
  }
  const std::vector<std::size_t> offsets = utf8Offsets(unicode, bounds);
  std::vector<SSMLParsedTag> out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const ssml::Tag& tag = tags[i];
    SSMLParsedTag parsed;
    const std::string content = toUtf8(tag.content);
    switch (tag.kind) {
      case ssml::TagKind::phoneme:
        parsed.type = SSMLParsedTag::Phoneme{toUtf8(tag.second), toUtf8(tag.first), content};
        break;
      case ssml::TagKind::sub: parsed.type = SSMLParsedTag::Sub{toUtf8(tag.first), content}; break;
      case ssml::TagKind::sayAs:
        parsed.type = SSMLParsedTag::SayAs{toUtf8(tag.first),
                                           tag.hasSecond ? std::optional(toUtf8(tag.second)) : std::nullopt, content};
        break;
    }
    parsed.begin = offsets[2 * i];
    parsed.end = offsets[2 * i + 1];
    out.push_back(std::move(parsed));
  }
  return out;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
  ssml::AnchoredText anchored = ssml::applyTags(fromUtf8(text));
  UnicodeString revealed = ssml::revealContents(anchored.text, anchored.phonemes);
  std::vector<TtsPhoneticOverride> overrides = ssml::resolveAnchors(revealed, std::move(anchored.phonemes));
  return {toUtf8(revealed), std::move(overrides)};
}

int SSMLProcessor::wordIndex(std::string_view text, std::size_t position) {
  const UnicodeString unicode = fromUtf8(text.substr(0, std::min(position, text.size())));
  WordCounter counter(WordCounter::Rule::ssml, false);
  counter.readAll(unicode, 0, unicode.length());
  return counter.count();
}

std::vector<std::string> SSMLProcessor::phonemeTokens(std::string_view ph) {
  const std::string stripped = toUtf8(trimSpacesAndTabs(fromUtf8(ph)));
  if (stripped.find(' ') == std::string::npos) return {stripped};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= stripped.size()) {
    std::size_t end = stripped.find(' ', start);
    if (end == std::string::npos) end = stripped.size();
    if (end > start) out.push_back(stripped.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace vocalith
