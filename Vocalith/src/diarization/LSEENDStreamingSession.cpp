/*
 * Turns audio pushed in pieces into rows of speaker scores, carrying the model's state from each
 * step to the next. pushAudio extracts feature frames, runs them through predictStep and returns
 * the confirmed rows plus a preview of the frames held back by the convolution delay. finalize
 * pads with silence, drains the extractor and decodes what is held back; after it, pushAudio
 * throws. totalFeatureFrames_ counts frames fed in and emittedFrames_ rows given out, so their
 * difference is what is pending. The engine's infer and simulateStreaming drive such a session and
 * read the total through inferenceResult.
 */
#include "vocalith/diarization/LSEENDStreamingSession.hpp"

#include <cmath>

#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/LSEENDError.hpp"

namespace vocalith {
namespace {

// Puts the rate check inside the constructor's initializer list, so a mismatch throws before any
// state is made. A session does not resample; the audio must already be at the engine's rate.
LSEENDModelState initialState(LSEENDInferenceHelper& engine, std::int64_t inputSampleRate) {
  if (inputSampleRate != engine.targetSampleRate()) {
    throw LSEENDError::unsupportedAudio("Stateful LS-EEND streaming expects " +
                                        std::to_string(engine.targetSampleRate()) + " Hz audio, received " +
                                        std::to_string(inputSampleRate) + " Hz.");
  }
  return engine.makeInitialState();
}

}  // namespace

// The engine must not be null. The later initializers read engine_ because the parameter has been
// moved from, which also requires engine_ to be declared ahead of state_ and zeroFrame_ in the
// class.
LSEENDStreamingSession::LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine,
                                               std::int64_t inputSampleRate,
                                               std::shared_ptr<AudioMelSpectrogram> melSpectrogram)
    : engine_(std::move(engine)),
      inputSampleRate_(inputSampleRate),
      state_(initialState(*engine_, inputSampleRate)),
      zeroFrame_(static_cast<std::size_t>(engine_->metadata().inputDim), 0.0f) {
  featureExtractor_ = std::make_unique<LSEENDStreamingFeatureExtractor>(
      engine_->metadata(), melSpectrogram ? std::move(melSpectrogram) : engine_->melSpectrogram());
}

double LSEENDStreamingSession::durationSeconds() const {
  // Rates below 2 count as 1, so a zero or negative rate cannot reach the division.
  return static_cast<double>(totalInputSamples_) / static_cast<double>(inputSampleRate_ < 2 ? 1 : inputSampleRate_);
}

// Feeds each frame to the model and collects a row only once convDelay frames have gone before it.
// With a delay of 9, a new session's first nine frames give nothing and the tenth gives the first
// row; from then on each frame gives one.
LSEENDMatrix LSEENDStreamingSession::runFrames(const LSEENDMatrix& frames) {
  const std::int64_t width = engine_->decodeMaxSpeakers();
  std::vector<float> batch;
  for (std::int64_t r = 0; r < frames.rows(); ++r) {
    const bool decode = totalFeatureFrames_ >= engine_->metadata().convDelay;
    // The last two arguments switch taking in the frame and decoding a row; decodeOnly uses them
    // the other way round, as 0 and 1. The state is carried forward even when no row is decoded.
    auto [logits, next] = engine_->predictStep(frames.row(r), state_, 1.0f, decode ? 1.0f : 0.0f);
    state_ = std::move(next);
    ++totalFeatureFrames_;
    if (!decode) continue;
    batch.insert(batch.end(), logits.begin(), logits.end());
    ++emittedFrames_;
  }
  // The row count comes from the values collected, with a guard for zero width. The resize drops
  // any incomplete row, since the matrix constructor insists on exactly rows * width values.
  const std::int64_t rows = width > 0 ? static_cast<std::int64_t>(batch.size()) / width : 0;
  batch.resize(static_cast<std::size_t>(rows * width));
  return LSEENDMatrix(rows, width, std::move(batch));
}

// Gets the delayed rows out by stepping the model with zero frames marked as no input. It changes
// neither the counters nor state_, so the caller must account for the rows.
LSEENDMatrix LSEENDStreamingSession::decodeOnly(const LSEENDModelState& from, std::int64_t count) const {
  const std::int64_t width = engine_->decodeMaxSpeakers();
  if (count < 1) return LSEENDMatrix::empty(width);
  std::vector<float> rows;
  LSEENDModelState state = from;
  for (std::int64_t i = 0; i < count; ++i) {
    auto [logits, next] = engine_->predictStep(zeroFrame_, state, 0.0f, 1.0f);
    state = std::move(next);
    // Cuts or zero-fills each answer to the width so that the total is exactly count * width.
    logits.resize(static_cast<std::size_t>(width), 0.0f);
    rows.insert(rows.end(), logits.begin(), logits.end());
  }
  return LSEENDMatrix(count, width, std::move(rows));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::updateOf(const LSEENDMatrix& batch, bool preview) {
  LSEENDStreamingUpdate u;
  // emittedFrames_ already includes this batch, so the counters must be advanced before the call.
  // With 12 emitted and 3 rows in the batch, it starts at frame 9.
  u.startFrame = emittedFrames_ - batch.rows();
  if (batch.rows() > 0) fullLogitChunks_.push_back(batch);
  u.logits = batch.speakerColumns();
  u.probabilities = batch.sigmoid().speakerColumns();
  // The preview steps a copy of the state and leaves emittedFrames_ alone, so the same frames are
  // decoded again later as confirmed rows. With 20 frames fed and 11 emitted, it holds 9 rows
  // starting at frame 11.
  const LSEENDMatrix pending = preview ? decodeOnly(state_.copy(), totalFeatureFrames_ - emittedFrames_)
                                       : LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  u.previewStartFrame = emittedFrames_;
  u.previewLogits = pending.speakerColumns();
  u.previewProbabilities = pending.sigmoid().speakerColumns();
  u.frameHz = engine_->modelFrameHz();
  u.durationSeconds = durationSeconds();
  u.totalEmittedFrames = emittedFrames_;
  if (u.logits.isEmpty() && u.previewLogits.isEmpty()) return std::nullopt;
  return u;
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::pushAudio(std::span<const float> samples) {
  // Tested before the empty check, so even an empty push throws once the session is finalized.
  if (finalized_) throw LSEENDError::unsupportedAudio("Streaming session already finalized.");
  if (samples.empty()) return std::nullopt;
  // Counts samples on arrival, including those that do not complete a frame yet; the duration and
  // finalize's target depend on this total.
  totalInputSamples_ += static_cast<std::int64_t>(samples.size());
  const LSEENDMatrix frames = featureExtractor_->push(samples);
  const std::int64_t width = engine_->decodeMaxSpeakers();
  // Frames answered before a failing step stay with the session's logits, so
  // the logit chunks keep counting the same frames as emittedFrames.
  std::vector<float> answered;
  try {
    // One call for all frames would lose its local batch on a throw, although emittedFrames_ had
    // already moved on for the rows in it.
    for (std::int64_t r = 0; r < frames.rows(); ++r) {
      const LSEENDMatrix one = runFrames(frames.rowsFrom(r, r + 1));
      answered.insert(answered.end(), one.values().begin(), one.values().end());
    }
  } catch (...) {
    if (!answered.empty()) {
      // Values are only ever collected when the width is positive, so this division needs no
      // guard.
      const auto rows = static_cast<std::int64_t>(answered.size()) / width;
      fullLogitChunks_.emplace_back(rows, width, std::move(answered));
    }
    throw;
  }
  const auto rows = width > 0 ? static_cast<std::int64_t>(answered.size()) / width : 0;
  return updateOf(LSEENDMatrix(rows, width, std::move(answered)), true);
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::finalize() {
  if (finalized_) return std::nullopt;
  const double rate = static_cast<double>(inputSampleRate_ < 2 ? 1 : inputSampleRate_);
  // Rounds the audio's length to whole model frames. At 8000 Hz and 10 frames per second, 12500
  // samples make 15.625, so the target is 16.
  const auto target =
      static_cast<std::int64_t>(std::round(engine_->modelFrameHz() * static_cast<double>(totalInputSamples_) / rate));
  LSEENDMatrix batch = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  if (target >= 1) {
    const std::int64_t block = engine_->featureConfig().samplesPerModelFrame();
    std::int64_t padded = 0;
    // The builtin reports overflow instead of performing it, as signed overflow is undefined
    // behaviour.
    if (__builtin_mul_overflow(target, block, &padded)) {
      throw LSEENDError::unsupportedAudio("Finalization padding overflowed for " + std::to_string(target) +
                                          " frames at block size " + std::to_string(block) + ".");
    }
    // With blocks of 800 samples, 16 frames need 12800, so 12500 samples get 300 zeros. When the
    // target was rounded down the difference is negative and nothing is added.
    const std::int64_t zeros = std::max<std::int64_t>(0, padded - totalInputSamples_);
    if (zeros >= 1) {
      // The silence goes straight to the extractor and is left out of totalInputSamples_, so the
      // reported duration covers real audio only.
      const std::vector<float> silence(static_cast<std::size_t>(zeros), 0.0f);
      batch = runFrames(featureExtractor_->push(silence));
    }
  }
  // finish must come after the padding has been pushed, and its rows are appended after those of
  // the padding to keep them in time order.
  batch = batch.appendingRows(runFrames(featureExtractor_->finish()));
  const std::int64_t pending = totalFeatureFrames_ - emittedFrames_;
  if (pending >= 1) {
    const LSEENDMatrix tail = decodeOnly(state_, pending);
    // decodeOnly leaves the counters alone, so the tail is added here; otherwise updateOf would
    // compute a wrong start frame.
    emittedFrames_ += tail.rows();
    batch = batch.appendingRows(tail);
  }
  finalized_ = true;
  return updateOf(batch, false);
}

// Joins the stored batches without running the model. Called before finalize, it covers confirmed
// rows only and no preview.
LSEENDInferenceResult LSEENDStreamingSession::inferenceResult() const {
  LSEENDMatrix all = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  for (const LSEENDMatrix& chunk : fullLogitChunks_) all = all.appendingRows(chunk);
  LSEENDInferenceResult r;
  const LSEENDMatrix probabilities = all.sigmoid();
  r.logits = all.speakerColumns();
  r.probabilities = probabilities.speakerColumns();
  r.fullLogits = all;
  r.fullProbabilities = probabilities;
  r.frameHz = engine_->modelFrameHz();
  r.durationSeconds = durationSeconds();
  return r;
}

// --- the engine's operations built on a session ---

std::unique_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::makeStreamingSession(std::int64_t inputSampleRate) {
  // shared_from_this requires the engine to be owned by a shared_ptr and throws otherwise. The
  // session's share keeps the engine alive for as long as the session exists.
  return std::make_unique<LSEENDStreamingSession>(shared_from_this(), inputSampleRate, melSpectrogram_);
}

std::unique_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::makeStreamingSession(
    std::int64_t inputSampleRate, std::shared_ptr<AudioMelSpectrogram> melSpectrogram) {
  return std::make_unique<LSEENDStreamingSession>(shared_from_this(), inputSampleRate, std::move(melSpectrogram));
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(std::span<const float> samples, double sampleRate) {
  if (sampleRate < 1) {
    throw LSEENDError::unsupportedAudio("Invalid sample rate " + std::to_string(static_cast<long long>(sampleRate)) +
                                        ".");
  }
  std::vector<float> audio;
  // Audio already at the target rate is copied unchanged; other non-empty audio is resampled,
  // because the session refuses a different rate.
  if (sampleRate == static_cast<double>(targetSampleRate_)) {
    audio.assign(samples.begin(), samples.end());
  } else if (!samples.empty()) {
    audio = AudioConverter(static_cast<double>(targetSampleRate_), false)
                .resample(samples, sampleRate, static_cast<double>(targetSampleRate_));
  }
  const auto session = makeStreamingSession(targetSampleRate_);
  // The returned updates can be ignored because the session stores every batch. With no audio,
  // finalize still runs, with a target of zero frames.
  if (!audio.empty()) session->pushAudio(audio);
  session->finalize();
  return session->inferenceResult();
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(const std::filesystem::path& audioFile) {
  const std::vector<float> audio =
      AudioConverter(static_cast<double>(targetSampleRate_), false).resampleAudioFile(audioFile);
  // The file was converted to the target rate above, so this overload takes its plain copy branch.
  return infer(audio, static_cast<double>(targetSampleRate_));
}

LSEENDStreamingSimulationResult LSEENDInferenceHelper::simulateStreaming(const std::filesystem::path& audioFile,
                                                                         double chunkSeconds) {
  const std::vector<float> audio =
      AudioConverter(static_cast<double>(targetSampleRate_), false).resampleAudioFile(audioFile);
  const auto n = static_cast<std::int64_t>(audio.size());
  const auto rate = static_cast<double>(targetSampleRate_);
  // A chunk has at least one sample, without which the loop below would not advance. Half a second
  // at 8000 Hz is 4000 samples.
  const std::int64_t chunk = std::max<std::int64_t>(1, std::llround(chunkSeconds * rate));
  // Converts to seconds rounded to the millisecond: 12345 samples at 8000 Hz become 1.543.
  const auto seconds = [&](std::int64_t samples) {
    return std::round(static_cast<double>(samples) / rate * 1000.0) / 1000.0;
  };
  const auto session = makeStreamingSession(targetSampleRate_);
  LSEENDStreamingSimulationResult out;
  std::int64_t index = 1;
  for (std::int64_t start = 0; start < n; start += chunk, ++index) {
    const std::int64_t end = std::min(start + chunk, n);
    const auto update = session->pushAudio(
        std::span<const float>(audio).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // A chunk that yields no update is still recorded, with zero new frames, so the indices run
    // without gaps.
    out.updates.push_back(
        {index, seconds(end), update ? update->probabilities.rows() : 0, session->emittedFrames(), false});
  }
  // The closing entry takes the index after the last chunk and is marked as the flush; it is left
  // out when finalize has nothing to report.
  if (const auto update = session->finalize()) {
    out.updates.push_back({index, seconds(n), update->probabilities.rows(), session->emittedFrames(), true});
  }
  out.result = session->inferenceResult();
  return out;
}

}  // namespace vocalith
