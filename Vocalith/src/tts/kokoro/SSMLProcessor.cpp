#include "vocalith/tts/kokoro/SSMLProcessor.hpp"

#include <algorithm>

#include "tts/UnicodeText.hpp"
#include "tts/kokoro/SayAs.hpp"
#include "tts/kokoro/Ssml.hpp"
#include "tts/kokoro/WordCounting.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

namespace vocalith {

using namespace ttstext;
using icu::UnicodeString;

namespace ssml {
namespace {

const icu::RegexPattern& tagPattern(TagKind kind) {
  static const auto phoneme = compilePattern(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", UREGEX_CASE_INSENSITIVE);
  static const auto sub = compilePattern(R"(<sub\s+([^>]+)>([^<]*)</sub>)", UREGEX_CASE_INSENSITIVE);
  static const auto sayAs = compilePattern(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", UREGEX_CASE_INSENSITIVE);
  switch (kind) {
    case TagKind::phoneme: return *phoneme;
    case TagKind::sub: return *sub;
    case TagKind::sayAs: return *sayAs;
  }
  return *phoneme;
}

enum class Attribute { ph, alphabet, alias, interpretAs, format };

const icu::RegexPattern& attributePattern(Attribute attribute) {
  // A name, "=", and a value between two quote characters of either kind.
  static const auto make = [](const char* name) {
    return compilePattern(std::string(R"(\b)") + name + R"(\s*=\s*["']([^"']*)["'])", UREGEX_CASE_INSENSITIVE);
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

std::optional<UnicodeString> attribute(const UnicodeString& attributes, Attribute name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(attributePattern(name).matcher(attributes, status));
  if (U_FAILURE(status) || !matcher->find(status)) return std::nullopt;
  return group(*matcher, 1);
}

std::optional<Tag> readTag(TagKind kind, const icu::RegexMatcher& match) {
  UErrorCode status = U_ZERO_ERROR;
  Tag tag{kind, {}, {}, false, group(match, 2), match.start(status), match.end(status)};
  const UnicodeString attributes = group(match, 1);
  switch (kind) {
    case TagKind::phoneme: {
      auto ph = attribute(attributes, Attribute::ph);
      if (!ph) return std::nullopt;
      tag.first = *ph;
      tag.second = attribute(attributes, Attribute::alphabet).value_or(UnicodeString(u"ipa"));
      tag.hasSecond = true;
      break;
    }
    case TagKind::sub: {
      auto alias = attribute(attributes, Attribute::alias);
      if (!alias) return std::nullopt;
      tag.first = *alias;
      break;
    }
    case TagKind::sayAs: {
      auto interpretAs = attribute(attributes, Attribute::interpretAs);
      if (!interpretAs) return std::nullopt;
      tag.first = *interpretAs;
      if (auto format = attribute(attributes, Attribute::format)) {
        tag.second = *format;
        tag.hasSecond = true;
      }
      break;
    }
  }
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
  made.word = toUtf8(trimBlanks(tag.content));
  return made;
}

}  // namespace

std::vector<Tag> parseTags(const UnicodeString& text) {
  std::vector<Tag> tags;
  for (const TagKind kind : {TagKind::phoneme, TagKind::sub, TagKind::sayAs}) {
    rewriteMatches(tagPattern(kind), text, [&](const icu::RegexMatcher& match, UnicodeString&) {
      if (auto tag = readTag(kind, match)) tags.push_back(std::move(*tag));
      return false;
    });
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
    out.text.replace(tag.start, tag.end - tag.start, replacement);
    applied = tag.start;
  }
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
  std::vector<SSMLParsedTag> out;
  for (const ssml::Tag& tag : ssml::parseTags(unicode)) {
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
    parsed.begin = utf8Offset(unicode, tag.start);
    parsed.end = utf8Offset(unicode, tag.end);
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
  const std::string stripped = toUtf8(trimBlanks(fromUtf8(ph)));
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
