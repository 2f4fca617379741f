/*
 * Transcribes audio of any length by cutting it into overlapping windows, running the models on
 * each and joining the token lists. The window sizes are rounded to whole encoder frames, so that
 * timestamps from different windows can be compared as frame numbers. Windows run strictly in
 * order, while the samples of the following one are read on another thread. Neighbouring lists are
 * then joined where their tokens agree, or at the middle of the overlap when too few do.
 */
#include "vocalith/asr/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>

#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/foundation/CancellationError.hpp"

namespace vocalith {
namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
// The geometry follows the models' own rate, whatever the configuration says.
constexpr std::int64_t kModelRate = ASRConstants::sampleRate;
constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

// Rounds down: with 1280 samples per frame, 3000 samples become 2560.
std::int64_t wholeFrames(std::int64_t samples) { return samples / kFrame * kFrame; }

bool matches(const ChunkProcessor::IndexedToken& a, const ChunkProcessor::IndexedToken& b, double tolerance) {
  // The same token id is not enough: the starts must also lie less than the tolerance apart, so a
  // word repeated later is not taken for its earlier self.
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

// Keeps the token's position in its full list, which `mergeUsingMatches` needs to get back from
// the overlap. The end is set one frame after the start, whatever the token's duration.
ChunkProcessor::IndexedToken indexed(const ChunkProcessor::TokenList& list, std::size_t i) {
  const double start = static_cast<double>(list[i].timestamp) * kFrameSeconds;
  return {static_cast<std::int64_t>(i), list[i], start, start + kFrameSeconds};
}

}  // namespace

// Leaves room in the models' input for the context read before a window and for one mel hop, and
// never falls below one frame.
std::int64_t ChunkProcessor::windowSamples() const {
  return wholeFrames(
      std::max<std::int64_t>(kFrame, ASRConstants::maxModelSamples - ASRConstants::melHopSize - melContextSamples));
}

std::int64_t ChunkProcessor::overlapSamples() const {
  const auto wanted = static_cast<std::int64_t>(overlapSeconds * static_cast<double>(kModelRate));
  // At most half a window, however long the wanted overlap is.
  return wholeFrames(std::min(windowSamples() / 2, wanted));
}

std::int64_t ChunkProcessor::strideSamples() const {
  // At least one frame, so that the loop over the windows in `process` moves forward.
  return wholeFrames(std::max<std::int64_t>(kFrame, windowSamples() - overlapSamples()));
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::stop_token stopToken) const {
  const std::optional<AsrModelVersion> installed = manager.installedVersion();
  // Must agree with the decoder's layer count in the version table: one for tdtCtc110m and two for
  // the others. With no installed version two is assumed.
  const std::int64_t layers = installed == AsrModelVersion::tdtCtc110m ? 1 : 2;
  TdtDecoderState state(layers);

  const std::int64_t window = windowSamples();
  const std::int64_t stride = strideSamples();

  // Where each window starts, ends and reads (with the context before it).
  struct Span {
    std::int64_t end, readStart, readCount;
    bool isLast;
    std::int64_t context;
  };
  std::vector<Span> spans;
  if (totalSamples > 0) {
    // With a window of 100 frames, a stride of 75 and 200 frames of audio, the windows cover 0 to
    // 100, 75 to 175 and 150 to 200; the third reaches the end and is the last. Empty audio gives
    // no window and so an empty token list.
    for (std::int64_t k = 0, start = 0;; ++k) {
      const std::int64_t end = std::min(start + window, totalSamples);
      const bool isLast = start + window >= totalSamples;
      // Nothing comes before the first window, so it has no context; each later one starts reading
      // that much earlier.
      const std::int64_t context = k == 0 ? 0 : melContextSamples;
      spans.push_back({end, start - context, end - (start - context), isLast, context});
      if (isLast) break;
      start += stride;
      if (start >= totalSamples) break;
    }
  }

  // The next window's samples are read while the models run on this one:
  // reading a window from a file-backed source costs milliseconds. Two
  // buffers take turns; the samples read overwrite them and only what lies
  // past them is cleared.
  std::vector<float> current, next;
  const auto read = [this](std::vector<float>& buffer, const Span& span) {
    // The buffer is never shorter than the models' full input, so a short last window is followed
    // by zeros.
    buffer.resize(static_cast<std::size_t>(std::max(span.readCount, ASRConstants::maxModelSamples)));
    sampleSource->copySamples(buffer.data(), span.readStart, span.readCount);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(span.readCount), buffer.end(), 0.0f);
  };
  std::future<void> reading;  // declared after the buffers: waited for before they go
  std::vector<TokenList> windows;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    // Asked before each window, and the token goes into the inference call as well.
    if (stopToken.stop_requested()) throw CancellationError();
    const Span& span = spans[k];
    if (reading.valid()) {
      // Waits for the reader and rethrows its error, if any. It has to come before the swap,
      // because the reader writes into `next` until then.
      reading.get();
      std::swap(current, next);
    } else {
      read(current, span);
    }
    // Started after the swap, when `next` is the buffer the models no longer use. The references
    // stay valid because `spans` no longer grows and `next` is not touched until the wait.
    if (k + 1 < spans.size()) reading = std::async(std::launch::async, read, std::ref(next), std::cref(spans[k + 1]));
    // Each window is decoded from a fresh state; continuity comes from the overlap and the merge.
    state.reset();

    // Frame t of the window begins at sample readStart + t·1280, context
    // included: the decoder skips the context frames, the frame indices
    // count from the read start, and every frame holding read audio is real.
    const std::int64_t audioFrames = (span.readCount + kFrame - 1) / kFrame;
    AsrManager::InferenceResult inference =
        manager.executeMLInference(current, span.readCount, audioFrames, state, span.context / kFrame, span.isLast,
                                   span.readStart / kFrame, stopToken);

    const TdtHypothesis& h = inference.hypothesis;
    TokenList entries;
    // A silent window still adds an empty list, which `mergeChunks` passes over.
    if (!h.ySequence.empty() && inference.encoderSequenceLength != 0) {
      if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
      }
      // Durations are optional: when their number does not fit, each token gets 0.
      const bool haveDurations = h.tokenDurations.size() == h.tokenConfidences.size();
      entries.reserve(h.ySequence.size());
      for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
        entries.push_back(
            {h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], haveDurations ? h.tokenDurations[i] : 0});
      }
    }
    windows.push_back(std::move(entries));

    if (!span.isLast && progressHandler) {
      progressHandler(std::min(std::max(static_cast<double>(span.end) / static_cast<double>(totalSamples), 0.0), 1.0));
    }
  }

  TokenList merged;
  if (!windows.empty()) {
    merged = windows.front();
    // Folds from the left, so `merged` is always the earlier side and the windows must stay in
    // time order.
    for (std::size_t i = 1; i < windows.size(); ++i) merged = mergeChunks(merged, windows[i]);
    if (merged.size() > 1) {
      // A join may take tokens from both windows, so times can step back slightly. The stable sort
      // repairs that and keeps the order of tokens that share a frame.
      std::stable_sort(merged.begin(), merged.end(),
                       [](const TokenEntry& a, const TokenEntry& b) { return a.timestamp < b.timestamp; });
    }
  }

  std::vector<std::int64_t> tokens, timestamps, durations;
  std::vector<float> confidences;
  for (const TokenEntry& e : merged) {
    tokens.push_back(e.token);
    timestamps.push_back(e.timestamp);
    confidences.push_back(e.confidence);
    durations.push_back(e.duration);
  }

  return manager.tokenAssembler().result(
      tokens, timestamps, confidences, durations,
      static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count());
}

ChunkProcessor::TokenList ChunkProcessor::mergeChunks(const TokenList& earlier, const TokenList& later) const {
  if (earlier.empty()) return later;
  if (later.empty()) return earlier;

  // The join's ends in whole frames, so that touching windows compare exactly.
  const std::int64_t leftEndFrame = earlier.back().timestamp + 1;
  const std::int64_t rightStartFrame = later.front().timestamp;
  const double leftEnd = static_cast<double>(leftEndFrame) * kFrameSeconds;
  const double rightStart = static_cast<double>(rightStartFrame) * kFrameSeconds;
  // No overlap in time: a last token at frame 99 ends at 100, so a later list that starts at 100
  // is simply appended.
  if (leftEndFrame <= rightStartFrame) {
    TokenList joined = earlier;
    joined.insert(joined.end(), later.begin(), later.end());
    return joined;
  }

  std::vector<IndexedToken> leftOverlap, rightOverlap;
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    IndexedToken t = indexed(earlier, i);
    // The overlap is widened by overlapSeconds on both sides, so that tokens whose times moved
    // between the windows can still meet.
    if (t.end > rightStart - overlapSeconds) leftOverlap.push_back(t);
  }
  for (std::size_t i = 0; i < later.size(); ++i) {
    IndexedToken t = indexed(later, i);
    if (t.start < leftEnd + overlapSeconds) rightOverlap.push_back(t);
  }

  // Compared as twice the midpoint in frames: a token starting exactly there
  // is the later window's.
  const auto midpointCut = [&] {
    // With a left end of 100 and a right start of 91 the doubled middle is 191: the earlier window
    // keeps tokens up to frame 95 and the later one gives those from 96. Doubling avoids rounding
    // the half frame.
    const std::int64_t twiceMid = leftEndFrame + rightStartFrame;
    TokenList out;
    for (const TokenEntry& e : earlier) {
      if (2 * e.timestamp < twiceMid) out.push_back(e);
    }
    for (const TokenEntry& e : later) {
      if (2 * e.timestamp >= twiceMid) out.push_back(e);
    }
    return out;
  };

  // A single token on either side is too little evidence for a match.
  if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return midpointCut();

  const double tolerance = overlapSeconds * 0.5;
  const MatchPairs contiguous = findLongestContiguousMatch(leftOverlap, rightOverlap, tolerance);
  // Half of the left overlap, rounded down, but at least 1: sizes 2 and 3 need one match, 10 needs
  // five. An empty run can therefore never pass.
  const std::size_t needed = std::max<std::size_t>(leftOverlap.size(), 3) / 2;
  if (contiguous.size() >= needed) return mergeUsingMatches(contiguous, leftOverlap, rightOverlap, earlier, later);

  // The second choice allows gaps between the matches, for windows that heard some tokens
  // differently.
  const MatchPairs aligned = findAlignedMatches(leftOverlap, rightOverlap, tolerance);
  if (!aligned.empty()) return mergeUsingMatches(aligned, leftOverlap, rightOverlap, earlier, later);
  return midpointCut();
}

// Tries every pair as a starting point and follows it while both sides go on matching.
ChunkProcessor::MatchPairs ChunkProcessor::findLongestContiguousMatch(const std::vector<IndexedToken>& left,
                                                                      const std::vector<IndexedToken>& right,
                                                                      double tolerance) {
  MatchPairs best;
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (!matches(left[i], right[j], tolerance)) continue;
      MatchPairs run;
      for (std::size_t a = i, b = j; a < left.size() && b < right.size() && matches(left[a], right[b], tolerance);
           ++a, ++b) {
        run.emplace_back(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      }
      // Strictly longer, so of equally long runs the first one found stays.
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  return best;
}

ChunkProcessor::MatchPairs ChunkProcessor::findAlignedMatches(const std::vector<IndexedToken>& left,
                                                              const std::vector<IndexedToken>& right,
                                                              double tolerance) {
  const std::size_t m = left.size(), n = right.size();
  std::vector<std::vector<std::int64_t>> table(m + 1, std::vector<std::int64_t>(n + 1, 0));
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      // Longest common subsequence: each cell holds the greatest number of matches between the
      // first i tokens on the left and the first j on the right. Row and column 0 stay 0 for the
      // empty beginnings.
      table[i][j] = matches(left[i - 1], right[j - 1], tolerance) ? table[i - 1][j - 1] + 1
                                                                  : std::max(table[i - 1][j], table[i][j - 1]);
    }
  }
  MatchPairs pairs;
  std::size_t i = m, j = n;
  // Walks back from the full lists, taking each match it meets and otherwise moving to the
  // neighbour with the larger count; on a tie it steps back on the right side.
  while (i > 0 && j > 0) {
    if (matches(left[i - 1], right[j - 1], tolerance)) {
      pairs.emplace_back(static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1));
      if (i < 2 || j < 2) break;
      --i;
      --j;
    } else if (table[i][j - 1] < table[i - 1][j]) {
      --i;
    } else {
      --j;
    }
  }
  // The walk collected the pairs from the end, but `mergeUsingMatches` needs them in ascending
  // order.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

ChunkProcessor::TokenList ChunkProcessor::mergeUsingMatches(const MatchPairs& matches,
                                                            const std::vector<IndexedToken>& leftOverlap,
                                                            const std::vector<IndexedToken>& rightOverlap,
                                                            const TokenList& left, const TokenList& right) {
  TokenList out;
  if (matches.empty()) return out;
  // Two steps: the pair gives a place in the overlap, and the token there gives its place in the
  // full list.
  const auto leftIndex = [&](std::size_t p) {
    return static_cast<std::size_t>(leftOverlap[static_cast<std::size_t>(matches[p].first)].index);
  };
  const auto rightIndex = [&](std::size_t p) {
    return static_cast<std::size_t>(rightOverlap[static_cast<std::size_t>(matches[p].second)].index);
  };
  // Up to the first match the earlier window alone is used, so the later one's tokens before it
  // are dropped.
  out.insert(out.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftIndex(0)));
  for (std::size_t p = 0; p < matches.size(); ++p) {
    const std::size_t l = leftIndex(p);
    // A matched token is taken once, with the earlier window's time and confidence.
    out.push_back(left[l]);
    if (p + 1 == matches.size()) break;
    const std::size_t nextL = leftIndex(p + 1), r = rightIndex(p), nextR = rightIndex(p + 1);
    const std::size_t leftGap = nextL > l + 1 ? nextL - l - 1 : 0;
    const std::size_t rightGap = nextR > r + 1 ? nextR - r - 1 : 0;
    // Between two matches the side with more tokens wins, and a tie goes to the earlier window.
    // With left matches at 10 and 12 and right ones at 3 and 6, the gaps are 1 and 2, so the right
    // tokens 4 and 5 are taken.
    if (rightGap > leftGap) {
      out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(r + 1),
                 right.begin() + static_cast<std::ptrdiff_t>(nextR));
    } else if (leftGap > 0) {
      out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(l + 1),
                 left.begin() + static_cast<std::ptrdiff_t>(nextL));
    }
  }
  // After the last match the later window takes over, and what the earlier one had beyond it is
  // dropped.
  const std::size_t lastR = rightIndex(matches.size() - 1);
  out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(lastR + 1), right.end());
  return out;
}

}  // namespace vocalith
