/*
 * Turns one chunk of audio into token ids by running the preprocessor, the encoder and then a
 * greedy decoder and joint loop over the encoder frames. The incoming state is read only, and its
 * successor is built in the outcome, so an exception leaves the caller's state object as it was.
 * Chunks of a stream must run in order, each with the state returned by the one before, because
 * mel frames, encoder caches, last token and decoder state all carry over.
 */
#include "vocalith/streaming/NemotronChunkInference.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "ArrayHelpers.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"

namespace vocalith {
namespace {

using mlrt::DataType;
using mlrt::MultiArray;
using mlrt::MultiArrayPtr;

std::string shapeText(const mlrt::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A [1, rows, frames] float array read as floats; the caller checks the rank.
struct MelView {
  // For a contiguous float32 array the values are borrowed, not copied, so the array must outlive
  // this view.
  explicit MelView(const MultiArray& array) : values(array), rows(array.shape()[1]), frames(array.shape()[2]) {}
  float at(std::int64_t row, std::int64_t frame) const {
    // Rows are stored one after another: with 112 frames, row 2, frame 5 is element 229.
    return values[static_cast<std::size_t>(row * frames + frame)];
  }
  detail::FloatView values;
  std::int64_t rows;
  std::int64_t frames;
};

// The preprocessor's mel must be [1, ≥ melFeatures, Tm] for the frames that
// are read from it.
void checkMel(const MultiArray& mel, const NemotronStreamingConfig& config) {
  const mlrt::Shape& s = mel.shape();
  // Extra rows are accepted, as only the first melFeatures are read. The frame count is not
  // restricted.
  if (s.size() != 3 || s[0] < 1 || s[1] < config.melFeatures) {
    throw ASRError::processingFailed("Preprocessor mel output has shape " + shapeText(s) + ", expected [1, " +
                                     std::to_string(config.melFeatures) + ", frames]");
  }
}

MultiArrayPtr requireArray(const mlrt::FeatureProvider& output, const char* name, const char* failure) {
  auto array = output.multiArray(name);
  if (!array) throw ASRError::processingFailed(failure);
  return array;
}

}  // namespace

std::int64_t NemotronChunkInference::argmax(std::span<const float> values) {
  std::int64_t best = 0;
  // Starting at minus infinity with a strict comparison, ties keep the lowest index and NaN never
  // wins. An empty span gives 0.
  float bestValue = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > bestValue) {
      bestValue = values[i];
      best = static_cast<std::int64_t>(i);
    }
  }
  return best;
}

MultiArrayPtr NemotronChunkInference::encoderMelInput(const MultiArray* melCache, const MultiArray& mel,
                                                      const NemotronStreamingConfig& config) {
  const std::int64_t bins = config.melFeatures, total = config.totalMelFrames, pre = config.preEncodeCache;
  auto input = MultiArray::make({1, bins, total}, DataType::float32);
  float* out = input->dataAs<float>();
  // Without a carried mel of rank 3 the leading columns are not filled from a cache, but the chunk
  // still starts at the same column.
  if (melCache && melCache->shape().size() == 3) {
    const MelView carry(*melCache);
    const std::int64_t rows = std::min(bins, carry.rows);
    // The carry is written from column 0, not pushed up against the chunk: with pre 9 and 4
    // carried frames, columns 0 to 3 are filled and the chunk begins at 9.
    const std::int64_t k = std::min({carry.frames, pre, total});
    for (std::int64_t f = 0; f < rows; ++f) {
      for (std::int64_t j = 0; j < k; ++j) out[f * total + j] = carry.at(f, j);
    }
  }
  const MelView chunk(mel);
  // Frames past the window are cut: with total 65 and pre 9, at most 56 chunk frames go in.
  const std::int64_t m = std::min(total - pre, chunk.frames);
  for (std::int64_t f = 0; f < bins; ++f) {
    for (std::int64_t j = 0; j < m; ++j) out[f * total + pre + j] = chunk.at(f, j);
  }
  return input;
}

MultiArrayPtr NemotronChunkInference::melCarry(const MultiArray& mel, const NemotronStreamingConfig& config) {
  const MelView chunk(mel);
  const std::int64_t bins = config.melFeatures;
  // Keeps the tail: 57 frames with a cache of 9 carry frames 48 to 56. A shorter chunk is carried
  // whole, and frames from an earlier carry are not added to it.
  const std::int64_t k = std::min(chunk.frames, config.preEncodeCache);
  auto carry = MultiArray::make({1, bins, k}, DataType::float32);
  float* out = carry->dataAs<float>();
  for (std::int64_t f = 0; f < bins; ++f) {
    for (std::int64_t j = 0; j < k; ++j) out[f * k + j] = chunk.at(f, chunk.frames - k + j);
  }
  return carry;
}

NemotronChunkOutcome NemotronChunkInference::run(const NemotronModels& models, const NemotronStreamingConfig& config,
                                                 std::span<const float> samples, const NemotronInferenceState& state) {
  if (!models.complete() || !state.complete()) throw ASRError::notInitialized();
  // The length is passed to the model as an int32, so a larger count could not be represented.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ASRError::processingFailed("Chunk of " + std::to_string(samples.size()) + " samples is too long");
  }
  NemotronChunkOutcome outcome;
  NemotronInferenceState& next = outcome.state;
  // Starting from a copy means a cache the encoder does not return keeps its previous value.
  next = state;

  // Mel features of the chunk.
  const auto n = static_cast<std::int64_t>(samples.size());
  const auto preprocessed = models.preprocessor->prediction(mlrt::DictionaryFeatureProvider({
      {"audio", detail::floatArray({1, n}, samples)},
      {"audio_length", detail::int32Scalar({1}, static_cast<std::int32_t>(n))},
  }));
  const MultiArrayPtr mel = requireArray(*preprocessed, "mel", "Preprocessor failed to produce mel output");
  checkMel(*mel, config);

  // The encoder over the carried frames and the chunk's, with its caches.
  const auto encoded = models.encoder->prediction(mlrt::DictionaryFeatureProvider({
      {"mel", encoderMelInput(state.melCache.get(), *mel, config)},
      {"mel_length", detail::int32Scalar({1}, static_cast<std::int32_t>(config.totalMelFrames))},
      {"cache_channel", state.cacheChannel},
      {"cache_time", state.cacheTime},
      {"cache_len", state.cacheLen},
  }));
  // Cache outputs are optional, unlike the encoded output, whose absence ends the run with an
  // error.
  if (auto a = encoded->multiArray("cache_channel_out")) next.cacheChannel = std::move(a);
  if (auto a = encoded->multiArray("cache_time_out")) next.cacheTime = std::move(a);
  if (auto a = encoded->multiArray("cache_len_out")) next.cacheLen = std::move(a);
  const MultiArrayPtr encoderOutput = requireArray(*encoded, "encoded", "Encoder failed to produce output");
  next.melCache = melCarry(*mel, config);

  const mlrt::Shape& shape = encoderOutput->shape();
  if (shape.size() != 3 || shape[0] < 1) {
    throw ASRError::processingFailed("Encoder output has shape " + shapeText(shape) + ", expected [1, D, T]");
  }
  const std::int64_t width = shape[1], frames = shape[2];
  const detail::FloatView encodedValues(*encoderOutput);

  // These three advance together, and only when a token is emitted, so the decoder state matches
  // the last token.
  std::int32_t token = state.lastToken;
  MultiArrayPtr h = state.hState, c = state.cState;
  for (std::int64_t t = 0; t < frames; ++t) {
    auto frame = MultiArray::make({1, width, 1}, DataType::float32);
    float* frameValues = frame->dataAs<float>();
    // Gathers column t out of [1, D, T] data, one value per row: with 7 frames, channel 2 at frame
    // 3 is element 17.
    for (std::int64_t d = 0; d < width; ++d) frameValues[d] = encodedValues[static_cast<std::size_t>(d * frames + t)];
    // A frame ends at the first blank or at the symbol limit; without the limit, a joint that kept
    // choosing tokens would hold the loop on one frame forever.
    for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
      const auto decoded = models.decoder->prediction(mlrt::DictionaryFeatureProvider({
          {"token", detail::int32Scalar({1, 1}, token)},
          {"token_length", detail::int32Scalar({1}, 1)},
          {"h_in", h},
          {"c_in", c},
      }));
      const MultiArrayPtr decoderOut = decoded->multiArray("decoder_out");
      MultiArrayPtr hOut = decoded->multiArray("h_out"), cOut = decoded->multiArray("c_out");
      if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
      const mlrt::Shape& ds = decoderOut->shape();
      if (ds.size() != 3 || ds[0] < 1 || ds[2] < 1) {
        throw ASRError::processingFailed("Decoder output has shape " + shapeText(ds) + ", expected [1, H, steps]");
      }
      const detail::FloatView decoderValues(*decoderOut);
      auto decoderVector = MultiArray::make({1, ds[1], 1}, DataType::float32);
      float* dv = decoderVector->dataAs<float>();
      // Takes the first step of each row, hence the stride of ds[2].
      for (std::int64_t i = 0; i < ds[1]; ++i) dv[i] = decoderValues[static_cast<std::size_t>(i * ds[2])];

      const auto joined = models.joint->prediction(mlrt::DictionaryFeatureProvider({
          {"encoder", frame},
          {"decoder", decoderVector},
      }));
      const MultiArrayPtr logits = requireArray(*joined, "logits", "Joint failed");
      // The temporary view lives until the end of this statement, long enough for argmax to read
      // its span.
      const std::int64_t best = argmax(detail::FloatView(*logits).values());
      // Leaving before the assignments below discards hOut and cOut, so the next frame starts from
      // the same token and decoder state.
      if (best == config.blankIdx) break;
      outcome.tokenIds.push_back(best);
      token = static_cast<std::int32_t>(best);
      h = std::move(hOut);
      c = std::move(cOut);
      ++symbols;
    }
  }
  // Stored after the last frame, so the next chunk resumes decoding where this one stopped.
  next.lastToken = token;
  next.hState = std::move(h);
  next.cState = std::move(c);
  return outcome;
}

}  // namespace vocalith
