/*
 * Tests the steps that turn a text into model input: splitting into sentences, clauses and chunks,
 * preparing a chunk, limiting the frames, and building the arrays. The splitting tests count
 * tokens with a tokenizer of single characters, so limits can be worked out by hand. That
 * tokenizer is built once and shared; nothing changes it afterwards.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "mlrt/MultiArray.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace vocalith {
namespace {

using P = PocketTtsSynthesizer;
using Strings = std::vector<std::string>;

// A tokenizer whose pieces are single characters: a text of n characters counts n + 1 tokens.
const SentencePieceTokenizer& characters() {
  static const SentencePieceTokenizer tokenizer = [] {
    std::vector<std::uint8_t> file;
    const auto piece = [&](const std::string& text) {
      // One byte is enough for either length, as the longest message here has 10 bytes: 2 of tag
      // and length, 3 for "▁" and 5 for the score.
      std::vector<std::uint8_t> message{0x0A, static_cast<std::uint8_t>(text.size())};
      message.insert(message.end(), text.begin(), text.end());
      message.insert(message.end(), {0x15, 0x00, 0x00, 0x80, 0xBF});  // score -1
      file.push_back(0x0A);
      file.push_back(static_cast<std::uint8_t>(message.size()));
      file.insert(file.end(), message.begin(), message.end());
    };
    piece("\u2581");
    // Codes 33 to 126 are the printable ASCII characters without the space, which "▁" stands for.
    for (char c = 33; c < 127; ++c) piece(std::string(1, c));
    return SentencePieceTokenizer(file);
  }();
  return tokenizer;
}

TEST(PocketTextPreparationTest, Sentences) {
  const struct {
    const char* text;
    Strings expected;
  } cases[] = {
      {"Dr. Smith arrived. He sat.", {"Dr. Smith arrived.", "He sat."}},
      {"J. Smith came", {"J. Smith came"}},
      {"It is 3.14 now", {"It is 3.14 now"}},
      {"e.g. this", {"e.", "g.", "this"}},
      {"Wait... what", {"Wait.", ".", ".", "what"}},
      {"Really?  Yes!", {"Really?", "Yes!"}},
      {"", {}},
  };
  // A period after "Dr" or a single capital, or between digits, does not end a sentence, but every
  // dot of an ellipsis does. Empty text gives no sentences.
  for (const auto& c : cases) EXPECT_EQ(P::splitIntoSentences(c.text), c.expected) << c.text;
  // The comma inside 1,000 is kept because it stands between digits.
  EXPECT_EQ(P::splitAtClauses("1,000 people, all happy"), (Strings{"1,000 people,", "all happy"}));
  EXPECT_EQ(P::splitAtClauses("a: b; c,"), (Strings{"a:", "b;", "c,"}));
}

TEST(PocketTextPreparationTest, ChunksWithinTheTokenLimit) {
  const SentencePieceTokenizer& t = characters();
  const std::string fifty(49, 'a');  // 50 tokens
  EXPECT_EQ(P::splitIntoChunks("  " + fifty + "\n", t, 50), Strings{fifty});
  // Unlike splitIntoSentences, an empty text still gives one chunk, which is empty.
  EXPECT_EQ(P::splitIntoChunks("", t, 50), Strings{""});
  // 51 tokens in two sentences: split there, merged back greedily.
  const std::string first(24, 'b'), second(25, 'c');
  EXPECT_EQ(P::splitIntoChunks(first + ". " + second + ".", t, 50), (Strings{first + ".", second + "."}));
  // "ab. cd." has 7 characters and so 8 tokens. Adding the third sentence would make 54
  // characters, or 55 tokens, so it starts a new chunk.
  EXPECT_EQ(P::splitIntoChunks("ab. cd. " + std::string(45, 'e') + ".", t, 50),
            (Strings{"ab. cd.", std::string(45, 'e') + "."}));
  // A long sentence goes at its clauses, then at its words; a word is never cut.
  const std::string word(59, 'w');  // 60 tokens
  EXPECT_EQ(P::splitIntoChunks(word, t, 50), Strings{word});
  EXPECT_EQ(P::splitLongSentence(std::string(30, 'x') + ", " + std::string(30, 'y'), t, 50),
            (Strings{std::string(30, 'x') + ",", std::string(30, 'y')}));
  // "aaaa bbbb" has 9 characters and so exactly the 10 tokens allowed.
  EXPECT_EQ(P::splitByWords("aaaa bbbb cccc", t, 10), (Strings{"aaaa bbbb", "cccc"}));
  EXPECT_EQ(P::splitByWords("single", t, 1), Strings{"single"});
}

TEST(PocketTextPreparationTest, PreparedTexts) {
  const struct {
    const char* text;
    const char* prepared;
    std::int64_t framesAfterEos;
  } cases[] = {
      {"hello world", "        Hello world.", 3},
      {"this is a longer text", "This is a longer text.", 1},
      {"Hello,\n  world;:", "        Hello, world.", 3},
      {"Hi, ;", "        Hi,.", 3},
      {"", "        ", 3},
      {"\u00DFtop now", "        SStop now.", 3},
      {"Why?", "        Why?", 3},
  };
  // The short texts get eight leading spaces and 3 frames after the end; the five-word text gets
  // no spaces and 1 frame. Uppercasing can lengthen a text, as ß becomes SS.
  for (const auto& c : cases) {
    EXPECT_EQ(P::prepareText(c.text), std::make_pair(std::string(c.prepared), c.framesAfterEos)) << c.text;
  }
  // The expected values are 12.5 frames for each word plus 25, rounded down: one word gives 37.5
  // and so 37.
  EXPECT_EQ(P::maxFrames(""), 25);
  EXPECT_EQ(P::maxFrames("a"), 37);
  EXPECT_EQ(P::maxFrames("a b"), 50);
  EXPECT_EQ(P::maxFrames("a  b\tc d"), 62);  // a tab does not separate words
  EXPECT_EQ(P::maxFrames("1 2 3 4 5 6 7 8 9 10"), 150);
}

TEST(PocketTextPreparationTest, EmbeddingRowsAndArrays) {
  testsupport::LogCapture log;
  std::vector<float> table(4001 * 1024);
  // The first column holds the row's own number, so a result shows which row was copied.
  for (std::size_t row = 0; row < 4001; ++row) table[row * 1024] = static_cast<float>(row);
  const std::vector<std::int64_t> ids{5000, -1, 0, 7};
  const auto rows = P::embedTokens(ids, table);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], 4000.0f);
  EXPECT_EQ(rows[1][0], 0.0f);
  EXPECT_EQ(rows[3][0], 7.0f);
  EXPECT_EQ(rows[3].size(), 1024u);
  EXPECT_EQ(log.messages("PocketTtsSynthesizer"), (Strings{"Token ID 5000 out of range [0, 4001), clamping",
                                                           "Token ID -1 out of range [0, 4001), clamping"}));

  const auto nan = P::makeNaNLatent();
  EXPECT_EQ(nan->shape(), (mlrt::Shape{1, 1, 32}));
  // The bits are compared because a NaN is not equal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->dataAs<float>()[31]), 0x7FC00000u);
  std::vector<float> values(32);
  for (int i = 0; i < 32; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i);
  EXPECT_EQ(P::makeLatentArray(values)->toFloats(), values);
  const auto bos = P::makeBosEmbeddingArray(values);
  EXPECT_EQ(bos->shape(), (mlrt::Shape{32}));
  EXPECT_EQ(bos->toFloats(), values);
}

}  // namespace
}  // namespace vocalith
