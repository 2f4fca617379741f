// The records of one Kokoro synthesis: token capacities by variant, the
// diagnostics' audio sizes, and value copies.
#include <gtest/gtest.h>

#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

using Variant = ModelNames::TTS::Variant;

TEST(SynthesisRecordsTest, CapacityByVariant) {
  // The second pair has a short capacity above the long one, so a lookup that picked the smaller
  // or larger number instead of going by variant would fail.
  for (const KokoroSynthesizer::TokenCapacities capacities :
       {KokoroSynthesizer::TokenCapacities{124, 256}, KokoroSynthesizer::TokenCapacities{300, 200}}) {
    EXPECT_EQ(capacities.capacity(Variant::fiveSecond), capacities.shortCapacity);
    EXPECT_EQ(capacities.capacity(Variant::fifteenSecond), capacities.longCapacity);
  }
}

TEST(SynthesisRecordsTest, AudioSizesReplaceOnlyTheirFields) {
  // Filled by position: the footprints, 3 entries, 40 estimated bytes, 5 bytes of samples and 6
  // bytes of WAV output.
  const KokoroSynthesizer::Diagnostics diagnostics{
      {{Variant::fiveSecond, 10}, {Variant::fifteenSecond, 20}}, 3, 40, 5, 6};
  const KokoroSynthesizer::Diagnostics sized = diagnostics.withAudioSizes(7, 8);
  EXPECT_EQ(sized.variantFootprints, diagnostics.variantFootprints);
  EXPECT_EQ(sized.lexiconEntryCount, 3);
  EXPECT_EQ(sized.lexiconEstimatedBytes, 40);
  EXPECT_EQ(sized.audioSampleBytes, 7);
  EXPECT_EQ(sized.outputWavBytes, 8);
  // The sizes go into a new record, and the original keeps its own.
  EXPECT_EQ(diagnostics.audioSampleBytes, 5);
}

TEST(SynthesisRecordsTest, CopiesAreIndependent) {
  KokoroSynthesizer::SynthesisResult first;
  first.audio = {1, 2, 3};
  KokoroSynthesizer::ChunkInfo info;
  info.words = {"a", "b", "c"};
  info.wordCount = 3;
  info.samples = {0.5f, 0.25f};
  first.chunks.push_back(info);
  KokoroSynthesizer::SynthesisResult copy = first;
  // Writes two levels down, into the samples of a chunk, so a copy that shared its inner vectors
  // would change the first result as well.
  copy.chunks[0].samples[0] = -1.0f;
  copy.audio.push_back(4);
  EXPECT_EQ(first.chunks[0].samples[0], 0.5f);
  EXPECT_EQ(first.audio.size(), 3u);
  // A default chunk starts with zero frames and no pause, not with indeterminate values.
  const TextChunk chunk;
  EXPECT_EQ(chunk.totalFrames, 0.0f);
  EXPECT_EQ(chunk.pauseAfterMs, 0);
}

}  // namespace
}  // namespace vocalith
