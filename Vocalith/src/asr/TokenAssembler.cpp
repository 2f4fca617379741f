/*
 * Turns decoded token ids into a transcript with token timings and a confidence, and drops tokens
 * that two neighbouring windows both produced. result() builds the text first, because whether
 * that text is blank decides how the confidence is found. The text and the timings look up the
 * same shared vocabulary but treat an unknown id differently. removeDuplicates() stands apart from
 * that path: it compares the end of one token list with the start of the next and returns the
 * shortened list with the number of tokens removed.
 */
#include "vocalith/asr/TokenAssembler.hpp"

#include <algorithm>

#include "vocalith/asr/ASRConstants.hpp"

namespace vocalith {
namespace {

// Newlines survive this test: text() trims with it, while result() uses the wider test below only
// to decide whether the text is blank.
bool isTrimmedAway(char c) { return c == ' ' || c == '\t'; }
bool isWhitespaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text, bool (*drop)(char)) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Every U+2581 (the word-start mark) as a space.
std::string withSpaces(std::string_view piece) {
  static constexpr std::string_view mark = "\u2581";
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    // compare() clips its range at the end of the piece, so a mark cut short there is unequal and
    // its bytes are copied as they stand.
    if (piece.compare(i, mark.size(), mark) == 0) {
      out += ' ';
      i += mark.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::string listText(const std::vector<std::int64_t>& values, std::size_t begin, std::size_t end) {
  std::string text = "[";
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

}  // namespace

TokenAssembler::TokenAssembler(std::shared_ptr<const AsrVocabulary> vocabulary, std::int64_t boundarySearchFrames,
                               const AppLogger& logger)
    : vocabulary_(std::move(vocabulary)), boundarySearchFrames_(boundarySearchFrames), logger_(logger) {}

std::string TokenAssembler::text(const std::vector<std::int64_t>& tokenIds) const {
  if (tokenIds.empty()) return {};
  std::string joined;
  for (const std::int64_t id : tokenIds) {
    // An id without a piece adds nothing to the text, whereas timings() still lists it, for
    // example as token_42.
    if (auto it = vocabulary_->find(id); it != vocabulary_->end()) joined += it->second;
  }
  return trimmed(withSpaces(joined), isTrimmedAway);
}

std::vector<TokenTiming> TokenAssembler::timings(const std::vector<std::int64_t>& tokenIds,
                                                 const std::vector<std::int64_t>& timestamps,
                                                 const std::vector<float>& confidences,
                                                 const std::vector<std::int64_t>& durations) const {
  const std::size_t n = tokenIds.size();
  // Timestamps and confidences must match the ids one to one; otherwise no timings are given at
  // all.
  if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
  const bool haveDurations = !durations.empty();
  const std::vector<std::int64_t> zeros(haveDurations ? 0 : n, 0);
  const std::vector<std::int64_t>& frameDurations = haveDurations ? durations : zeros;

  struct Entry {
    std::int64_t id, frame;
    float confidence;
    std::int64_t duration;
  };
  // A duration list shorter than the ids limits the output to its own length, which keeps the
  // indexing below in range.
  const std::size_t m = std::min(n, frameDurations.size());
  std::vector<Entry> entries;
  entries.reserve(m);
  for (std::size_t i = 0; i < m; ++i)
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], frameDurations[i]});
  // Each end time may depend on the next entry, so the entries must be in frame order; the stable
  // sort keeps tokens of the same frame in the order they came.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

  constexpr double frame = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  timings.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Entry& e = entries[i];
    const double start = static_cast<double>(e.frame) * frame;
    double end;
    if (haveDurations && e.duration > 0) {
      end = start + std::max(static_cast<double>(e.duration) * frame, frame);
    } else {
      // Without a duration a token lasts until the next one starts, but at least one frame. Frames
      // 10 and 14 give the first an end at frame 14; two tokens on frame 10 give it an end at
      // frame 11.
      end = start + frame;
      if (i + 1 < m) end = std::max(end, static_cast<double>(entries[i + 1].frame) * frame);
    }
    const auto it = vocabulary_->find(e.id);
    std::string piece = it != vocabulary_->end() ? withSpaces(it->second) : "token_" + std::to_string(e.id);
    timings.push_back({std::move(piece), e.id, start, end, e.confidence});
  }
  return timings;
}

float TokenAssembler::confidence(std::int64_t tokenCount, bool isEmpty,
                                 const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  // The mean is used only when there is one confidence per token, which also rules out dividing by
  // zero. Values of 0.8 and 0.6 give 0.7, then clamped to the allowed range.
  if (!tokenConfidences.empty() && static_cast<std::int64_t>(tokenConfidences.size()) == tokenCount) {
    float sum = 0;
    for (const float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

ASRResult TokenAssembler::result(const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
                                 const std::vector<float>& confidences, const std::vector<std::int64_t>& durations,
                                 double duration, double processingTime) const {
  ASRResult result;
  result.text = text(tokenIds);
  result.tokenTimings = timings(tokenIds, timestamps, confidences, durations);
  result.confidence = confidence(static_cast<std::int64_t>(tokenIds.size()),
                                 trimmed(result.text, isWhitespaceOrNewline).empty(), confidences);
  result.duration = duration;
  result.processingTime = processingTime;
  return result;
}

std::pair<std::vector<std::int64_t>, std::int64_t> TokenAssembler::removeDuplicates(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
    std::int64_t maxOverlap) const {
  std::int64_t removed = 0;
  std::vector<std::int64_t> cur = current;
  // A boundary token that ends one list and starts the next is dropped first, since it would shift
  // the matches below. It counts towards the number removed even if no overlap is found.
  if (!previous.empty() && !cur.empty() && previous.back() == cur.front() &&
      ASRConstants::isBoundaryToken(cur.front())) {
    cur.erase(cur.begin());
    removed = 1;
  }

  const auto previousCount = static_cast<std::int64_t>(previous.size());
  const auto currentCount = static_cast<std::int64_t>(cur.size());
  // Only the last 15 previous tokens are searched. L is bounded by both lists and by maxOverlap,
  // so the iterators below stay in range, and a match of a single token is never accepted.
  const std::int64_t W = std::min<std::int64_t>(previousCount, 15);
  const std::int64_t L = std::min({currentCount, maxOverlap, W});
  if (W < 2 || std::min(currentCount, maxOverlap) < 2) return {std::move(cur), removed};

  const auto without = [&](std::int64_t count) { return std::vector<std::int64_t>(cur.begin() + count, cur.end()); };

  // Longest first, so the first hit is the largest overlap. With previous 5 6 7 8 and current 7 8
  // 9, length 3 fails, length 2 matches 7 8, and 9 is left.
  for (std::int64_t length = L; length >= 2; --length) {
    if (std::equal(previous.end() - length, previous.end(), cur.begin())) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(length) + ": " +
                    listText(cur, 0, static_cast<std::size_t>(length)));
      return {without(length), removed + length};
    }
  }

  const std::int64_t B = boundarySearchFrames_;
  // Here the match may lie anywhere in the tail of previous and start up to B - 1 tokens into
  // current. Tokens before the match go too: previous 1 2 3 4 and current 9 2 3 5 match 2 3 at j =
  // 1, so three tokens are removed and 5 is left.
  for (std::int64_t length = L; length >= 2; --length) {
    for (std::int64_t k = previousCount - W; k <= previousCount - length; ++k) {
      const std::int64_t starts = std::min(currentCount - length + 1, B);
      for (std::int64_t j = 0; j < starts; ++j) {
        if (std::equal(previous.begin() + k, previous.begin() + k + length, cur.begin() + j)) {
          logger_.debug("Found duplicate sequence length=" + std::to_string(length) +
                        " at currStart=" + std::to_string(j) + ": " +
                        listText(previous, static_cast<std::size_t>(k), static_cast<std::size_t>(k + length)) +
                        " (boundarySearch=" + std::to_string(B) + ")");
          return {without(j + length), removed + j + length};
        }
      }
    }
  }
  return {std::move(cur), removed};
}

}  // namespace vocalith
