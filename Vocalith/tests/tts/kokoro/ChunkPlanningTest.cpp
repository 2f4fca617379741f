/*
 * Checks how chunks turn into inference plans, without running a model. buildChunkEntries converts
 * the phonemes of a chunk to ids, counts them, picks the variant for that count and sets the
 * variant's capacity as the target length. The tests take the two steps, selectVariant and
 * inputIds, on their own first and then the whole. Refusals arrive as TTSError, and choices and
 * skipped phonemes are read back from the log.
 */
#include <gtest/gtest.h>

#include <variant>

#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

using Variant = KokoroSynthesizer::Variant;
using Capacities = KokoroSynthesizer::TokenCapacities;

class ChunkPlanningTest : public kokorotest::KokoroTest {
 protected:
  // The phoneme count decides the plan: two ids are added around the phonemes, so chunkOf(69)
  // becomes 71 tokens. The other fields are fixed values to be found again in the entry.
  static TextChunk chunkOf(std::size_t phonemes) {
    TextChunk chunk;
    chunk.phonemes.assign(phonemes, "a");
    chunk.words = {"w1", "w2"};
    chunk.atoms = {"w1", "w2", "."};
    chunk.text = "chunk of " + std::to_string(phonemes);
    chunk.pauseAfterMs = 7;
    return chunk;
  }
  const KokoroSynthesizer::Vocabulary vocabulary_{{"a", 43}, {"b", 44}};
};

TEST_F(ChunkPlanningTest, VariantChoice) {
  // Without a preference the short model takes up to 71 tokens, or its capacity if that is
  // smaller: 71 stays short and 72 moves up, and with a capacity of 60 the step lies between 60
  // and 61. A preference skips that threshold, so 124 tokens are fine for the short model, and
  // just its capacity counts. `expected` holds either the variant or the error message.
  const struct {
    std::int64_t tokens;
    std::optional<Variant> preference;
    Capacities capacities;
    std::variant<Variant, std::string> expected;
  } cases[] = {
      {71, std::nullopt, {124, 249}, Variant::fiveSecond},
      {72, std::nullopt, {124, 249}, Variant::fifteenSecond},
      {60, std::nullopt, {60, 249}, Variant::fiveSecond},
      {61, std::nullopt, {60, 249}, Variant::fifteenSecond},
      {249, std::nullopt, {124, 249}, Variant::fifteenSecond},
      {250, std::nullopt, {124, 249}, "Chunk token count 250 exceeds supported capacities (short=124, long=249)"},
      {124, Variant::fiveSecond, {124, 124}, Variant::fiveSecond},
      {125, Variant::fiveSecond, {124, 124}, "Chunk token count 125 exceeds 5s capacity 124"},
      {3, Variant::fifteenSecond, {249, 249}, Variant::fifteenSecond},
      {250, Variant::fifteenSecond, {249, 249}, "Chunk token count 250 exceeds 15s capacity 249"},
  };
  for (const auto& c : cases) {
    if (const auto* variant = std::get_if<Variant>(&c.expected)) {
      EXPECT_EQ(KokoroSynthesizer::selectVariant(c.tokens, c.preference, c.capacities), *variant) << c.tokens;
    } else {
      try {
        KokoroSynthesizer::selectVariant(c.tokens, c.preference, c.capacities);
        ADD_FAILURE() << c.tokens << " was accepted";
      } catch (const TTSError& e) {
        EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(e.message(), std::get<std::string>(c.expected));
      }
    }
  }
  const auto lines = messages("KokoroSynthesizer");
  // The three are 72, 61 and 249. A long model chosen by preference is no promotion, and a refused
  // count logs none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Promoting chunk"); }),
            3);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Promoting chunk to Kokoro 15s variant: token count 72 exceeds short threshold=71 (short "
                      "capacity=124, long capacity=249)"),
            lines.end());
}

TEST_F(ChunkPlanningTest, IdsSkipUnknownPhonemesWithAWarning) {
  // A 0 stands at both ends, and unknown phonemes are left out rather than replaced, so the count
  // shrinks with them. Even a chunk with nothing known yields the two zeros.
  EXPECT_EQ(KokoroSynthesizer::inputIds({"a", "x", "b", "y"}, vocabulary_), (std::vector<std::int32_t>{0, 43, 44, 0}));
  EXPECT_EQ(KokoroSynthesizer::inputIds({"q"}, vocabulary_), (std::vector<std::int32_t>{0, 0}));
  const auto lines = messages("KokoroSynthesizer");
  EXPECT_EQ(lines, (std::vector<std::string>{"Missing phoneme in vocab: 'x'", "Missing phoneme in vocab: 'y'",
                                             "Missing phoneme in vocab: 'q'"}));
}

// 69 and 70 phonemes give 71 and 72 ids, one on each side of the threshold. At the end 123
// phonemes give 125 ids, over the capacity of 124, and the fitting chunk before them does not save
// the call.
TEST_F(ChunkPlanningTest, EntriesCarryTheChunkAndItsPlan) {
  const Capacities capacities{124, 249};
  const auto entries = KokoroSynthesizer::buildChunkEntries({chunkOf(69), chunkOf(70), chunkOf(3)}, vocabulary_,
                                                            std::nullopt, capacities);
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    std::int64_t tokens;
    Variant variant;
    std::int64_t target;
  } expected[] = {{71, Variant::fiveSecond, 124}, {72, Variant::fifteenSecond, 249}, {5, Variant::fiveSecond, 124}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& t = entries[i].chunkTemplate;
    EXPECT_EQ(t.index, static_cast<std::int64_t>(i));
    EXPECT_EQ(t.tokenCount, expected[i].tokens);
    EXPECT_EQ(static_cast<std::int64_t>(entries[i].inputIds.size()), t.tokenCount);
    EXPECT_EQ(t.variant, expected[i].variant);
    EXPECT_EQ(t.targetTokens, expected[i].target);
    // Inference pads the ids up to the target, so a plan must never hold more ids than that.
    EXPECT_LE(t.tokenCount, t.targetTokens);
    EXPECT_EQ(t.wordCount, 2);
    EXPECT_EQ(t.atoms.size(), 3u);
    EXPECT_EQ(t.pauseAfterMs, 7);
    EXPECT_EQ(t.text, entries[i].chunk.text);
  }
  EXPECT_EQ(messages("KokoroSynthesizer").back(), "Text split into 3 chunks");

  KokoroSynthesizer::buildChunkEntries({chunkOf(1)}, vocabulary_, Variant::fifteenSecond, {249, 249});
  EXPECT_EQ(messages("KokoroSynthesizer").back(), "Text fits in single chunk");
  // A chunk over its capacity ends the planning.
  EXPECT_THROW(
      KokoroSynthesizer::buildChunkEntries({chunkOf(3), chunkOf(123)}, vocabulary_, Variant::fiveSecond, {124, 124}),
      TTSError);
}

}  // namespace
}  // namespace vocalith
