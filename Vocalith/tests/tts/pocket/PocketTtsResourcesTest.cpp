/*
 * Tests the two layers below the model store: the loader, which reads constants and voice prompts
 * from a folder, and the downloader, which brings missing files from the hub into that folder. For
 * a voice the downloader uses a local file if there is one, otherwise fetches it, and keeps the
 * fetched file just when it loads as a prompt. The loader's tests give it short, oversized and
 * malformed files and check the kind, name and sizes in the error. The downloader's tests count
 * hub requests to show that present files are not fetched again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/HostileFiles.hpp"
#include "support/ScopedDownloadConfig.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsResources.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Loader = PocketTtsConstantsLoader;
using LoadError = Loader::LoadError;

// A private cache root and a loopback hub, as the Kokoro tests have them.
class PocketTtsResourcesTest : public kokorotest::KokoroTest {
 protected:
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }
  fs::path hubPocket() const { return root_ / "hub" / "Vocalithlabs" / "pocket-tts-coreml"; }
  // Builds a prompt of `rows` rows of 4096 bytes, each 1024 floats. extraBytes adds a partial row
  // to spoil the length; it must be 0 or at least 2, because the loop writes the second byte of a
  // started row too.
  static std::string prompt(std::size_t rows, std::size_t extraBytes = 0) {
    std::string bytes(rows * 4096 + extraBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i + 1] = 0x3F;  // some non-zero floats
    return bytes;
  }
  static std::string floats(std::size_t count) { return std::string(count * 4, '\0'); }
  // The five required entries and a voice, in `folder`.
  void writeRepository(const fs::path& folder) {
    // The content need not be a real program, since the downloader's tests check files and
    // requests and do not load the models.
    for (const char* bundle : {"cond_step", "flowlm_step", "flow_decoder", "mimi_decoder_v2"}) {
      writeFile(folder / (std::string(bundle) + ".mlmodelc") / "model.mil", "program");
    }
    writeFile(folder / "constants_bin" / "bos_emb.bin", floats(32));
    writeFile(folder / "constants_bin" / "alba_audio_prompt.bin", prompt(2));
  }
  // Returns a copy of the LoadError so that a test can check its fields. If nothing is thrown, it
  // records a failure and returns a dummy error, which lets the test carry on. Other exception
  // types pass through.
  LoadError loadFailure(const std::function<void()>& body) {
    try {
      body();
    } catch (const LoadError& e) {
      return e;
    }
    ADD_FAILURE() << "loaded";
    return LoadError::fileNotFound("");
  }
  // The path under which the hub records a request for a repository file; the request counts and
  // faults must use exactly this form.
  std::string hubPath(const std::string& file) const { return "/Vocalithlabs/pocket-tts-coreml/resolve/main/" + file; }
};

TEST_F(PocketTtsResourcesTest, ConstantsFilesAndTheirErrors) {
  const fs::path constants = repository() / "constants_bin";
  // The loader stops at the first bad file, in the order bos_emb, text_embed_table, tokenizer. The
  // test repairs one file at a time, and the name in the next error shows how far loading got.
  EXPECT_EQ(loadFailure([&] { Loader::loadConstants(repository()); }).name(), "bos_emb");
  writeFile(constants / "bos_emb.bin", floats(32) + "xy");  // trailing bytes are ignored
  EXPECT_EQ(loadFailure([&] { Loader::loadConstants(repository()); }).name(), "text_embed_table");
  // One float short of the 4001 x 1024 values needed. The error's expected and actual sizes count
  // floats, not bytes.
  writeFile(constants / "text_embed_table.bin", floats(4097023));
  const LoadError shortTable = loadFailure([&] { Loader::loadConstants(repository()); });
  EXPECT_EQ(shortTable.kind(), LoadError::Kind::invalidSize);
  EXPECT_EQ(shortTable.name(), "text_embed_table");
  EXPECT_EQ(shortTable.expected(), 4097024);
  EXPECT_EQ(shortTable.actual(), 4097023);
  // Two bytes after a full table are ignored too, so loading goes on to the tokenizer.
  writeFile(constants / "text_embed_table.bin", floats(4097024) + "ab");
  EXPECT_EQ(loadFailure([&] { Loader::loadConstants(repository()); }).name(), "tokenizer.model");
  // The length is passed because the second byte is zero and would otherwise end the string.
  writeFile(constants / "tokenizer.model", std::string("\x1B\x00", 2));  // a group field
  const LoadError tokenizer = loadFailure([&] { Loader::loadConstants(repository()); });
  EXPECT_EQ(tokenizer.kind(), LoadError::Kind::tokenizerLoadFailed);
  EXPECT_EQ(tokenizer.name(), "The tokenizer model holds data of an unknown form");
  // A model without pieces could encode nothing; one beyond the size limit is not read.
  writeFile(constants / "tokenizer.model", "");
  EXPECT_EQ(loadFailure([&] { Loader::loadConstants(repository()); }).name(), "The tokenizer model holds no pieces");
  // One byte over the limit is enough to be refused, with an error about the size and not about
  // the content.
  writeFile(constants / "tokenizer.model", std::string(SentencePieceTokenizer::maxModelBytes + 1, '\0'));
  EXPECT_EQ(loadFailure([&] { Loader::loadConstants(repository()); }).name(),
            "The tokenizer model is larger than 4 MiB");
  // One piece "a" with the score -1.
  writeFile(constants / "tokenizer.model", std::string("\x0A\x08\x0A\x01"
                                                       "a"
                                                       "\x15\x00\x00\x80\xBF",
                                                       10));
  const PocketTtsConstantsBundle bundle = Loader::loadConstants(repository());
  EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.textEmbedTable.size(), 4097024u);
  EXPECT_EQ(bundle.tokenizer->pieces(), (std::vector<SentencePieceProto::Piece>{{"a", -1.0f}}));
  EXPECT_EQ(messages("PocketTtsConstantsLoader").back(), "Loaded PocketTTS constants from pocket-tts");
}

TEST_F(PocketTtsResourcesTest, FilesThatCannotBeReadWholeAreRefusedAtOnceByName) {
  const fs::path constants = repository() / "constants_bin";
  // Written once, as no case replaces it. It must be valid because the loader reads it before the
  // tokenizer.
  writeFile(constants / "text_embed_table.bin", floats(4097024));
  // Each case has a file, the size limit used to build its bad variants and the call that reads
  // it. The limits are 320 bytes for the embedding, the tokenizer's own maximum, and 2048000 bytes
  // for a voice, twice its largest size.
  const struct {
    const char* file;
    std::uint64_t limit;
    std::function<void()> load;
  } files[] = {
      {"bos_emb.bin", 32 * 8 + 64, [&] { Loader::loadConstants(repository()); }},
      {"tokenizer.model", SentencePieceTokenizer::maxModelBytes, [&] { Loader::loadConstants(repository()); }},
      {"alba_audio_prompt.bin", 250 * 4096 * 2, [&] { Loader::loadVoice("alba", repository()); }},
  };
  for (const auto& f : files) {
    // Puts back the files that an earlier case replaced. A bad bos_emb.bin left over from the
    // first case would stop loadConstants before it reached the tokenizer.
    writeFile(constants / "bos_emb.bin", floats(32));
    writeFile(constants / "tokenizer.model", "");
    for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
      const fs::path file = constants / f.file;
      testsupport::placeHostileFile(file, kind, f.limit);
      try {
        f.load();
        ADD_FAILURE() << f.file << ": " << kindName << " was read";
      } catch (const fs::filesystem_error& e) {
        // The error must carry the path of the bad file, so a failure elsewhere in the same load
        // does not pass for the expected one.
        EXPECT_EQ(e.path1(), file) << kindName;
      } catch (const LoadError& e) {
        // The tokenizer's size is its own error.
        EXPECT_EQ(e.name(), "The tokenizer model is larger than 4 MiB") << f.file << ": " << kindName;
      }
    }
  }
}

TEST_F(PocketTtsResourcesTest, VoicePromptsAndNames) {
  const fs::path file = repository() / "constants_bin" / "alba_audio_prompt.bin";
  // 250 rows are the longest prompt accepted; the first case below has one more.
  writeFile(file, prompt(250));
  const PocketTtsVoiceData full = Loader::loadVoice("alba", repository());
  EXPECT_EQ(full.promptLength, 250);
  EXPECT_EQ(full.audioPrompt.size(), 250u * 1024u);
  EXPECT_EQ(messages("PocketTtsConstantsLoader").back(), "Loaded PocketTTS voice 'alba' conditioning data");
  // Dots, slashes and hyphens go; the file of "alba" is read.
  EXPECT_EQ(Loader::loadVoice("../al-ba", repository()).promptLength, 250);
  // The space and the dot are dropped, while the underscore, the digit and the non-ASCII letter
  // stay.
  EXPECT_EQ(Loader::sanitizedVoiceName("my voice_2.ü"), "myvoice_2\u00FC");

  // The unit of the sizes depends on the fault. Too many rows are reported in rows, 251 against
  // 250. A length that is no whole number of rows is reported in floats: an empty file has 0
  // against 1024, and 4096 + 4 bytes make 1025.
  const struct {
    std::string bytes;
    std::int64_t expected, actual;
  } cases[] = {{prompt(251), 250, 251}, {"", 1024, 0}, {prompt(1, 4), 1024, 1025}};
  for (const auto& c : cases) {
    writeFile(file, c.bytes);
    const LoadError e = loadFailure([&] { Loader::loadVoice("alba", repository()); });
    EXPECT_EQ(e.kind(), LoadError::Kind::invalidSize);
    EXPECT_EQ(e.name(), "alba_audio_prompt");
    EXPECT_EQ(e.expected(), c.expected);
    EXPECT_EQ(e.actual(), c.actual);
  }
  // Nothing is left of this name after cleaning. The error quotes it as given, whereas a valid
  // name without a file is reported by the file's name without its extension.
  EXPECT_EQ(loadFailure([&] { Loader::loadVoice("./-", repository()); }).name(), "invalid voice name: ./-");
  EXPECT_EQ(loadFailure([&] { Loader::loadVoice("marius", repository()); }).name(), "marius_audio_prompt");
}

TEST_F(PocketTtsResourcesTest, VoicesAreFetchedOnceAndOnlyWhenUsable) {
  auto& hub = startHub();
  fs::create_directories(repository() / "constants_bin");
  // This voice is in the cache and not on the hub, so it can only come from the local file.
  writeFile(repository() / "constants_bin" / "alba_audio_prompt.bin", prompt(1));
  // Three rows are 12288 bytes, the 12 KB in the log line below.
  writeFile(hubPocket() / "constants_bin" / "marius_audio_prompt.bin", prompt(3));
  // Stands for an error page delivered as a successful download; its length is not a whole row.
  writeFile(hubPocket() / "constants_bin" / "broken_audio_prompt.bin", "<html>busy</html>");

  EXPECT_EQ(PocketTtsResourceDownloader::downloadVoice("alba", repository()).promptLength, 1);
  EXPECT_EQ(PocketTtsResourceDownloader::downloadVoice("marius", repository()).promptLength, 3);
  // The second call reads the file the first one stored, so the request count stays at one.
  EXPECT_EQ(PocketTtsResourceDownloader::downloadVoice("marius", repository()).promptLength, 3);
  EXPECT_EQ(hub.requestCount(hubPath("constants_bin/marius_audio_prompt.bin")), 1u);
  // The single request is for marius, which also shows that none was made for alba.
  EXPECT_TRUE(hub.requests().size() == 1u);
  const auto lines = messages("PocketTtsResourceDownloader");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Downloaded voice 'marius' (12 KB)"), lines.end());

  try {
    PocketTtsResourceDownloader::downloadVoice("nobody", repository());
    ADD_FAILURE();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
  }
  // A failed request must leave no file, or the next call would take it for a cached voice.
  EXPECT_FALSE(fs::exists(repository() / "constants_bin" / "nobody_audio_prompt.bin"));
  // A body that is no prompt is not kept.
  EXPECT_EQ(loadFailure([&] { PocketTtsResourceDownloader::downloadVoice("broken", repository()); }).kind(),
            LoadError::Kind::invalidSize);
  EXPECT_FALSE(fs::exists(repository() / "constants_bin" / "broken_audio_prompt.bin"));
  try {
    // Dots are removed, so no name remains. The downloader reports this as a PocketTTSError,
    // unlike the loader, which throws a LoadError for such a name.
    PocketTtsResourceDownloader::downloadVoice("..", repository());
    ADD_FAILURE();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.description(), "Processing failed: Invalid voice name: ..");
  }
}

// A voice prompt's body is held to what the loader reads (twice the largest
// prompt) and to the time a file of that size may take; neither an endless
// body nor a trickle leaves a file, and the error names the voice and the bound.
TEST_F(PocketTtsResourcesTest, VoiceDownloadsStopAtTheirBounds) {
  testsupport::ScopedDownloadConfig bounds(testsupport::ScopedDownloadConfig::quick(2));
  auto& hub = startHub();
  fs::create_directories(repository() / "constants_bin");
  // The cases are built from the loader's own size limit, so they follow it if it changes.
  for (const auto& c : testsupport::pastTheBounds(Loader::maxVoiceFileBytes)) {
    SCOPED_TRACE(c.name);
    // Removes the fault of the previous round, so that each case meets just its own.
    hub.clearFaults();
    hub.addFault(hubPath("constants_bin/alba_audio_prompt.bin"), c.fault);
    try {
      PocketTtsResourceDownloader::downloadVoice("alba", repository());
      ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.description(), "Stopped downloading alba voice prompt: " + c.reason);
    }
    EXPECT_FALSE(fs::exists(repository() / "constants_bin" / "alba_audio_prompt.bin"));
  }
}

TEST_F(PocketTtsResourcesTest, RepositoryAndEncoderDownloads) {
  auto& hub = startHub();
  writeRepository(hubPocket());
  writeFile(hubPocket() / "mimi_encoder.mlmodelc" / "model.mil", "encoder");
  writeFile(hubPocket() / "mimi_encoder.mlmodelc" / "weights" / "weight.bin", "weights");

  // Nothing local: the repository comes first, then the encoder.
  const fs::path encoder = PocketTtsResourceDownloader::downloadMimiEncoder();
  EXPECT_EQ(encoder, repository() / "mimi_encoder.mlmodelc");
  // Asking for the encoder alone has brought in the rest of the repository as well.
  EXPECT_TRUE(fs::exists(repository() / "flowlm_step.mlmodelc" / "model.mil"));
  EXPECT_TRUE(fs::exists(encoder / "weights" / "weight.bin"));

  // Complete: no request at all.
  hub.clearRequests();
  log_->reset();
  EXPECT_EQ(PocketTtsResourceDownloader::downloadModels(), repository());
  EXPECT_EQ(PocketTtsResourceDownloader::downloadMimiEncoder(), encoder);
  EXPECT_TRUE(hub.requests().empty());
  const auto lines = messages("PocketTtsResourceDownloader");
  // The repository line appears twice because downloadMimiEncoder() checks the repository before
  // it looks for the encoder.
  EXPECT_EQ(lines, (std::vector<std::string>{"PocketTTS models found in cache", "PocketTTS models found in cache",
                                             "Mimi encoder found in cache"}));

  // One entry missing: only it is fetched.
  fs::remove_all(repository() / "flow_decoder.mlmodelc");
  PocketTtsResourceDownloader::downloadModels();
  EXPECT_TRUE(fs::exists(repository() / "flow_decoder.mlmodelc" / "model.mil"));
  EXPECT_EQ(hub.requestCount(hubPath("cond_step.mlmodelc/model.mil")), 0u);
  EXPECT_EQ(hub.requestCount(hubPath("flow_decoder.mlmodelc/model.mil")), 1u);
}

TEST_F(PocketTtsResourcesTest, AnEncoderTheHubLacksIsADownloadFailure) {
  startHub();
  fs::create_directories(hubPocket() / "mimi_encoder.mlmodelc");  // listed, but empty
  // The local repository is complete, which leaves the encoder as the one thing to download.
  writeRepository(repository());
  try {
    PocketTtsResourceDownloader::downloadMimiEncoder();
    ADD_FAILURE();
  } catch (const PocketTTSError& e) {
    // The empty folder gives no file to request and so no HTTP error. The failure has to come from
    // the encoder still being absent afterwards, and it is reported as a PocketTTSError.
    EXPECT_EQ(e.description(), "Download failed: Failed to download Mimi encoder model");
  }
}

}  // namespace
}  // namespace vocalith
