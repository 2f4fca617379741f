// The keyword spotter's model stage (one window, long audio in overlapping
// windows) and its term loop.
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "asr/ShapeText.hpp"
#include "foundation/UnicodeText.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"

namespace vocalith {
namespace {

constexpr const char* kAudio = "audio";
constexpr const char* kAudioLength = "audio_length";
// This name and mel_length are both read from the mel model's output and used again as encoder
// inputs, so the two models must agree on them.
constexpr const char* kFeatures = "melspectrogram_features";
constexpr const char* kMelLength = "mel_length";
constexpr const char* kInput1 = "input_1";
constexpr const char* kRawOutput = "ctc_head_raw_output";
constexpr const char* kOutput = "ctc_head_output";

// The models take lengths as arrays, so a scalar is wrapped in a single int32 element.
mlrt::MultiArrayPtr lengthArray(std::int64_t value) {
  mlrt::MultiArrayPtr array = makeMLMultiArray({1}, mlrt::DataType::int32);
  array->setValue(0, static_cast<double>(value));
  return array;
}

// The feature description of an input, when the model describes it.
const mlrt::FeatureDescription* inputDescription(const mlrt::Model& model, const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find(name);
  // Null means the model does not declare the input. Callers use that to keep their defaults or to
  // leave the input out.
  return it == inputs.end() ? nullptr : &it->second;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId, Tuning tuning)
    : logger_(LogCategory::ctcKeywordSpotter), models_(std::move(models)), blankId_(blankId), tuning_(tuning) {}

// --- one model window ----------------------------------------------------------

mlrt::MultiArrayPtr CtcKeywordSpotter::makeAudioInput(std::span<const float> samples, std::int64_t count) const {
  // These defaults, a flat float32 array, stand when the model gives no description or no array
  // constraint for the audio input.
  bool twoDimensional = false;
  bool halfPrecision = false;
  if (const mlrt::FeatureDescription* audio = inputDescription(*models_.melSpectrogram, kAudio);
      audio && audio->multiArrayConstraint) {
    twoDimensional = audio->multiArrayConstraint->shape.size() == 2;
    halfPrecision = audio->multiArrayConstraint->dataType == mlrt::DataType::float16;
  }
  const mlrt::Shape shape = twoDimensional ? mlrt::Shape{1, maxModelSamples_} : mlrt::Shape{maxModelSamples_};
  // New arrays are zero-filled, so the elements behind the samples hold silence.
  mlrt::MultiArrayPtr array =
      makeMLMultiArray(shape, halfPrecision ? mlrt::DataType::float16 : mlrt::DataType::float32);
  const auto n = static_cast<std::size_t>(count);
  // The element type must match the array made above: half precision is written as 16-bit values
  // and needs a conversion, while float32 is a plain copy.
  if (halfPrecision) {
    mlrt::floatToHalf(samples.data(), array->dataAs<std::uint16_t>(), n);
  } else {
    std::copy_n(samples.data(), n, array->dataAs<float>());
  }
  return array;
}

// The length sent along is the count of real samples, not the padded array size, so the model can
// tell audio from padding.
mlrt::FeatureProviderPtr CtcKeywordSpotter::makeMelInput(const mlrt::MultiArrayPtr& audio, std::int64_t count) const {
  return std::make_shared<mlrt::DictionaryFeatureProvider>(std::map<std::string, mlrt::FeatureValue>{
      {kAudio, mlrt::FeatureValue(audio)}, {kAudioLength, mlrt::FeatureValue(lengthArray(count))}});
}

mlrt::FeatureProviderPtr CtcKeywordSpotter::makeEncoderInput(const mlrt::MultiArrayPtr& features,
                                                             std::optional<std::int64_t> melLength) const {
  const mlrt::Shape& shape = features->shape();
  // Without a given length, the last dimension of the features is taken as the frame count. A
  // shape without dimensions gives 0 and is refused on the next line.
  const std::int64_t length = melLength ? *melLength : (shape.empty() ? 0 : shape.back());
  if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  std::map<std::string, mlrt::FeatureValue> inputs{{kFeatures, mlrt::FeatureValue(features)},
                                                   {kMelLength, mlrt::FeatureValue(lengthArray(length))}};
  // Sent only to an encoder that takes it.
  if (inputDescription(*models_.encoder, kInput1)) {
    try {
      mlrt::MultiArrayPtr one = makeMLMultiArray({1, 1, 1, 1}, mlrt::DataType::float16);
      one->setValue(0, 1.0);
      // The array joins the inputs only after it has been made and filled, so a failure above
      // leaves the map with its two required entries.
      inputs.emplace(kInput1, mlrt::FeatureValue(one));
    } catch (...) {
      // The encoder then runs without it and reports what it misses.
    }
  }
  return std::make_shared<mlrt::DictionaryFeatureProvider>(std::move(inputs));
}

// Writes the peak, mean and a few middle samples to the debug log, which helps to spot silent or
// badly scaled audio. It only reads the samples, and a count of zero logs a mean of 0.
void CtcKeywordSpotter::logAudioInput(std::span<const float> samples, std::int64_t count) const {
  double absMax = 0;
  double sum = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const double v = samples[static_cast<std::size_t>(i)];
    absMax = std::max(absMax, std::fabs(v));
    sum += v;
  }
  const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
  logger_.debug(
      fmt::format("  Audio input: count={}/{}, abs_max={:.4f}, mean={:.6f}", count, maxModelSamples_, absMax, mean));
  std::string middle;
  // Shows up to five samples from the middle on. With count = 3 the loop runs from 1 to 2 and
  // prints two values; with count = 0 it prints none.
  for (std::int64_t i = count / 2; i < std::min(count, count / 2 + 5); ++i) {
    if (!middle.empty()) middle += ", ";
    middle += fmt::format("{:.4f}", samples[static_cast<std::size_t>(i)]);
  }
  logger_.debug("  mid_5=[" + middle + "]");
}

// Brings both supported output layouts into one row per frame, so later steps need not know which
// one the encoder used. The scores then pass through applyLogSoftmax with the configured
// temperature and blank bias.
LogProbMatrix CtcKeywordSpotter::extractLogProbs(const mlrt::MultiArray& output) const {
  const mlrt::Shape& shape = output.shape();
  std::int64_t frames = 0;
  std::int64_t width = 0;
  // Rank 3 is read as [1, T, V], with the frames before the vocabulary.
  if (shape.size() == 3) {
    frames = shape[1];
    width = shape[2];
  } else if (shape.size() == 4) {
    // Rank 4 is read as [1, V, 1, T], so the vocabulary comes before the frames and the element
    // lookup below swaps its indices.
    width = shape[1];
    frames = shape[3];
  } else {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + detail::listText(shape));
  }
  // An output without frames or vocabulary is not an error here; it becomes an empty matrix, and
  // spotKeywords then returns an empty result.
  if (frames < 1 || width < 1) return {};
  LogProbMatrix logits(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(width)));
  // Whole rows can be copied only when each frame's values lie next to each other as float32. In
  // the rank 4 layout the values of one frame are spread out, so they are fetched one by one.
  const bool fastPath = shape.size() == 3 && output.dataType() == mlrt::DataType::float32 && output.isContiguous();
  for (std::int64_t t = 0; t < frames; ++t) {
    std::vector<float>& row = logits[static_cast<std::size_t>(t)];
    if (fastPath) {
      const float* source = output.dataAs<float>() + t * width;
      std::copy_n(source, static_cast<std::size_t>(width), row.begin());
      continue;
    }
    for (std::int64_t v = 0; v < width; ++v) {
      const double value = shape.size() == 3 ? output.value({0, t, v}) : output.value({0, v, 0, t});
      row[static_cast<std::size_t>(v)] = static_cast<float>(value);
    }
  }
  return applyLogSoftmax(logits, blankId_, tuning_.temperature, tuning_.blankBias);
}

// Estimates how many rows cover real audio, assuming that the rows divide the full window evenly.
// With 100 rows for a window of 1000 samples, one row covers 10, so 255 samples give ceil(25.5) =
// 26 rows.
std::int64_t CtcKeywordSpotter::validFrameCount(std::int64_t rows, std::int64_t sampleCount) const {
  // A full window has no padding, so all of its rows count.
  if (rows <= 0 || sampleCount >= maxModelSamples_) return rows;
  const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(rows);
  const auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleCount) / samplesPerFrame));
  // At least one row stays even for very little audio, and rounding up can never ask for more rows
  // than exist.
  return std::min(std::max<std::int64_t>(valid, 1), rows);
}

// Drops the rows that come from the zero padding behind a short window, so that no keyword is
// matched there. The matrix is passed by value, and the caller moves it in to avoid a copy.
LogProbMatrix CtcKeywordSpotter::trimToValidFrames(LogProbMatrix rows, std::int64_t sampleCount) const {
  const auto total = static_cast<std::int64_t>(rows.size());
  if (total == 0 || sampleCount >= maxModelSamples_) return rows;
  const std::int64_t retained = validFrameCount(total, sampleCount);
  if (tuning_.debugMode) {
    const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(total);
    // Recomputed for the log only, to show the count before it is clamped next to the one that is
    // used.
    const auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleCount) / samplesPerFrame));
    logger_.debug("[DEBUG] Trimming CTC frames:");
    logger_.debug(fmt::format("[DEBUG]   totalFrames={}, sampleCount={}, maxModelSamples={}", total, sampleCount,
                              maxModelSamples_));
    logger_.debug(fmt::format("[DEBUG]   samplesPerFrame={:.2f}, validFrames={}, clampedFrames={}", samplesPerFrame,
                              valid, retained));
  }
  rows.resize(static_cast<std::size_t>(retained));
  return rows;
}

// Runs one window through both models: audio to mel features, features to encoder output, then
// output to trimmed log probabilities. Any missing model output that it cannot do without ends in
// an ASRError.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWindowLogProbs(std::span<const float> samples) const {
  // Samples beyond one window are ignored here, so longer audio has to go through computeLogProbs,
  // which splits it first.
  const std::int64_t count = std::min(static_cast<std::int64_t>(samples.size()), maxModelSamples_);
  const mlrt::PredictionOptions options;  // no output backings

  const mlrt::MultiArrayPtr audio = makeAudioInput(samples, count);
  if (tuning_.debugMode) logAudioInput(samples, count);
  const mlrt::FeatureProviderPtr melOutput = models_.melSpectrogram->prediction(*makeMelInput(audio, count), options);

  const mlrt::MultiArrayPtr features = melOutput->multiArray(kFeatures);
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
  std::optional<std::int64_t> melLength;
  if (const mlrt::MultiArrayPtr length = melOutput->multiArray(kMelLength); length && length->count() > 0) {
    // The length reported by the mel model comes first, and the last dimension of the features is
    // the fallback.
    melLength = static_cast<std::int64_t>(length->value(0));
  } else if (!features->shape().empty()) {
    melLength = features->shape().back();
  }
  // For rank 4 features the third dimension wins over both sources above. A shape of {1, 1, 300,
  // 80} gives 300, where the fallback would have taken 80.
  if (features->shape().size() == 4) melLength = features->shape()[2];
  if (tuning_.debugMode) {
    logger_.debug("Mel features shape: " + detail::listText(features->shape()) +
                  ", mel_length: " + (melLength ? std::to_string(*melLength) : "nil"));
  }

  const mlrt::FeatureProviderPtr encoderOutput =
      models_.encoder->prediction(*makeEncoderInput(features, melLength), options);
  const mlrt::MultiArrayPtr raw = encoderOutput->multiArray(kRawOutput);
  // The second output is looked up only when the raw one is missing, so the raw output wins if the
  // encoder offers both.
  const mlrt::MultiArrayPtr post = raw ? nullptr : encoderOutput->multiArray(kOutput);
  const mlrt::MultiArrayPtr& output = raw ? raw : post;
  if (tuning_.debugMode) {
    logger_.debug(fmt::format("CTC outputs available: ctc_head_raw_output={}, ctc_head_output={}", raw != nullptr,
                              encoderOutput->multiArray(kOutput) != nullptr));
    if (output) {
      logger_.debug("CTC raw output shape: " + detail::listText(output->shape()));
      logger_.debug(std::string("Using output: ") +
                    (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
    }
  }
  // Checked after the debug lines, so the log still shows which outputs were available when this
  // throws.
  if (!output) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }

  LogProbMatrix rows = extractLogProbs(*output);
  const auto before = static_cast<std::int64_t>(rows.size());
  // Trimming uses the real sample count, and it has to come before the frame duration below, which
  // divides by the rows that remain.
  rows = trimToValidFrames(std::move(rows), count);
  if (tuning_.debugMode) {
    logger_.debug(fmt::format("Log-probs: {} frames (total: {}), vocab size: {}", rows.size(), before,
                              rows.empty() ? std::size_t{0} : rows.front().size()));
  }

  CtcLogProbResult result;
  result.totalFrames = static_cast<std::int64_t>(rows.size());
  result.audioSamplesUsed = count;
  // Seconds per retained row, taken from the audio really used: 32000 samples over 25 rows at a
  // rate of 16000 give 0.08. Without rows it is 0, which mergeWindows takes as a sign of no usable
  // result.
  result.frameDuration = result.totalFrames > 0 ? static_cast<double>(count) / static_cast<double>(result.totalFrames) /
                                                      static_cast<double>(sampleRate_)
                                                : 0.0;
  result.logProbs = std::move(rows);
  return result;
}

// --- long audio ------------------------------------------------------------------

std::vector<std::pair<std::int64_t, std::int64_t>> CtcKeywordSpotter::windowRanges(std::int64_t sampleCount) const {
  // The overlap must be smaller than the window, or the start would not advance. With a window of
  // 10, an overlap of 2 and 25 samples, the ranges are 0–10, 8–18 and 16–25, with the end
  // excluded.
  const std::int64_t stride = maxModelSamples_ - chunkOverlapSamples_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::int64_t start = 0;;) {
    // The first range is added before any check, so there is always at least one, even for zero
    // samples. The last one may be shorter than a window.
    ranges.emplace_back(start, std::min(start + maxModelSamples_, sampleCount));
    // Stops at the first window that reaches the end, since another one would only cover audio
    // already seen.
    if (start + maxModelSamples_ >= sampleCount) break;
    const std::int64_t next = start + stride;
    if (next >= sampleCount) break;
    start = next;
  }
  return ranges;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::mergeWindows(const std::vector<CtcLogProbResult>& windows,
                                                                    std::int64_t sampleCount) const {
  // The first window sets the time scale for the whole result. If it has no rows, its duration is
  // 0 and nothing is merged.
  if (windows.empty() || windows.front().frameDuration <= 0) return {};
  const double frameDuration = windows.front().frameDuration;
  // The overlap in seconds divided by the row duration, rounded down: 1 second at 0.08 seconds per
  // row gives 12 rows.
  const auto overlapFrames = static_cast<std::int64_t>(static_cast<double>(chunkOverlapSamples_) /
                                                       static_cast<double>(sampleRate_) / frameDuration);
  LogProbMatrix merged;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const LogProbMatrix& rows = windows[i].logProbs;
    // A later window without rows is skipped, and the next one is joined to whatever has been
    // merged so far.
    if (rows.empty()) continue;
    if (i == 0) {
      merged = rows;
      continue;
    }
    const auto so = static_cast<std::int64_t>(merged.size());
    const std::int64_t d = std::min(so, overlapFrames);
    // The number of rows to average is limited by the overlap, by the merged rows and by the new
    // window. With 100 merged rows, an overlap of 12 and 40 new rows, rows 88 to 99 are averaged
    // with the first 12, and the other 28 are appended, making 128.
    const std::int64_t e = std::min(static_cast<std::int64_t>(rows.size()), d);
    for (std::int64_t j = 0; j < e; ++j) {
      std::vector<float>& old = merged[static_cast<std::size_t>(so - e + j)];
      const std::vector<float>& next = rows[static_cast<std::size_t>(j)];
      const std::size_t width = std::min(old.size(), next.size());
      // The mean is taken of log values, so it corresponds to the geometric mean of the two
      // probabilities.
      for (std::size_t v = 0; v < width; ++v) old[v] = (old[v] + next[v]) * 0.5f;
    }
    // When this holds, e equals d, so the rows appended start right behind the averaged ones.
    // Otherwise the whole window lay inside the overlap and nothing is left to add.
    if (d < static_cast<std::int64_t>(rows.size())) {
      merged.insert(merged.end(), rows.begin() + e, rows.end());
    }
  }
  if (tuning_.debugMode) {
    logger_.debug(fmt::format("Concatenated: {} total frames", merged.size()));
    logger_.debug(fmt::format("Overlap frames averaged: {} per boundary", overlapFrames));
    logger_.debug("==============================");
  }
  CtcLogProbResult result;
  result.frameDuration = frameDuration;
  result.totalFrames = static_cast<std::int64_t>(merged.size());
  // The length of the whole audio, not the sum over the windows, which would count each overlap
  // twice.
  result.audioSamplesUsed = sampleCount;
  result.logProbs = std::move(merged);
  return result;
}

// Splits long audio into ranges, runs them one after another in time order and joins the results.
// The order matters because mergeWindows lines up each window with the end of the rows before it.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> samples) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  const auto ranges = windowRanges(count);
  const auto n = ranges.size();
  if (tuning_.debugMode) {
    logger_.debug("=== Chunked CTC Processing ===");
    logger_.debug(fmt::format("Total samples: {} ({:.2f}s)", count,
                              static_cast<double>(count) / static_cast<double>(sampleRate_)));
    logger_.debug(fmt::format("Chunk size: {}, overlap: {}, stride: {}", maxModelSamples_, chunkOverlapSamples_,
                              maxModelSamples_ - chunkOverlapSamples_));
    logger_.debug(fmt::format("Number of chunks: {}", n));
  }
  std::vector<CtcLogProbResult> windows;
  windows.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto [begin, end] = ranges[k];
    if (tuning_.debugMode) {
      const auto rate = static_cast<double>(sampleRate_);
      logger_.debug(fmt::format("  Chunk {}/{}: samples [{}-{}] = [{:.2f}-{:.2f}s]", k + 1, n, begin, end,
                                static_cast<double>(begin) / rate, static_cast<double>(end) / rate));
    }
    // The window is a view into the caller's samples, so no audio is copied for the split.
    windows.push_back(
        computeWindowLogProbs(samples.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))));
    if (tuning_.debugMode) {
      logger_.debug(fmt::format("    -> {} frames, frameDuration={:.4f}s", windows.back().totalFrames,
                                windows.back().frameDuration));
    }
  }
  return mergeWindows(windows, count);
}

// --- the term loop -------------------------------------------------------------------

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywords(std::span<const float> audioSamples,
                                                                      const CustomVocabularyContext& customVocabulary,
                                                                      std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  // Audio that fits into one window, including exactly one, skips the splitting and merging.
  const CtcLogProbResult matrix = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples_
                                      ? computeLogProbs(audioSamples)
                                      : computeWindowLogProbs(audioSamples);
  if (matrix.logProbs.empty()) return {};
  return spotKeywords(matrix.logProbs, matrix.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywords(const LogProbMatrix& logProbs,
                                                                      double frameDuration,
                                                                      const CustomVocabularyContext& customVocabulary,
                                                                      std::optional<float> minScore) const {
  SpotKeywordsResult result;
  result.frameDuration = frameDuration;
  if (logProbs.empty()) return result;
  // The result keeps its own copy of the matrix, so callers can go on using it after the input is
  // gone.
  result.logProbs = logProbs;
  result.totalFrames = static_cast<std::int64_t>(logProbs.size());

  for (const CustomVocabularyTerm& term : customVocabulary.terms()) {
    // Length is counted in characters rather than bytes, so accented or non-Latin terms are held
    // to the same minimum as plain ones.
    const std::int64_t characters = unicode::characterCount(term.text());
    if (characters < customVocabulary.minTermLength()) {
      if (tuning_.debugMode) {
        logger_.debug(fmt::format("  Skipping '{}': too short ({} < {} chars)", term.text(), characters,
                                  customVocabulary.minTermLength()));
      }
      continue;
    }
    // The CTC ids are preferred whenever they are set. If they are set but empty, the term is
    // skipped below rather than falling back to the other ids.
    const std::optional<std::vector<std::int64_t>>& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!ids || ids->empty()) continue;
    const auto n = static_cast<std::int64_t>(ids->size());
    // A given minimum is loosened by 1 for each token beyond three: with minScore -10 and five
    // tokens the threshold is -12. The default threshold is used unchanged, whatever the token
    // count.
    const float threshold = minScore ? *minScore - static_cast<float>(std::max<std::int64_t>(0, n - 3))
                                     : ContextBiasingConstants::defaultSpotterMinScore;
    // One term can add several detections, and they are grouped in the order of the vocabulary,
    // not sorted by time or score across terms.
    for (const Candidate& c : findDetections(logProbs, *ids, threshold)) {
      result.detections.push_back({term, c.score, result.totalFrames, c.startFrame, c.endFrame,
                                   frameDuration * static_cast<double>(c.startFrame),
                                   frameDuration * static_cast<double>(c.endFrame)});
    }
  }
  return result;
}

}  // namespace vocalith
