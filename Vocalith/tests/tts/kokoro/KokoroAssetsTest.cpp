// The Kokoro assets: the lexicon cache and the voice files fetched from the
// model hub into the Kokoro model folder, their log lines, and the guards on
// voice ids and voice file contents.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "KokoroFixture.hpp"
#include "support/ScopedDownloadConfig.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/testing/loopback_web_server.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using kokorotest::KokoroTest;

// Names where the downloader is expected to leave its files inside the test's private cache. The
// hub's copies lie under hubRepository(), so a check on these paths shows what was stored and not
// what was served.
class KokoroAssetsTest : public KokoroTest {
 protected:
  fs::path lexiconFile() const { return modelFolder() / "us_lexicon_cache.json"; }
  fs::path voiceFile(const std::string& voice) const { return modelFolder() / "voices" / (voice + ".json"); }
  // The modelNotFound message an operation fails with. It says what is
  // missing and why, so it is the whole description.
  template <typename Operation>
  std::string notFoundMessage(Operation operation) {
    // Only a TTSError is caught. Any other exception leaves the helper and fails the test, so a
    // wrong error type cannot pass as a matching message.
    try {
      operation();
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), TTSError::Kind::modelNotFound);
      EXPECT_EQ(e.description(), e.message());
      return e.message();
    }
    // Reached only when the operation did not throw. ADD_FAILURE is used because the ASSERT macros
    // need a function returning void; the empty string returned then fails the caller's comparison
    // as well.
    ADD_FAILURE() << "no error";
    return {};
  }
};

TEST_F(KokoroAssetsTest, PresentLexiconMakesNoRequestAndLogsNothing) {
  // The hub runs although nothing should be fetched, so that a stray request would be counted.
  auto& hub = startHub();
  // Two bytes are enough to count as present. A stored file of zero bytes is fetched again, as
  // EmptyStoredFilesAreFetchedAgain shows.
  writeFile(lexiconFile(), "{}");
  LexiconAssetManager().ensureLexiconCache();
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(messages("LexiconAssetManager").empty());
  EXPECT_TRUE(messages("TtsResourceDownloader").empty());
}

TEST_F(KokoroAssetsTest, MissingLexiconIsFetchedAndStoredAsServed) {
  startHub();
  kokorofixture::writeLexicon(hubRepository());
  LexiconAssetManager().ensureLexiconCache();
  EXPECT_EQ(readFile(lexiconFile()), readFile(hubRepository() / "us_lexicon_cache.json"));
  // The comparison covers the whole list, so an extra line from the downloader fails it too. The
  // manager stays silent because it reports failures only.
  EXPECT_EQ(messages("TtsResourceDownloader"),
            (std::vector<std::string>{"Downloading us_lexicon_cache.json\u2026",
                                      "Cached us_lexicon_cache.json at " + lexiconFile().string()}));
  EXPECT_TRUE(messages("LexiconAssetManager").empty());
}

TEST_F(KokoroAssetsTest, UnreachableHubIsAWarningAndALaterCallTriesAgain) {
  useUnreachableHub();
  // One manager serves both calls on purpose: a failed attempt must not be remembered as done.
  LexiconAssetManager manager;
  manager.ensureLexiconCache();
  const auto lines = messages("LexiconAssetManager");
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, since the rest is the connection error's own text.
  EXPECT_TRUE(lines[0].starts_with("Failed to download lexicon cache: Failed to download us_lexicon_cache.json: "))
      << lines[0];
  EXPECT_FALSE(fs::exists(lexiconFile()));

  // This replaces the unreachable address in REGISTRY_URL. The same manager must pick up the new
  // address on its next call.
  startHub();
  kokorofixture::writeLexicon(hubRepository());
  manager.ensureLexiconCache();
  EXPECT_TRUE(fs::exists(lexiconFile()));
}

// The lexicon's body is held to what its reader takes (64 MiB) and to the
// time a file of that size may take: a hub that sends without end or
// trickles leaves no file, and the warning names the file and the bound.
TEST_F(KokoroAssetsTest, LexiconDownloadsStopAtTheirBounds) {
  auto& hub = startHub();
  // The bound is 64 * 1024 * 1024 = 67108864 bytes, and this header announces one more. The
  // announced length alone therefore breaks it, long before that many bytes could arrive.
  const std::string larger = "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\n";
  const std::string tooLarge = "the hub sent more than 64 MiB, the most the file may hold";
  // Each case can break one bound only. The first two have 120 seconds and fail on size. The last
  // gets 150 bytes every 100 ms, about 3000 bytes in its 2 seconds, so nothing but the time limit
  // can stop it.
  const struct {
    const char* name;
    double seconds;  // a file may take, whatever its size: ample for 64 MiB on a loaded machine, or short
    testsupport::HubFault fault;
    std::string reason;
  } cases[] = {
      {"without end", 120, testsupport::HubFault::endlessBody(), tooLarge},
      {"announced larger", 120, testsupport::HubFault::rawStream(larger, "{", std::chrono::milliseconds(10)), tooLarge},
      {"1500 bytes a second without end", 2, testsupport::HubFault::trickle(150, std::chrono::milliseconds(100)),
       "the hub took longer than 2 seconds to send the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so one case's time limit does not reach into the next.
    testsupport::ScopedDownloadConfig bounds(testsupport::ScopedDownloadConfig::quick(c.seconds));
    // The cases share one path, so the previous case's fault has to go before the next is added.
    hub.clearFaults();
    hub.addFault(hubFilePath("us_lexicon_cache.json"), c.fault);
    // The log is compared as a whole list below, so it must hold this round's warning only.
    log_->reset();
    // The manager turns the failure into a warning and returns normally, which is why the outcome
    // is read from the log.
    LexiconAssetManager().ensureLexiconCache();
    EXPECT_EQ(messages("LexiconAssetManager"),
              std::vector<std::string>{"Failed to download lexicon cache: Failed to download "
                                       "us_lexicon_cache.json: Stopped downloading us_lexicon_cache.json: " +
                                       c.reason});
    // A file left here would also count as present in the next round, and that round would
    // download nothing.
    EXPECT_FALSE(fs::exists(lexiconFile()));
  }
  // A voice file is held to its time too.
  testsupport::ScopedDownloadConfig bounds(testsupport::ScopedDownloadConfig::quick(2));
  // The trickling fault again, now on a voice's path. A direct call to the downloader throws where
  // the manager would only warn, so the reason is read from the error.
  hub.addFault(hubFilePath("voices/bf_emma.json"), cases[2].fault);
  EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"); }),
            "Voice embedding JSON unavailable for bf_emma: Stopped downloading bf_emma voice embedding JSON: " +
                cases[2].reason);
}

// A synthesis that finds no lexicon because its download failed says why.
TEST_F(KokoroAssetsTest, AMissingLexiconNamesWhyItsDownloadFailed) {
  startHub();  // it has no lexicon: 404
  // With the vocabulary in place the lexicon is the only asset missing, so the error must be about
  // the lexicon.
  kokorofixture::writeVocabulary(modelFolder());
  LexiconAssetManager assets;
  // Stays as it is when nothing throws, and the comparison at the end then fails with a readable
  // value.
  std::string message = "loaded";
  try {
    // Both steps run with the same manager. The first attempts the download and the second needs
    // its result, so the reason for the 404 has to travel from one to the other through that
    // manager.
    KokoroSynthesizer::withLexiconAssets(assets, [] {
      KokoroSynthesizer::ensureLexiconAssets();
      KokoroSynthesizer::loadLexiconResources();
    });
  } catch (const TTSError& e) {
    message = e.message();
  }
  EXPECT_EQ(message,
            "Missing lexicon cache (expected us_lexicon_cache.json): Failed to download us_lexicon_cache.json: "
            "Unexpected response (status 404) while downloading us_lexicon_cache.json");
}

TEST_F(KokoroAssetsTest, KokoroFileThatTheHubLacksIsModelNotFound) {
  startHub();
  // Called directly, the downloader throws. Its message is the text that the manager's warning
  // carries after "Failed to download lexicon cache: ".
  EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::ensureKokoroFile("us_lexicon_cache.json", 1000); }),
            "Failed to download us_lexicon_cache.json: Unexpected response (status 404) while downloading "
            "us_lexicon_cache.json");
  EXPECT_FALSE(fs::exists(lexiconFile()));
  // Neither SetUp nor startHub creates this folder. The download makes it before the outcome is
  // known, so it exists even after a failure.
  EXPECT_TRUE(fs::is_directory(modelFolder()));
}

// A hub at an https address that sends the files on to plain http: nothing
// is fetched, and each refusal reads as one sentence that ends the refusal's own.
TEST_F(KokoroAssetsTest, AnHttpsHubRedirectedToPlainHttpIsRefusedInOneSentence) {
  // The plain hub really has the lexicon. A redirect that was followed would therefore reach it
  // and show up in its request list.
  auto& plain = startHub();
  kokorofixture::writeLexicon(hubRepository());
  using support::testing::loopback_web_server;
  // Answers each request with a redirect to the same path on the plain hub, so the two addresses
  // in the message differ only in their base.
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const support::testing::web_request& r) {
    return loopback_web_server::redirect(302, plain.baseURL() + r.target);
  });
  // startHub pointed the package at the plain hub, so the address has to be replaced after that
  // call.
  replace(registry_, "REGISTRY_URL", secure.base_url().c_str());
  // Makes the client accept the test server's certificate. Without it the TLS handshake would fail
  // and the redirect would never be seen.
  testsupport::ScopedEnvironment trust("CURL_CA_BUNDLE", secure.ca_bundle().string().c_str());
  const auto refusal = [&](const std::string& file) {
    return "The https address " + secure.base_url() + hubFilePath(file) + " was redirected to the plain http address " +
           plain.baseURL() + hubFilePath(file) + ", which is not followed.";
  };
  EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::ensureKokoroFile("us_lexicon_cache.json", 1000); }),
            "Failed to download us_lexicon_cache.json: " + refusal("us_lexicon_cache.json"));
  EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::fetchVoiceEmbeddingData("bf_emma"); }),
            "Voice embedding JSON unavailable for bf_emma: " + refusal("voices/bf_emma.json"));
  LexiconAssetManager().ensureLexiconCache();
  EXPECT_EQ(messages("LexiconAssetManager"),
            std::vector<std::string>{"Failed to download lexicon cache: Failed to download us_lexicon_cache.json: " +
                                     refusal("us_lexicon_cache.json")});
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(fs::exists(lexiconFile()));
}

TEST_F(KokoroAssetsTest, VoiceDownloadStoresTheFileAndLogsThreeLines) {
  auto& hub = startHub();
  kokorofixture::writeVoices(hubRepository());
  TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
  EXPECT_EQ(readFile(voiceFile("bf_emma")), readFile(hubRepository() / "voices" / "bf_emma.json"));
  // Entries are read instead of messages because the levels matter here: the address goes to the
  // debug log, the two results to info.
  const auto entries = log_->entries("TtsResourceDownloader");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, unilog::Level::Debug);
  EXPECT_EQ(entries[0].message,
            "Fetching bf_emma voice embedding JSON from " + hub.baseURL() + hubFilePath("voices/bf_emma.json"));
  EXPECT_EQ(entries[1].level, unilog::Level::Info);
  EXPECT_EQ(entries[1].message, "Downloaded voice embedding JSON for bf_emma");
  EXPECT_EQ(entries[2].level, unilog::Level::Info);
  EXPECT_EQ(entries[2].message, "Voice embedding cached: bf_emma");

  // Present now, so no second request.
  TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
  // The count covers both calls, so a total of one proves that the second found the stored file.
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(KokoroAssetsTest, EmptyStoredFilesAreFetchedAgain) {
  auto& hub = startHub();
  kokorofixture::writeVoices(hubRepository());
  kokorofixture::writeLexicon(hubRepository());
  // Zero-length files stand in both places. They must count as missing, or a reader would later be
  // given an empty file.
  writeFile(voiceFile("bf_emma"), "");
  writeFile(lexiconFile(), "");
  TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
  LexiconAssetManager().ensureLexiconCache();
  EXPECT_EQ(readFile(voiceFile("bf_emma")), readFile(hubRepository() / "voices" / "bf_emma.json"));
  EXPECT_EQ(readFile(lexiconFile()), readFile(hubRepository() / "us_lexicon_cache.json"));
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(KokoroAssetsTest, VoiceTheHubLacksLeavesNoFile) {
  startHub();
  EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"); }),
            "Voice embedding JSON unavailable for bf_emma: Unexpected response (status 404) while downloading "
            "bf_emma voice embedding JSON");
  // The voices folder is created before the request, but neither a partial nor a temporary file
  // may remain in it.
  EXPECT_TRUE(fs::is_empty(modelFolder() / "voices"));
  EXPECT_TRUE(log_->entries("TtsResourceDownloader").size() == 1u);  // the debug line only
}

TEST_F(KokoroAssetsTest, VoiceIdsThatAreNotPlainFileNamesTouchNothing) {
  auto& hub = startHub();
  // Covers the empty name, the two dot names, both kinds of separator and an embedded NUL. The
  // last needs the explicit length 4: built from the literal alone the string would end at the NUL
  // and become "af", a plain name.
  const std::string ids[] = {"", ".", "..", "voices/af_heart", "../../x", "a\\b", std::string("af\0x", 4)};
  for (const std::string& id : ids) {
    EXPECT_FALSE(TtsResourceDownloader::isPlainVoiceId(id)) << id;
    const std::string expected = "Voice embedding JSON unavailable for " + id + ": invalid voice id";
    EXPECT_EQ(notFoundMessage([&] { TtsResourceDownloader::ensureVoiceEmbedding(id); }), expected);
    EXPECT_EQ(notFoundMessage([&] { TtsResourceDownloader::fetchVoiceEmbeddingData(id); }), expected);
  }
  EXPECT_TRUE(hub.requests().empty());
  // The id is checked before any folder is made. SetUp creates only "cache", so even "vocalith"
  // below it must be absent.
  EXPECT_FALSE(fs::exists(root_ / "cache" / "vocalith"));
  // The other side of the rule: dots and spaces within a name are fine, and "..." is an ordinary
  // name, unlike "." and "..".
  for (const char* id : {"af_heart", "a.b", "...", "x y"}) EXPECT_TRUE(TtsResourceDownloader::isPlainVoiceId(id)) << id;
}

TEST_F(KokoroAssetsTest, FetchedVoiceMustHoldANumericVector) {
  auto& hub = startHub();
  // A body is kept when it is an array of numbers, even an empty one, or an object with such an
  // array directly under a key. Other fields may stand beside it, but an array nested one level
  // deeper does not count. 1e39 is valid JSON yet exceeds the largest float, about 3.4e38.
  const struct {
    const char* body;
    bool stored;
  } cases[] = {
      {"<html><body>Service unavailable</body></html>", false},
      {"{}", false},
      {"[0.5, \"x\"]", false},
      {"42", false},
      {R"({"embedding": {"values": [1, 2]}})", false},
      {"[0.1, 0.2,", false},
      {"[0.5, 1e39]", false},  // beyond the float range
      {"[0.5, -1, 2e-3]", true},
      {"[]", true},
      {R"({"10": [1, 2], "20": [3, 4]})", true},
      {R"({"name": "x", "embedding": [0.25]})", true},
  };
  for (const auto& c : cases) {
    // A voice stored by the previous case would count as present and the new body would never be
    // requested.
    fs::remove_all(modelFolder());
    writeFile(hubRepository() / "voices" / "af_heart.json", c.body);
    if (c.stored) {
      EXPECT_NO_THROW(TtsResourceDownloader::ensureVoiceEmbedding("af_heart")) << c.body;
      EXPECT_EQ(readFile(voiceFile("af_heart")), c.body);
    } else {
      EXPECT_EQ(notFoundMessage([] { TtsResourceDownloader::ensureVoiceEmbedding("af_heart"); }),
                "Voice embedding JSON unavailable for af_heart: invalid voice embedding JSON")
          << c.body;
      EXPECT_TRUE(fs::is_empty(modelFolder() / "voices")) << c.body;
    }
  }
  // The bytes themselves are handed out as served.
  writeFile(hubRepository() / "voices" / "af_bella.json", "not json");
  // Fetching alone does not check the contents; the check belongs to ensureVoiceEmbedding, which
  // stores the file.
  const auto data = TtsResourceDownloader::fetchVoiceEmbeddingData("af_bella");
  EXPECT_EQ(std::string(data.begin(), data.end()), "not json");
  // One request for each of the 11 cases and one for the raw fetch make 12, so a refused body is
  // not requested a second time.
  EXPECT_EQ(hub.requests().size(), std::size(cases) + 1);
}

}  // namespace
}  // namespace vocalith
