/*
 * Checks how a custom pronunciation lexicon is read, indexed and searched. Text goes through
 * parse, which splits a line into a word and its phonemes and cuts the phonemes into symbols; load
 * does the same for a file. A lookup tries the word as written, then in lower case, then by its
 * normalised key, and returns a null pointer when all three fail. Bad content is reported as a
 * TTSError, a file that cannot be read as a filesystem_error. Each test builds its own lexicons,
 * so their order does not matter.
 */
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/HostileFiles.hpp"
#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/TTSError.hpp"

using namespace vocalith;
using Symbols = std::vector<std::string>;
using ::testing::Pointee;

// The first "=" separates word from phonemes, so "x=a=b" gives x the symbols "a", "=" and "b".
// White space around both sides is trimmed, and a run of it between phonemes becomes one " "
// symbol.
TEST(CustomLexiconTest, ParsesLinesIntoSymbols) {
  const TtsCustomLexicon lexicon = TtsCustomLexicon::parse(
      "# names\n"
      "kokoro = k\u02C8Ok\u0259\u0279O\r\n"
      "\n"
      "a = h  \u0259\n"
      "x=a=b\n"
      "  New York\t=\tn\u02C8u j\u02C8\u0254\u0279k  \n"
      "caf\u00E9 = k a f e\u0301\n"
      "kokoro = k O\n");
  EXPECT_THAT(lexicon.phonemes("kokoro"), Pointee(Symbols{"k", " ", "O"}));  // the later line wins
  EXPECT_THAT(lexicon.phonemes("a"), Pointee(Symbols{"h", " ", "\u0259"}));
  EXPECT_THAT(lexicon.phonemes("x"), Pointee(Symbols{"a", "=", "b"}));
  EXPECT_THAT(lexicon.phonemes("New York"),
              Pointee(Symbols{"n", "\u02C8", "u", " ", "j", "\u02C8", "\u0254", "\u0279", "k"}));
  // A letter with its combining mark is one symbol.
  EXPECT_THAT(lexicon.phonemes("caf\u00E9"), Pointee(Symbols{"k", " ", "a", " ", "f", " ", "e\u0301"}));
  // Six lines hold entries but "kokoro" appears twice, which leaves five.
  EXPECT_EQ(lexicon.entries().size(), 5u);
  // A "#" after leading white space still starts a comment.
  EXPECT_TRUE(TtsCustomLexicon::parse("# only a comment\n\n   \n\t# another\n").isEmpty());
  EXPECT_TRUE(TtsCustomLexicon().isEmpty());
}

TEST(CustomLexiconTest, SymbolsOfOneEntry) {
  EXPECT_EQ(TtsCustomLexicon::phonemeTokens("k\u02C8Ok\u0259\u0279O"),
            (Symbols{"k", "\u02C8", "O", "k", "\u0259", "\u0279", "O"}));
  EXPECT_EQ(TtsCustomLexicon::phonemeTokens("h\u0259 l\u02C8O"),
            TtsCustomLexicon::phonemeTokens("h\u0259 \t l\u02C8O"));
  // White space alone gives no symbols, the case parse reports as empty phonemes.
  EXPECT_TRUE(TtsCustomLexicon::phonemeTokens(" \t ").empty());
}

TEST(CustomLexiconTest, FormatErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"=abc", "Invalid lexicon format at line 1: empty word"},
      {"a=b\n# c\nfoo=", "Invalid lexicon format at line 3: empty phonemes for 'foo'"},
      {"a=b\nno separator", "Invalid lexicon format at line 2: missing '=' separator"},
      // Every line break ends a line: CR LF makes an empty line between.
      {"a=b\r\nbad", "Invalid lexicon format at line 3: missing '=' separator"},
      {"a=b\u2028bad", "Invalid lexicon format at line 2: missing '=' separator"},
      {"word = \u3000", "Invalid lexicon format at line 1: empty phonemes for 'word'"},
  };
  for (const Case& c : cases) {
    try {
      TtsCustomLexicon::parse(c.text);
      // Reached only when parse throws nothing; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), SynthesisErrorKind::processingFailed);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.description(), std::string("Processing failed: ") + c.message);
    }
  }
}

// The key keeps letters, digits and apostrophes, in lower case and with accents composed.
// Everything else is dropped without a gap, so "R2-D2" becomes "r2d2", and a word of punctuation
// alone has an empty key.
TEST(CustomLexiconTest, NormalizedKeys) {
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("Don\u2019t!"), "don't");
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("A.I."), "ai");
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("R2-D2"), "r2d2");
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("!!!"), "");
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("CAFE\u0301"), "caf\u00E9");
  EXPECT_EQ(TtsCustomLexicon::normalizedKey("STRA\u00DFE"), "stra\u00DFe");
}

TEST(CustomLexiconTest, LookupsFallBackToLowerCaseThenNormalised) {
  // "Nice" and "nice" share one lower-case form, so "NICE" has two candidates; the entry already
  // in lower case is preferred, while "Nice" still finds its own entry by the exact match.
  const TtsCustomLexicon lexicon(
      {{"Nice", {"n", "i", "s"}}, {"nice", {"n", "a", "I", "s"}}, {"Don't", {"d"}}, {"!!!", {"w"}}});
  EXPECT_THAT(lexicon.phonemes("NICE"), Pointee(Symbols{"n", "a", "I", "s"}));  // the canonical candidate
  EXPECT_THAT(lexicon.phonemes("Nice"), Pointee(Symbols{"n", "i", "s"}));
  EXPECT_THAT(lexicon.phonemes("DON'T"), Pointee(Symbols{"d"}));
  EXPECT_THAT(lexicon.phonemes("don\u2019t"), Pointee(Symbols{"d"}));
  // The apostrophe is part of the normalised key, so "dont" does not match "don't".
  EXPECT_EQ(lexicon.phonemes("DONT"), nullptr);
  EXPECT_THAT(lexicon.phonemes("!!!"), Pointee(Symbols{"w"}));
  // An empty key is left out of the index; otherwise any word made only of punctuation could match
  // the entry for "!!!".
  EXPECT_EQ(lexicon.normalizedEntries().count(""), 0u);
}

TEST(CustomLexiconTest, CandidatesChosenIndependentlyOfOrder) {
  // Neither word is lower case: the one that sorts first wins ("APPLE" < "Apple").
  const TtsCustomLexicon lexicon({{"Apple", {"b"}}, {"APPLE", {"a"}}});
  EXPECT_THAT(lexicon.phonemes("apple"), Pointee(Symbols{"a"}));
  // "A.I." and "AI" share the normalised key "ai"; neither is canonical.
  const TtsCustomLexicon initials({{"A.I.", {"x"}}, {"AI", {"y"}}, {"ai", {"z"}}});
  // "ai" equals its own normalised key and so beats "A.I.", although "A.I." sorts first.
  EXPECT_EQ(*initials.normalizedEntries().at("ai"), Symbols{"z"});
  const TtsCustomLexicon withoutCanonical({{"A.I.", {"x"}}, {"Ai", {"y"}}});
  // With no canonical entry the sort order decides: "." comes before "i", so "A.I." precedes "Ai".
  EXPECT_EQ(*withoutCanonical.normalizedEntries().at("ai"), Symbols{"x"});
}

TEST(CustomLexiconTest, KeysCompareUnderCanonicalEquivalence) {
  const TtsCustomLexicon lexicon = TtsCustomLexicon::parse("Caf\u00E9 = k\n");
  // The entry is stored with a composed accent and asked for with a decomposed one. The three
  // lookups match as written, in lower case, and by the normalised key, which drops the "!".
  EXPECT_THAT(lexicon.phonemes("Cafe\u0301"), Pointee(Symbols{"k"}));
  EXPECT_THAT(lexicon.phonemes("CAFE\u0301"), Pointee(Symbols{"k"}));
  EXPECT_THAT(lexicon.phonemes("cafe\u0301!"), Pointee(Symbols{"k"}));
  // The two spellings are one word: the later line wins.
  const TtsCustomLexicon twice = TtsCustomLexicon::parse("caf\u00E9 = a\ncafe\u0301 = b\n");
  EXPECT_EQ(twice.entries().size(), 1u);
  EXPECT_THAT(twice.phonemes("caf\u00E9"), Pointee(Symbols{"b"}));
}

TEST(CustomLexiconTest, MergedEntriesReplaceTheReceivers) {
  const TtsCustomLexicon base({{"tomato", {"a"}}, {"Kokoro", {"k"}}});
  const TtsCustomLexicon merged = base.merged(TtsCustomLexicon(TtsCustomLexicon::Entries{{"tomato", {"b"}}}));
  EXPECT_THAT(merged.phonemes("tomato"), Pointee(Symbols{"b"}));
  // Found through the lower-case form, so the merged lexicon must index the receiver's entries as
  // well as the argument's.
  EXPECT_THAT(merged.phonemes("kokoro"), Pointee(Symbols{"k"}));
  // Merging makes a new lexicon and leaves the receiver as it was.
  EXPECT_THAT(base.phonemes("tomato"), Pointee(Symbols{"a"}));
}

TEST(CustomLexiconTest, LoadReadsUtf8Files) {
  const auto dir = ttstest::scratchDir();
  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // opens the file.
  std::ofstream(dir / "lexicon.txt") << "kokoro=kO\n";
  EXPECT_THAT(TtsCustomLexicon::load(dir / "lexicon.txt").phonemes("Kokoro"), Pointee(Symbols{"k", "O"}));

  // The byte E9 would start a three-byte UTF-8 sequence, but "=" cannot continue one, so the file
  // is not valid UTF-8.
  std::ofstream(dir / "latin1.txt") << "caf\xE9=k\n";
  EXPECT_THROW(TtsCustomLexicon::load(dir / "latin1.txt"), std::filesystem::filesystem_error);
  EXPECT_THROW(TtsCustomLexicon::load(dir / "missing.txt"), std::filesystem::filesystem_error);
  std::ofstream(dir / "bad.txt") << "ok=o\nbad\n";
  EXPECT_THROW(TtsCustomLexicon::load(dir / "bad.txt"), TTSError);
}

TEST(CustomLexiconTest, TextsBeyondTheLimitAreRefused) {
  // One long word, as large as a lexicon may be and then one byte more.
  std::string text = std::string(TtsCustomLexicon::maxTextBytes - 2, 'w') + "=x";
  // The "=x" fills the two bytes left free, so the text is exactly at the limit and still
  // accepted.
  EXPECT_EQ(TtsCustomLexicon::parse(text).entries().size(), 1u);
  // The line break adds no entry and no format error, so the size alone causes the refusal.
  text += '\n';
  try {
    TtsCustomLexicon::parse(text);
    ADD_FAILURE() << "parsed";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.message(), "The custom lexicon is larger than 4 MiB");
  }
}

TEST(CustomLexiconTest, FilesThatCannotBeReadWholeAreRefusedAtOnceByName) {
  const auto file = ttstest::scratchDir() / "unreadable" / "lexicon.txt";
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    testsupport::placeHostileFile(file, kind, TtsCustomLexicon::maxTextBytes);
    try {
      TtsCustomLexicon::load(file);
      ADD_FAILURE() << kindName << " was read";
    } catch (const std::filesystem::filesystem_error& e) {
      // The error carries the path, so a caller can tell the user which file was refused.
      EXPECT_EQ(e.path1(), file) << kindName;
      const std::string what = e.what();
      // Only the oversized file has its error code checked; the other kinds are told apart by the
      // message.
      if (kind == testsupport::HostileFile::oversized) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::file_too_large));
        EXPECT_NE(what.find("The custom lexicon is larger than 4 MiB"), std::string::npos) << what;
      } else {
        EXPECT_NE(what.find("Cannot read the custom lexicon: Not a regular file"), std::string::npos) << what;
      }
    }
  }
}
