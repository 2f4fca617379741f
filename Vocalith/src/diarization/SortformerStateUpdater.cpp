#include "vocalith/diarization/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;

std::string count(std::int64_t value) { return std::to_string(value); }

std::vector<float> rows(std::span<const float> values, std::int64_t first, std::int64_t end, std::int64_t width) {
  return {values.begin() + first * width, values.begin() + end * width};
}

// The k best of `candidates` by score, ties to the earlier entry (the order
// of `candidates`): the order a single pass with strict displacement keeps.
template <typename Score>
std::vector<std::int64_t> topK(std::vector<std::int64_t> candidates, std::size_t k, Score score) {
  k = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                    [&](std::int64_t a, std::int64_t b) {
                      const float sa = score(a);
                      const float sb = score(b);
                      return sa > sb || (sa == sb && a < b);
                    });
  candidates.resize(k);
  return candidates;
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
    const std::int64_t pop = std::min<std::int64_t>(
        state.fifoLength, std::max<std::int64_t>(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + pop * d);
    const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, pop);

    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    state.fifoLength -= pop;

    state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
    state.spkcacheLength += pop;
    if (state.spkcachePreds) {
      state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    }
    if (state.spkcacheLength > config_.spkcacheLen) {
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

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> predictions, std::int64_t frames) const {
  const std::int64_t n = SortformerConfig::numSpeakers;
  const std::int64_t d = SortformerConfig::preEncoderDims;
  for (std::int64_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::int64_t s = 0; s < n; ++s) sum += predictions[static_cast<std::size_t>(f * n + s)];
    if (!(sum < config_.silenceThreshold)) continue;
    const auto before = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t i = 0; i < d; ++i) {
      float& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(i)];
      mean = (mean * before + embeddings[static_cast<std::size_t>(f * d + i)]) / (before + 1.0f);
    }
    state.silenceFrameCount += 1;
  }
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
  const std::int64_t n = SortformerConfig::numSpeakers;
  const std::int64_t d = SortformerConfig::preEncoderDims;
  const std::int64_t k = config_.spkcacheLen;
  const std::int64_t silence = config_.spkcacheSilFramesPerSpk;
  const std::int64_t frames = state.spkcacheLength;
  const std::vector<float>& p = *state.spkcachePreds;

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

  const auto boost = [&](std::int64_t top, float bonus) {
    if (top < 1) return;
    for (std::int64_t s = 0; s < n; ++s) {
      std::vector<std::int64_t> candidates;
      for (std::int64_t f = 0; f < frames; ++f) {
        if (scores[static_cast<std::size_t>(f * n + s)] != -kInf) candidates.push_back(f);
      }
      const auto score = [&](std::int64_t f) { return scores[static_cast<std::size_t>(f * n + s)]; };
      for (std::int64_t f : topK(std::move(candidates), static_cast<std::size_t>(std::min(top, frames)), score)) {
        scores[static_cast<std::size_t>(f * n + s)] += bonus;
      }
    }
  };
  boost(strong, kLn4);
  boost(weak, kLn2);

  // Silence placeholders, then the selection in speaker-major order.
  const std::int64_t padded = frames + silence;
  const auto scoreAt = [&](std::int64_t index) {
    const std::int64_t f = index % padded;
    const std::int64_t s = index / padded;
    return f >= frames ? kInf : scores[static_cast<std::size_t>(f * n + s)];
  };
  std::vector<std::int64_t> all(static_cast<std::size_t>(padded * n));
  std::iota(all.begin(), all.end(), std::int64_t{0});
  std::vector<std::int64_t> chosen = topK(std::move(all), static_cast<std::size_t>(k), scoreAt);
  for (std::int64_t& index : chosen) {
    if (scoreAt(index) == -kInf) index = SortformerConfig::maxIndex;
  }
  chosen.resize(static_cast<std::size_t>(k), SortformerConfig::maxIndex);
  std::sort(chosen.begin(), chosen.end());

  std::vector<float> cache(static_cast<std::size_t>(k * d));
  std::vector<float> preds(static_cast<std::size_t>(k * n), 0.0f);
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t index = chosen[static_cast<std::size_t>(j)];
    const std::int64_t frame = index % padded;
    float* row = cache.data() + j * d;
    if (index == SortformerConfig::maxIndex || frame >= padded - silence) {
      std::copy_n(state.meanSilenceEmbedding.begin(), d, row);
      continue;
    }
    std::copy_n(state.spkcache.begin() + frame * d, d, row);
    std::copy_n(p.begin() + frame * n, n, preds.begin() + j * n);
  }
  // assign keeps the room reserved at the state's creation.
  state.spkcache.assign(cache.begin(), cache.end());
  state.spkcachePreds = std::move(preds);
  state.spkcacheLength = k;
}

}  // namespace vocalith
