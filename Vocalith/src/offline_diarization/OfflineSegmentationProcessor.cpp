/*
 * Cuts an audio source into windows of fixed length and step, runs them in batches through a
 * segmentation model, and turns each window's class scores into log-probabilities and speaker
 * weights. The run fills one rolling window buffer, copies it into a batch array, predicts, checks
 * the output's shape and decodes its rows in time order. The rolling buffer, the tallies and the
 * growing output are shared by the lambdas that do these steps, so windows must be filled and
 * decoded in ascending order. An optional handler sees chunks as they are decoded; when it asks to
 * stop, only its own calls end, and decoding goes on. The tallies feed nothing but the log lines
 * at the end.
 */
#include "vocalith/offline_diarization/OfflineSegmentationProcessor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "mlrt/Model.hpp"
#include "offline_diarization/ModelOutput.hpp"
#include "offline_diarization/ProfilingLine.hpp"
#include "vocalith/audio/AudioSampleSource.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

// Length of every weight row, and the bound that speaker indexes from powerset() are checked
// against.
constexpr int kLocalSpeakers = 3;
// Ascending, and each count includes the frames that pass a higher threshold, so the logged
// distribution never rises from left to right. The length 9 is repeated in
// RunStats::thresholdCounts and in the loops over both.
constexpr float kThresholds[9] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string bracketed(const std::vector<std::int64_t>& values) {
  return "[" + fmt::format("{}", fmt::join(values, ", ")) + "]";
}

// Everything one run accumulates.
struct RunStats {
  // Indexed by class, as in powerset(). A winner beyond the table is not counted, so the sum can
  // be smaller than the number of decoded frames.
  std::vector<std::int64_t> histogram;
  std::vector<float> classProbabilitySums;
  // Frames whose winning class holds at least one speaker; also the divisor for the averages of
  // winningSum and emptySum.
  std::int64_t speechFrames = 0;
  double winningSum = 0;
  double emptySum = 0;
  // The minimum starts at the top of the probability range and the maximum at the bottom, so the
  // first speech frame sets both.
  float minWinning = 1.0f;
  float maxWinning = 0.0f;
  std::int64_t thresholdCounts[9] = {};
  // Judged by the probability of not being class 0 against the onset threshold, whereas
  // speechFrames follows the winning class; the two can differ.
  std::int64_t maskSpeechFrames = 0;
  Clock::duration preparation{};
  Clock::duration prediction{};
};

// The output array of a segmentation prediction, as batch × frames × classes.
struct SegmentationScores {
  // Flat storage: class k of frame f in window b sits at (b * frames + f) * classes + k.
  detail::OutputFloats values;
  std::int64_t batch = 0;
  std::int64_t frames = 0;
  std::int64_t classes = 0;
  // Kept so that a later error can still quote the shape the model returned.
  mlrt::Shape shape;
};

// Takes the output named "segments", then "log_probs", then the first one that is a multi-array at
// all. A two-dimensional result counts as a single window: shape {100, 7} gives batch 1, frames
// 100, classes 7. Any rank other than 2 or 3 is refused.
SegmentationScores readScores(const mlrt::FeatureProvider& output) {
  mlrt::MultiArrayPtr array = output.multiArray("segments");
  if (!array) array = output.multiArray("log_probs");
  const auto names = output.featureNames();
  if (!array) {
    for (const auto& name : names) {
      // The assignment inside the condition is intended: it leaves the first non-null array in
      // place when the loop breaks.
      if ((array = output.multiArray(name))) break;
    }
  }
  if (!array) {
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: [" +
        fmt::format("{}", fmt::join(names, ", ")) + "]");
  }
  const auto& shape = array->shape();
  SegmentationScores scores;
  scores.shape = shape;
  if (shape.size() == 2) {
    scores.batch = 1;
    scores.frames = shape[0];
    scores.classes = shape[1];
  } else if (shape.size() == 3) {
    scores.batch = shape[0];
    scores.frames = shape[1];
    scores.classes = shape[2];
  } else {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + bracketed(shape));
  }
  scores.values = detail::OutputFloats::read(*array);
  // Never read past what the output holds.
  const double needed =
      static_cast<double>(scores.batch) * static_cast<double>(scores.frames) * static_cast<double>(scores.classes);
  // The product is formed in double so that large dimensions cannot overflow an integer. A batch
  // of 0 passes, because process then sends the missing windows again one by one.
  if (scores.batch > 0 && needed > static_cast<double>(scores.values.size())) {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + bracketed(shape));
  }
  return scores;
}

}  // namespace

// The position in the table is the class index in the model's output: class 0 has no speaker,
// class 4 means speakers 0 and 1 together. Reordering entries would change the meaning of every
// decoded score. The static table is built once, so the returned reference stays valid.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_(LogCategory::offlineSegmentationProcessor),
      signposter_("com.vocalith.diarization", Signposter::pointsOfInterest),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// The fallback logger is static, so it is built on the first call and then reused, which lets this
// work without an instance.
void OfflineSegmentationProcessor::writeProfilingLog(std::string_view message) {
  static const AppLogger fallback(LogCategory::offlineSegmentationProcessor);
  detail::writeProfilingLine(message, fallback);
}

// Runs one prediction on a single all-zero window of the real window length and discards the
// result. Exceptions pass to the caller, which decides whether they matter. The buffer key
// includes chunkSize, so different window lengths ask for different buffers.
void OfflineSegmentationProcessor::warmup(const mlrt::Model& model, std::int64_t chunkSize) const {
  const auto array = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                       {1, 1, chunkSize}, mlrt::DataType::float32);
  array->fill(0);
  const ZeroCopyDiarizerFeatureProvider input({{"audio", array}});
  (void)model.prediction(input);
}

// Needs at least one sample and window and step counts of at least 1, otherwise it throws before
// the model is touched. A stop request is seen before each batch and again before each prediction,
// and ends the run with CancellationError instead of a partial result.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& source, const mlrt::Model& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stopToken) const {
  const std::int64_t totalSamples = source.sampleCount();
  if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
  const auto& settings = config.segmentation;
  const auto windowSamples = settings.windowSampleCount();
  const auto stepSamples = settings.stepSampleCount();
  // Both counts are optional values. A step of 0 must not get through, since the number of windows
  // is found by dividing by it.
  if (!windowSamples || !stepSamples || *windowSamples < 1 || *stepSamples < 1) {
    throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
  }
  const std::int64_t chunkSize = *windowSamples;
  const std::int64_t stepSize = *stepSamples;
  const auto sampleRate = static_cast<double>(settings.sampleRate);

  const auto& table = powerset();
  const auto classCount = static_cast<std::int64_t>(table.size());
  // membership[s][k]: local speaker s belongs to class k.
  std::vector<std::vector<float>> membership(kLocalSpeakers, std::vector<float>(table.size(), 0.0f));
  // Turns the class table into a matrix of zeros and ones, so that a speaker's weight becomes a
  // plain dot product. Speaker 0, for example, gets 1 at classes 1, 4, 5 and 7.
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (int s : table[k]) {
      if (s >= 0 && s < kLocalSpeakers) membership[static_cast<std::size_t>(s)][k] = 1.0f;
    }
  }
  RunStats stats;
  stats.histogram.assign(table.size(), 0);
  stats.classProbabilitySums.assign(table.size(), 0.0f);
  std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);

  logger_.debug(fmt::format("Offline segmentation: chunkSize={}, stepSize={}, totalSamples={}", chunkSize, stepSize,
                            totalSamples));
  // Warm-up is optional: a failure here leaves only a debug line, and a model that really cannot
  // run will throw again at the first batch.
  try {
    warmup(model, chunkSize);
  } catch (...) {
    logger_.debug("Segmentation warmup skipped due to error: " + errorDescription(std::current_exception()));
  }

  SegmentationOutput output;
  output.numSpeakers = kLocalSpeakers;
  std::int64_t chunkIndex = 0;
  std::int64_t windowsTaken = 0;
  // A missing handler is treated as one that has already stopped, so an empty function is never
  // called.
  bool handlerStopped = !chunkHandler;
  // A negative value means that no window has been filled yet, which forces a full read the first
  // time.
  std::int64_t previousStart = -1;

  // Loads the window beginning at sample start and pads whatever lies past the audio with zeros.
  // With chunkSize 10 and stepSize 4, moving from 0 to 4 shifts samples 4 to 9 to the front and
  // reads only 10 to 13 behind them. Any other jump, or a step as long as the window, reads
  // everything afresh.
  const auto fillWindow = [&](std::int64_t start) {
    if (previousStart >= 0 && stepSize < chunkSize && start == previousStart + stepSize) {
      // Keep the overlap, read only the new step.
      const std::int64_t overlap = chunkSize - stepSize;
      // Source and destination overlap when the step is shorter than the kept part, so memcpy
      // would not be allowed here.
      std::memmove(window.data(), window.data() + stepSize, static_cast<std::size_t>(overlap) * sizeof(float));
      const std::int64_t readStart = start + overlap;
      // The difference goes negative when the new part starts past the end: with 25 samples and a
      // read at 26 it is -1, clamped to 0, and the whole new part becomes silence.
      const std::int64_t available = std::clamp<std::int64_t>(totalSamples - readStart, 0, stepSize);
      if (available > 0) source.copySamples(window.data() + overlap, readStart, available);
      std::fill(window.begin() + overlap + available, window.end(), 0.0f);
    } else {
      const std::int64_t available = std::clamp<std::int64_t>(totalSamples - start, 0, chunkSize);
      if (available > 0) source.copySamples(window.data(), start, available);
      std::fill(window.begin() + available, window.end(), 0.0f);
    }
    previousStart = start;
  };

  // Checks for a stop immediately before the model call and adds only the time of that call to the
  // statistics.
  const auto predict = [&](const mlrt::MultiArrayPtr& input) {
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", input}});
    auto interval = signposter_.beginInterval("Segmentation Model Prediction");
    if (stopToken.stop_requested()) throw CancellationError();
    const auto started = Clock::now();
    auto result = model.prediction(provider);
    stats.prediction += Clock::now() - started;
    return result;
  };

  // Scratch space reused by successive frames and windows. probs follows the model's class count,
  // paddedProbs the table's.
  std::vector<float> probs;
  std::vector<float> paddedProbs(table.size());
  // Decodes row b of the scores as the window that starts at sample start, and appends it to the
  // output. Chunk indexes simply follow the order of calls, so calls must come in window order.
  const auto decodeWindow = [&](const SegmentationScores& scores, std::int64_t b, std::int64_t start) {
    const std::int64_t frames = scores.frames;
    const std::int64_t classes = scores.classes;
    // Spreads the configured window length evenly over the frames: 10 seconds over 500 frames
    // gives 0.02 seconds each.
    const double frameDuration = settings.windowDurationSeconds / static_cast<double>(frames);
    std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
    std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames));
    probs.resize(static_cast<std::size_t>(classes));
    for (std::int64_t f = 0; f < frames; ++f) {
      const float* x = scores.values.data() + ((b * frames) + f) * classes;
      std::int64_t winner = 0;
      // With the strict comparison below, equal scores keep the lower class. Minus infinity and
      // NaN never win, and if nothing wins the frame falls to class 0.
      float best = -std::numeric_limits<float>::max();
      float maximum = -std::numeric_limits<float>::infinity();
      for (std::int64_t k = 0; k < classes; ++k) {
        if (x[k] > best) {
          best = x[k];
          winner = k;
        }
        maximum = std::max(maximum, x[k]);
      }
      // Log of the summed exponentials, with the maximum taken out first so that no exponent is
      // above 0 and exp cannot overflow. Two scores of 1000 give a sum of 2 and lse of about
      // 1000.693, hence -0.693 and probability 0.5 for each. Scores that are already
      // log-probabilities have lse near 0 and stay practically unchanged.
      float lse = -std::numeric_limits<float>::infinity();
      if (classes > 0) {
        float sum = 0;
        for (std::int64_t k = 0; k < classes; ++k) sum += std::exp(x[k] - maximum);
        lse = maximum + std::log(sum);
      }
      auto& row = logProbs[static_cast<std::size_t>(f)];
      row.resize(static_cast<std::size_t>(classes));
      for (std::int64_t k = 0; k < classes; ++k) {
        row[static_cast<std::size_t>(k)] = x[k] - lse;
        probs[static_cast<std::size_t>(k)] = std::exp(row[static_cast<std::size_t>(k)]);
      }
      for (std::int64_t k = 0; k < std::min(classes, classCount); ++k) {
        stats.classProbabilitySums[static_cast<std::size_t>(k)] += probs[static_cast<std::size_t>(k)];
      }
      if (winner < classCount) ++stats.histogram[static_cast<std::size_t>(winner)];
      // A winner beyond the table is treated as the last entry from here on: with 8 entries, class
      // 9 is judged as class 7, although the histogram left it out.
      const std::int64_t c = std::min(winner, classCount - 1);
      bool speech = false;
      for (int s : table[static_cast<std::size_t>(c)]) speech = speech || (s >= 0 && s < kLocalSpeakers);
      const float pWin = c < classes ? probs[static_cast<std::size_t>(c)] : 0.0f;
      const float pEmpty = classes > 0 ? probs[0] : 0.0f;
      if (speech) {
        ++stats.speechFrames;
        for (int t = 0; t < 9; ++t) {
          // One frame can count several times: a winning probability of 0.96 passes the first five
          // thresholds.
          if (pWin >= kThresholds[t]) ++stats.thresholdCounts[t];
        }
        stats.minWinning = std::min(stats.minWinning, pWin);
        stats.maxWinning = std::max(stats.maxWinning, pWin);
        stats.winningSum += pWin;
        stats.emptySum += pEmpty;
      }
      // Classes the model does not return count as probability 0, so a 7-class model works with
      // the 8-entry table.
      for (std::int64_t k = 0; k < classCount; ++k) {
        paddedProbs[static_cast<std::size_t>(k)] = k < classes ? probs[static_cast<std::size_t>(k)] : 0.0f;
      }
      auto& w = weights[static_cast<std::size_t>(f)];
      w.resize(kLocalSpeakers);
      // A speaker's weight is the summed probability of all classes that contain them. With 0.5
      // for class 1 and 0.3 for class 4, speaker 0 gets 0.8 and speaker 1 gets 0.3. The clamp
      // removes rounding just above 1.
      for (int s = 0; s < kLocalSpeakers; ++s) {
        float sum = 0;
        for (std::int64_t k = 0; k < classCount; ++k) {
          sum += membership[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] *
                 paddedProbs[static_cast<std::size_t>(k)];
        }
        w[static_cast<std::size_t>(s)] = std::clamp(sum, 0.0f, 1.0f);
      }
      const float speechProbability = std::clamp(1.0f - pEmpty, 0.0f, 1.0f);
      if (speechProbability >= settings.speechOnsetThreshold) ++stats.maskSpeechFrames;
    }

    const double offset = static_cast<double>(start) / sampleRate;
    output.chunkOffsets.push_back(offset);
    // Has to run before the rows are moved into the output below, which empties them. Once the
    // handler returns true it is not called again.
    if (!handlerStopped) {
      handlerStopped = chunkHandler(SegmentationChunk{chunkIndex, offset, frameDuration, logProbs, weights});
    }
    if (chunkIndex == 0) {
      std::vector<std::int64_t> counts(kLocalSpeakers, 0);
      for (const auto& w : weights) {
        for (int s = 0; s < kLocalSpeakers; ++s) {
          if (w[static_cast<std::size_t>(s)] >= settings.speechOnsetThreshold) ++counts[static_cast<std::size_t>(s)];
        }
      }
      logger_.debug("Chunk 0 speaker frame counts: " + bracketed(counts));
    }
    output.logProbs.push_back(std::move(logProbs));
    output.speakerWeights.push_back(std::move(weights));
    // Overwritten by each window, so the values of the last one remain.
    output.numFrames = frames;
    output.frameDuration = frameDuration;
    ++chunkIndex;
  };

  // Surplus classes are only logged. They still take part in the normalisation and in logProbs,
  // but have no speaker to add weight to.
  const auto warnClasses = [&](const SegmentationScores& scores) {
    if (scores.classes > classCount) {
      logger_.error(fmt::format("Segmentation model returned {} classes but only {} powerset entries available",
                                scores.classes, classCount));
    }
  };

  // Rounds up, so every window starts inside the audio: 25 samples with a step of 10 give three
  // windows, at 0, 10 and 20.
  const std::int64_t totalWindows = (totalSamples + stepSize - 1) / stepSize;
  std::int64_t nextWindow = 0;
  for (bool first = true;; first = false) {
    if (stopToken.stop_requested()) throw CancellationError();
    const std::int64_t batch = std::min(maxBatchWindows, totalWindows - nextWindow);
    if (batch <= 0) {
      if (first) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
      break;
    }
    // The key carries both sizes, so a shorter last batch asks for a buffer of its own shape.
    const auto input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(chunkSize), {batch, 1, chunkSize},
        mlrt::DataType::float32);
    // Rows are placed by the array's own stride, which may be larger than chunkSize if rows are
    // padded.
    const std::int64_t rowStride = input->strides()[0];
    const auto prepared = Clock::now();
    for (std::int64_t i = 0; i < batch; ++i) {
      fillWindow((nextWindow + i) * stepSize);
      std::copy(window.begin(), window.end(), input->dataAs<float>() + i * rowStride);
    }
    stats.preparation += Clock::now() - prepared;
    windowsTaken += batch;

    const auto result = predict(input);
    const SegmentationScores scores = readScores(*result);
    warnClasses(scores);
    // Surplus rows in the output are ignored. If 8 windows were sent and 5 came back, rows 5 to 7
    // go through the loop below.
    const std::int64_t decoded = std::clamp<std::int64_t>(scores.batch, 0, batch);
    for (std::int64_t b = 0; b < decoded; ++b) decodeWindow(scores, b, (nextWindow + b) * stepSize);
    // Windows the output left out go again, one per prediction, so none is skipped.
    for (std::int64_t b = decoded; b < batch; ++b) {
      const auto single = memoryOptimizer_->getPooledBuffer("offline_segmentation_audio_1_" + std::to_string(chunkSize),
                                                            {1, 1, chunkSize}, mlrt::DataType::float32);
      const float* row = input->dataAs<float>() + b * rowStride;
      std::copy(row, row + chunkSize, single->dataAs<float>());
      const auto again = predict(single);
      const SegmentationScores one = readScores(*again);
      warnClasses(one);
      // There is no further retry: a window that yields nothing even on its own ends the run.
      if (one.batch < 1) {
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + bracketed(one.shape));
      }
      // The scores hold this window in row 0, while its start time still comes from its place in
      // the batch.
      decodeWindow(one, 0, (nextWindow + b) * stepSize);
    }
    nextWindow += batch;
  }
  output.numChunks = chunkIndex;

  const std::int64_t total = [&] {
    std::int64_t sum = 0;
    for (auto v : stats.histogram) sum += v;
    return sum;
  }();
  if (total > 0) {
    // Here speech means any winner other than class 0.
    const std::int64_t speech = total - stats.histogram[0];
    logger_.debug(
        fmt::format("Segmentation histogram: speechFrames={} totalFrames={} speechRatio={:.3f} avgNonSpeechProb={:.3f}",
                    speech, total, static_cast<double>(speech) / static_cast<double>(total),
                    static_cast<double>(stats.classProbabilitySums[0]) / static_cast<double>(total)));
  }
  const std::int64_t frames = output.numFrames * output.numChunks;
  if (frames >= 1) {
    logger_.debug(fmt::format("Segmentation mask speech frames = {} / {} (ratio={:.3f}, speechSeconds\u2248{:.1f}s)",
                              stats.maskSpeechFrames, frames,
                              static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(frames),
                              output.frameDuration * static_cast<double>(stats.maskSpeechFrames)));
  }
  // Guards the divisions, and keeps the starting values of minimum and maximum out of the log.
  if (stats.speechFrames > 0) {
    const auto n = static_cast<double>(stats.speechFrames);
    logger_.debug(fmt::format("Winning speaker probability stats: count={}, avg={:.3f}, min={:.3f}, max={:.3f}",
                              stats.speechFrames, stats.winningSum / n, stats.minWinning, stats.maxWinning));
    std::vector<std::string> entries;
    for (int t = 0; t < 9; ++t)
      entries.push_back(fmt::format("\u2265{:.3f}:{}", kThresholds[t], stats.thresholdCounts[t]));
    logger_.debug("Winning probability distribution " + fmt::format("{}", fmt::join(entries, ", ")));
    logger_.debug(fmt::format("Empty-class probability on speech frames: avg={:.3f}", stats.emptySum / n));
  }
  // Windows are counted once when prepared, so sending one again raises the prediction time per
  // window but not the count.
  if (windowsTaken >= 1) {
    const double prepare = milliseconds(stats.preparation);
    const double predicted = milliseconds(stats.prediction);
    const auto windows = static_cast<double>(windowsTaken);
    const std::string line = fmt::format(
        "Segmentation timings: windows={} prepareTotal={:.2f}ms (perWindow={:.4f}ms) predictionTotal={:.2f}ms "
        "(perWindow={:.4f}ms)",
        windowsTaken, prepare, prepare / windows, predicted, predicted / windows);
    logger_.debug(line);
    writeProfilingLog(line);
  }
  return output;
}

}  // namespace vocalith
