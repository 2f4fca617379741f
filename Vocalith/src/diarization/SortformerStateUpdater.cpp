/*
 * Advances a streaming speaker diarizer by one chunk of frames. A call splits the model's
 * per-frame speaker probabilities into confirmed and tentative rows and queues the chunk's own
 * embeddings in the FIFO. When the FIFO exceeds its limit, its front frames feed a running silence
 * average and move to the end of the speaker cache; a cache over its own limit is compressed to a
 * fixed number of high-scoring frames. What lasts between calls lives in the caller's state
 * object, so the chunks of one stream must be passed in order with the same state.
 */
#include "vocalith/diarization/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;

std::string count(std::int64_t value) { return std::to_string(value); }

// Copies the half-open row range [first, end) of a row-major matrix; with width 4, the range [2,
// 5) is elements 8 to 19. There is no bounds check here: streamingUpdate compares the lengths
// first.
std::vector<float> rows(std::span<const float> values, std::int64_t first, std::int64_t end, std::int64_t width) {
  return {values.begin() + first * width, values.begin() + end * width};
}

// Ranks entries by score, higher first, ties to the lower index: a strict
// total order, so the k best form the same set however they are found.
struct Ranked {
  float score;
  std::int64_t index;
};

bool ranksBefore(const Ranked& a, const Ranked& b) {
  return a.score > b.score || (a.score == b.score && a.index < b.index);
}

// Moves the k best of `entries` to its front, in no particular order.
void selectBest(std::vector<Ranked>& entries, std::size_t k) {
  // With k at or above the size every entry is already selected, and k = 0 would wrap k - 1 round
  // to a huge offset.
  if (k >= entries.size() || k == 0) return;
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k - 1), entries.end(), ranksBefore);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_(LogCategory::sortformerStateUpdater), config_(config) {}

std::vector<float> SortformerStateUpdater::sigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunkEmbeddings,
                                                              std::span<const float> predictions,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  const std::int64_t n = SortformerConfig::numSpeakers;
  const std::int64_t d = SortformerConfig::preEncoderDims;
  const std::int64_t h = state.spkcacheLength;
  const std::int64_t l = state.fifoLength;
  const auto available = static_cast<std::int64_t>(predictions.size());

  // Queue probabilities: the model's newest ones replace the queue's.
  if (l > 0) {
    if (available < (h + l) * n) {
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for FIFO in streaming update: " + count((h + l) * n) + " > " + count(available));
    }
    state.fifoPreds = rows(predictions, h, h + l, n);
  }

  const auto embeddingCount = static_cast<std::int64_t>(chunkEmbeddings.size());
  const std::int64_t c = embeddingCount / d;
  const std::int64_t core = c - leftContext - rightContext;
  // A chunk shorter than its contexts has no frames of its own to place.
  const std::int64_t neededEmbeddings = (leftContext + std::max<std::int64_t>(core, 0)) * d;
  if (core < 0 || embeddingCount < neededEmbeddings) {
    throw SortformerError::insufficientChunkLength(
        "Not enough chunk embeddings for streaming update: " +
        count(core < 0 ? (leftContext + rightContext) * d : neededEmbeddings) + " > " + count(embeddingCount));
  }

  // Prediction rows run cache, queue, left context, core, right context. With h = 10, l = 4,
  // contexts of 1 and 2 and a 9-frame chunk, core is 6: confirmed rows are 15 to 20, tentative
  // rows 21 and 22, and 23 rows are needed in all.
  const std::int64_t b = h + l + leftContext;
  const std::int64_t cEnd = b + core;
  if (available < (cEnd + rightContext) * n) {
    if (available >= cEnd * n) {
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " + count((cEnd + rightContext) * n) +
          " > " + count(available));
    }
    throw SortformerError::insufficientPredsLength(
        "Not enough predictions for chunk in streaming update: " + count(cEnd * n) + " > " + count(available));
  }

  StreamingUpdateResult result;
  result.numSpeakers = n;
  result.confirmed = rows(predictions, b, cEnd, n);
  result.tentative = rows(predictions, cEnd, cEnd + rightContext, n);

  state.fifo.insert(state.fifo.end(), chunkEmbeddings.begin() + leftContext * d,
                    chunkEmbeddings.begin() + (leftContext + core) * d);
  state.fifoLength = l + core;
  if (state.fifoPreds) {
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
  } else {
    state.fifoPreds = result.confirmed;
  }

  if (state.fifoLength > config_.fifoLen) {
    if (!state.fifoPreds) {
      logger_.error(
          "FIFO predictions are nil immediately after updating them during streaming update. THIS SHOULD NEVER "
          "HAPPEN!");
      return result;
    }
    // Pops at least the update period, or the whole excess if that is larger, but never more than
    // the queue holds. With a limit of 100, a period of 50 and 106 queued frames, 50 go and 56
    // stay.
    const std::int64_t pop = std::min<std::int64_t>(
        state.fifoLength, std::max<std::int64_t>(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    // The popped frames go straight from the front of the queue to the end of the cache.
    const std::span<const float> poppedEmbeddings(state.fifo.data(), static_cast<std::size_t>(pop * d));
    // A copy, because these rows are still needed after the queue's front is erased. The embedding
    // span above points into the queue itself, so it must be used before that erase.
    const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, pop);

    state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
    state.spkcacheLength += pop;
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    state.fifoLength -= pop;

    if (state.spkcachePreds) {
      state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    }
    if (state.spkcacheLength > config_.spkcacheLen) {
      // Until the first overflow no cache probabilities are kept. h still holds the length from
      // before the pop, so the first h prediction rows belong to the frames that were already
      // cached.
      if (!state.spkcachePreds) {
        // The first compression: the model's probabilities for this call's cache frames, then the popped ones.
        std::vector<float> preds = rows(predictions, 0, h, n);
        preds.insert(preds.end(), poppedPreds.begin(), poppedPreds.end());
        state.spkcachePreds = std::move(preds);
      }
      compressSpeakerCache(state);
    }
  }
  return result;
}

// Folds quiet frames into an incremental mean without storing them: a mean of 2 over 3 frames and
// a new value of 6 give (2 * 3 + 6) / 4 = 3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> predictions, std::int64_t frames) const {
  const std::int64_t n = SortformerConfig::numSpeakers;
  const std::int64_t d = SortformerConfig::preEncoderDims;
  for (std::int64_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::int64_t s = 0; s < n; ++s) sum += predictions[static_cast<std::size_t>(f * n + s)];
    // A frame counts as silent when its probabilities, summed over the speakers, stay under the
    // threshold; the negated test also skips a NaN sum.
    if (!(sum < config_.silenceThreshold)) continue;
    const auto before = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t i = 0; i < d; ++i) {
      float& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(i)];
      mean = (mean * before + embeddings[static_cast<std::size_t>(f * d + i)]) / (before + 1.0f);
    }
    state.silenceFrameCount += 1;
  }
}

// Needs spkcachePreds to be set, with one row per cached frame, and leaves exactly k rows in both
// buffers. Scoring is per speaker, so one frame may win a place for two speakers and then appears
// twice.
void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
  const std::int64_t n = SortformerConfig::numSpeakers;
  const std::int64_t d = SortformerConfig::preEncoderDims;
  const std::int64_t k = config_.spkcacheLen;
  const std::int64_t silence = config_.spkcacheSilFramesPerSpk;
  const std::int64_t frames = state.spkcacheLength;
  const std::vector<float>& p = *state.spkcachePreds;

  // A speaker's share of the slots without its silence rows: k = 40, 4 speakers and 2 silence rows
  // give 8, and a rate of 0.75 turns that into 6.
  const std::int64_t share = k / n - silence;
  const auto portion = [&](float rate) { return static_cast<std::int64_t>(static_cast<float>(share) * rate); };
  const std::int64_t strong = portion(config_.strongBoostRate);
  const std::int64_t weak = portion(config_.weakBoostRate);
  const std::int64_t minPos = portion(config_.minPosScoresRate);

  // Scores, frame-major.
  const float t = config_.predScoreThreshold;
  std::vector<float> scores(static_cast<std::size_t>(frames * n));
  std::vector<float> b(static_cast<std::size_t>(n));
  for (std::int64_t f = 0; f < frames; ++f) {
    float sumB = 0;
    for (std::int64_t s = 0; s < n; ++s) {
      const float v = p[static_cast<std::size_t>(f * n + s)];
      b[static_cast<std::size_t>(s)] = std::log1p(-std::min(std::max(v, 0.0f), 1.0f - t));
      sumB += b[static_cast<std::size_t>(s)];
    }
    for (std::int64_t s = 0; s < n; ++s) {
      const float a = std::log(std::max(p[static_cast<std::size_t>(f * n + s)], t));
      // Equals ln(2 * p * q), where q is the product of 1 - p over the other speakers, so it is
      // positive when p * q exceeds one half. For 0.9 beside 0.1 it is ln 1.62, about 0.48; for
      // 0.9 beside 0.8 it is ln 0.36, about -1.02, so overlapped speech scores low.
      scores[static_cast<std::size_t>(f * n + s)] = a - b[static_cast<std::size_t>(s)] + kLn2 + sumB;
    }
  }

  // Disabling.
  std::vector<std::int64_t> positives(static_cast<std::size_t>(n), 0);
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t s = 0; s < n; ++s) {
      const auto at = static_cast<std::size_t>(f * n + s);
      if (p[at] > 0.5f && scores[at] > 0) ++positives[static_cast<std::size_t>(s)];
    }
  }
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t s = 0; s < n; ++s) {
      const auto at = static_cast<std::size_t>(f * n + s);
      // Entries at or below 0.5 never compete. Overlapped ones, scoring 0 or less, are dropped
      // only if the speaker has at least minPos positive entries, so a speaker seldom heard alone
      // keeps some candidates.
      if (!(p[at] > 0.5f)) {
        scores[at] = -kInf;
      } else if (scores[at] <= 0 && positives[static_cast<std::size_t>(s)] >= minPos) {
        scores[at] = -kInf;
      }
    }
  }

  // The frames beyond the capacity are the newest.
  for (std::int64_t f = k; f < frames; ++f) {
    for (std::int64_t s = 0; s < n; ++s) scores[static_cast<std::size_t>(f * n + s)] += config_.scoresBoostLatest;
  }

  std::vector<Ranked> ranked;
  ranked.reserve(static_cast<std::size_t>((frames + silence) * n));
  // Lifts each speaker's top entries, so that a speaker with low scores can still win slots beside
  // a dominant one. A top below 1, as when silence rows use up the share, does nothing.
  const auto boost = [&](std::int64_t top, float bonus) {
    if (top < 1) return;
    for (std::int64_t s = 0; s < n; ++s) {
      ranked.clear();
      for (std::int64_t f = 0; f < frames; ++f) {
        const float score = scores[static_cast<std::size_t>(f * n + s)];
        if (score != -kInf) ranked.push_back({score, f});
      }
      const auto best = std::min<std::size_t>(static_cast<std::size_t>(std::min(top, frames)), ranked.size());
      selectBest(ranked, best);
      for (std::size_t i = 0; i < best; ++i) scores[static_cast<std::size_t>(ranked[i].index * n + s)] += bonus;
    }
  };
  boost(strong, kLn4);
  // Ranks afresh after the strong boost: with strong = 2 and weak = 4, the best two gain ln 8 in
  // total and the next two ln 2.
  boost(weak, kLn2);

  // Silence placeholders, then the selection in speaker-major order. Entries
  // scored −∞ rank last; any that would be chosen become maxIndex, so only
  // the others compete.
  const std::int64_t padded = frames + silence;
  ranked.clear();
  for (std::int64_t s = 0; s < n; ++s) {
    for (std::int64_t f = 0; f < frames; ++f) {
      const float score = scores[static_cast<std::size_t>(f * n + s)];
      if (score != -kInf) ranked.push_back({score, s * padded + f});
    }
    for (std::int64_t f = frames; f < padded; ++f) ranked.push_back({kInf, s * padded + f});
  }
  const auto taken = std::min<std::size_t>(static_cast<std::size_t>(k), ranked.size());
  selectBest(ranked, taken);
  std::vector<std::int64_t> chosen(static_cast<std::size_t>(k), SortformerConfig::maxIndex);
  for (std::size_t i = 0; i < taken; ++i) chosen[i] = ranked[i].index;
  std::sort(chosen.begin(), chosen.end());

  // Built without zero-filling, with the room the cache had, and swapped in.
  std::vector<float> cache;
  cache.reserve(std::max(state.spkcache.capacity(), static_cast<std::size_t>(k * d)));
  std::vector<float> preds(static_cast<std::size_t>(k * n), 0.0f);
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t index = chosen[static_cast<std::size_t>(j)];
    // Undoes s * padded + f: with 10 frames and 2 placeholders padded is 12, so 17 is frame 5 of
    // speaker 1, while 22 gives 10, a placeholder. maxIndex is tested by value because its
    // remainder could match a real frame.
    const std::int64_t frame = index % padded;
    if (index == SortformerConfig::maxIndex || frame >= padded - silence) {
      cache.insert(cache.end(), state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.begin() + d);
      continue;
    }
    const auto row = state.spkcache.begin() + frame * d;
    cache.insert(cache.end(), row, row + d);
    std::copy_n(p.begin() + frame * n, n, preds.begin() + j * n);
  }
  // p refers to the old probabilities, so they may be replaced only after the copying loop has
  // finished.
  state.spkcache.swap(cache);
  state.spkcachePreds = std::move(preds);
  state.spkcacheLength = k;
}

}  // namespace vocalith
