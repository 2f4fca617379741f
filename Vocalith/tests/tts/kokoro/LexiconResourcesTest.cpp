/*
 * Checks the resources that Kokoro synthesis reads besides its models: the pronunciation lexicon,
 * the check that unknown words can be turned into phonemes, and the voice embeddings. The lexicon
 * tests write a JSON file, load it through a cache owned by the test and compare maps, messages
 * and log lines. The availability tests fill the shared lexicon cache first, since the check looks
 * words up there. The voice tests use static caches, which they clear on both sides of a test, and
 * follow a voice from its file through the choice of a vector to the fallback on the default
 * voice.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "KokoroFixture.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/PhonemeLexicon.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using LexiconCache = KokoroSynthesizer::LexiconCache;
using Symbols = LexiconCache::SymbolSet;

// One member of a word map: `word` with `symbols` times the symbol "h".
std::string entryJson(const std::string& word, std::size_t symbols) {
  std::string text = "\"" + word + "\": [";
  // Puts a comma before every symbol but the first: three symbols give ["h","h","h"], and none
  // gives an empty array.
  for (std::size_t i = 0; i < symbols; ++i) text += i == 0 ? "\"h\"" : ",\"h\"";
  return text + "]";
}

// The most symbols one chunk of the model holds besides its boundary tokens.
constexpr std::size_t kChunkSymbols = kokorofixture::kFifteenSecondTokens - 2;

// GoogleTest builds a new fixture for each test, so the cache starts empty every time while the
// calls within one test share it.
class LexiconCacheTest : public kokorotest::KokoroTest {
 protected:
  fs::path file() const { return root_ / "us_lexicon_cache.json"; }
  // Returns the bare message, without the prefix that description() adds for the kind, or "loaded"
  // when nothing is thrown. The optional reason stands for a download that failed earlier.
  std::string missingText(const std::optional<std::string>& absentReason = std::nullopt) {
    try {
      // Takes the folder and finds the file by its fixed name, whereas load() is given the file
      // itself.
      cache_.loadIfNeeded(root_, symbols_, absentReason);
    } catch (const TTSError& e) {
      return e.message();
    }
    return "loaded";
  }
  LexiconCache cache_;
  // The symbols the model is taken to know. "O" and "Q" are left out on purpose, so that the tests
  // can watch them being dropped.
  const Symbols symbols_{"h", "\u0259", "l", "k", "\u00E6", "t"};
};

TEST_F(LexiconCacheTest, UnknownSymbolsAreDroppedAndWordsStay) {
  // Other members are passed over whatever they hold; of a word or map given
  // twice the later one counts.
  writeFile(file(), R"({"other": {"lower": [1, {"caseSensitive": []}]}, "lower": {"zzz": ["h"]},
                        "lower": {"hello": ["k"], "hello": ["h", "ə", "l", "O"], "zzz": ["Q"]},
                        "caseSensitive": {"Cat": ["k", "æ", "t"]}, "other": 1})");
  // The second "lower" replaces the first, and within it the second "hello" replaces the first.
  // Dropping "O" leaves three symbols for "hello", and dropping "Q" leaves "zzz" as a word with
  // none. The "caseSensitive" nested inside "other" must not be mistaken for the real one.
  EXPECT_TRUE(cache_.load(file(), symbols_));
  EXPECT_EQ(cache_.wordToPhonemes().toMap(), (PhonemeLexicon::Map{{"hello", {"h", "\u0259", "l"}}, {"zzz", {}}}));
  EXPECT_EQ(cache_.caseSensitiveWordToPhonemes().toMap(), (PhonemeLexicon::Map{{"Cat", {"k", "\u00E6", "t"}}}));
  // The log counts only the words under "lower", while the statistics below add "Cat" and reach
  // three.
  EXPECT_EQ(messages("KokoroSynthesizer"), std::vector<std::string>{"Loaded lexicon cache: 2 entries"});
  const auto statistics = cache_.statistics();
  EXPECT_EQ(statistics.entryCount, 3);
  EXPECT_EQ(statistics.symbolCount, 6);
  // Words and symbols together make 17 characters: "hello" 5 and its symbols 3, "zzz" 3, "Cat" 3
  // and its symbols 3. The schwa and the ash count as one each; in UTF-8 bytes the sum would be
  // 19.
  EXPECT_EQ(statistics.textLength, 5 + 3 + 3 + 3 + 3);
}

TEST_F(LexiconCacheTest, UnusableFiles) {
  const std::string missing = "Missing lexicon cache (expected us_lexicon_cache.json)";
  // Missing file: false and nothing logged.
  EXPECT_FALSE(cache_.load(file(), symbols_));
  EXPECT_EQ(missingText(), missing);
  // A file that is there without a word to keep under "lower" (none, or only
  // words longer than a chunk holds): false, and the text names it.
  writeFile(file(), R"({"lower": {}, "caseSensitive": {}})");
  EXPECT_EQ(missingText(), missing + ": us_lexicon_cache.json has no word under \"lower\"");
  EXPECT_TRUE(messages("KokoroSynthesizer").empty());
  // One symbol over the limit, and it is the only word. The message then adds the limit, which
  // tells this file from one with no words at all.
  writeFile(file(), "{\"lower\": {" + entryJson("long", kChunkSymbols + 1) + "}, \"caseSensitive\": {}}");
  EXPECT_FALSE(cache_.load(file(), symbols_));
  EXPECT_EQ(missingText(), missing + ": us_lexicon_cache.json has no word under \"lower\" of at most " +
                               std::to_string(kChunkSymbols) + " symbols");
  log_->reset();
  // A file that is there but is no lexicon: the text says why, and so does a warning.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"lower": {"a": ["h"]}})", R"("caseSensitive" is missing)"},
      {R"({"lower": {"a": [1]}, "caseSensitive": {}})", R"("a" holds a value that is not a string)"},
      {R"({"lower": {"a": "h"}, "caseSensitive": {}})", R"("a" is not an array)"},
      {R"({"lower": [], "caseSensitive": {}})", R"("lower" is not an object)"},
      {R"({"lower": {"a": [["h"]]}, "caseSensitive": {}})", R"("a" holds a value that is not a string)"},
      {"[", "the document is not an object"},
      {"7", "the document is not an object"},
      {"{} {}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"{\"lower\": {\"caf\xE9\": [\"h\"]}, \"caseSensitive\": {}}",
       "parse error at line 1, column 17: syntax error while parsing object key - invalid string: ill-formed UTF-8 "
       "byte; expected string literal"},
      {R"({"lower": {")" + std::string(100, 'w') + R"(": 1}, "caseSensitive": {}})",
       "\"" + std::string(40, 'w') + "\u2026\" is not an array"},
  };
  // The columns follow from the texts. In "{} {}" the second brace is the fourth character. The
  // byte E9 opens a longer UTF-8 sequence, and the quote after it, at column 17, cannot continue
  // it. A long key is cut in the message, so 100 letters show as 40 and an ellipsis.
  for (const auto& c : cases) {
    log_->reset();
    writeFile(file(), c.text);
    // The same reason goes to the caller and to the log, each with its own opening.
    const std::string reason = "us_lexicon_cache.json is not a lexicon: " + c.reason;
    EXPECT_EQ(missingText(), missing + ": " + reason) << c.text;
    EXPECT_EQ(messages("KokoroSynthesizer"), std::vector<std::string>{"Failed to load lexicon cache: " + reason});
  }
  // None of the refused files may leave the cache marked as loaded.
  EXPECT_FALSE(cache_.isLoaded());
}

TEST_F(LexiconCacheTest, FilesTooLargeOrNotRegularAreRefusedWithoutReading) {
  writeFile(file(), R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
  // The content begins as a valid lexicon, so only the size, one byte over the limit, can be the
  // cause of the refusal.
  std::filesystem::resize_file(file(), KokoroLexiconCache::maxFileBytes + 1);  // sparse: nothing is written
  EXPECT_EQ(missingText(),
            "Missing lexicon cache (expected us_lexicon_cache.json): us_lexicon_cache.json is larger than 64 MiB, "
            "the most it may hold");
  // A FIFO would block a plain read until a writer came, /dev/zero would never end.
  std::filesystem::remove(file());
  // Creating a FIFO fails if the name is taken, which is why the large file is removed first. The
  // assertion stops the test if no FIFO could be made.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(missingText(),
            "Missing lexicon cache (expected us_lexicon_cache.json): us_lexicon_cache.json is not a regular file");
  EXPECT_EQ(messages("KokoroSynthesizer").back(),
            "Failed to load lexicon cache: us_lexicon_cache.json is not a regular file");
  std::filesystem::remove(file());
  // The path itself is a link, so the check has to judge what it leads to: a device, not a regular
  // file.
  std::filesystem::create_symlink("/dev/zero", file());
  EXPECT_EQ(missingText(),
            "Missing lexicon cache (expected us_lexicon_cache.json): us_lexicon_cache.json is not a regular file");
}

// An entry that one chunk could not hold would fail every text that holds
// the word; it is skipped, so that the word is spelled out instead.
TEST_F(LexiconCacheTest, EntriesLongerThanAChunkHoldsAreSkipped) {
  const auto entry = entryJson;
  const std::size_t most = kChunkSymbols;
  // A word given again with too many symbols keeps its first entry.
  writeFile(file(), "{\"lower\": {" + entry("hello", 2) + "," + entry("edge", most) + "," + entry("over", most + 1) +
                        "," + entry("huge", 1'000'000) + "," + entry("hello", most + 1) + "}, \"caseSensitive\": {" +
                        entry("Cat", 1) + "," + entry("Long", most + 1) + "}}");
  // Four entries are skipped: "over", "huge", the second "hello" and the case-sensitive "Long".
  // The longer "hello" does not replace the earlier one as a valid duplicate would.
  EXPECT_TRUE(cache_.load(file(), symbols_));
  const PhonemeLexicon lower = cache_.wordToPhonemes();
  EXPECT_EQ(lower.size(), 2u);
  EXPECT_EQ(lower.find("hello"), (PhonemeLexicon::Symbols{"h", "h"}));
  // The limit is inclusive: an entry of exactly this many symbols stays whole, and one more drops
  // it.
  EXPECT_EQ(lower.find("edge")->size(), most);
  EXPECT_FALSE(lower.contains("over"));
  EXPECT_FALSE(lower.contains("huge"));
  EXPECT_EQ(cache_.caseSensitiveWordToPhonemes().toMap(), (PhonemeLexicon::Map{{"Cat", {"h"}}}));
  // The skipped count spans both maps, whereas the loaded count again covers "lower" only, here
  // "hello" and "edge".
  EXPECT_EQ(messages("KokoroSynthesizer"),
            (std::vector<std::string>{"Skipped 4 lexicon entries of more than " + std::to_string(most) + " symbols",
                                      "Loaded lexicon cache: 2 entries"}));
}

TEST_F(LexiconCacheTest, AMissingFileTellsWhyItsDownloadFailed) {
  const std::string download = "Failed to download us_lexicon_cache.json: HTTP error 404";
  // The download's reason is appended only while the file is absent. Once one exists, its own
  // defect is reported and the old reason would mislead.
  EXPECT_EQ(missingText(download), "Missing lexicon cache (expected us_lexicon_cache.json): " + download);
  // A file that is there speaks for itself.
  writeFile(file(), R"({"lower": {}, "caseSensitive": {}})");
  EXPECT_EQ(
      missingText(download),
      "Missing lexicon cache (expected us_lexicon_cache.json): us_lexicon_cache.json has no word under \"lower\"");
}

TEST(PhonemeLexiconTest, LookupsDuplicatesAndLimits) {
  PhonemeLexicon::Builder builder;
  builder.add("hello", {"h", "\u0259", "l", "O"});
  builder.add("cat", {"k", "\u00E6", "t"});
  builder.add("hello", {"h", "O"});  // the later symbols, in the first place
  builder.add("", {});
  const PhonemeLexicon lexicon = builder.build();
  // Four additions make three entries. The assertion guards the access to entry 0 that follows.
  ASSERT_EQ(lexicon.size(), 3u);
  EXPECT_EQ(lexicon.entry(0).word(), "hello");
  EXPECT_EQ(lexicon.find("hello"), (PhonemeLexicon::Symbols{"h", "O"}));
  // A word without symbols is still found: the result holds an empty list, unlike the empty
  // optional for an unknown word.
  EXPECT_EQ(lexicon.find(""), PhonemeLexicon::Symbols{});
  // Lookups match the exact spelling, so neither another case nor a mere prefix finds "hello".
  EXPECT_FALSE(lexicon.find("Hello"));
  EXPECT_FALSE(lexicon.contains("hell"));
  // Two lexicons are equal whatever the order of their words, but the order of symbols within a
  // word counts, as the next comparison shows.
  EXPECT_EQ(lexicon, (PhonemeLexicon{{"cat", {"k", "\u00E6", "t"}}, {"", {}}, {"hello", {"h", "O"}}}));
  EXPECT_FALSE(lexicon == (PhonemeLexicon{{"cat", {"k", "\u00E6", "t"}}, {"", {}}, {"hello", {"O", "h"}}}));
  EXPECT_TRUE(PhonemeLexicon().empty());
  // Many words, so that the table grows.
  PhonemeLexicon::Builder many;
  for (int i = 0; i < 5000; ++i) many.add("w" + std::to_string(i), {std::to_string(i % 7)});
  const PhonemeLexicon big = many.build();
  EXPECT_EQ(big.size(), 5000u);
  // 4999 is 714 times 7 plus 1, so this word was stored with the symbol "1".
  EXPECT_EQ(big.find("w4999"), PhonemeLexicon::Symbols{"1"});
  // Symbols are 16-bit indexes.
  PhonemeLexicon::Builder symbols;
  // addSymbol() appends to the word opened here, so beginWord() has to come first.
  symbols.beginWord("all");
  // These 65536 distinct symbols take the indexes 0 to 65535. One further new symbol has no index
  // left and must throw instead of wrapping round to an earlier one.
  for (int i = 0; i < 65536; ++i) symbols.addSymbol(std::to_string(i));
  EXPECT_THROW(symbols.addSymbol("one more"), std::length_error);
}

TEST_F(LexiconCacheTest, AFailedReReadKeepsTheLoadedLexicon) {
  writeFile(file(), R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
  cache_.loadIfNeeded(root_, symbols_);
  // An empty "caseSensitive" object makes every call read the file again.
  writeFile(file(), R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
  cache_.loadIfNeeded(root_, symbols_);
  EXPECT_EQ(cache_.wordToPhonemes().toMap(), (PhonemeLexicon::Map{{"cat", {"k"}}}));
  writeFile(file(), "{broken");
  // The error is thrown although a usable lexicon is in memory; callers have to expect it on a
  // re-read too. The earlier map stays in place because the new one replaces it only after a
  // complete parse.
  EXPECT_THROW(cache_.loadIfNeeded(root_, symbols_), TTSError);
  EXPECT_TRUE(cache_.isLoaded());
  EXPECT_EQ(cache_.wordToPhonemes().toMap(), (PhonemeLexicon::Map{{"cat", {"k"}}}));
  // Loaded with case-sensitive words: the file is not read again.
  writeFile(file(), R"({"lower": {"hello": ["h"]}, "caseSensitive": {"Cat": ["k"]}})");
  // The case-sensitive map is still empty at this point, so this call does read the file.
  cache_.loadIfNeeded(root_, symbols_);
  std::filesystem::remove(file());
  // With the file gone, a read would throw; returning quietly shows that memory answered.
  cache_.loadIfNeeded(root_, symbols_);
}

// ---- The grapheme-to-phoneme availability check ------------------------------

class G2PAvailabilityTest : public kokorotest::KokoroTest {
 protected:
  // The check looks words up in the shared static cache, so each test loads its own small lexicon
  // there. The models themselves are left out of the folder.
  void SetUp() override {
    KokoroTest::SetUp();
    writeFile(modelFolder() / "us_lexicon_cache.json",
              R"({"lower": {"hello": ["h"], "don't": ["d"]}, "caseSensitive": {}})");
    KokoroSynthesizer::sharedLexiconCache().load(modelFolder() / "us_lexicon_cache.json", {"h", "d", "k"});
  }
  // Returns the message of a refused text, or "passed" when each word is known or the check lets
  // it through.
  std::string failure(const std::string& text) {
    try {
      KokoroSynthesizer::ensureG2PAvailability(text);
    } catch (const TTSError& e) {
      return e.message();
    }
    return "passed";
  }
};

TEST_F(G2PAvailabilityTest, OutOfLexiconWordsNeedTheModels) {
  const std::string prefix = "G2P models unavailable but required for OOV words (";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Hello DON\u2019T - hello!", "passed"},
      {"hello zebra", prefix + "zebra): "},
      {"yak yak yak yak yak yak yak yak yak yak", prefix + "yak): "},
      {"l1 l2 l3 l4 l5 l6 l7 l8 l9 l10 l11 l12", prefix + "l1, l2, l3, l4, l5): "},
      {"m9 m8 m7 m6 m5 m4 m3 m2 m1 a0 a1 a2", prefix + "m2, m3, m4, m5, m6): "},
  };
  // Known words match regardless of case, and the curly apostrophe matches the straight one in the
  // lexicon. Unknown words are listed once each. The last case fits taking the first eight
  // distinct words, sorting them and showing five: m9 down to m2 are gathered, and m2 to m6 are
  // printed. Sorting all twelve would have put a0 first.
  for (const auto& c : cases) {
    const std::string message = failure(c.text);
    // Only the beginning is compared here; after it comes the cause, whose path differs between
    // runs.
    EXPECT_TRUE(message.starts_with(c.expected)) << c.text << " -> " << message;
  }
  EXPECT_TRUE(failure("zebra").ends_with("g2p_vocab.json not found at " + (modelFolder() / "g2p_vocab.json").string()))
      << failure("zebra");
}

TEST_F(G2PAvailabilityTest, InCIAMissingModelIsAWarningOnStandardOutput) {
  setCI("");
  // Capturing has to begin before the check runs, as the warning goes straight to standard output
  // and not to the log.
  testing::internal::CaptureStdout();
  // The same text is refused outside CI. Here the call returns normally and the warning is the
  // only trace.
  EXPECT_EQ(failure("hello zebra"), "passed");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: G2P models unavailable in CI environment. OOV words (zebra) will be skipped or incorrect.\n");
}

TEST_F(G2PAvailabilityTest, LoadableModelsPass) {
  kokorofixture::writeEnglishPair(modelFolder());
  // The text that is refused without models passes once the English pair is in the folder.
  EXPECT_EQ(failure("hello zebra"), "passed");
}

// ---- Voice embeddings ----------------------------------------------------------

class VoiceEmbeddingsTest : public kokorotest::KokoroTest {
 protected:
  // Moves the process into an empty folder of the test, so that a lookup relative to the working
  // directory would meet only files planted there. The voice caches are static and could otherwise
  // answer with vectors from an earlier test.
  void SetUp() override {
    KokoroTest::SetUp();
    KokoroSynthesizer::resetVoiceCaches();
    workingDirectory_ = fs::current_path();
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    // Goes back before the base class tears down, so the process is no longer inside the test's
    // folder by then.
    fs::current_path(workingDirectory_);
    KokoroSynthesizer::resetVoiceCaches();
    KokoroTest::TearDown();
  }
  fs::path voices() const { return modelFolder() / "voices"; }
  // Expects the kind for a missing model as well as returning the message. Broken files carry
  // another kind and have a helper of their own.
  std::string failure(const std::string& voice, std::int64_t count, std::int64_t width) {
    try {
      KokoroSynthesizer::loadVoiceEmbedding(voice, count, width);
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), TTSError::Kind::modelNotFound);
      return e.message();
    }
    return "loaded";
  }
  fs::path workingDirectory_;
};

TEST_F(VoiceEmbeddingsTest, VectorChoiceByTokenCount) {
  const nlohmann::json rows = {{"10", {1, 0}}, {"20", {2, 0}}, {"40", {4, 0}}, {"x", {9, 9}}};
  const struct {
    nlohmann::json json;
    std::int64_t count;
    std::optional<std::vector<float>> expected;
  } cases[] = {
      {{0.5, 1.5}, 3, std::vector<float>{0.5f, 1.5f}},
      {rows, 20, std::vector<float>{2, 0}},
      {rows, 25, std::vector<float>{2, 0}},
      {rows, 100, std::vector<float>{4, 0}},
      {{{"10", {1, 0}}}, 5, std::vector<float>{1, 0}},
      {{{"embedding", {7, 7}}, {"10", {1, 0}}}, 10, std::vector<float>{7, 7}},
      {{{"bf_emma", {3, 3}}, {"10", {1, 0}}}, 10, std::vector<float>{3, 3}},
      {{{"a", {1, "x"}}}, 10, std::nullopt},
      {{{"+5", {5}}, {"-1", {0}}}, 7, std::vector<float>{5}},
      {nlohmann::json::array(), 1, std::vector<float>{}},
      {{1, {2}, 3}, 1, std::nullopt},
      {{{"b", {{"c", {1}}}}, {"d", {3}}}, 1, std::vector<float>{3}},
  };
  // An array is the vector for any count. In an object, "embedding" or the voice's own name beats
  // the numbered rows. Among those the largest key not above the count wins: 25 takes "20" and 100
  // takes "40", while a lone "10" also serves 5. "+5" reads as 5, and "x" is no number. A nested
  // object is not searched, so "d" is used. An empty array yields an empty vector, a mixed one
  // yields nothing.
  for (const auto& c : cases) {
    // Goes through text again so that the parser used for voice files is tested, not only the
    // choice made from its result.
    const auto content = KokoroSynthesizer::parseVoiceFile(c.json.dump());
    EXPECT_EQ(KokoroSynthesizer::vectorFromPayload(content, "bf_emma", c.count), c.expected) << c.json.dump();
  }
  // A member given twice: the later value counts.
  const auto twice = KokoroSynthesizer::parseVoiceFile(R"({"a": [1], "a": "x", "b": [2], "b": [3]})");
  // The later "a" is a string and hides the usable first one, so the choice moves on to "b" and
  // its later value.
  EXPECT_EQ(KokoroSynthesizer::vectorFromPayload(twice, "bf_emma", 1), std::vector<float>{3});
}

TEST_F(VoiceEmbeddingsTest, FilesAreFoundParsedOnceAndFallBackToTheDefaultVoice) {
  writeFile(voices() / "af_heart.json", "[3, 4]");
  writeFile(voices() / "bf_emma.json", R"({"10": [1, 0], "20": [0, 1]})");
  // A count of 25 selects the row "20", which is [0, 1] with length 1. The last argument is the
  // width the vector must have.
  auto data = KokoroSynthesizer::loadVoiceEmbedding("bf_emma", 25, 2);
  EXPECT_EQ(data.voiceID, "bf_emma");
  EXPECT_EQ(data.vector, (std::vector<float>{0, 1}));
  EXPECT_EQ(messages("KokoroSynthesizer").back(), "Loaded voice embedding: bf_emma, dim=2, l2norm=1.000");
  // The second request reuses it, also after the file changed.
  writeFile(voices() / "bf_emma.json", "[9, 9]");
  // The changed file would give [9, 9]; the old vector shows that the parsed content came from the
  // cache.
  EXPECT_EQ(KokoroSynthesizer::loadVoiceEmbedding("bf_emma", 25, 2).vector, (std::vector<float>{0, 1}));
  EXPECT_EQ(messages("KokoroSynthesizer").back(), "Reusing cached voice embedding: bf_emma, dim=2, l2norm=1.000");
  EXPECT_EQ(log_->entries("KokoroSynthesizer").back().level, unilog::Level::Debug);

  // Missing voice: warning, then the default voice.
  data = KokoroSynthesizer::loadVoiceEmbedding("am_adam", 25, 2);
  EXPECT_EQ(data.voiceID, "af_heart");
  // The default voice holds [3, 4], whose length is the root of 9 + 16, that is 5.
  EXPECT_FLOAT_EQ(data.l2Norm, 5.0f);
  const auto lines = messages("KokoroSynthesizer");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Voice embedding for am_adam not found; falling back to af_heart"),
            lines.end());
  // A vector one short of the width: no fallback.
  EXPECT_EQ(failure("bf_emma", 25, 3), "Voice embedding for bf_emma has unexpected length (expected 3, got 2)");
  // A file without a usable vector falls back too.
  writeFile(voices() / "am_echo.json", R"({"a": ["x"]})");
  EXPECT_EQ(KokoroSynthesizer::loadVoiceEmbedding("am_echo", 1, 2).voiceID, "af_heart");
}

TEST_F(VoiceEmbeddingsTest, OnlyTheVoicesFolderIsRead) {
  writeFile(voices() / "bf_emma.json", "[1, 1]");
  // Decoys at two places relative to the working directory. Each file holds a different vector, so
  // the result tells which one was read.
  writeFile(root_ / "work" / "voices" / "bf_emma.json", "[2, 2]");
  writeFile(root_ / "work" / "bf_emma.json", "[3, 3]");
  EXPECT_EQ(KokoroSynthesizer::loadVoiceEmbedding("bf_emma", 1, 2).vector, (std::vector<float>{1, 1}));
  // A folder the caller names.
  writeFile(root_ / "mine" / "am_adam.json", "[4, 4]");
  // "am_adam" exists only in the folder passed here, so finding it proves that the argument is
  // used.
  EXPECT_EQ(KokoroSynthesizer::loadVoiceEmbedding("am_adam", 1, 2, root_ / "mine").vector, (std::vector<float>{4, 4}));
  // The default voice alone: no fallback warning, the cache's path named.
  log_->reset();
  EXPECT_EQ(failure("af_heart", 1, 2),
            "Voice embedding unavailable for af_heart; checked " + (voices() / "af_heart.json").string());
  // When the default voice itself is missing there is nothing to fall back to, and no line may
  // claim otherwise.
  for (const std::string& line : messages("KokoroSynthesizer")) EXPECT_EQ(line.find("falling back"), std::string::npos);
}

TEST_F(VoiceEmbeddingsTest, BrokenFilesAreNamedAndValuesMustBeFiniteFloats) {
  // Counterpart of failure() for files that exist but cannot be used: it expects the kind for a
  // corrupted model.
  const auto corrupted = [&](const std::string& voice) {
    try {
      KokoroSynthesizer::loadVoiceEmbedding(voice, 1, 2);
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), TTSError::Kind::corruptedModel) << e.message();
      return e.message();
    }
    return std::string("loaded");
  };
  const struct {
    const char* voice;
    const char* content;
    const char* reason;
  } cases[] = {
      {"am_echo", "not json", "not valid JSON"},
      {"am_puck", "42", "holds neither an array nor an object"},
      {"am_liam", "[1e39, 0]", "no array of numbers that fit a 32-bit float"},
      {"am_eric", R"({"10": [1, -1e300]})", "no array of numbers that fit a 32-bit float"},
      {"am_fenrir", "[1, 2] [3]", "not valid JSON"},
  };
  // Without a usable default voice the broken file itself is the error.
  for (const auto& c : cases) {
    const fs::path file = voices() / (std::string(c.voice) + ".json");
    writeFile(file, c.content);
    EXPECT_EQ(corrupted(c.voice), "voice file " + file.string() + " (" + c.reason + ")") << c.content;
  }
  // Too large, or no regular file: refused without reading (a FIFO would block).
  const fs::path large = voices() / "am_onyx.json";
  writeFile(large, "[3, 4]");
  // The text at the start would be a valid voice; the size alone, one byte over the limit, causes
  // the refusal.
  fs::resize_file(large, KokoroSynthesizer::maxVoiceFileBytes + 1);
  EXPECT_EQ(corrupted("am_onyx"), "voice file " + large.string() + " (larger than 32 MiB, the most it may hold)");
  const fs::path fifo = voices() / "am_santa.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(corrupted("am_santa"), "voice file " + fifo.string() + " (not a regular file)");
  const fs::path zero = voices() / "am_adam.json";
  fs::create_symlink("/dev/zero", zero);
  EXPECT_EQ(corrupted("am_adam"), "voice file " + zero.string() + " (not a regular file)");
  // With one, each falls back and the warning names the file.
  writeFile(voices() / "af_heart.json", "[3, 4]");
  // Drops whatever the loads above left in the static caches, so the next round starts from the
  // files again.
  KokoroSynthesizer::resetVoiceCaches();
  for (const auto& c : cases) {
    log_->reset();
    EXPECT_EQ(KokoroSynthesizer::loadVoiceEmbedding(c.voice, 1, 2).voiceID, "af_heart") << c.content;
    const auto lines = messages("KokoroSynthesizer");
    const std::string file = (voices() / (std::string(c.voice) + ".json")).string();
    // Only the path is looked for, in any of the lines, so the wording of the warning may change
    // without breaking this.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(file) != std::string::npos;
    })) << c.content;
  }
  // Ids that are not plain file names never reach a path.
  writeFile(root_ / "secret.json", "[5, 5]");
  try {
    // The list names a file that exists and holds a valid array, so only the check of the id can
    // stop the read. It has to come before any candidate is opened.
    KokoroSynthesizer::loadVoicePayload("../secret", {root_ / "secret.json"});
    ADD_FAILURE() << "read outside the voices";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.message(), "Voice embedding unavailable for ../secret: invalid voice id");
  }
}

TEST_F(VoiceEmbeddingsTest, OneVectorPerDistinctTokenCount) {
  writeFile(voices() / "af_heart.json", R"({"2": [1, 0], "5": [0, 1]})");
  // Only the number of input ids matters here: the chunks have 2, 6 and 2 tokens, and the two
  // equal ones share a vector.
  std::vector<KokoroSynthesizer::ChunkEntry> entries(3);
  entries[0].inputIds.assign(2, 0);
  entries[1].inputIds.assign(6, 0);
  entries[2].inputIds.assign(2, 0);
  const auto embeddings = KokoroSynthesizer::loadVoiceEmbeddings("af_heart", entries, 2);
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings.at(2).vector, (std::vector<float>{1, 0}));
  // Results are keyed by the chunk's token count and not by the row used: 6 is the key, although
  // its vector comes from the row "5".
  EXPECT_EQ(embeddings.at(6).vector, (std::vector<float>{0, 1}));
  EXPECT_TRUE(KokoroSynthesizer::hasCachedVoicePayload("af_heart"));
  // The chosen vector is remembered under the same count, so a later request for 6 tokens need not
  // choose again.
  EXPECT_EQ(KokoroSynthesizer::cachedVoiceVector("af_heart", 6), (std::vector<float>{0, 1}));
}

}  // namespace
}  // namespace vocalith
