/*
 * Tests the reading of SentencePiece model files and the segmentation of text into piece ids.
 * Small writers build model files byte by byte; the parser tests damage such bytes and expect a
 * particular error kind, while the tokenizer tests choose pieces and scores so that the best path
 * is known. The last test trains a real model with spm_train and compares the ids with those of
 * spm_encode, or is skipped where these programs are not installed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <random>
#include <sstream>

#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace vocalith {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ids = std::vector<std::int64_t>;
using Kind = SentencePieceProto::ParseErrorKind;

// ---- A small writer of the model file's wire format ---------------------------

void varint(Bytes& out, std::uint64_t value) {
  // Writes seven bits per byte, lowest group first, with the top bit set on every byte but the
  // last. The bit that 0x80 overwrites is not lost, since the shift by 7 brings it into the next
  // byte. For example, 300 becomes AC 02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void lengthField(Bytes& out, int field, const Bytes& content) {
  // Wire type 2 means that a length and then that many bytes follow; field 1 gives the tag byte
  // 0x0A.
  varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes pieceMessage(const std::string& text, float score, bool withType = true) {
  Bytes message;
  lengthField(message, 1, Bytes(text.begin(), text.end()));
  varint(message, 2 << 3 | 5);
  // The score is a fixed 32-bit field, lowest byte first: -1.0f is 0xBF800000 and is written as 00
  // 00 80 BF.
  const auto bits = std::bit_cast<std::uint32_t>(score);
  for (int b = 0; b < 4; ++b) message.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  if (withType) {
    varint(message, 3 << 3 | 0);
    varint(message, 1);
  }
  return message;
}

Bytes model(const std::vector<std::pair<std::string, float>>& pieces) {
  Bytes file;
  lengthField(file, 2, Bytes{1, 2, 3});  // the trainer's settings, skipped
  // The order of the pieces matters, because a piece's position in this list is the id that the
  // tests expect.
  for (const auto& [text, score] : pieces) lengthField(file, 1, pieceMessage(text, score));
  varint(file, 5 << 3 | 0);  // a varint field, skipped
  varint(file, 300);
  return file;
}

Kind parseFailure(const Bytes& bytes) {
  try {
    SentencePieceProto::parse(bytes);
  } catch (const SentencePieceProto::ParseError& e) {
    return e.kind();
  }
  // Reaching this point is already a failure. The kind returned merely satisfies the signature,
  // and a caller that expects invalidData still fails.
  ADD_FAILURE() << "parsed";
  return Kind::invalidData;
}

TEST(SentencePieceProtoTest, ModelsWithoutPiecesOrTooLargeAreRefused) {
  const auto refusal = [](const Bytes& bytes) {
    try {
      SentencePieceTokenizer tokenizer(bytes);
    } catch (const SentencePieceProto::ParseError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "built";
    return Kind::invalidData;
  };
  // Empty input parses without error, as the next test shows, so it is the tokenizer that must
  // refuse a model without pieces.
  EXPECT_EQ(refusal(Bytes{}), Kind::noPieces);
  EXPECT_EQ(refusal(Bytes{0x0A, 0x05, 0x15, 0x00, 0x00, 0x80, 0xBF}), Kind::noPieces);  // a piece without text
  EXPECT_EQ(refusal(Bytes(SentencePieceTokenizer::maxModelBytes + 1, 0)), Kind::tooLarge);
}

TEST(SentencePieceProtoTest, VarintsAndMalformedFiles) {
  // Ten bytes: the last one gives bit 63 only.
  Bytes tenBytes(9, 0xFF);
  tenBytes.push_back(0x01);
  std::size_t position = 0;
  EXPECT_EQ(SentencePieceProto::readVarint(tenBytes, tenBytes.size(), position), ~std::uint64_t{0});
  EXPECT_EQ(position, 10u);
  // Setting the top bit of the tenth byte promises an eleventh, which a 64-bit varint cannot have.
  tenBytes.back() = 0x81;
  position = 0;
  EXPECT_THROW(SentencePieceProto::readVarint(tenBytes, tenBytes.size(), position), SentencePieceProto::ParseError);

  EXPECT_TRUE(SentencePieceProto::parse(Bytes{}).empty());
  Bytes cut = model({{"ab", -1.0f}});
  // The skipped field takes bytes 0 to 4. The piece's tag and length (11) follow, so nine bytes
  // leave just two of the eleven announced.
  cut.resize(9);
  EXPECT_EQ(parseFailure(cut), Kind::unexpectedEnd);
  Bytes stray;
  lengthField(stray, 1, pieceMessage(std::string("a\x80"), 0));
  EXPECT_EQ(parseFailure(stray), Kind::invalidUtf8);
  // Wire types 3 and 4 open and close groups. They must be refused both at the top level and
  // inside a piece.
  for (const std::uint8_t group : {std::uint8_t{3 << 3 | 3}, std::uint8_t{3 << 3 | 4}}) {
    EXPECT_EQ(parseFailure(Bytes{group, 0}), Kind::invalidData);
    Bytes inside;
    lengthField(inside, 1, Bytes{group, 0});
    EXPECT_EQ(parseFailure(inside), Kind::invalidData);
  }
  Bytes fixed;
  varint(fixed, 9 << 3 | 1);
  // Wire type 1 needs eight bytes, and five are there.
  fixed.insert(fixed.end(), 5, 0);
  EXPECT_EQ(parseFailure(fixed), Kind::unexpectedEnd);
  Bytes huge;
  varint(huge, 9 << 3 | 2);
  // A length of 2^63 - 1 must be reported as running past the end, even though adding it to a
  // position could overflow.
  varint(huge, ~std::uint64_t{0} >> 1);
  EXPECT_EQ(parseFailure(huge), Kind::unexpectedEnd);

  // A piece without text or score; later fields replace earlier ones.
  Bytes pieces;
  lengthField(pieces, 1, Bytes{});
  Bytes twice = pieceMessage("x", 1.0f, false);
  const Bytes second = pieceMessage("y", 2.0f, false);
  // Two texts and two scores now stand in one message, and the second pair must win.
  twice.insert(twice.end(), second.begin(), second.end());
  lengthField(pieces, 1, twice);
  EXPECT_EQ(SentencePieceProto::parse(pieces), (std::vector<SentencePieceProto::Piece>{{"", 0.0f}, {"y", 2.0f}}));
}

class TokenizerTest : public ::testing::Test {
 protected:
  static SentencePieceTokenizer tokenizer(const std::vector<std::pair<std::string, float>>& pieces) {
    return SentencePieceTokenizer(model(pieces));
  }
};

TEST_F(TokenizerTest, Segmentation) {
  // A text is encoded with one "▁" put in front and its spaces turned into "▁", so " " gives 0
  // twice. The path with the highest sum of scores wins: "ba" can be covered only by "▁", "b" and
  // "a". For "ab", the single piece 3 scores -1.5, the same as 5 and 8 together, and the longer
  // last piece decides.
  const auto t = tokenizer({{"\u2581", -2.0f},    // 0
                            {"a", -1.0f},         // 1
                            {"b", -1.0f},         // 2
                            {"\u2581ab", -1.5f},  // 3
                            {"ab", -2.0f},        // 4
                            {"\u2581a", -1.0f},   // 5
                            {"c", -3.0f},         // 6
                            {"\u00E9", -1.0f},    // 7: é precomposed
                            {"b", -0.5f}});       // 8: the later "b" wins
  // Length is counted in characters: "▁ab" is 3, although it takes five bytes in UTF-8.
  EXPECT_EQ(t.maxPieceLength(), 3u);
  const struct {
    std::string text;
    Ids expected;
  } cases[] = {
      {"", {}},         {" ", {0, 0}},     {"ab", {3}},         {"ab ab", {3, 3}},
      {" ab", {0, 3}},  {"ba", {0, 8, 1}}, {"e\u0301", {0, 7}},  // canonically equivalent to the piece
      {"a\tb", {5, 8}},                                          // the tab no piece covers is dropped alone
      {"abc", {3, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.expected) << c.text;
  EXPECT_EQ(t.pieceId("b"), 8);
  EXPECT_EQ(t.pieceId("zz"), -1);
}

TEST_F(TokenizerTest, EqualScoresPreferTheLongerLastPiece) {
  // "▁ab" as "▁a" + "b" or "▁" + "ab": both -2; the longer last piece wins.
  const auto t = tokenizer({{"\u2581a", -1.0f}, {"b", -1.0f}, {"\u2581", -1.0f}, {"ab", -1.0f}});
  EXPECT_EQ(t.encode("ab"), (Ids{2, 3}));
  // Only single characters known and a stray one: one id each, the stray one gone.
  const auto letters = tokenizer({{"\u2581", -1.0f}, {"x", -1.0f}});
  const std::u32string scalars = U"x?x";
  // fallbackEncode puts no "▁" in front, so id 0 appears in the result of encode below but not
  // here.
  EXPECT_EQ(letters.fallbackEncode(scalars), (Ids{1, 1}));
  EXPECT_EQ(letters.encode("x?x"), (Ids{0, 1, 1}));
}

// ---- Agreement with spm_encode on a trained model --------------------------------

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TokenizerAgreementTest, IdsEqualSpmEncodeLineByLine) {
  const auto train = ttstest::findProgram("spm_train");
  const auto encode = ttstest::findProgram("spm_encode");
  if (!train || !encode)
    GTEST_SKIP() << "spm_train or spm_encode is not installed (scripts/setup installs sentencepiece)";
  const std::filesystem::path dir = ttstest::scratchDir() / "spm";
  std::filesystem::create_directories(dir);

  // Lines of made-up words with a little punctuation.
  std::mt19937 random(17);
  const std::vector<std::string> onsets = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "st", "br"};
  const std::vector<std::string> vowels = {"a", "e", "i", "o", "u", "ea", "ou"};
  const auto line = [&] {
    std::string text;
    const int words = 3 + static_cast<int>(random() % 9);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      const int syllables = 1 + static_cast<int>(random() % 3);
      for (int s = 0; s < syllables; ++s) text += onsets[random() % onsets.size()] + vowels[random() % vowels.size()];
      if (random() % 7 == 0) text += ',';
    }
    return text + ".";
  };
  {
    // Both streams live in this inner block so that they are flushed and closed before spm_train
    // and spm_encode read the files.
    std::ofstream corpus(dir / "corpus.txt");
    for (int i = 0; i < 3000; ++i) corpus << line() << '\n';
    std::ofstream test(dir / "test.txt");
    for (int i = 0; i < 300; ++i) test << line() << '\n';
  }
  // Identity normalization and kept whitespace make the trained model treat spaces as this
  // tokenizer does, which gives every space its own "▁".
  ttstest::runProgram({train->string(), "--input=" + (dir / "corpus.txt").string(),
                       "--model_prefix=" + (dir / "m").string(), "--vocab_size=300", "--model_type=unigram",
                       "--normalization_rule_name=identity", "--remove_extra_whitespaces=false", "--minloglevel=2"});
  const std::string expected = ttstest::runProgram(
      {encode->string(), "--model=" + (dir / "m.model").string(), "--output_format=id", (dir / "test.txt").string()});

  const std::string bytes = slurp(dir / "m.model");
  // The span views the memory of bytes, which is declared first and so outlives the tokenizer.
  const SentencePieceTokenizer tokenizer(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::istringstream lines(slurp(dir / "test.txt")), reference(expected);
  std::string text, ids;
  int compared = 0;
  // The loop ends with the shorter of the two inputs; the count of 300 below shows that neither
  // ended early.
  while (std::getline(lines, text) && std::getline(reference, ids)) {
    std::string ours;
    for (const std::int64_t id : tokenizer.encode(text)) ours += (ours.empty() ? "" : " ") + std::to_string(id);
    ASSERT_EQ(ours, ids) << text;
    ++compared;
  }
  EXPECT_EQ(compared, 300);
}

}  // namespace
}  // namespace vocalith
