// The rescorer's fuzzy lookup: text normalisation, the similarity ratio and
// the terms that look like a transcript word, through the BK-tree or a
// linear scan of the vocabulary.
#include <algorithm>
#include <cmath>

#include "foundation/UnicodeText.hpp"
#include "vocabulary/TextMatching.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace vocalith {
namespace {

using Keys = std::vector<std::int64_t>;

// Whatever is neither kept nor a separator is dropped without leaving a gap, so "a.b" normalises
// to "ab".
bool keptInNormalForm(unicode::Scalar c) { return c == '\'' || c == '-' || unicode::isAlphanumeric(c); }

bool separatesWords(unicode::Scalar c) { return c == ' ' || c == '\t' || c == '\n'; }

// √(shorter / longer) of two lengths: concatenated queries score less the
// more their length differs from the term's.
float lengthFactor(std::size_t a, std::size_t b) {
  // Lengths 4 and 9 give √(4/9), about 0.67; equal lengths give 1. Two empty texts give 0 instead
  // of dividing by zero.
  const auto shorter = static_cast<float>(std::min(a, b));
  const auto longer = static_cast<float>(std::max(a, b));
  return longer == 0 ? 0.0f : std::sqrt(shorter / longer);
}

// Appends the first count entries of next, which must hold at least that many.
std::string joinedWords(const std::string& word, const std::vector<std::string>& next, std::size_t count,
                        std::string_view separator) {
  std::string out = word;
  for (std::size_t i = 0; i < count; ++i) {
    out += separator;
    out += next[i];
  }
  return out;
}

// A text with the keys its similarities are computed on.
struct Query {
  // Must stay declared before keys, which is computed from it during construction.
  std::string text;
  Keys keys;
  explicit Query(std::string t) : text(std::move(t)), keys(detail::similarityKeys(text)) {}
  std::size_t length() const { return keys.size(); }
};

}  // namespace

std::string VocabularyRescorer::normalize(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  std::string result;
  result.reserve(lowered.size());
  // Starts as true so that leading separators add nothing; after that, a run of them adds one
  // space. "a , b" becomes "a b", since the comma does not reset the flag.
  bool afterSpace = true;
  for (std::size_t i = 0; i < lowered.size();) {
    std::size_t length = 0;
    const unicode::Scalar c = unicode::decodeAt(lowered, i, length);
    if (keptInNormalForm(c)) {
      result.append(lowered, i, length);
      afterSpace = false;
    } else if (separatesWords(c)) {
      if (!afterSpace && !result.empty()) result += ' ';
      afterSpace = true;
    }
    i += length;
  }
  // A separator at the end has left one space behind, which goes here.
  return std::string(unicode::trimWhiteSpace(result));
}

float VocabularyRescorer::similarity(std::string_view a, std::string_view b) {
  return detail::similarity(detail::similarityKeys(a), detail::similarityKeys(b));
}

// Compares the word alone, joined with its next one or two words, and as a spaced phrase of up to
// four words. A term can appear several times, once for each form that reaches minSimilarity.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(
    const std::string& word, const std::vector<std::string>& nextWords, float minSimilarity) const {
  std::vector<CandidateMatch> candidates;
  if (word.empty()) return candidates;
  // An empty next word rules out the joined forms from there on, so secondNext implies firstNext.
  const bool firstNext = !nextWords.empty() && !nextWords[0].empty();
  const bool secondNext = firstNext && nextWords.size() >= 2 && !nextWords[1].empty();

  if (useBKTree_ && bkTree_) {
    // The radius for a query: the allowance of its length at this similarity, capped.
    const auto radius = [&](const Query& q, std::int64_t extra) {
      // Eight characters at a minimum of 0.75 allow 2 edits. Queries under three characters count
      // as three, so a single letter at 0.5 gets 1 edit (1.5 cut down) instead of 0.
      const auto allowed =
          static_cast<std::int64_t>((1.0f - minSimilarity) * static_cast<float>(std::max<std::size_t>(q.length(), 3)));
      // extra raises only the cap, never the allowance that comes from the length.
      return std::min(bkTreeMaxDistance_ + extra, allowed);
    };
    const auto searchStep = [&](const Query& q, std::int64_t r, bool scaled, std::int64_t spanLength) {
      for (const BKTree::SearchResult& hit : bkTree_->search(q.text, r)) {
        // The hit's distance is the one the similarity needs: both sides are
        // lowercased already.
        const auto hitLength = static_cast<std::size_t>(unicode::characterCount(hit.normalizedText));
        const std::size_t longer = std::max(q.length(), hitLength);
        // The radius only narrows the search; this score decides. Distance 2 against a longer side
        // of 8 gives 0.75.
        float score = longer == 0 ? 1.0f : 1.0f - static_cast<float>(hit.distance) / static_cast<float>(longer);
        if (scaled) score *= lengthFactor(q.length(), hitLength);
        if (score >= minSimilarity) candidates.push_back({hit.term, score, spanLength});
      }
    };
    const Query single(word);
    searchStep(single, radius(single, 0), false, 1);
    if (firstNext) {
      const Query two(word + nextWords[0]);
      searchStep(two, radius(two, 0), true, 2);
    }
    if (secondNext) {
      const Query three(word + nextWords[0] + nextWords[1]);
      // Three words run together are tried from six characters up; the linear scan below keeps the
      // same limit.
      if (three.length() > 5) {
        const auto allowed = static_cast<std::int64_t>((1.0f - minSimilarity) * static_cast<float>(three.length()));
        searchStep(three, std::min(bkTreeMaxDistance_, allowed), true, 3);
      }
    }
    // Phrases keep their spaces and are not scaled by length. With n next words the span is n + 1,
    // and the cap is one edit wider for them.
    for (std::size_t n = 1; n <= std::min<std::size_t>(nextWords.size(), 3); ++n) {
      const Query phrase(joinedWords(word, nextWords, n, " "));
      searchStep(phrase, radius(phrase, 1), false, static_cast<std::int64_t>(n) + 1);
    }
  } else {
    // The queries do not depend on the term, so their keys are computed once, ahead of the scan.
    const Query single(word);
    std::optional<Query> two;
    std::optional<Query> three;
    if (firstNext) two.emplace(word + nextWords[0]);
    if (secondNext) three.emplace(word + nextWords[0] + nextWords[1]);
    std::vector<Query> phrases;
    for (std::size_t n = 1; n <= std::min<std::size_t>(nextWords.size(), 3); ++n) {
      phrases.emplace_back(joinedWords(word, nextWords, n, " "));
    }
    for (const CustomVocabularyTerm& term : vocabulary_.terms()) {
      const std::string t = normalize(term.text());
      // A term made up only of dropped characters has nothing left to compare.
      if (t.empty()) continue;
      const Keys termKeys = detail::similarityKeys(t);
      // A term of one word is compared with the single and joined forms, a term with a space only
      // with the phrases.
      if (t.find(' ') == std::string::npos) {
        if (detail::similarity(single.keys, termKeys) >= minSimilarity) {
          candidates.push_back({term, detail::similarity(single.keys, termKeys), 1});
        }
        if (two) {
          const float score = detail::similarity(two->keys, termKeys) * lengthFactor(two->length(), termKeys.size());
          if (score >= minSimilarity) candidates.push_back({term, score, 2});
        }
        if (three && three->length() >= 6) {
          const float score =
              detail::similarity(three->keys, termKeys) * lengthFactor(three->length(), termKeys.size());
          if (score >= minSimilarity) candidates.push_back({term, score, 3});
        }
      } else {
        for (std::size_t n = 0; n < phrases.size(); ++n) {
          const float score = detail::similarity(phrases[n].keys, termKeys);
          // phrases[0] already covers two words, hence n + 2.
          if (score >= minSimilarity) candidates.push_back({term, score, static_cast<std::int64_t>(n) + 2});
        }
      }
    }
  }

  // Best similarity first, and the longer span on a tie; candidates equal in both keep the order
  // they were found in.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return candidates;
}

}  // namespace vocalith
