// The Kokoro vocabulary: the forms of "vocab_index.json", its errors, how often
// the file is read, and the download from the model hub when it is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "KokoroFixture.hpp"
#include "support/HostileFiles.hpp"
#include "support/ScopedDownloadConfig.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using kokorotest::KokoroTest;
using Vocabulary = KokoroVocabulary::Vocabulary;

class KokoroVocabularyTest : public KokoroTest {
 protected:
  // The path the vocabulary reads by itself; the tests put a file there or leave it absent to
  // choose between reading and downloading.
  fs::path file() const { return modelFolder() / "vocab_index.json"; }
  // The TTSError a load fails with (its kind and description).
  std::pair<TTSError::Kind, std::string> loadFailure(KokoroVocabulary& vocabulary) {
    try {
      vocabulary.loadVocabulary();
    } catch (const TTSError& e) {
      return {e.kind(), e.description()};
    }
    // A load that succeeds is recorded as a failure here, and the empty pair lets the caller's
    // comparison go on.
    ADD_FAILURE() << "no error";
    return {};
  }
};

TEST_F(KokoroVocabularyTest, FormsOfTheVocabObject) {
  const struct {
    const char* json;
    Vocabulary expected;
    const char* line;
  } cases[] = {
      {R"({"vocab": {"a": 1, "b": 2}})", {{"a", 1}, {"b", 2}}, "Loaded 2 vocabulary entries from integer map"},
      // A whole number written with a point is still a token.
      {R"({"vocab": {"a": 3, "b": 4.0, "c": -0.0}})",
       {{"a", 3}, {"b", 4}, {"c", 0}},
       "Loaded 3 vocabulary entries from generic map"},
      {R"({"vocab": {}, "other": 1})", {}, "Loaded 0 vocabulary entries from integer map"},
      // The first and the last token of the model.
      {R"({"vocab": {"$": 0, "a": 177}})", {{"$", 0}, {"a", 177}}, "Loaded 2 vocabulary entries from integer map"},
      // Symbols are kept in NFC.
      {R"({"vocab": {"e\u0301": 7}})", {{"\u00E9", 7}}, "Loaded 1 vocabulary entries from integer map"},
  };
  // One value written with a point moves the whole file from the "integer map" to the "generic
  // map" line, even though 4.0 and -0.0 become the plain tokens 4 and 0. In the NFC case the
  // letter e followed by U+0301 is stored as the single character U+00E9, so a lookup has to use
  // the composed form.
  for (const auto& c : cases) {
    writeFile(file(), c.json);
    log_->reset();
    // A new object for each case, since getVocabulary() on a loaded one would return the earlier
    // map without opening the file.
    KokoroVocabulary vocabulary;
    EXPECT_EQ(vocabulary.getVocabulary(), c.expected) << c.json;
    EXPECT_TRUE(vocabulary.isLoaded());
    EXPECT_EQ(messages("KokoroVocabulary"), std::vector<std::string>{c.line}) << c.json;
  }
}

TEST_F(KokoroVocabularyTest, UnusableFilesFailAndKeepTheLoadedMap) {
  writeFile(file(), R"({"vocab": {"a": 1}})");
  KokoroVocabulary vocabulary;
  // The map with "a" is the state every failure below must leave untouched.
  vocabulary.loadVocabulary();
  // Each error names the file and what is wrong with it.
  const std::string unexpected = "Unexpected Kokoro vocabulary format: " + file().string() + ": ";
  const std::string missing = "Missing 'vocab' key in Kokoro vocabulary: " + file().string() + ": ";
  const struct {
    const char* json;
    std::string error;
    const char* line;
  } cases[] = {
      {"[1, 2]", unexpected + "the document is not an object", "Unexpected vocabulary JSON structure"},
      {"{\"vocab\": ",
       unexpected + "it is not JSON: parse error at line 1, column 11: syntax error while parsing value - unexpected "
                    "end of input; expected '[', '{', or a literal",
       "Unexpected vocabulary JSON structure"},
      {R"({"words": {}})", missing + "the document has no \"vocab\" member", "Missing 'vocab' key in vocabulary JSON"},
      {R"({"vocab": ["a"]})", missing + "\"vocab\" is not an object", "Missing 'vocab' key in vocabulary JSON"},
  };
  // The truncated document is ten characters long, so the parser reports the end of input at
  // column 11. The error carries the path and the detail, while the log line stays short and
  // general.
  for (const auto& c : cases) {
    writeFile(file(), c.json);
    log_->reset();
    EXPECT_EQ(loadFailure(vocabulary),
              std::make_pair(TTSError::Kind::processingFailed, "Processing failed: " + c.error))
        << c.json;
    EXPECT_EQ(messages("KokoroVocabulary"), std::vector<std::string>{c.line});
    EXPECT_EQ(vocabulary.vocabulary(), (Vocabulary{{"a", 1}}));
    EXPECT_TRUE(vocabulary.isLoaded());
  }

  // A file that cannot be read (a folder in its place).
  fs::remove(file());
  // The regular file has to go first, because a folder cannot take a name still in use. Something
  // then exists at the path, so the load reports a read failure and not a missing file.
  fs::create_directories(file());
  log_->reset();
  const auto [kind, description] = loadFailure(vocabulary);
  EXPECT_EQ(kind, TTSError::Kind::processingFailed);
  EXPECT_TRUE(description.starts_with("Processing failed: Failed to read Kokoro vocabulary: ")) << description;
  const auto lines = messages("KokoroVocabulary");
  // Stops the test here if nothing was logged, as the next line indexes the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to read vocabulary at " + file().string() + ": ")) << lines[0];
}

TEST_F(KokoroVocabularyTest, FilesThatCannotBeReadWholeAreRefusedAtOnceByName) {
  writeFile(file(), R"({"vocab": {"a": 1}})");
  KokoroVocabulary vocabulary;
  vocabulary.loadVocabulary();
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    // The size limit goes along so that the oversized kind can be made to exceed what the reader
    // accepts.
    testsupport::placeHostileFile(file(), kind, KokoroVocabulary::maxFileBytes);
    const auto [errorKind, description] = loadFailure(vocabulary);
    EXPECT_EQ(errorKind, TTSError::Kind::processingFailed);
    EXPECT_TRUE(description.starts_with("Processing failed: Failed to read Kokoro vocabulary: ")) << description;
    EXPECT_NE(description.find(file().string()), std::string::npos) << description;
    // Two refusals are told apart: the oversized file is named by its limit, the other kinds by
    // not being regular files.
    EXPECT_NE(
        description.find(kind == testsupport::HostileFile::oversized ? "larger than 1 MiB" : "Not a regular file"),
        std::string::npos)
        << description;
    EXPECT_EQ(vocabulary.vocabulary(), (Vocabulary{{"a", 1}}));
  }
}

TEST_F(KokoroVocabularyTest, IdsTheModelCannotTakeRefuseTheFile) {
  writeFile(file(), R"({"vocab": {"a": 1}})");
  KokoroVocabulary vocabulary;
  vocabulary.loadVocabulary();
  // Each would have been handed to the model as another token, or past its table.
  const struct {
    // The id is pasted into the document as raw JSON, so strings, null and arrays can be tried as
    // well as numbers. The second text is how the message prints it: 1e300 comes back as 1e+300.
    const char* id;
    const char* shown;
  } cases[] = {
      {"2147483647", "2147483647"},
      {"-5", "-5"},
      {"999999", "999999"},
      {"1.5", "1.5"},
      {"178", "178"},
      {"1e300", "1e+300"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"x\"", "\"x\""},
      {"null", "null"},
      {"[1]", "[1]"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    // The valid "a" beside the bad "b" shows that one unusable id refuses the whole file; no
    // partial map is taken over. The limit is exact: 178 is refused while 177 loads in the test of
    // the accepted forms.
    writeFile(file(), std::string(R"({"vocab": {"a": 1, "b": )") + c.id + "}}");
    log_->reset();
    // The error and the log line share this text and differ only in what stands before it.
    const std::string reason =
        file().string() + ": \"b\" has the id " + c.shown + ", not a token of the model (a whole number from 0 to 177)";
    EXPECT_EQ(loadFailure(vocabulary), std::make_pair(TTSError::Kind::processingFailed,
                                                      "Processing failed: Failed to read Kokoro vocabulary: " + reason))
        << c.id;
    EXPECT_EQ(messages("KokoroVocabulary"), std::vector<std::string>{"Invalid vocabulary at " + reason});
    EXPECT_EQ(vocabulary.vocabulary(), (Vocabulary{{"a", 1}}));
  }
}

TEST_F(KokoroVocabularyTest, LoadReadsTheFileEveryTimeAndGetOnlyOnce) {
  writeFile(file(), R"({"vocab": {"a": 1}})");
  KokoroVocabulary vocabulary;
  EXPECT_EQ(vocabulary.getVocabulary(), (Vocabulary{{"a", 1}}));
  writeFile(file(), R"({"vocab": {"b": 2}})");
  // The file now holds "b", but the loaded map answers until loadVocabulary() is called
  // explicitly.
  EXPECT_EQ(vocabulary.getVocabulary(), (Vocabulary{{"a", 1}}));
  vocabulary.loadVocabulary();
  EXPECT_EQ(vocabulary.getVocabulary(), (Vocabulary{{"b", 2}}));
  writeFile(file(), R"({"vocab": {"c": 3}})");
  vocabulary.loadVocabulary();
  EXPECT_EQ(vocabulary.vocabulary(), (Vocabulary{{"c", 3}}));
}

TEST_F(KokoroVocabularyTest, MissingFileIsFetchedOnceFromTheHub) {
  // No vocabulary file exists locally at this point, so the first access has to go to the hub.
  auto& hub = startHub();
  kokorofixture::writeVocabulary(hubRepository());
  KokoroVocabulary vocabulary;
  const Vocabulary loaded = vocabulary.getVocabulary();
  EXPECT_EQ(loaded.size(), kokorofixture::vocabularySymbols().size());
  EXPECT_EQ(loaded.at(";"), 1);
  // The stored file must match the hub's byte for byte; it is not written anew from the parsed
  // map.
  EXPECT_EQ(readFile(file()), readFile(hubRepository() / "vocab_index.json"));
  vocabulary.loadVocabulary();
  // The second load found the file saved by the first, hence still a single request.
  EXPECT_EQ(hub.requestCount(hubFilePath("vocab_index.json")), 1u);
  const auto lines = messages("KokoroVocabulary");
  // Guards the three indexes below. Later lines, such as those of the loads themselves, are not
  // pinned down.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Vocabulary file not found in cache, downloading...");
  EXPECT_EQ(lines[1], "Downloading vocab_index.json\u2026");
  EXPECT_EQ(lines[2], "Cached vocab_index.json at " + file().string());
}

// The download keeps the bounds of its reader's size (1 MiB) and of the time
// a file of that size may take; nothing is stored past either.
TEST_F(KokoroVocabularyTest, DownloadsStopAtTheirBounds) {
  // Set before the hub starts and the first download runs, and restored at the end of the test, so
  // the short bounds do not reach other tests.
  testsupport::ScopedDownloadConfig bounds(testsupport::ScopedDownloadConfig::quick(2));
  auto& hub = startHub();
  for (const auto& c : testsupport::pastTheBounds(KokoroVocabulary::maxFileBytes)) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's fault, which would otherwise still apply to the same path.
    hub.clearFaults();
    hub.addFault(hubFilePath("vocab_index.json"), c.fault);
    KokoroVocabulary vocabulary;
    EXPECT_EQ(loadFailure(vocabulary),
              std::make_pair(TTSError::Kind::downloadFailed,
                             "Download failed: Failed to obtain Kokoro vocabulary: Stopped downloading "
                             "vocab_index.json: " +
                                 c.reason));
    // With nothing stored, the next case also starts from a missing file and has to download
    // again.
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(KokoroVocabularyTest, FailedFetchIsDownloadFailed) {
  auto& hub = startHub();  // the hub has no such file: 404
  KokoroVocabulary vocabulary;
  const std::string reason = "Unexpected response (status 404) while downloading vocab_index.json";
  EXPECT_EQ(loadFailure(vocabulary), std::make_pair(TTSError::Kind::downloadFailed,
                                                    "Download failed: Failed to obtain Kokoro vocabulary: " + reason));
  EXPECT_EQ(messages("KokoroVocabulary").back(), "Failed to download vocabulary: " + reason);
  // A 404 is final: the request is not repeated.
  EXPECT_EQ(hub.requestCount(hubFilePath("vocab_index.json")), 1u);
  EXPECT_FALSE(fs::exists(file()));

  useUnreachableHub();
  // The same object is used again, so an earlier failed download must not stop it from trying once
  // more.
  const auto [kind, description] = loadFailure(vocabulary);
  EXPECT_EQ(kind, TTSError::Kind::downloadFailed);
  // Only the start is compared, because the rest depends on how the connection failed.
  EXPECT_TRUE(description.starts_with("Download failed: Failed to obtain Kokoro vocabulary: ")) << description;
  // The model folder exists even though the download failed, and the vocabulary still counts as
  // not loaded.
  EXPECT_TRUE(fs::is_directory(modelFolder()));
  EXPECT_FALSE(vocabulary.isLoaded());
}

}  // namespace
}  // namespace vocalith
