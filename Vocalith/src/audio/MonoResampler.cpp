/*
 * Converts mono float samples from one rate to another through a libswresample context. make turns
 * the two rates into integers, builds and initialises the context and hands it to the object,
 * which frees it on destruction. push feeds input and appends whatever the library has ready;
 * flush drains what it still holds, so it belongs after the last push. The context carries state
 * between calls, so the pieces of one signal must be pushed in order.
 */
#include "audio/MonoResampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <limits>

#include "audio/FfmpegSupport.hpp"
#include "vocalith/audio/AudioConverterError.hpp"

namespace vocalith {
namespace {

// The resampler takes integer rates; fractional ones are scaled by a common
// factor, which keeps their ratio.
bool integerRates(double in, double out, int& inInt, int& outInt) {
  if (!(in > 0) || !(out > 0) || !std::isfinite(in) || !std::isfinite(out)) return false;
  const bool integral = std::floor(in) == in && std::floor(out) == out;
  // If either rate is fractional, both are multiplied by 1000: 22050.5 to 16000 becomes 22050500
  // to 16000000. The range check comes after scaling, so fractional rates have a lower ceiling.
  const double scale = integral ? 1.0 : 1000.0;
  const double a = std::round(in * scale);
  const double b = std::round(out * scale);
  constexpr double kMax = std::numeric_limits<int>::max();
  if (a < 1 || b < 1 || a > kMax || b > kMax) return false;
  inInt = static_cast<int>(a);
  outInt = static_cast<int>(b);
  return true;
}

}  // namespace

std::unique_ptr<MonoResampler> MonoResampler::make(double inputRate, double outputRate) {
  int in = 0;
  int out = 0;
  if (!integerRates(inputRate, outputRate, in, out)) return nullptr;
  installFfmpegLogRouting();
  SwrContext* context = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, out, &mono, AV_SAMPLE_FMT_FLT, in, 0, nullptr) < 0 ||
      swr_init(context) < 0) {
    // swr_free accepts a pointer to null, so one cleanup serves a failed allocation and a failed
    // init.
    swr_free(&context);
    return nullptr;
  }
  return std::make_unique<MonoResampler>(context);
}

MonoResampler::~MonoResampler() { swr_free(&context_); }

void MonoResampler::push(const float* in, std::size_t count, std::vector<float>& out) {
  constexpr std::size_t kMaxPiece = 1u << 20;
  while (count > 0) {
    const int n = static_cast<int>(std::min(count, kMaxPiece));
    // An upper bound that includes samples already buffered in the context; the vector grows to it
    // and is then cut to what was written.
    const int room = swr_get_out_samples(context_, n);
    if (room < 0) throw AudioConverterError::conversionFailed(ffmpegErrorText(room));
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
    const auto* src = reinterpret_cast<const std::uint8_t*>(in);
    const int produced = swr_convert(context_, &dst, room, &src, n);
    if (produced < 0) {
      out.resize(start);
      throw AudioConverterError::conversionFailed(ffmpegErrorText(produced));
    }
    out.resize(start + static_cast<std::size_t>(produced));
    in += n;
    count -= static_cast<std::size_t>(n);
  }
}

void MonoResampler::flush(std::vector<float>& out, std::size_t piece) {
  for (;;) {
    const std::size_t start = out.size();
    out.resize(start + piece);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
    // Null input marks the end of the signal and drains the filter's delay.
    const int produced = swr_convert(context_, &dst, static_cast<int>(piece), nullptr, 0);
    if (produced < 0) {
      out.resize(start);
      throw AudioConverterError::conversionFailed(ffmpegErrorText(produced));
    }
    out.resize(start + static_cast<std::size_t>(produced));
    if (produced == 0) return;
  }
}

}  // namespace vocalith
