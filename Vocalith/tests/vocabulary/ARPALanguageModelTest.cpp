// The ARPA bigram model: values read from each section, lines skipped with
// and without a warning, line ends, files that are no ARPA model, and scoring
// with back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/vocabulary/ARPALanguageModel.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Entry = ARPALanguageModel::Entry;

namespace {

// Goes through a real file so that the tests cover the reading of lines as well as their parsing.
// Each caller passes its own file name, which keeps the inputs of the tests apart.
ARPALanguageModel loadText(const std::string& name, const std::string& text) {
  const auto path = scratchRoot() / "arpa" / name;
  writeFile(path, text);
  return ARPALanguageModel::load(path);
}

}  // namespace

TEST(ARPALanguageModel, ReadsUnigramsAndBigrams) {
  // Declared ahead of the load, since the warnings it is asked about at the end come from the load
  // itself.
  testsupport::LogCapture log;
  const auto model = loadText("basic.arpa",
                              "A comment of the toolkit that wrote it.\n"
                              "\n"
                              "\\data\\\n"
                              "ngram 1=3\n"
                              "ngram 2=2\n"
                              "\n"
                              "\\1-grams:\n"
                              "-1.5\thello\n"
                              "-1\tworld\t-0.7\n"
                              "  -2\tthere\tnot-a-number  \n"
                              "\\2-grams:\n"
                              "-2\thello\tworld\t-0.5\n"
                              "-3\thello there\n"  // a space between the words, not a tab: too few fields
                              "-0.25\tworld\thello\n"
                              "\\3-grams:\n"
                              "-0.1\ta\tb\tc\n"
                              "\\end\\\n"
                              "-9\tafter\n");
  // The header announces three unigrams and two bigrams, which is just what the sections yield
  // once the unusable lines are left out.
  EXPECT_EQ(model.unigrams.size(), 3u);
  // The file holds base-10 logarithms and the model natural ones, so values are multiplied by ln
  // 10: -1.5 × 2.3025851 = -3.4538777. With no third field the back-off is 0.
  EXPECT_EQ(model.unigrams.at("hello"), (Entry{-3.4538777f, 0.0f}));
  // The back-off is a logarithm too and gets the same factor as the probability.
  EXPECT_EQ(model.unigrams.at("world"), (Entry{-2.3025851f, -0.7f * 2.3025851f}));
  EXPECT_EQ(model.unigrams.at("there"), (Entry{-2.0f * 2.3025851f, 0.0f}));  // a back-off that does not parse is 0
  // "hello there" has two fields where a bigram needs three, so it adds nothing, and the 3-gram is
  // not stored as a bigram either.
  EXPECT_EQ(model.bigrams.size(), 2u);
  // The outer key is the previous word, the inner key the word that follows it. Here -2 becomes
  // -4.6051702 and the back-off -0.5 becomes -1.1512926.
  EXPECT_EQ(model.bigrams.at("hello").at("world"), (Entry{-4.6051702f, -1.1512926f}));
  EXPECT_EQ(model.bigrams.at("world").at("hello"), (Entry{-0.25f * 2.3025851f, 0.0f}));
  EXPECT_FALSE(model.unigrams.count("after"));  // nothing after \end\ is read
  EXPECT_THAT(log.messages("ARPALanguageModel"), IsEmpty());
}

TEST(ARPALanguageModel, MalformedLinesAreSkippedWithAWarning) {
  testsupport::LogCapture log;
  const auto model = loadText("malformed.arpa",
                              "\\data\\\n"
                              "oops before any section\n"
                              "\\1-grams:\n"
                              "x\tword\n"
                              "-1\tkept\n"
                              "-1\tbad\xff\xfe\n"  // not UTF-8: that line only
                              "-1\tlater\n"
                              "-1\tlater\n"  // a repeat replaces
                              "\\2-grams:\n"
                              "1e\tkept\tlater\n"
                              "\\end\\\n");
  // "later" is listed twice but counts once, and the line with the invalid bytes does not stop the
  // lines after it from being read.
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_TRUE(model.unigrams.count("kept"));
  EXPECT_TRUE(model.unigrams.count("later"));
  // "1e" starts like a number but is not one as a whole, so the bigram is dropped rather than read
  // as 1.
  EXPECT_TRUE(model.bigrams.empty());
  // Warnings come in file order and quote the line with its tabs. Each of the two invalid bytes
  // shows as one U+FFFD, so the message itself is valid UTF-8. The repeated "later" gives no
  // warning.
  EXPECT_THAT(log.messages("ARPALanguageModel"),
              ElementsAre("Skipping malformed ARPA line: oops before any section",
                          "Skipping malformed ARPA line: x\tword", "Skipping malformed ARPA line: -1\tbad\ufffd\ufffd",
                          "Skipping malformed ARPA line: 1e\tkept\tlater"));
}

TEST(ARPALanguageModel, ValuesThatAreNotFiniteCountAsMalformed) {
  testsupport::LogCapture log;
  const auto model = loadText("infinite.arpa",
                              "\\data\\\n"
                              "\\1-grams:\n"
                              "nan\tnan-word\n"
                              "-inf\tinf-word\n"
                              "-2e38\tbeyond-float\n"  // finite, but not once scaled by ln 10
                              "-1\tkept\tnan\n"        // a back-off that is not finite is 0
                              "\\2-grams:\n"
                              "inf\tkept\tkept\n"
                              "\\end\\\n");
  // -2e38 fits a float, but times 2.3025851 it is about -4.6e38, past the float limit of about
  // 3.4e38. The check therefore has to hold for the scaled value.
  EXPECT_EQ(model.unigrams.size(), 1u);
  EXPECT_EQ(model.unigrams.at("kept"), (Entry{-2.3025851f, 0.0f}));
  EXPECT_TRUE(model.bigrams.empty());
  // One warning each for the nan, -inf and -2e38 unigrams and for the inf bigram. The nan back-off
  // of "kept" costs neither the entry nor a warning.
  EXPECT_EQ(log.messages("ARPALanguageModel").size(), 4u);
}

TEST(ARPALanguageModel, LineEnds) {
  // Windows line ends, no final line break, and lines longer than one read.
  const std::string longWord(70000, 'w');
  const auto model =
      loadText("crlf.arpa", "\\data\\\r\n\\1-grams:\r\n-1\tone\r\n-2\t" + longWord + "\r\n-3\tlast\r\n\\end\\");
  EXPECT_EQ(model.unigrams.size(), 3u);
  // Found under "one" and not "one\r": the carriage return belongs to the line end, not to the
  // word.
  EXPECT_EQ(model.unigrams.at("one").logProb, -2.3025851f);
  EXPECT_EQ(model.unigrams.at(longWord).logProb, -2.0f * 2.3025851f);
  EXPECT_EQ(model.unigrams.at("last").logProb, -3.0f * 2.3025851f);
}

// A file that is no ARPA model is refused saying why, not read as an empty
// model; the counts of its header are checked, never used to reserve memory.
TEST(ARPALanguageModel, FilesThatAreNoModelAreRefused) {
  // A valid ending shared by several cases, so that only what stands before it can be the reason
  // for the refusal.
  const std::string entries = "\\1-grams:\n-1\tword\n\\end\\\n";
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of "ELF" would be one.
  std::string binary =
      "\x7f"
      "ELF\x02\x01\x01";
  // 37 is odd, so k * 37 modulo 256 runs through all byte values, zero included, 16 times over.
  for (int k = 0; k < 4096; ++k) binary += static_cast<char>((k * 37) & 0xff);
  std::string preamble;
  while (preamble.size() <= (1u << 20)) preamble += "a comment line that goes on\n";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"binary", binary, "it holds binary data before its \\data\\ line"},
      {"text without a header", "hello\tworld\n" + entries, "there is no \\data\\ line"},
      {"empty", "", "there is no \\data\\ line"},
      {"a long preamble", preamble + "\\data\\\n" + entries, "its first 1 MiB holds no \\data\\ line"},
      {"one line without end", "\\data\\\n" + std::string(1100000, 'a'), "a line is longer than 1 MiB"},
      {"cut short", "\\data\\\nngram 1=2\n\\1-grams:\n-1\tword\n-2\tother\n", "there is no \\end\\ line"},
      {"counts of 10^15", "\\data\\\nngram 1=1000000000000000\n" + entries,
       "\"ngram 1=1000000000000000\" is not a count of entries the file could hold"},
      {"a count that is no number", "\\data\\\nngram 1=many\n" + entries,
       "\"ngram 1=many\" is not a count of entries the file could hold"},
      {"no unigram", "\\data\\\nngram 1=0\n\\1-grams:\nnot-a-number\tword\n\\end\\\n", "it holds no unigram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = scratchRoot() / "arpa" / "refused.arpa";
    writeFile(path, c.text);
    const auto e = expectThrown<ARPAError>([&] { ARPALanguageModel::load(path); });
    EXPECT_EQ(e.kind(), ARPAError::Kind::notArpa);
    // Compares the whole message, so the path and the exact reason are both part of what callers
    // can rely on.
    EXPECT_EQ(e.description(), "Not an ARPA language model: " + path.string() + ": " + c.reason);
  }
}

TEST(ARPALanguageModel, Scoring) {
  ARPALanguageModel model;
  // Entries are {logProb, back-off}, set here directly as natural logarithms, so no scaling
  // applies.
  model.unigrams = {{"the", {-1.0f, -0.7f}}, {"cat", {-2.0f, 0.0f}}};
  // The back-off of -9 would turn the first score below into -9.5 if it were added by mistake.
  model.bigrams = {{"the", {{"cat", {-0.5f, -9.0f}}}}};
  EXPECT_FLOAT_EQ(model.score("cat", "the"), -0.5f);  // the bigram, its back-off unused
  // No bigram and no unigram for "dog": the back-off of "the" is added to the score of an unlisted
  // word, -0.7 - 23.026 = -23.726.
  EXPECT_FLOAT_EQ(model.score("dog", "the"), -0.7f - 23.026f);
  EXPECT_FLOAT_EQ(model.score("the", "cat"), -1.0f);      // back-off 0
  EXPECT_FLOAT_EQ(model.score("cat", "unknown"), -2.0f);  // a previous word that is not listed
  EXPECT_FLOAT_EQ(model.score("cat"), -2.0f);
  EXPECT_FLOAT_EQ(model.score("dog"), -23.026f);
  // An empty model still scores, with no back-off to add.
  EXPECT_FLOAT_EQ(ARPALanguageModel().score("anything", "else"), -23.026f);
}

TEST(ARPALanguageModel, UnopenableFiles) {
  // The second path exists but is a folder, which must be refused before any reading.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {scratchRoot() / "arpa" / "missing.arpa", "No such file or directory"},
      {scratchRoot(), "not a regular file"},
  };
  for (const auto& c : cases) {
    const auto e = expectThrown<ARPAError>([&] { ARPALanguageModel::load(c.first); });
    EXPECT_EQ(e.description(), "Cannot open ARPA file: " + c.first.string() + ": " + c.second);
  }
}
