// Tokens to text, timings and confidence, window padding and the removal of
// repeated tokens at a window join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "vocalith/asr/AsrManager.hpp"

using namespace vocalith;
using ::testing::ElementsAre;

namespace {

// A recognizer with only a vocabulary installed.
std::unique_ptr<AsrManager> managerWithVocabulary(AsrVocabulary vocabulary,
                                                  ASRConfig config = ASRConfig::defaultConfig()) {
  // The other members of the set stay as default-constructed, so the tests here can rely on no
  // network, just on the vocabulary and the configuration.
  auto manager = std::make_unique<AsrManager>(std::move(config));
  AsrModels set;
  set.vocabulary = std::move(vocabulary);
  manager->initialize(set);
  return manager;
}

}  // namespace

TEST(TokenOperations, TextFromPieces) {
  auto m = managerWithVocabulary({{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}, {4, "\t"}, {5, "\n"}});
  EXPECT_EQ(m->convertTokensToText({}), "");
  // The U+2581 mark at the head of a piece becomes a space, and the space this leaves at the start
  // of the text is trimmed.
  EXPECT_EQ(m->convertTokensToText({1, 2}), "hello");
  EXPECT_EQ(m->convertTokensToText({1, 2, 42, 3}), "hello world");  // 42 is not in the vocabulary
  EXPECT_EQ(m->convertTokensToText({4, 1, 4}), "he");               // tabs trimmed
  EXPECT_EQ(m->convertTokensToText({1, 5}), "he\n");                // line breaks are not
}

TEST(TokenOperations, Timings) {
  auto m = managerWithVocabulary({{1, "\u2581he"}, {2, "llo"}});
  const auto timings = m->createTokenTimings({1, 2}, {10, 12}, {0.5f, 0.25f}, {});
  ASSERT_EQ(timings.size(), 2u);
  // One encoder frame lasts 0.08 s: frame 10 starts at 0.8. Without durations the token ends where
  // the next one starts, 12 * 0.08 = 0.96.
  EXPECT_EQ(timings[0], (TokenTiming{" he", 1, 0.8, 0.96, 0.5f}));
  EXPECT_EQ(timings[1].token, "llo");
  EXPECT_DOUBLE_EQ(timings[1].startTime, 0.96);
  // The last token has no successor to end at, so it gets one frame.
  EXPECT_DOUBLE_EQ(timings[1].endTime, 0.96 + 0.08);

  const auto withDurations = m->createTokenTimings({1, 2}, {10, 12}, {0.5f, 0.25f}, {3, 0});
  // A given duration wins over the next start: 0.8 + 0.24 = 1.04 lies beyond 0.96 and is not cut
  // back.
  EXPECT_DOUBLE_EQ(withDurations[0].endTime, 0.8 + 3 * 0.08);
  // A duration of 0 still counts as one frame, so no token has an empty time span.
  EXPECT_DOUBLE_EQ(withDurations[1].endTime, 0.96 + 0.08);

  // Sorted by frame; tokens on one frame keep their order; unknown ids get a name.
  const auto sorted = m->createTokenTimings({2, 42, 1}, {12, 10, 10}, {0.1f, 0.2f, 0.3f}, {});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].token, "token_42");
  EXPECT_EQ(sorted[1].tokenId, 1);
  EXPECT_EQ(sorted[2].tokenId, 2);
  EXPECT_DOUBLE_EQ(sorted[0].endTime, 0.88);  // raised to the next start only when that is later
  // Token 1 also starts at 0.8, but its successor starts at 0.96, later than its own one-frame end
  // of 0.88, so the end moves there.
  EXPECT_DOUBLE_EQ(sorted[1].endTime, 0.96);

  // Token, timestamp and confidence lists of different lengths give no timings at all, not a
  // shortened list.
  EXPECT_TRUE(m->createTokenTimings({1, 2}, {10}, {0.5f, 0.5f}, {}).empty());
  EXPECT_TRUE(m->createTokenTimings({1}, {10}, {}, {}).empty());
  EXPECT_TRUE(m->createTokenTimings({}, {}, {}, {}).empty());
}

TEST(TokenOperations, Confidence) {
  testsupport::LogCapture log;
  auto m = managerWithVocabulary({});
  // Drops whatever setting up the manager logged, so the checks below see just the messages of
  // calculateConfidence.
  log.reset();
  // The result is the mean of the token confidences with a floor of 0.1: a mean of 0.05 is raised
  // to it.
  EXPECT_FLOAT_EQ(m->calculateConfidence(3, false, {0.05f, 0.05f, 0.05f}), 0.1f);
  EXPECT_FLOAT_EQ(m->calculateConfidence(3, false, {1.0f, 1.0f, 1.0f}), 1.0f);
  EXPECT_FLOAT_EQ(m->calculateConfidence(2, false, {0.5f, 0.75f}), 0.625f);
  // With the flag set, the result is the floor value even though the mean would be 0.9.
  EXPECT_FLOAT_EQ(m->calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
  EXPECT_TRUE(log.messages("ASR").empty());
  // One confidence for two tokens is a count mismatch, which gives the fixed value 0.5 and the
  // message checked below, not a mean over what is there.
  EXPECT_FLOAT_EQ(m->calculateConfidence(2, false, {0.9f}), 0.5f);
  EXPECT_THAT(log.messages("ASR"), ElementsAre("Expected token confidences but got none - this should not happen"));
}

TEST(TokenOperations, FirstWindowPadding) {
  const auto pad = [](std::size_t n, bool first) {
    return AsrManager::padToEncoderFrames(std::vector<float>(n, 1.0f), first);
  };
  auto [a, lengthA] = pad(16000, true);
  // A first window is filled with zeros up to whole frames of 1280 samples: 16000 / 1280 = 12.5,
  // so 13 frames or 16640 samples.
  EXPECT_EQ(a.size(), 16640u);
  EXPECT_EQ(lengthA, 16640);
  EXPECT_EQ(a.back(), 0.0f);
  auto [b, lengthB] = pad(16000, false);
  EXPECT_EQ(b.size(), 16000u);
  EXPECT_EQ(lengthB, 16000);
  auto [c, lengthC] = pad(239500, true);  // 240,640 would exceed the window
  EXPECT_EQ(c.size(), 239500u);
  EXPECT_EQ(lengthC, 239500);
  // 12800 is exactly 10 frames, so nothing is added.
  auto [d, lengthD] = pad(12800, true);
  EXPECT_EQ(lengthD, 12800);
}

TEST(TokenOperations, DuplicateRemovalAtAJoin) {
  testsupport::LogCapture log;
  auto m = managerWithVocabulary({});
  using V = std::vector<std::int64_t>;
  // What is removed always comes off the front of current, so in each case the sizes of remaining
  // and removed add up to the size of current.
  struct Case {
    V previous, current;
    V remaining;
    std::int64_t removed;
  };
  const Case cases[] = {
      {{5, 9, 7883}, {7883, 12, 14}, {12, 14}, 1},  // a repeated boundary token
      {{1, 2, 3, 4}, {3, 4, 5}, {5}, 2},            // exact overlap
      {{1, 2, 3, 4, 5}, {9, 3, 4, 8}, {8}, 3},      // near the boundary, with the token before it
      {{7}, {7, 8, 9}, {7, 8, 9}, 0},               // one previous token: nothing to compare
      {{1, 7952}, {7952, 3}, {3}, 1},               // one current token left after the boundary step
      {{1, 2, 3}, {4, 5, 6}, {4, 5, 6}, 0},
  };
  for (const Case& c : cases) {
    // In the third case the match 3, 4 begins at index 1 of current, so 1 + 2 = 3 tokens go, the
    // unmatched 9 included.
    const auto [remaining, removed] = m->removeDuplicateTokenSequence(c.previous, c.current, 12);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(removed, c.removed);
  }
  // The log holds the messages of all the cases together, so the checks look for single lines in
  // it and not for an exact list.
  const auto debug = log.messages("ASR");
  EXPECT_THAT(debug, ::testing::Contains("Found exact suffix-prefix overlap of length 2: [3, 4]"));
  EXPECT_THAT(debug,
              ::testing::Contains("Found duplicate sequence length=2 at currStart=1: [3, 4] (boundarySearch=20)"));

  ASRConfig exactOnly = ASRConfig::defaultConfig();
  // A search range of 0 turns off the search near the boundary. The third case above then keeps
  // all its tokens, while an exact overlap at the join is still removed.
  exactOnly.tdtConfig.boundarySearchFrames = 0;
  auto strict = managerWithVocabulary({}, exactOnly);
  EXPECT_EQ(strict->removeDuplicateTokenSequence({1, 2, 3, 4, 5}, {9, 3, 4, 8}, 12).first, (V{9, 3, 4, 8}));
  EXPECT_EQ(strict->removeDuplicateTokenSequence({1, 2, 3, 4}, {3, 4, 5}, 12).first, (V{5}));
}
