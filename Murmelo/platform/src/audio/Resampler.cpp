/*
 * Turns interleaved float audio of one fixed rate and channel count into mono floats at
 * kTargetSampleRate, using libswresample. Input goes through convert() in pieces, and the filter
 * keeps its state between calls; drain() then flushes what is still held back and readies a new
 * stream. Both append to the caller's vector.
 */
#include "murmelo/platform/audio/Resampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <limits>

#include "murmelo/audio/AudioRecorderError.hpp"

namespace murmelo::platform {

struct Resampler::Context {
  SwrContext* swr = nullptr;
  ~Context() { swr_free(&swr); }
};

namespace {

SwrContext* makeContext(double inputRate, std::uint32_t channels) {
  // Written as a negated range so that NaN is refused too. The rate must be whole because
  // swresample takes it as an int.
  if (!(inputRate >= 1 && inputRate <= 768000) || inputRate != std::floor(inputRate) || channels < 1 || channels > 64) {
    return nullptr;
  }
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, static_cast<int>(channels));
  av_channel_layout_default(&out, 1);
  SwrContext* swr = nullptr;
  const int made = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(kTargetSampleRate), &in,
                                       AV_SAMPLE_FMT_FLT, static_cast<int>(inputRate), 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (made < 0 || !swr) {
    swr_free(&swr);
    return nullptr;
  }
  if (channels > 1) {
    // The plain average of the channels: a voice on one side of a stereo
    // input is not lost, and nothing clips.
    std::vector<double> matrix(channels, 1.0 / channels);
    // One output row of `channels` weights, 0.5 and 0.5 for stereo. It has to be set before
    // swr_init, which builds the mixing from it.
    if (swr_set_matrix(swr, matrix.data(), static_cast<int>(channels)) < 0) {
      swr_free(&swr);
      return nullptr;
    }
  }
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

void run(SwrContext* swr, const float* input, int frames, std::vector<float>& out) {
  const int capacity = swr_get_out_samples(swr, frames);
  if (capacity <= 0) return;
  const std::size_t start = out.size();
  // Grows by an upper bound, then trims to what was written: with 100 samples present, room for 50
  // and 40 produced, 140 remain.
  out.resize(start + static_cast<std::size_t>(capacity));
  auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
  const auto* source = reinterpret_cast<const std::uint8_t*>(input);
  const int produced = swr_convert(swr, &target, capacity, input ? &source : nullptr, frames);
  out.resize(start + static_cast<std::size_t>(produced > 0 ? produced : 0));
}

}  // namespace

Resampler::Resampler(double inputRate, std::uint32_t channels)
    : context_(std::make_unique<Context>()), inputRate_(inputRate), channels_(channels) {
  context_->swr = makeContext(inputRate, channels);
  if (!context_->swr) throw AudioRecorderError::converterUnavailable(inputRate, channels);
}

Resampler::~Resampler() = default;

void Resampler::convert(std::span<const float> interleaved, std::vector<float>& out) {
  // Counts whole frames only: 7 floats of stereo give 3 frames, and the last float is dropped.
  const std::size_t frames = interleaved.size() / channels_;
  if (frames == 0 || frames > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  run(context_->swr, interleaved.data(), static_cast<int>(frames), out);
}

void Resampler::drain(std::vector<float>& out) {
  run(context_->swr, nullptr, 0, out);
  // The filter starts from silence again for whatever comes next.
  SwrContext* fresh = makeContext(inputRate_, channels_);
  // The old context is freed only once its replacement exists, so the pointer stays non-null for
  // later calls.
  if (fresh) {
    swr_free(&context_->swr);
    context_->swr = fresh;
  }
}

}  // namespace murmelo::platform
