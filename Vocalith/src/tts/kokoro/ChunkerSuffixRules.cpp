// The English suffix rules of the chunker: a word the lexicon lacks is read as
// a base word it knows plus "-s", "-ed" or "-ing".
#include <algorithm>

#include "foundation/UnicodeText.hpp"
#include "tts/kokoro/ChunkerText.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"

namespace vocalith {
namespace {

using Characters = std::vector<std::string_view>;

// Compares whole user-perceived characters, so an accented letter never matches its plain form.
// The size test keeps the iterator from moving before the start of the key.
bool endsWith(const Characters& key, std::initializer_list<std::string_view> ending) {
  if (key.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(), key.end() - static_cast<std::ptrdiff_t>(ending.size()));
}

// The first `count` characters of the key, plus `extra`.
std::string prefix(const Characters& key, std::size_t count, std::string_view extra = {}) {
  std::string out;
  for (std::size_t i = 0; i < count && i < key.size(); ++i) out += key[i];
  out += extra;
  return out;
}

// The base's lexicon entry filtered to the vocabulary with the appender
// applied: the first candidate the lexicon has is the base; none when no
// candidate is there or the base has no usable token.
std::optional<std::vector<std::string>> fromBase(const std::vector<std::string>& candidates,
                                                 const KokoroChunker::Lexicon& lexicon,
                                                 const KokoroChunker::VocabularySet& vocabularyTokens,
                                                 std::vector<std::string> (*append)(std::vector<std::string>)) {
  // Candidates are tried in the caller's order, and the first one in the lexicon settles the
  // matter. If its tokens are all outside the vocabulary the search ends there, and later
  // candidates are not tried.
  for (const std::string& candidate : candidates) {
    const std::optional<std::vector<std::string>> entry = lexicon.find(candidate);
    if (!entry) continue;
    std::vector<std::string> base = chunkertext::filtered(*entry, vocabularyTokens);
    if (base.empty()) return std::nullopt;
    return append(std::move(base));
  }
  return std::nullopt;
}

// The first character of a token ("" for none).
std::string_view soundOf(const std::vector<std::string>& tokens, std::size_t fromEnd) {
  // fromEnd counts from 1 for the last token; 0 would index past the end. Too few tokens give an
  // empty sound, which matches none of the sound lists.
  if (tokens.size() < fromEnd) return {};
  return chunkertext::firstCharacter(tokens[tokens.size() - fromEnd]);
}

bool isOneOf(std::string_view sound, std::initializer_list<std::string_view> sounds) {
  return std::find(sounds.begin(), sounds.end(), sound) != sounds.end();
}

// A final "t" after a vowel sound becomes the flap.
bool endsInFlap(const std::vector<std::string>& tokens) {
  // The vowel is looked for in the token before the last, so the rule relies on "t" and the vowel
  // being separate tokens.
  return soundOf(tokens, 1) == "t" && tokens.size() >= 2 && KokoroChunker::isVowelPhoneme(soundOf(tokens, 2));
}

}  // namespace

std::optional<std::vector<std::string>> KokoroChunker::phonemesBySSuffix(std::string_view key, const Lexicon& lexicon,
                                                                         const VocabularySet& vocabularyTokens) {
  const Characters k = unicode::characters(key);
  const std::size_t n = k.size();
  // Three characters is the least, so at least two remain when one "s" is removed.
  if (n < 3 || !endsWith(k, {"s"})) return std::nullopt;
  std::vector<std::string> candidates;
  // Words in "-ss" are not taken for plurals: "glass" gets no candidate at all.
  if (!endsWith(k, {"s", "s"})) candidates.push_back(prefix(k, n - 1));
  // The shorter base comes second, so "boxes" tries "boxe" and then "box", and "dog's" tries
  // "dog'" and then "dog". The length test keeps four-letter words such as "ties" to the one
  // candidate "tie".
  if (endsWith(k, {"'", "s"}) || (n >= 5 && endsWith(k, {"e", "s"}) && !endsWith(k, {"i", "e", "s"}))) {
    candidates.push_back(prefix(k, n - 2));
  }
  // "parties" tries "partie" first and then "party".
  if (n >= 5 && endsWith(k, {"i", "e", "s"})) candidates.push_back(prefix(k, n - 3, "y"));
  return fromBase(candidates, lexicon, vocabularyTokens, appendingSSuffix);
}

std::optional<std::vector<std::string>> KokoroChunker::phonemesByEdSuffix(std::string_view key, const Lexicon& lexicon,
                                                                          const VocabularySet& vocabularyTokens) {
  const Characters k = unicode::characters(key);
  const std::size_t n = k.size();
  if (n < 5 || !endsWith(k, {"e", "d"})) return std::nullopt;
  // The base with its final "e" goes first: "baked" tries "bake".
  if (auto result = fromBase({prefix(k, n - 1)}, lexicon, vocabularyTokens, appendingEdSuffix)) return result;
  // A base that is in the lexicon but has no usable token ends the search, as it does in fromBase.
  // Words in "-eed" stop here too, so "freed" is read from "free" or not at all.
  if (lexicon.contains(prefix(k, n - 1)) || endsWith(k, {"e", "e", "d"})) return std::nullopt;
  // Reached only when the form in "e" is unknown: "walked" finds no "walke" and tries "walk".
  return fromBase({prefix(k, n - 2)}, lexicon, vocabularyTokens, appendingEdSuffix);
}

std::optional<std::vector<std::string>> KokoroChunker::phonemesByIngSuffix(std::string_view key, const Lexicon& lexicon,
                                                                           const VocabularySet& vocabularyTokens) {
  const Characters k = unicode::characters(key);
  const std::size_t n = k.size();
  if (n < 5 || !endsWith(k, {"i", "n", "g"})) return std::nullopt;
  const std::size_t stem = n - 3;
  std::vector<std::string> candidates;
  // With five characters the bare stem would have only two, so such words try just the stem plus
  // "e".
  if (n >= 6) candidates.push_back(prefix(k, stem));
  candidates.push_back(prefix(k, stem, "e"));
  // "running" has a stem of 4, so l and p are both "n" and "run" follows "runn" and "runne".
  // "picnicking" ends its stem in "ck" and adds "picnic". The size test on l makes sure that l[0]
  // is the whole character.
  if (n >= 6) {
    const std::string_view l = k[stem - 1], p = k[stem - 2];
    const bool doubled =
        l == p && l.size() == 1 && std::string_view("bcdgklmnprstvxz").find(l[0]) != std::string_view::npos;
    if (doubled || (l == "k" && p == "c")) candidates.push_back(prefix(k, stem - 1));
  }
  return fromBase(candidates, lexicon, vocabularyTokens, appendingIngSuffix);
}

std::vector<std::string> KokoroChunker::appendingSSuffix(std::vector<std::string> tokens) {
  // This view points into the tokens, so the sound must be tested before anything is appended,
  // since growing the vector can move the strings.
  const std::string_view final = soundOf(tokens, 1);
  if (isOneOf(final, {"p", "t", "k", "f", "\u03B8"})) {
    tokens.emplace_back("s");
  } else if (isOneOf(final, {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"})) {
    tokens.emplace_back("\u1D7B");
    tokens.emplace_back("z");
  } else {
    tokens.emplace_back("z");
  }
  return tokens;
}

std::vector<std::string> KokoroChunker::appendingEdSuffix(std::vector<std::string> tokens) {
  const std::string_view final = soundOf(tokens, 1);
  if (isOneOf(final, {"p", "k", "f", "\u03B8", "\u0283", "s", "\u02A7"})) {
    tokens.emplace_back("t");
  } else if (final == "d") {
    tokens.emplace_back("\u1D7B");
    // The flap case must come before the plain "t" case, which would otherwise catch it. Both add
    // two tokens, but here the final "t" is replaced as well.
    tokens.emplace_back("d");
  } else if (endsInFlap(tokens)) {
    tokens.back() = "\u027E";
    tokens.emplace_back("\u1D7B");
    tokens.emplace_back("d");
  } else if (final == "t") {
    tokens.emplace_back("\u1D7B");
    tokens.emplace_back("d");
  } else {
    tokens.emplace_back("d");
  }
  return tokens;
}

std::vector<std::string> KokoroChunker::appendingIngSuffix(std::vector<std::string> tokens) {
  // The final "t" has to be changed before the suffix is appended, while it is still the last
  // token.
  if (endsInFlap(tokens)) {
    tokens.back() = "\u027E";
  }
  tokens.emplace_back("\u026A");
  tokens.emplace_back("\u014B");
  return tokens;
}

}  // namespace vocalith
