// Band-limited rate change of a mono float signal, on libswresample with its
// default filter (the one the ffmpeg command line uses), so results agree
// with `ffmpeg -ar`.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct SwrContext;

namespace vocalith {

class MonoResampler {
 public:
  // None when the rates are unusable (not positive, or beyond what the
  // resampler takes).
  static std::unique_ptr<MonoResampler> make(double inputRate, double outputRate);
  // Takes ownership of an initialised context.
  explicit MonoResampler(SwrContext* context) : context_(context) {}
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Appends the output for `count` more input samples to `out`. Throws
  // AudioConverterError::conversionFailed.
  void push(const float* in, std::size_t count, std::vector<float>& out);
  // Appends the rest of the output once the input has ended, in pieces of at
  // most `piece` samples.
  void flush(std::vector<float>& out, std::size_t piece = 4096);

 private:
  SwrContext* context_;
};

}  // namespace vocalith
