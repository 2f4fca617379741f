/*
 * Turns audio samples into text with three models run in a row: the preprocessor makes mel
 * features, the encoder works on those, and the decoder gives logits for each frame and token. The
 * best token of each frame is then picked, repeats and blanks are dropped, and the remaining
 * pieces are joined into text. The public entry points that run models take the mutex and call
 * unlocked steps, which share one input window and so need the lock held. Audio beyond the window
 * is cut, not split into further windows.
 */
#include "vocalith/recognizers/CtcRecognizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "asr/TokenRange.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/PieceText.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

using mlrt::DataType;
using mlrt::FeatureValue;

// The value at [0, t, v] of logits of any element type.
template <typename Read>
void scanFrames(const mlrt::MultiArray& logits, std::vector<std::int64_t>& best, Read read) {
  // Elements are reached through the strides, so padded or reordered layouts read correctly: with
  // strides 1200 and 2, token 3 of frame 2 lies at 2 * 1200 + 3 * 2 = 2406. Only the first batch
  // entry is read. A frame with nothing above -infinity gives id 0.
  const std::int64_t frames = logits.shape()[1], tokens = logits.shape()[2];
  const std::int64_t frameStride = logits.strides()[1], tokenStride = logits.strides()[2];
  for (std::int64_t t = 0; t < frames; ++t) {
    float bestValue = -std::numeric_limits<float>::infinity();
    std::int64_t bestId = 0;
    const std::int64_t base = t * frameStride;
    for (std::int64_t v = 0; v < tokens; ++v) {
      const float value = read(base + v * tokenStride);
      if (value > bestValue) {  // strict: the lowest id wins a tie, a NaN never wins
        bestValue = value;
        bestId = v;
      }
    }
    best.push_back(bestId);
  }
}

// The largest value of a row (-infinity when there is none, NaNs never
// taken), over eight independent lanes that the compiler turns into vector
// operations.
float rowPeak(const float* row, std::int64_t count) {
  // With a count of 20, two rounds of eight lanes cover the first 16 values and the tail loop
  // takes the last 4; the lanes are then folded into the peak. Each comparison is written so that
  // a NaN makes it false and the old value stays.
  constexpr std::int64_t kLanes = 8;
  float lanes[kLanes];
  std::fill_n(lanes, kLanes, -std::numeric_limits<float>::infinity());
  std::int64_t v = 0;
  for (; v + kLanes <= count; v += kLanes) {
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] = row[v + l] > lanes[l] ? row[v + l] : lanes[l];
  }
  float peak = -std::numeric_limits<float>::infinity();
  for (; v < count; ++v) peak = row[v] > peak ? row[v] : peak;
  for (const float lane : lanes) peak = lane > peak ? lane : peak;
  return peak;
}

}  // namespace

CtcRecognizer::CtcRecognizer(std::shared_ptr<mlrt::Model> preprocessor, std::shared_ptr<mlrt::Model> encoder,
                             std::shared_ptr<mlrt::Model> decoder, AsrVocabulary vocabulary, std::int64_t blankId,
                             FeatureNames names, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : preprocessor_(std::move(preprocessor)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      vocabulary_(std::move(vocabulary)),
      blankId_(blankId),
      names_(names),
      maxAudioSamples_(maxAudioSamples),
      sampleRate_(sampleRate) {
  if (maxAudioSamples <= 0) {
    throw std::invalid_argument("CTC recognizer: the window must hold at least one sample, not " +
                                std::to_string(maxAudioSamples));
  }
  if (sampleRate <= 0) {
    throw std::invalid_argument("CTC recognizer: the sample rate must be positive, not " + std::to_string(sampleRate));
  }
  // The members are tested and not the parameters, which have already been moved from.
  if (!preprocessor_ || !encoder_ || !decoder_) throw std::invalid_argument("CTC recognizer: a model is missing");
}

std::string CtcRecognizer::transcribe(std::span<const float> samples, std::optional<std::int64_t> actualLength) {
  // The lock covers the whole run, because preprocess writes window_ and the preprocessor model
  // reads from it.
  const std::lock_guard lock(mutex_);
  return transcribeLocked(samples, actualLength);
}

std::string CtcRecognizer::transcribe(const std::filesystem::path& url) {
  const AudioConverter converter(static_cast<double>(sampleRate_), false);
  // The file is read and resampled before the lock is taken, so slow file work does not hold up
  // other calls.
  const std::vector<float> samples = converter.resampleAudioFile(url);
  const std::lock_guard lock(mutex_);
  return transcribeLocked(samples, static_cast<std::int64_t>(samples.size()));
}

std::pair<mlrt::MultiArrayPtr, mlrt::MultiArrayPtr> CtcRecognizer::runPreprocessor(std::span<const float> samples,
                                                                                   std::int64_t actualLength) {
  const std::lock_guard lock(mutex_);
  return preprocess(samples, actualLength);
}

mlrt::MultiArrayPtr CtcRecognizer::runEncoder(const mlrt::MultiArrayPtr& mel, const mlrt::MultiArrayPtr& melLength) {
  const std::lock_guard lock(mutex_);
  return encode(mel, melLength);
}

mlrt::MultiArrayPtr CtcRecognizer::runCtcDecoder(const mlrt::MultiArrayPtr& encoderOutput) {
  const std::lock_guard lock(mutex_);
  return decode(encoderOutput);
}

std::string CtcRecognizer::transcribeLocked(std::span<const float> samples, std::optional<std::int64_t> actualLength) {
  // The caller already holds mutex_, so this goes through preprocess, encode and decode and not
  // through their locking run... counterparts. Without a given length, all samples count as audio.
  const std::int64_t length = actualLength.value_or(static_cast<std::int64_t>(samples.size()));
  // The window is copied straight into the model input: the input array is
  // the padded or cut copy, so no second buffer is made.
  const auto [mel, melLength] = preprocess(samples, length);
  const mlrt::MultiArrayPtr encoderOutput = encode(mel, melLength);
  const mlrt::MultiArrayPtr logits = decode(encoderOutput);
  return greedyCtcDecode(*logits);
}

std::pair<mlrt::MultiArrayPtr, mlrt::MultiArrayPtr> CtcRecognizer::preprocess(std::span<const float> samples,
                                                                              std::int64_t actualLength) {
  // The window array is kept between calls (they run one at a time): a new
  // 1 MB array would cost page faults on every call. Only the part the
  // previous call wrote past this call's samples needs zeros again.
  if (!window_) window_ = mlrt::MultiArray::make({1, maxAudioSamples_}, DataType::float32);
  float* window = window_->dataAs<float>();
  // Samples past the window are dropped here, which also keeps the copy inside the array.
  const std::size_t copied = std::min(samples.size(), static_cast<std::size_t>(maxAudioSamples_));
  std::copy_n(samples.begin(), copied, window);
  // If the previous call wrote 100 samples and this one 60, places 60 to 99 are cleared. Without
  // this, the end of the earlier audio would follow the new audio in the model input.
  if (windowWritten_ > copied) std::fill(window + copied, window + windowWritten_, 0.0f);
  windowWritten_ = copied;
  const mlrt::MultiArrayPtr& audio = window_;
  const mlrt::MultiArrayPtr length = makeMLMultiArray({1}, DataType::int32);
  // The length given to the model stays between 0 and the window size: 300000 samples in a window
  // of 240000 are reported as 240000, and a negative length as 0. The further cap at the int32
  // maximum matters only for windows larger than that type can count.
  const std::int64_t meaningful = std::clamp<std::int64_t>(actualLength, 0, maxAudioSamples_);
  length->dataAs<std::int32_t>()[0] =
      static_cast<std::int32_t>(std::min<std::int64_t>(meaningful, std::numeric_limits<std::int32_t>::max()));

  const auto output = preprocessor_->prediction(mlrt::DictionaryFeatureProvider(
      {{"audio_signal", FeatureValue(audio)}, {names_.lengthInput, FeatureValue(length)}}));
  mlrt::MultiArrayPtr mel = output->multiArray(names_.melOutput);
  mlrt::MultiArrayPtr melLength = output->multiArray(names_.melLengthOutput);
  if (!mel || !melLength) throw ASRError::processingFailed(names_.missingPreprocessor);
  detail::lengthOutput(melLength, "Preprocessor output " + std::string(names_.melLengthOutput));
  return {std::move(mel), std::move(melLength)};
}

mlrt::MultiArrayPtr CtcRecognizer::encode(const mlrt::MultiArrayPtr& mel, const mlrt::MultiArrayPtr& melLength) {
  const auto output = encoder_->prediction(mlrt::DictionaryFeatureProvider(
      {{names_.encoderMelInput, FeatureValue(mel)}, {names_.encoderLengthInput, FeatureValue(melLength)}}));
  mlrt::MultiArrayPtr encoderOutput = output->multiArray("encoder_output");
  if (!encoderOutput) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
  return encoderOutput;
}

mlrt::MultiArrayPtr CtcRecognizer::decode(const mlrt::MultiArrayPtr& encoderOutput) {
  const auto output =
      decoder_->prediction(mlrt::DictionaryFeatureProvider({{"encoder_output", FeatureValue(encoderOutput)}}));
  mlrt::MultiArrayPtr logits = output->multiArray("ctc_logits");
  if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
  // The rank is checked here because the code that picks the best ids indexes the frame and token
  // dimensions directly.
  if (logits->shape().size() != 3) {
    throw ASRError::processingFailed("ctc_logits has " + std::to_string(logits->shape().size()) +
                                     " dimensions, not the 3 of [1, frames, tokens]");
  }
  return logits;
}

std::vector<std::int64_t> CtcRecognizer::bestIds(const mlrt::MultiArray& logits) {
  std::vector<std::int64_t> best;
  // Logits with fewer than three dimensions give no ids, so greedyCtcDecode sees no frames.
  if (logits.shape().size() < 3) return best;
  best.reserve(static_cast<std::size_t>(logits.shape()[1]));
  switch (logits.dataType()) {
    case DataType::float32: {
      const float* data = logits.dataAs<float>();
      // The fast path needs the tokens of a frame side by side, since rowPeak and std::find walk
      // plain pointers. Any other token stride goes through scanFrames.
      if (logits.strides()[2] == 1) {
        // Contiguous frames: the largest value first (a loop the compiler
        // vectorises; a NaN never replaces it), then its first place.
        const std::int64_t tokens = logits.shape()[2];
        for (std::int64_t t = 0; t < logits.shape()[1]; ++t) {
          const float* row = data + t * logits.strides()[1];
          const float peak = rowPeak(row, tokens);
          std::int64_t id = 0;
          // std::find returns the first match, so the lowest id wins a tie, as in scanFrames. The
          // test on the peak covers empty rows and rows of only NaN or -infinity: a search in a
          // row of NaNs would end at row + tokens, an id one past the last token, so such rows
          // keep id 0.
          if (peak > -std::numeric_limits<float>::infinity()) id = std::find(row, row + tokens, peak) - row;
          best.push_back(id);
        }
        break;
      }
      scanFrames(logits, best, [data](std::int64_t offset) { return data[offset]; });
      break;
    }
    case DataType::float16: {
      const auto* data = logits.dataAs<std::uint16_t>();
      // Half floats are held as raw 16-bit patterns, so each one must be converted before it can
      // be compared.
      scanFrames(logits, best, [data](std::int64_t offset) { return mlrt::halfToFloat(data[offset]); });
      break;
    }
    default: {
      // Other element types are read through the array's own conversion.
      const std::int64_t tokens = logits.shape()[2];
      for (std::int64_t t = 0; t < logits.shape()[1]; ++t) {
        float bestValue = -std::numeric_limits<float>::infinity();
        std::int64_t bestId = 0;
        for (std::int64_t v = 0; v < tokens; ++v) {
          // The value is narrowed to float before the comparison, so two values that differ only
          // beyond float precision tie and the lower id wins.
          const auto value = static_cast<float>(logits.value({0, t, v}));
          if (value > bestValue) {
            bestValue = value;
            bestId = v;
          }
        }
        best.push_back(bestId);
      }
    }
  }
  return best;
}

std::string CtcRecognizer::greedyCtcDecode(const mlrt::MultiArray& logits) const {
  // With blank 9, the frame ids 5 5 9 5 7 7 give 5 5 7: a run collapses to one token, while a
  // blank between two equal ids keeps both.
  std::vector<std::int64_t> emitted;
  std::int64_t previous = -1;
  bool first = true;
  for (const std::int64_t id : bestIds(logits)) {
    // Compared with the previous frame's best id, blank included.
    if (id != blankId_ && (first || id != previous)) emitted.push_back(id);
    // Updated on blank frames too; if blanks were skipped here, a token that is really spoken
    // twice would collapse into one.
    previous = id;
    first = false;
  }
  detail::checkTokenIds(emitted, vocabulary_, "Decoder output ctc_logits");
  return recognizers::trimWhitespaceAndNewlines(
      recognizers::wordMarksToSpaces(recognizers::joinPieces(emitted, vocabulary_, blankId_)));
}

// Three samples with a count of 5 come back followed by two zeros; with a count of 2 only the
// first two remain. A negative count gives an empty result.
std::vector<float> CtcRecognizer::padOrTruncate(std::span<const float> samples, std::int64_t count) {
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
  std::copy_n(samples.begin(), std::min(samples.size(), out.size()), out.begin());
  return out;
}

}  // namespace vocalith
