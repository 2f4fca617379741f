/*
 * Turns per-frame CTC scores into text, either greedily or with a prefix beam search that can add
 * a language model score. The array overloads unpack a [1, T, V] array into rows and call the row
 * versions. In the beam search, each frame builds a fresh table of prefixes from the surviving
 * beams, merges paths that spell the same prefix, then sorts and prunes before the next frame. The
 * text-returning functions finish in tokensToText, which turns word-start markers into spaces. The
 * beam search works on log values, so probabilities multiply by adding and add through logSumExp.
 */
#include "vocalith/vocabulary/CtcDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "foundation/UnicodeText.hpp"

namespace vocalith {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordStart = "\u2581";

// Mixes the length and each id in sequence, so the same ids in another order normally hash
// differently.
struct PrefixHash {
  std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
    std::size_t h = prefix.size();
    for (std::int64_t id : prefix) h ^= std::hash<std::int64_t>()(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The beams of one frame by prefix, remembering the order they were added in.
class BeamTable {
 public:
  // The pointer goes into the vector, so it holds only until the next add, which may reallocate.
  CtcBeam* find(const std::vector<std::int64_t>& prefix) {
    const auto it = index_.find(prefix);
    return it == index_.end() ? nullptr : &beams_[it->second];
  }
  // The prefix must not be in the table yet: emplace would keep the old index entry while the
  // vector still grew.
  void add(CtcBeam beam) {
    index_.emplace(beam.prefix, beams_.size());
    beams_.push_back(std::move(beam));
  }
  // Leaves the index pointing at beams that have moved out, so the table is finished after this
  // call.
  std::vector<CtcBeam> take() { return std::move(beams_); }

 private:
  std::vector<CtcBeam> beams_;
  std::unordered_map<std::vector<std::int64_t>, std::size_t, PrefixHash> index_;
};

std::string joinedPieces(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// The rows of a [1, T, V] array.
std::vector<std::vector<float>> rowsOf(const mlrt::MultiArray& logits) {
  const mlrt::Shape& shape = logits.shape();
  // Another rank or an empty batch gives no rows, which the decoders turn into empty text. Only
  // batch element 0 is read.
  if (shape.size() != 3 || shape[0] < 1) return {};
  const std::int64_t frames = shape[1];
  const std::int64_t width = shape[2];
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)),
                                       std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(width, 0))));
  // Reading memory at t * width + v needs packed float32 data; other types or strides go through
  // value(), which is converted to float.
  const bool direct = logits.dataType() == mlrt::DataType::float32 && logits.isContiguous();
  for (std::int64_t t = 0; t < frames; ++t) {
    std::vector<float>& row = rows[static_cast<std::size_t>(t)];
    for (std::int64_t v = 0; v < width; ++v) {
      row[static_cast<std::size_t>(v)] =
          direct ? logits.dataAs<float>()[t * width + v] : static_cast<float>(logits.value({0, t, v}));
    }
  }
  return rows;
}

// The first index with the greatest value, searching from −∞ at index 0.
std::int64_t argmax(const std::vector<float>& row) {
  std::int64_t best = 0;
  float bestValue = kMinusInfinity;
  for (std::size_t v = 0; v < row.size(); ++v) {
    // A NaN never compares greater, so a row of only NaN or −∞ values yields index 0.
    if (row[v] > bestValue) {
      bestValue = row[v];
      best = static_cast<std::int64_t>(v);
    }
  }
  return best;
}

}  // namespace

float logSumExp(float a, float b) {
  // Without these two exits, two −∞ inputs would compute −∞ − −∞, which is NaN and would spread
  // through the beam.
  if (a == kMinusInfinity) return b;
  if (b == kMinusInfinity) return a;
  // Taking out the maximum keeps the exponents at or below zero, so exp cannot overflow. For a = b
  // = -1 the result is -1 + log(2), about -0.31.
  const float m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

float CtcBeam::total() const { return logSumExp(pBlank, pNonBlank); }

std::string tokensToText(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary) {
  std::string text;
  for (std::int64_t id : ids) {
    // Ids without a vocabulary entry add nothing to the text.
    if (const auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
  }
  std::string spaced;
  for (std::size_t i = 0; i < text.size();) {
    // The pieces are joined before this scan, so "▁he", "llo", "▁you" become " hello you", and the
    // final trim drops the leading space.
    if (text.compare(i, kWordStart.size(), kWordStart) == 0) {
      spaced += ' ';
      i += kWordStart.size();
    } else {
      spaced += text[i++];
    }
  }
  return std::string(unicode::trimSpacesAndTabs(spaced));
}

std::vector<CtcBeam> ctcPrefixBeams(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                    const ARPALanguageModel* languageModel, std::int64_t beamWidth,
                                    std::int64_t blankId, std::int64_t topK, float lmWeight, float wordBonus) {
  if (logProbs.empty() || logProbs.front().empty()) return {};
  const std::size_t width = logProbs.front().size();
  // A width of zero or less keeps no beam after the first frame, so the result is empty.
  const auto keptBeams = static_cast<std::size_t>(std::max<std::int64_t>(beamWidth, 0));
  // With a blank id outside the row, blank scores −∞ in every frame and every column is a
  // candidate token.
  const bool blankInRow = blankId >= 0 && static_cast<std::size_t>(blankId) < width;

  std::vector<std::int64_t> nonBlank;
  for (std::size_t v = 0; v < width; ++v) {
    if (!blankInRow || v != static_cast<std::size_t>(blankId)) nonBlank.push_back(static_cast<std::int64_t>(v));
  }
  std::vector<std::int64_t> ids;  // the candidates of a frame, best first
  // Clamped to the candidate count because partial_sort needs its middle position inside the
  // range.
  const std::size_t used = std::min(static_cast<std::size_t>(std::max<std::int64_t>(topK, 0)), nonBlank.size());

  CtcBeam start;
  // Before any frame the empty prefix has probability 1, log 0, and counts as ending in a blank.
  start.pBlank = 0;
  start.pNonBlank = kMinusInfinity;
  std::vector<CtcBeam> beams{start};
  std::vector<float> row(width);

  for (const std::vector<float>& source : logProbs) {
    // The first row fixes the width: shorter rows are padded with −∞ and longer ones cut.
    for (std::size_t v = 0; v < width; ++v) row[v] = v < source.size() ? source[v] : kMinusInfinity;
    const float blank = blankInRow ? row[static_cast<std::size_t>(blankId)] : kMinusInfinity;
    ids = nonBlank;
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(used), ids.end(),
                      [&](std::int64_t a, std::int64_t b) {
                        const float va = row[static_cast<std::size_t>(a)];
                        const float vb = row[static_cast<std::size_t>(b)];
                        // Equal scores fall back to the lower id, which keeps the candidate choice
                        // deterministic.
                        return va != vb ? va > vb : a < b;
                      });

    BeamTable next;
    for (const CtcBeam& b : beams) {
      const float total = b.total();
      // A blank leaves the prefix unchanged whichever way it ended, so the full total moves into
      // pBlank.
      const float blankValue = total + blank;
      // A beam handled earlier in this frame may already have extended into this prefix. The
      // language model fields are built from the prefix alone, so the entry's own are kept and
      // only probabilities are merged.
      if (CtcBeam* same = next.find(b.prefix)) {
        same->pBlank = logSumExp(same->pBlank, blankValue);
      } else {
        next.add({b.prefix, blankValue, kMinusInfinity, b.lmScore, b.wordPieces, b.prevWord});
      }

      for (std::size_t n = 0; n < used; ++n) {
        const std::int64_t c = ids[n];
        const float p = row[static_cast<std::size_t>(c)];
        const auto entry = vocabulary.find(c);
        const std::string piece = entry == vocabulary.end() ? std::string() : entry->second;

        std::vector<std::string> pieces = b.wordPieces;
        std::optional<std::string> previousWord = b.prevWord;
        float h = 0;
        if (languageModel) {
          // A word-start piece closes the word collected so far, and only then is that word
          // scored, against the word before it. The new piece, without its first character, begins
          // the next word.
          if (piece.starts_with(kWordStart)) {
            const std::string word = joinedPieces(b.wordPieces);
            // At the first word nothing has been collected yet, so no score or bonus is added.
            if (!word.empty()) {
              h = wordBonus + lmWeight * languageModel->score(word, b.prevWord);
              previousWord = word;
            }
            const std::vector<std::string_view> characters = unicode::characters(piece);
            const std::string rest = piece.substr(characters.front().size());
            pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            pieces.push_back(piece);
          }
        }

        float extension = total + p;
        // For frames a, a the second a stays in prefix {a} through pNonBlank, while {a, a} gets −∞
        // because no blank came between. For a, blank, a the path through pBlank makes {a, a}.
        if (!b.prefix.empty() && c == b.prefix.back()) {
          // A repeat: only alignments that ended in a blank start a new token.
          const float repeat = b.pNonBlank + p;
          if (CtcBeam* same = next.find(b.prefix)) {
            same->pNonBlank = logSumExp(same->pNonBlank, repeat);
          } else {
            next.add({b.prefix, kMinusInfinity, repeat, b.lmScore, b.wordPieces, b.prevWord});
          }
          extension = b.pBlank + p;
        }
        std::vector<std::int64_t> key = b.prefix;
        key.push_back(c);
        if (CtcBeam* extended = next.find(key)) {
          extended->pNonBlank = logSumExp(extended->pNonBlank, extension);
        } else {
          next.add(
              {std::move(key), kMinusInfinity, extension, b.lmScore + h, std::move(pieces), std::move(previousWord)});
        }
      }
    }

    beams = next.take();
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return a.score() > b.score(); });
    // Pruning follows the sort, so the lowest scores are dropped.
    if (beams.size() > keptBeams) beams.resize(keptBeams);
  }

  // The last word has no following word start to close it, so it is scored here, which can change
  // the ranking and calls for the second sort.
  if (languageModel) {
    for (CtcBeam& b : beams) {
      const std::string word = joinedPieces(b.wordPieces);
      if (!word.empty()) b.lmScore += wordBonus + lmWeight * languageModel->score(word, b.prevWord);
    }
  }
  // Best first; equal scores keep their order, so the first best is the one
  // a strictly-greater scan would choose.
  std::stable_sort(beams.begin(), beams.end(),
                   [](const CtcBeam& a, const CtcBeam& b) { return a.score() > b.score(); });
  return beams;
}

std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, std::int64_t beamWidth, std::int64_t blankId,
                                std::int64_t topK, float lmWeight, float wordBonus) {
  const std::vector<CtcBeam> beams =
      ctcPrefixBeams(logProbs, vocabulary, languageModel, beamWidth, blankId, topK, lmWeight, wordBonus);
  return beams.empty() ? std::string() : tokensToText(beams.front().prefix, vocabulary);
}

std::string ctcPrefixBeamSearch(const mlrt::MultiArray& logits, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, std::int64_t beamWidth, std::int64_t blankId,
                                std::int64_t topK, float lmWeight, float wordBonus) {
  return ctcPrefixBeamSearch(rowsOf(logits), vocabulary, languageModel, beamWidth, blankId, topK, lmWeight, wordBonus);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
  std::vector<std::int64_t> emitted;
  // No index is negative, so the first frame never counts as a repeat.
  std::int64_t previous = -1;
  for (const std::vector<float>& row : logProbs) {
    if (row.empty()) continue;
    const std::int64_t best = argmax(row);
    if (best != blankId && best != previous) emitted.push_back(best);
    // Blanks are remembered too, so 5, 5, blank, 5 emits 5 twice, while 5, 5 emits it once.
    previous = best;
  }
  return tokensToText(emitted, vocabulary);
}

std::string ctcGreedyDecode(const mlrt::MultiArray& logits, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  return ctcGreedyDecode(rowsOf(logits), vocabulary, blankId);
}

}  // namespace vocalith
