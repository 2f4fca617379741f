// The keyword spotter's arithmetic on log-probability matrices: the row
// log-softmax, the alignment tables of a token sequence, the detections and
// the window score the rescorer uses.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"

namespace vocalith {
namespace {

constexpr std::int64_t kWildcard = ContextBiasingConstants::wildcardTokenId;
constexpr float kUnreachable = CtcKeywordSpotter::unreachable;

// The three tables in one flat block each: cell (t, k) at t · (N + 1) + k.
struct FlatTables {
  // Both sizes leave out the extra row 0 and column 0, which stand for no rows and no tokens used.
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  // The best sum of log-probabilities for the first k ids within the first t rows.
  std::vector<float> score;
  // First row of that alignment and, in end, the row after its last; both count from rowBegin.
  std::vector<std::int64_t> start;
  std::vector<std::int64_t> end;

  std::size_t at(std::int64_t t, std::int64_t k) const { return static_cast<std::size_t>(t * (tokens + 1) + k); }
};

// Rows [rowBegin, rowBegin + rows) of the matrix against the ids.
FlatTables buildTables(const LogProbMatrix& logProbs, std::span<const std::int64_t> ids, std::int64_t rowBegin,
                       std::int64_t rows) {
  // Fills the tables row by row, each cell from two cells of the row above. Start and end travel
  // with the score, so the alignment can be read from its final cell without tracing back.
  FlatTables tables;
  tables.rows = rows;
  tables.tokens = static_cast<std::int64_t>(ids.size());
  const std::int64_t n = tables.tokens;
  const std::size_t cells = static_cast<std::size_t>((rows + 1) * (n + 1));
  tables.score.assign(cells, kUnreachable);
  tables.start.assign(cells, 0);
  tables.end.assign(cells, 0);
  // Zero tokens cost nothing at any row, which lets an alignment begin anywhere. The other cells
  // start unreachable, so k tokens need at least k rows.
  for (std::int64_t t = 0; t <= rows; ++t) tables.score[tables.at(t, 0)] = 0;

  auto& score = tables.score;
  auto& start = tables.start;
  auto& end = tables.end;
  for (std::int64_t t = 1; t <= rows; ++t) {
    // Table row t reads matrix row rowBegin + t − 1, because table row 0 comes before any frame.
    const std::vector<float>& p = logProbs[static_cast<std::size_t>(rowBegin + t - 1)];
    const auto width = static_cast<std::int64_t>(p.size());
    for (std::int64_t k = 1; k <= n; ++k) {
      const std::int64_t id = ids[static_cast<std::size_t>(k - 1)];
      const std::size_t cell = tables.at(t, k);
      const std::size_t previous = tables.at(t - 1, k);  // frame t − 1 not used
      const std::size_t before = tables.at(t - 1, k - 1);
      if (id == kWildcard) {
        const float advance = score[before];
        const float stay = score[previous];
        // A wildcard adds no cost. On a tie it advances, which moves its end to the current row.
        score[cell] = std::max(advance, stay);
        if (advance >= stay) {
          // The placeholder takes row t − 1.
          start[cell] = k == 1 ? t - 1 : start[before];
          end[cell] = t;
        } else {
          start[cell] = start[previous];
          end[cell] = end[previous];
        }
      } else if (id >= 0 && id < width) {
        const float logProb = p[static_cast<std::size_t>(id)];
        const float advance = score[before] + logProb;
        const float repeat = score[previous] + logProb;
        // Advancing uses this row for a new token, repeating gives it to the same token again; a
        // tie counts as a repeat.
        const bool fromAdvance = advance > repeat;
        const float candidate = fromAdvance ? advance : repeat;
        // The row is used only if that beats leaving it out. For the first token with a previous
        // score of −3, a log-probability of −1 replaces it and sets a new start, while −5 leaves
        // score, start and end as they were.
        if (candidate > score[previous]) {
          score[cell] = candidate;
          end[cell] = t;
          start[cell] = fromAdvance ? (k == 1 ? t - 1 : start[before]) : start[previous];
        } else {
          score[cell] = score[previous];
          start[cell] = start[previous];
          end[cell] = end[previous];
        }
      }
      // Any other id: the cell stays unreachable, so no alignment passes through it.
    }
  }
  return tables;
}

}  // namespace

LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const LogProbMatrix& logits, std::int64_t blankId, float temperature,
                                                 float blankBias) {
  LogProbMatrix rows;
  rows.reserve(logits.size());
  // Each row is copied, so the caller's logits stay unchanged. Empty rows are passed on as they
  // are, which keeps row numbers equal to frame numbers.
  for (std::vector<float> row : logits) {
    if (!row.empty()) {
      if (temperature != 1.0f) {
        for (float& x : row) x /= temperature;
      }
      // With the largest value taken off, no exponent is above 0 and exp cannot overflow. Two
      // logits of 1000 give a sum of 2 and about −0.69 each.
      const float m = *std::max_element(row.begin(), row.end());
      float sum = 0;
      for (float x : row) sum += std::exp(x - m);
      const float logSum = std::log(sum);
      for (float& x : row) x = x - m - logSum;
      // The bias comes off after normalising, so it lowers the blank alone and the row's
      // probabilities no longer add up to 1. A blankId outside the row is ignored.
      if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<std::int64_t>(row.size())) {
        row[static_cast<std::size_t>(blankId)] -= blankBias;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

CtcKeywordSpotter::AlignmentTables CtcKeywordSpotter::alignmentTables(const LogProbMatrix& logProbs,
                                                                      std::span<const std::int64_t> tokenIds,
                                                                      std::int64_t rowBegin, std::int64_t rowEnd) {
  // A negative rowEnd stands for the end of the matrix. Starts and ends in the result count from
  // rowBegin, not from the matrix's first row.
  if (rowEnd < 0) rowEnd = static_cast<std::int64_t>(logProbs.size());
  const FlatTables flat = buildTables(logProbs, tokenIds, rowBegin, rowEnd - rowBegin);
  AlignmentTables tables;
  for (std::int64_t t = 0; t <= flat.rows; ++t) {
    const auto first = static_cast<std::ptrdiff_t>(flat.at(t, 0));
    // One past the last cell, as each row holds N + 1 of them.
    const auto last = static_cast<std::ptrdiff_t>(flat.at(t, flat.tokens)) + 1;
    tables.score.emplace_back(flat.score.begin() + first, flat.score.begin() + last);
    tables.start.emplace_back(flat.start.begin() + first, flat.start.begin() + last);
    tables.end.emplace_back(flat.end.begin() + first, flat.end.begin() + last);
  }
  return tables;
}

// Wildcards add nothing to a score, so they are left out of the count it is averaged over.
std::int64_t CtcKeywordSpotter::scoredTokenCount(std::span<const std::int64_t> tokenIds) {
  return static_cast<std::int64_t>(
      std::count_if(tokenIds.begin(), tokenIds.end(), [](std::int64_t id) { return id != kWildcard; }));
}

std::vector<CtcKeywordSpotter::Candidate> CtcKeywordSpotter::findDetections(const LogProbMatrix& logProbs,
                                                                            std::span<const std::int64_t> tokenIds,
                                                                            float threshold) {
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  const auto rows = static_cast<std::int64_t>(logProbs.size());
  // Each token takes a row of its own, so fewer rows than tokens cannot hold an alignment.
  if (n == 0 || rows == 0 || rows < n) return {};
  const FlatTables tables = buildTables(logProbs, tokenIds, 0, rows);
  // Makes the threshold a mean per scored token; the floor of 1 avoids dividing by zero when all
  // ids are wildcards.
  const auto normaliser = static_cast<float>(std::max<std::int64_t>(scoredTokenCount(tokenIds), 1));
  const auto e = [&](std::int64_t t) {
    // Rows outside the range read as unreachable, so the peak test below needs no special case at
    // either end.
    if (t < n || t > rows) return kUnreachable;
    return tables.score[tables.at(t, n)] / normaliser;
  };

  std::vector<Candidate> candidates;
  for (std::int64_t t = n; t <= rows; ++t) {
    const float value = e(t);
    // A local peak; a plateau counts once, at its last row. For −2, −1, −1, −3 only the second −1
    // passes.
    if (e(t - 1) <= value && e(t + 1) < value && value >= threshold) {
      candidates.push_back({value, tables.start[tables.at(t, n)], tables.end[tables.at(t, n)]});
    }
  }
  if (candidates.empty()) {
    std::int64_t best = n;
    for (std::int64_t t = n + 1; t <= rows; ++t) {
      if (e(t) > e(best)) best = t;
    }
    if (e(best) >= threshold) {
      candidates.push_back({e(best), tables.start[tables.at(best, n)], tables.end[tables.at(best, n)]});
    }
  }
  // Merging looks only at the last candidate kept, so it depends on the sort by start.
  return mergeOverlapping(sortByStartFrame(std::move(candidates)));
}

std::vector<CtcKeywordSpotter::Candidate> CtcKeywordSpotter::sortByStartFrame(std::vector<Candidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.startFrame < b.startFrame; });
  return candidates;
}

std::vector<CtcKeywordSpotter::Candidate> CtcKeywordSpotter::mergeOverlapping(
    const std::vector<Candidate>& sortedCandidates) {
  std::vector<Candidate> merged;
  for (const Candidate& next : sortedCandidates) {
    // The end is exclusive and the comparison strict, so detections that merely touch, one ending
    // at 5 and the next starting at 5, are merged as well.
    if (merged.empty() || merged.back().endFrame < next.startFrame) {
      merged.push_back(next);
      continue;
    }
    Candidate& last = merged.back();
    const bool nextWins = next.score > last.score;  // a tie keeps the one already kept
    // Score and start come from the better of the two, the end from whichever reaches further:
    // (−2, 0 to 5) and (−1, 3 to 4) become (−1, 3 to 5).
    last = {std::max(last.score, next.score), nextWins ? next.startFrame : last.startFrame,
            std::max(last.endFrame, next.endFrame)};
  }
  return merged;
}

CtcKeywordSpotter::WindowScore CtcKeywordSpotter::windowAlignmentScore(const LogProbMatrix& logProbs,
                                                                       std::span<const std::int64_t> tokenIds,
                                                                       std::int64_t startFrame, std::int64_t endFrame) {
  // The window is clamped to the matrix, so callers may pass one that sticks out at either side.
  const std::int64_t lo = std::max<std::int64_t>(startFrame, 0);
  const std::int64_t hi = std::min<std::int64_t>(endFrame, static_cast<std::int64_t>(logProbs.size()));
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  // When no alignment fits, the result is an empty span at lo with a score below any finite one.
  if (n == 0 || lo >= hi || hi - lo < n) return {lo, lo, -std::numeric_limits<float>::infinity()};
  const FlatTables tables = buildTables(logProbs, tokenIds, lo, hi - lo);
  std::int64_t best = n;
  for (std::int64_t t = n + 1; t <= hi - lo; ++t) {
    // The strict comparison keeps the earliest row among equal scores.
    if (tables.score[tables.at(t, n)] > tables.score[tables.at(best, n)]) best = t;
  }
  const std::size_t cell = tables.at(best, n);
  const std::int64_t scored = scoredTokenCount(tokenIds);
  const float score = scored == 0 ? tables.score[cell] : tables.score[cell] / static_cast<float>(scored);
  // The tables count from the window's first row, so lo turns them back into matrix frames: with
  // lo at 10, a start of 2 and an end of 5 become 12 and 15.
  return {lo + tables.start[cell], lo + tables.end[cell], score};
}

}  // namespace vocalith
