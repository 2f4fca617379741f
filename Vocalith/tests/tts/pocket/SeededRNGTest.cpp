/*
 * Checks that a seed fixes the stream of numbers, first by known state words and a hand-computed
 * draw, then against a file of reference draws. Bounded draws follow, and a separate suite pins
 * the exact wording of the error descriptions. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/SeededRNG.hpp"

namespace vocalith {
namespace {

TEST(SeededRNGTest, SplitMix64SeedingAndXoshiroDraws) {
  EXPECT_EQ(SeededRNG(0).state(), (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull,
                                                                0x06c45d188009454full, 0xf88bb8a8724c81ecull}));
  // xoshiro256** from that state: result = rotl(s1 * 5, 7) * 9.
  SeededRNG rng(0);
  // The product wraps modulo 2^64, as the generator's own arithmetic does; the shifts by 7 and 57
  // below then make up one 64-bit rotation.
  const std::uint64_t s1 = 0x6e789e6aa1b965f4ull * 5;
  EXPECT_EQ(rng.next(), ((s1 << 7) | (s1 >> 57)) * 9);
  SeededRNG a(12345), b(12345), c(12346);
  bool differ = false;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t x = a.next();
    EXPECT_EQ(x, b.next());
    differ = differ || x != c.next();
  }
  EXPECT_TRUE(differ);
}

// 1,000 draws for the seeds 0, 1 and 2^64 - 1 equal those of the reference
// implementation's seed_from_u64 (tools/xoshiro-reference/generate wrote them).
TEST(SeededRNGTest, DrawsEqualTheReference) {
  std::ifstream reference(std::string(MURMELO_TEST_FIXTURES) + "/pocket/xoshiro256starstar.txt");
  ASSERT_TRUE(reference) << "tests/fixtures/pocket/xoshiro256starstar.txt is missing";
  std::string line;
  std::optional<SeededRNG> rng;
  int seeds = 0, draws = 0;
  while (std::getline(reference, line)) {
    if (line.starts_with("seed ")) {
      rng.emplace(std::stoull(line.substr(5)));
      ++seeds;
      continue;
    }
    // A draw line ahead of the first seed line stops the test here, because rng would still be
    // empty.
    ASSERT_TRUE(rng);
    // The draw number runs on across seeds: the second seed's first draw is reported as draw 1000.
    ASSERT_EQ(rng->next(), std::stoull(line, nullptr, 16)) << "draw " << draws << " of seed " << seeds;
    ++draws;
  }
  // A file cut short would pass the loop, so the totals are checked too.
  EXPECT_EQ(seeds, 3);
  EXPECT_EQ(draws, 3000);
}

TEST(SeededRNGTest, BoundedDrawsStayBelowTheBound) {
  SeededRNG rng(~std::uint64_t{0});
  std::uint32_t highest = 0;
  // The bound is 2^24 + 1, which makes 16777216 the largest result allowed. With 20,000 draws, one
  // above 16,000,000 is practically certain.
  for (int i = 0; i < 20000; ++i) highest = std::max(highest, rng.next(16777217u));
  EXPECT_LE(highest, 16777216u);
  EXPECT_GT(highest, 16000000u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.next(1u), 0u);
  EXPECT_NE(SeededRNG::secureSeed(), SeededRNG::secureSeed());
}

TEST(PocketTTSErrorTest, Descriptions) {
  EXPECT_EQ(PocketTTSError::processingFailed("Audio file contains no samples").description(),
            "Processing failed: Audio file contains no samples");
  EXPECT_EQ(PocketTTSError::modelNotFound("tokenizer.model").description(), "Model tokenizer.model not found");
  EXPECT_EQ(PocketTTSError::modelNotFoundWithReason("PocketTTS cond_step model not loaded").description(),
            "PocketTTS cond_step model not loaded");
  EXPECT_EQ(PocketTTSError::downloadFailed("x").description(), "Download failed: x");
  EXPECT_EQ(PocketTTSError::corruptedModel("y").description(), "Model y is corrupted");
}

}  // namespace
}  // namespace vocalith
