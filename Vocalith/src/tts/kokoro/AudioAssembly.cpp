// The last stage of a synthesis: the chunks' audio joined with silences and
// crossfades, normalised to its peak, filtered, written as WAV, and changed
// in speed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/foundation/AudioWAV.hpp"
#include "vocalith/tts/AudioPostProcessor.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

// Turns per-chunk samples into one finished result. assembleResult puts the chunks in text order
// and join appends each one to a growing output. The joined audio and the per-chunk copies then go
// side by side through the same peak division, optional filter and speed change. The order
// matters: the peak is taken from the joined audio before filtering, and the speed change comes
// after both, just before the WAV is written and the byte counts are taken.
constexpr std::size_t kCrossfadeSamples = 192;
constexpr std::int64_t kSamplesPerMillisecond = TtsConstants::audioSampleRate / 1000;
constexpr float kShelfGainDb = -3.0f;

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Appends `chunk` to `output`, after `pauseMs` of silence or, with no pause,
// through a crossfade over up to 192 samples.
void join(std::vector<float>& output, std::span<const float> chunk, std::int64_t pauseMs) {
  // With nothing on either side even a pause is left out. An empty output followed by a real chunk
  // still gets its silence first.
  if (output.empty() && chunk.empty()) return;
  if (pauseMs >= 1) {
    const auto silence = static_cast<std::size_t>(pauseMs * kSamplesPerMillisecond);
    output.reserve(output.size() + silence + chunk.size());
    output.insert(output.end(), silence, 0.0f);
    output.insert(output.end(), chunk.begin(), chunk.end());
    return;
  }
  // The fade overlaps the two sides, so the output grows by less than the chunk: 1000 samples
  // joined with 500 give 1308, not 1500. A side shorter than 192 samples shortens the fade to its
  // own length.
  const std::size_t d = std::min({kCrossfadeSamples, output.size(), chunk.size()});
  if (d == 0) {
    output.insert(output.end(), chunk.begin(), chunk.end());
    return;
  }
  // This pointer is good only until the insert below the loop, which may move the vector's
  // storage.
  float* tail = output.data() + (output.size() - d);
  for (std::size_t j = 0; j < d; ++j) {
    // The weight runs from 0 at the first overlapped sample to 1 at the last, so the fade starts
    // on the old audio and ends on the new. With d at 1 the division would be 0 by 0, so the
    // chunk's sample simply wins.
    const float w = d == 1 ? 1.0f : static_cast<float>(j) / static_cast<float>(d - 1);
    tail[j] = tail[j] * (1.0f - w) + chunk[j] * w;
  }
  output.insert(output.end(), chunk.begin() + static_cast<std::ptrdiff_t>(d), chunk.end());
}

}  // namespace

// NaN needs its own test because std::max would hand it back: a comparison with NaN is false.
// There is a floor of 0.1 but no upper limit.
float KokoroSynthesizer::effectiveSpeed(float speed) {
  if (std::isnan(speed)) return 0.1f;
  return std::max(speed, 0.1f);
}

// Works in whole steps by repeating or skipping samples, so nearby factors give the same result:
// 0.5 doubles each sample, 0.8 rounds to one repeat and changes nothing, 1.5 truncates to 1 and
// changes nothing, and 2.7 keeps every second sample.
std::vector<float> KokoroSynthesizer::adjustSpeed(std::span<const float> samples, float factor) {
  const float f = effectiveSpeed(factor);
  if (std::fabs(f - 1.0f) < 0.01f) return {samples.begin(), samples.end()};
  if (f < 1.0f) {
    // The floor in effectiveSpeed bounds this at 10 repeats.
    const auto repeat = static_cast<std::size_t>(std::max(1.0f, std::round(1.0f / f)));
    std::vector<float> out;
    out.reserve(samples.size() * repeat);
    for (const float sample : samples) out.insert(out.end(), repeat, sample);
    return out;
  }
  // Infinite or huge factors keep the first sample only.
  const double truncated = std::trunc(static_cast<double>(f));
  // The limit is applied while the value is still a double, since converting an infinite or too
  // large double to an integer is undefined. The lower bound of 2 keeps the step valid for empty
  // and one-sample input.
  const std::size_t step = truncated >= static_cast<double>(std::max<std::size_t>(samples.size(), 2))
                               ? std::max<std::size_t>(samples.size(), 2)
                               : static_cast<std::size_t>(truncated);
  if (step < 2) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve(samples.size() / step + 1);
  for (std::size_t i = 0; i < samples.size(); i += step) out.push_back(samples[i]);
  return out;
}

KokoroSynthesizer::SynthesisResult KokoroSynthesizer::assembleResult(std::vector<ChunkSynthesisResult> results,
                                                                     const std::vector<ChunkEntry>& entries,
                                                                     bool applyPostProcessing, float speed,
                                                                     const LexiconFigures& lexicon) {
  // Joining depends on text order, whatever order the results come in.
  std::sort(results.begin(), results.end(),
            [](const ChunkSynthesisResult& a, const ChunkSynthesisResult& b) { return a.index < b.index; });
  const std::size_t n = entries.size();
  std::vector<float> output;
  // One slot per entry, so a chunk without a result still appears in the result, with no samples.
  std::vector<std::vector<float>> chunkSamples(n);
  std::int64_t frames = 0;
  double predictionTotal = 0;
  for (ChunkSynthesisResult& result : results) {
    const auto index = static_cast<std::size_t>(result.index);
    const std::string k = std::to_string(result.index + 1);
    const auto count = static_cast<std::int64_t>(result.samples.size());
    logger().info("Chunk " + k + " model prediction latency: " + fixed3(result.predictionTime) + "s");
    frames += count / TtsConstants::samplesPerDurationFrame;
    logger().info("Chunk " + k + " duration: " + fixed3(static_cast<double>(count) / TtsConstants::audioSampleRate) +
                  "s (" + std::to_string(count / TtsConstants::samplesPerDurationFrame) + " frames)");
    if (index == 0) {
      output.insert(output.end(), result.samples.begin(), result.samples.end());
    } else {
      // The pause belongs to the chunk before this one. Result indices therefore have to match
      // positions in entries.
      join(output, result.samples, entries[index - 1].chunk.pauseAfterMs);
    }
    predictionTotal += result.predictionTime;
    // The samples are moved away here, so the count and the join have to come first.
    if (index < n) chunkSamples[index] = std::move(result.samples);
  }

  float peak = 0;
  for (const float sample : output) peak = std::max(peak, std::fabs(sample));
  // One peak for both sets keeps the chunks' loudness relative to each other: a peak of 0.5
  // doubles every sample. Pure silence is left alone, which avoids dividing by zero.
  if (peak > 0) {
    for (float& sample : output) sample /= peak;
    for (std::vector<float>& samples : chunkSamples) {
      for (float& sample : samples) sample /= peak;
    }
  }
  if (applyPostProcessing) {
    const auto rate = static_cast<float>(TtsConstants::audioSampleRate);
    AudioPostProcessor::process(output, rate, kShelfGainDb, false);
    for (std::vector<float>& samples : chunkSamples) AudioPostProcessor::process(samples, rate, kShelfGainDb, false);
  }

  SynthesisResult result;
  result.chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkInfoTemplate& info = entries[i].chunkTemplate;
    result.chunks.push_back(ChunkInfo{info.index, info.text, info.wordCount, info.words, info.atoms, info.pauseAfterMs,
                                      info.tokenCount, std::move(chunkSamples[i]), info.variant});
  }
  logger().notice("Total model prediction time: " + fixed3(predictionTotal) + "s for " + std::to_string(n) +
                  " chunk(s), " + std::to_string(frames) + " total " + (frames == 1 ? "frame" : "frames"));

  Diagnostics diagnostics;
  std::set<Variant> used;
  for (const ChunkEntry& entry : entries) used.insert(entry.chunkTemplate.variant);
  try {
    const std::filesystem::path folder = kokorofiles::modelDirectory();
    for (const Variant variant : used) {
      // Looking up the model folder or measuring it may throw. Footprints stored before that stay
      // in the diagnostics, and the synthesis goes on.
      diagnostics.variantFootprints[variant] = directorySize(folder / std::string(ModelNames::TTS::fileName(variant)));
    }
  } catch (...) {
    // Without a cache root the footprints stay out.
  }
  diagnostics.lexiconEntryCount = lexicon.entryCount;
  diagnostics.lexiconEstimatedBytes = 2 * lexicon.textLength;

  // A speed change applies to the joined output, so its pauses and crossfades
  // scale with it, and to each chunk's own samples.
  const float s = effectiveSpeed(speed);
  // Same tolerance as in adjustSpeed, so a speed such as 1.005 skips the copies altogether.
  if (std::fabs(s - 1.0f) >= 0.01f) {
    output = adjustSpeed(output, s);
    for (ChunkInfo& chunk : result.chunks) chunk.samples = adjustSpeed(chunk.samples, s);
  }
  result.audio = AudioWAV::data(output, TtsConstants::audioSampleRate);
  // Four bytes per float sample, counted after the speed change.
  diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(output.size());
  diagnostics.outputWavBytes = static_cast<std::int64_t>(result.audio.size());
  result.diagnostics = diagnostics;
  return result;
}

}  // namespace vocalith
