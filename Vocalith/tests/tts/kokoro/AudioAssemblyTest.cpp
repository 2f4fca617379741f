/*
 * Checks how the synthesizer joins per-chunk samples into one WAV: first the speed change on short
 * lists, then pauses, crossfades, peak scaling, the post filter and the diagnostics. The fixture
 * builds a matching list of chunk entries, calls assembleResult() with fixed lexicon figures and
 * decodes the WAV, so that tests can look at lengths and levels. The expected lengths rest on 24
 * samples a millisecond and a crossfade of at most 192 samples, or 8 ms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/foundation/AudioWAV.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

using Variant = KokoroSynthesizer::Variant;
using Result = KokoroSynthesizer::ChunkSynthesisResult;

TEST(AdjustSpeedTest, FactorsRepeatKeepOrDropSamples) {
  const std::vector<float> x{1, 2, 3, 4, 5, 6, 7};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  const struct {
    float factor;
    std::vector<float> expected;
  } cases[] = {
      {1.005f, x},
      {1.5f, x},
      {0.8f, x},
      {0.5f, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {0.4f, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7}},
      {2.0f, {1, 3, 5, 7}},
      {3.7f, {1, 4, 7}},
      {infinity, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KokoroSynthesizer::adjustSpeed(x, c.factor), c.expected) << c.factor;
  }
  // 0, negative and NaN count as 0.1: every sample ten times.
  for (const float factor : {0.0f, -2.0f, nan}) {
    const std::vector<float> out = KokoroSynthesizer::adjustSpeed(std::vector<float>{1, 2}, factor);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2})) << factor;
  }
}

class AudioAssemblyTest : public kokorotest::KokoroTest {
 protected:
  // An entry per chunk with the given pauses after them.
  static std::vector<KokoroSynthesizer::ChunkEntry> entries(const std::vector<std::int64_t>& pauses,
                                                            Variant variant = Variant::fiveSecond) {
    std::vector<KokoroSynthesizer::ChunkEntry> out;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      KokoroSynthesizer::ChunkEntry entry;
      // The text and pause go into both the chunk and its template so that the two agree. The
      // template's index is the position in the list, the same number a Result carries as its
      // first value.
      entry.chunk.pauseAfterMs = pauses[i];
      entry.chunk.text = "chunk " + std::to_string(i);
      entry.chunkTemplate.index = static_cast<std::int64_t>(i);
      entry.chunkTemplate.text = entry.chunk.text;
      entry.chunkTemplate.pauseAfterMs = pauses[i];
      entry.chunkTemplate.variant = variant;
      out.push_back(entry);
    }
    return out;
  }
  static std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

  // The output samples of a result's WAV, back as floats in -1 ... 1.
  static std::vector<float> wavSamples(const std::vector<std::uint8_t>& wav) {
    std::vector<float> out;
    // Samples start after the 44-byte header, low byte first; the bound leaves out an odd last
    // byte.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
      // The narrowing to 16 bits brings the sign back: bytes 0x01 and 0x80 make 0x8001, or 32769,
      // which becomes -32767 and so -1.0.
      const auto value = static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8));
      out.push_back(static_cast<float>(value) / 32767.0f);
    }
    return out;
  }

  static KokoroSynthesizer::SynthesisResult assemble(std::vector<Result> results,
                                                     const std::vector<KokoroSynthesizer::ChunkEntry>& list,
                                                     float speed = 1.0f, bool post = false) {
    // The last argument comes back in the diagnostics as 3 entries and 20 estimated bytes, twice
    // the 10 given here.
    return KokoroSynthesizer::assembleResult(std::move(results), list, post, speed, {3, 10});
  }
};

TEST_F(AudioAssemblyTest, PausesBecomeSilenceAndNoPauseCrossfades) {
  // 250 ms after the first chunk: 6000 zeros. No pause after the second: 192 samples overlap.
  const auto result =
      assemble({{0, constant(1000, 1.0f), 0.1}, {1, constant(1000, 0.5f), 0.2}, {2, constant(1000, -1.0f), 0.3}},
               entries({250, 0, 400}));
  const std::vector<float> out = wavSamples(result.audio);
  // The first two chunks and the pause end at 8000. The third chunk overlaps 7808 to 7999 and adds
  // its other 808 samples, which makes 8808.
  ASSERT_EQ(out.size(), 1000u + 6000u + 1000u + 1000u - 192u);
  EXPECT_FLOAT_EQ(out[999], 1.0f);
  for (std::size_t i = 1000; i < 7000; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_NEAR(out[7000], 0.5f, 1e-4);
  // The crossfade starts at the second chunk's value and ends at the third's.
  EXPECT_NEAR(out[8000 - 192], 0.5f, 1e-4);
  EXPECT_NEAR(out[8000 - 1], -1.0f, 1e-4);
  EXPECT_NEAR(out.back(), -1.0f, 1e-4);
  // The chunks' own samples hold no silence; the last pause adds none.
  std::size_t chunkTotal = 0;
  for (const auto& chunk : result.chunks) chunkTotal += chunk.samples.size();
  EXPECT_LT(chunkTotal, out.size());
  // The two sizes differ in sample width: 8808 samples are 35232 bytes as floats, but 44 + 2 *
  // 8808 = 17660 bytes as a 16-bit WAV.
  EXPECT_EQ(result.diagnostics->audioSampleBytes, 4 * static_cast<std::int64_t>(out.size()));
  EXPECT_EQ(result.diagnostics->outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
  EXPECT_EQ(result.diagnostics->lexiconEntryCount, 3);
  EXPECT_EQ(result.diagnostics->lexiconEstimatedBytes, 20);
  const auto lines = messages("KokoroSynthesizer");
  // 1000 samples at 24000 a second last 0.0417 s, printed as 0.042. The 0.600s in the next line is
  // the sum of the results' third values, 0.1 + 0.2 + 0.3.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Chunk 2 duration: 0.042s (1 frames)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Total model prediction time: 0.600s for 3 chunk(s), 3 total frames"),
            lines.end());
}

TEST_F(AudioAssemblyTest, ShortCrossfadesBlendWhatThereIs) {
  // A chunk of 100 samples blends entirely into the tail and appends nothing.
  auto result = assemble({{0, constant(500, 1.0f), 0}, {1, constant(100, -1.0f), 0}}, entries({0, 0}));
  // The overlap is limited by the shorter side, here to 100 samples: 500 + 100 - 100 = 500.
  EXPECT_EQ(wavSamples(result.audio).size(), 500u);
  // d = 1: the last sample becomes the next chunk's first.
  result = assemble({{0, constant(1, 1.0f), 0}, {1, {-1.0f, 0.5f}, 0}}, entries({0, 0}));
  const std::vector<float> out = wavSamples(result.audio);
  // A fade weight of i / (d - 1) would be 0 / 0 for a single sample, so this length needs a
  // defined outcome: the new chunk's value wins, and 1 + 2 - 1 samples remain.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], -1.0f, 1e-4);
  EXPECT_NEAR(out[1], 0.5f, 1e-4);
}

TEST_F(AudioAssemblyTest, ResultsInAnyOrderGiveTheSameOutput) {
  const auto list = entries({100, 0, 0});
  const auto ordered =
      assemble({{0, constant(300, 0.2f), 0}, {1, constant(300, 0.9f), 0}, {2, constant(300, -0.4f), 0}}, list);
  const auto shuffled =
      assemble({{2, constant(300, -0.4f), 0}, {0, constant(300, 0.2f), 0}, {1, constant(300, 0.9f), 0}}, list);
  // A result's index, not its place in the vector, decides where its samples go, and the returned
  // chunks are in index order too.
  EXPECT_EQ(ordered.audio, shuffled.audio);
  ASSERT_EQ(shuffled.chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shuffled.chunks[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(shuffled.chunks[i].samples, ordered.chunks[i].samples);
  }
  // Chunk samples are divided by the joined output's peak.
  EXPECT_FLOAT_EQ(shuffled.chunks[1].samples[0], 1.0f);
  // 0.2 / 0.9 is about 0.222. Divided by its own peak this chunk would reach 1.0 as well, and the
  // difference in loudness between chunks would be lost.
  EXPECT_NEAR(shuffled.chunks[0].samples[0], 0.2f / 0.9f, 1e-6);
}

TEST_F(AudioAssemblyTest, SilentOutputIsNotNormalisedAndStillWritten) {
  const auto result = assemble({{0, constant(10, 0.0f), 0}}, entries({0}));
  // 10 samples of 2 bytes follow the 44-byte header. Dividing by the peak of 0 would turn the
  // samples into NaN, so they have to stay zeros.
  EXPECT_EQ(result.audio.size(), 44u + 20u);
  EXPECT_EQ(result.chunks[0].samples, constant(10, 0.0f));
}

TEST_F(AudioAssemblyTest, SpeedChangesTheJoinedOutputPausesIncluded) {
  const auto list = entries({10, 0});  // 240 zeros between the chunks
  const std::vector<Result> results{{0, constant(400, 1.0f), 0}, {1, constant(400, 0.5f), 0}};
  // The pause keeps the chunks apart, so no crossfade shortens the sum: 1040 samples. Speed 0.5
  // makes 2080 of them, 2.0 makes 520, and 0, which counts as 0.1, makes 10400.
  const std::size_t joined = 400 + 240 + 400;
  const struct {
    float speed;
    std::size_t samples;
    std::size_t chunkSamples;
  } cases[] = {
      {1.0f, joined, 400},     {1.005f, joined, 400},   {1.5f, joined, 400},       {0.8f, joined, 400},
      {0.5f, 2 * joined, 800}, {2.0f, joined / 2, 200}, {0.0f, 10 * joined, 4000},
  };
  for (const auto& c : cases) {
    const auto result = assemble(results, list, c.speed);
    const std::vector<float> out = wavSamples(result.audio);
    EXPECT_EQ(out.size(), c.samples) << c.speed;
    EXPECT_EQ(result.chunks[0].samples.size(), c.chunkSamples) << c.speed;
    EXPECT_EQ(result.diagnostics->audioSampleBytes, 4 * static_cast<std::int64_t>(c.samples)) << c.speed;
    // The pause scales with the speed and stays silent.
    const std::size_t pauseStart = out.size() * 400 / joined;
    EXPECT_EQ(out[pauseStart + 1], 0.0f) << c.speed;
  }
}

TEST_F(AudioAssemblyTest, PostFilterRunsOverOutputAndEachChunk) {
  const auto plain = assemble({{0, constant(480, 1.0f), 0}}, entries({0}));
  const auto filtered = assemble({{0, constant(480, 1.0f), 0}}, entries({0}), 1.0f, true);
  // A constant signal decays through the high-pass.
  EXPECT_LT(std::fabs(filtered.chunks[0].samples.back()), 0.5f);
  // The check above covers the chunk's own samples; this one shows that the joined WAV was
  // filtered too.
  EXPECT_NE(plain.audio, filtered.audio);
}

TEST_F(AudioAssemblyTest, FootprintsOfTheVariantsUsed) {
  writeFile(modelFolder() / "kokoro_21_5s.mlmodelc" / "model.mil", std::string(100, 'x'));
  writeFile(modelFolder() / "kokoro_21_5s.mlmodelc" / "weights" / "weight.bin", std::string(28, 'w'));
  writeFile(modelFolder() / "kokoro_21_15s.mlmodelc" / "model.mil", std::string(7, 'x'));
  auto list = entries({0, 0});
  const auto one = assemble({{0, constant(10, 1.0f), 0}, {1, constant(10, 1.0f), 0}}, list);
  // The five-second model counts 100 + 28 bytes, the nested weights folder included. The
  // fifteen-second model is on disk as well but gets no entry until a chunk uses it.
  EXPECT_EQ(one.diagnostics->variantFootprints, (std::map<Variant, std::int64_t>{{Variant::fiveSecond, 128}}));
  list[1].chunkTemplate.variant = Variant::fifteenSecond;
  const auto both = assemble({{0, constant(10, 1.0f), 0}, {1, constant(10, 1.0f), 0}}, list);
  EXPECT_EQ(both.diagnostics->variantFootprints,
            (std::map<Variant, std::int64_t>{{Variant::fiveSecond, 128}, {Variant::fifteenSecond, 7}}));
  // A folder that does not exist counts as 0 bytes and raises no error; empty folders add nothing
  // either.
  EXPECT_EQ(KokoroSynthesizer::directorySize(root_ / "missing"), 0);
  std::filesystem::create_directories(root_ / "empty" / "inner");
  EXPECT_EQ(KokoroSynthesizer::directorySize(root_ / "empty"), 0);
}

}  // namespace
}  // namespace vocalith
