#include "diarization/SortformerStreamFeatures.hpp"

#include <algorithm>

#include "diarization/SortformerFrontEnd.hpp"

namespace vocalith::sortformer {
namespace {

constexpr std::int64_t kHop = 160;
constexpr std::int64_t kHalfWindow = 200;  // window 400, centred on the frame's sample
constexpr std::int64_t kHalfTransform = 256;

}  // namespace

StreamFeatures::StreamFeatures() : melSpectrogram_(frontEndConfig()) {}

std::int64_t StreamFeatures::samplesFor(std::int64_t frames) {
  return frames <= 0 ? 0 : (frames - 1) * kHop + kHalfWindow;
}

void StreamFeatures::append(std::span<const float> samples) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::int64_t StreamFeatures::extract(std::vector<float>& features) {
  const std::int64_t total = received();
  if (total < kHalfWindow) return 0;
  const std::int64_t end = (total - kHalfWindow) / kHop + 1;
  const std::int64_t first = framesExtracted_;
  if (end <= first) return 0;

  // The transform frames of first … end − 1 in the prePadded layout: 256
  // samples either side of each frame's centre; what lies outside the
  // windows (before the stream, after the received audio) is zero.
  const std::int64_t from = first * kHop - kHalfTransform;
  const std::int64_t to = (end - 1) * kHop + kHalfTransform;
  std::span<const float> input;
  if (from >= audioStart_) {
    // Read in place. The windows end within the received samples; the rest
    // of the last transform's span is never read.
    input = std::span<const float>(audioBuffer_)
                .subspan(static_cast<std::size_t>(from - audioStart_),
                         static_cast<std::size_t>(std::min(to, total) - from));
  } else {
    scratch_.assign(static_cast<std::size_t>(to - from), 0.0f);
    const std::int64_t copyFrom = std::max(from, audioStart_);
    const std::int64_t copyTo = std::min(to, total);
    if (copyTo > copyFrom) {
      std::copy(audioBuffer_.begin() + (copyFrom - audioStart_), audioBuffer_.begin() + (copyTo - audioStart_),
                scratch_.begin() + (copyFrom - from));
    }
    input = scratch_;
  }
  float previous = 0;
  if (from - 1 >= audioStart_) {
    previous = audioBuffer_[static_cast<std::size_t>(from - 1 - audioStart_)];
  } else if (from - 1 == audioStart_ - 1 && audioStart_ > 0) {
    previous = lastAudioSample_;
  }
  const AudioMelSpectrogram::Result mel = melSpectrogram_.computeFrameMajor(
      input, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(end - first), previous);
  const std::int64_t made = mel.frameCount;
  features.insert(features.end(), mel.features.begin(), mel.features.begin() + made * melSpectrogram_.nMels());
  framesExtracted_ = first + made;

  // Keep what the next frame needs: from its transform start, and the sample before it.
  const std::int64_t keepFrom = std::max<std::int64_t>(0, framesExtracted_ * kHop - kHalfTransform - 1);
  if (keepFrom > audioStart_) {
    const std::int64_t drop =
        std::min<std::int64_t>(keepFrom - audioStart_, static_cast<std::int64_t>(audioBuffer_.size()));
    if (drop > 0) {
      lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(drop - 1)];
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
      audioStart_ += drop;
    }
  }
  return made;
}

void StreamFeatures::clear() {
  audioBuffer_.clear();
  audioStart_ = 0;
  lastAudioSample_ = 0;
  framesExtracted_ = 0;
}

}  // namespace vocalith::sortformer
