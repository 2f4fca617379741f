// The Qwen3 model store: package compilation, the embedding table's checks,
// the vocabulary, and downloads from the loopback hub into the default folder
// or a caller's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "RecognizerFixtures.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"
#include "vocalith/recognizers/Qwen3AsrModels.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
using namespace vocalith::recognizertest;
namespace fs = std::filesystem;
namespace rf = vocalith::recognizerfixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks how the Qwen3 model folder is compiled, read, refused and downloaded. The load tests
// write a complete fixture folder, spoil one file and compare the error text; the embeddings table
// is also opened on its own to test its row lookup. The download tests use a fixture that puts the
// same folder on a loopback hub and moves the default data folder into its scratch root, then
// watch request counts and leftover files. The real embeddings file has 311164936 bytes, so tests
// that load nothing put a tiny file in its place.
template <typename F>
std::string loadFailure(F&& f) {
  try {
    f();
  } catch (const Qwen3AsrError& e) {
    return e.description();
  }
  return "no Qwen3AsrError";
}

// The temporary stream closes at the end of the statement, so the text is complete on disk when
// the function returns.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A sparse embeddings file of `size` bytes with the given header.
void writeEmbeddings(const fs::path& file, std::uint32_t rows, std::uint32_t width, std::int64_t size) {
  {
    // The header is two 32-bit numbers in the machine's byte order, rows and then width, 8 bytes
    // in all. The stream has to be closed before the file is resized.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(&rows), 4)
        .write(reinterpret_cast<const char*>(&width), 4);
  }
  // Growing the file fills it with zeros without writing them, which keeps a file of 311 MB cheap
  // to make.
  fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

TEST(Qwen3ModelsTest, PackagesAreCompiledOnFirstLoadAndKept) {
  ScratchFolder folder;
  rf::Qwen3Options options;
  // Writes the models as packages that still have to be compiled.
  options.packages = true;
  rf::writeQwen3ModelFolder(folder.path(), options);
  // Only compiled bundles count as present, so a folder of packages is not complete yet.
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path()));
  testsupport::LogCapture log;
  const Qwen3AsrModels models = Qwen3AsrModels::load(folder.path(), mlrt::ComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::is_directory(folder / "qwen3_asr_audio_encoder_v2.mlmodelc"));
  EXPECT_TRUE(fs::is_directory(folder / "qwen3_asr_decoder_stateful.mlmodelc"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.path()));
  // The compute units given to load must reach the model, through the compile step as well.
  EXPECT_EQ(models.audioEncoder->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddingWeights->vocabSize(), 151936);
  EXPECT_EQ(models.vocabulary.at(9707), "Hello");
  const auto messages = log.messages("Qwen3AsrModels");
  EXPECT_THAT(messages, Contains("Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."));
  EXPECT_THAT(messages, Contains("Loading Qwen3-ASR models (2-model pipeline) from " + folder.path().string()));
  EXPECT_THAT(
      messages,
      Contains(::testing::MatchesRegex("Loaded embedding weights in [0-9]+\\.[0-9][0-9]s \\(151936 x 1024\\)")));
  EXPECT_THAT(messages, Contains(::testing::StartsWith("Loaded vocabulary: ")));
  for (const auto& entry : log.entries("Qwen3AsrModels")) EXPECT_EQ(entry.subsystem, "Vocalith");
  // The second load finds the compiled bundles.
  log.reset();
  // The returned models are not needed; the call is made for its log lines.
  Qwen3AsrModels::load(folder.path());
  EXPECT_THAT(log.messages("Qwen3AsrModels"), Not(Contains(::testing::StartsWith("Compiling"))));
}

TEST(Qwen3ModelsTest, MissingFilesAndBadFiles) {
  ScratchFolder folder;
  rf::writeQwen3ModelFolder(folder.path());
  // Returns nothing and loads from the same folder each time; what differs is the state the case
  // has left there.
  const auto load = [&] { Qwen3AsrModels::load(folder.path()); };
  const fs::path embeddings = folder / "qwen3_asr_embeddings.bin";
  const fs::path saved = folder / "embeddings.saved";
  // Set aside rather than deleted: the later cases need a valid table again, and copying this one
  // restores it.
  fs::rename(embeddings, saved);

  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string description;
  };
  // The cases build on one another and must keep their order. The first five concern the
  // embeddings file, the sixth restores it and spoils the vocabulary, and the last one runs with
  // the vocabulary already gone: its error names the encoder, so the encoder is looked for first.
  // The expected size is the 8-byte header plus 151936 rows of 1024 values at 2 bytes each,
  // 311164936.
  const std::vector<Case> cases = {
      {"no embeddings file", [] {}, "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
      {"one byte short", [&] { writeEmbeddings(embeddings, 151936, 1024, 311164935); },
       "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
      {"another vocabulary size", [&] { writeEmbeddings(embeddings, 32000, 1024, 311164936); },
       "Generation failed: Embedding vocab size 32000 != config 151936"},
      {"another width", [&] { writeEmbeddings(embeddings, 151936, 896, 311164936); },
       "Generation failed: Embedding hidden size 896 != config 1024"},
      {"shorter than its header", [&] { writeText(embeddings, "abcd"); }, "Invalid vocabulary file"},
      {"a vocabulary that is an array",
       [&] {
         // copy_file fails if the target exists, so the spoiled file has to go first.
         fs::remove(embeddings);
         fs::copy_file(saved, embeddings);
         writeText(folder / "vocab.json", "[\"a\"]");
       },
       "Invalid vocabulary file"},
      {"a vocabulary with a text value", [&] { writeText(folder / "vocab.json", R"({"a": 1, "b": "2"})"); },
       "Invalid vocabulary file"},
      {"no vocabulary", [&] { fs::remove(folder / "vocab.json"); }, "Qwen3-ASR model not found: vocab.json"},
      {"no encoder in either form", [&] { fs::remove_all(folder / "qwen3_asr_audio_encoder_v2.mlmodelc"); },
       "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2"},
  };
  for (const Case& c : cases) {
    c.prepare();
    // Comparing the full text shows that the load stopped at the intended file and not at an
    // earlier one.
    EXPECT_EQ(loadFailure(load), c.description) << c.label;
  }
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path()));
}

// The vocabulary and the embeddings file are read whole only as regular
// files within their limit (the embeddings' is its exact size): a FIFO, a
// link to /dev/zero or a file over the limit fails at once, naming it.
TEST(Qwen3ModelsTest, FilesThatAreNoRegularFilesOrTooLargeAreRefusedAtOnce) {
  ScratchFolder folder;
  // The rest of the folder must be valid, or the load could fail before it gets to the vocabulary.
  rf::writeQwen3ModelFolder(folder.path());
  const fs::path vocabulary = folder / "vocab.json";
  const fs::path embeddings = folder / "qwen3_asr_embeddings.bin";
  // Frees the path for the entries placed below.
  fs::rename(vocabulary, folder / "vocab.saved");
  for (const testsupport::HostileCase& hostile : testsupport::kHostileFiles) {
    SCOPED_TRACE(hostile.name);
    // 64u << 20 is 64 MiB (67108864 bytes), the limit for the vocabulary.
    testsupport::placeHostileFile(vocabulary, hostile.kind, 64u << 20);
    EXPECT_THAT(testsupport::failureOf([&] { Qwen3AsrModels::load(folder.path()); }), HasSubstr(vocabulary.string()));
  }
  for (const testsupport::HostileCase& hostile : testsupport::kHostileFiles) {
    if (hostile.kind == testsupport::HostileFile::oversized) continue;  // its exact size is checked
    SCOPED_TRACE(hostile.name);
    testsupport::placeHostileFile(embeddings, hostile.kind);
    // Opens the table directly. The vocabulary is still spoiled from the loop above, so a full
    // load could fail on that file instead.
    EXPECT_THAT(testsupport::failureOf([&] { EmbeddingWeights weights(embeddings); }), HasSubstr(embeddings.string()));
  }
}

TEST(Qwen3ModelsTest, EmbeddingRows) {
  ScratchFolder folder;
  // The fixture chains the ids: the row of 198 holds 9707, and the row of 9707 holds 151645.
  rf::writeQwen3Embeddings(folder / "e.bin", {9707, 151645});
  const EmbeddingWeights weights(folder / "e.bin");
  // The size covers the whole file, header included.
  EXPECT_EQ(weights.data().size(), 311164936u);
  const std::vector<float> row = weights.embedding(198);  // holds 9707 as 37 · 256 + 235
  ASSERT_EQ(row.size(), 1024u);
  EXPECT_EQ(row[0], 37.0f);
  EXPECT_EQ(row[1], 235.0f);
  EXPECT_EQ(row[2], 0.5f);
  // One past the last row, and below the first.
  for (const std::int64_t outside : {std::int64_t{151936}, std::int64_t{-1}}) {
    // An id outside the table gives a row of zeros and not an error, so a caller cannot tell it
    // from a row that is zero in the file.
    EXPECT_EQ(weights.embedding(outside), std::vector<float>(1024, 0.0f)) << outside;
  }
  const std::vector<std::int32_t> ids = {198, 9707, 5};
  const std::vector<float> rows = weights.embed(ids);
  // The rows lie end to end in the order of the ids; row i starts at i · 1024.
  ASSERT_EQ(rows.size(), 3u * 1024u);
  EXPECT_EQ(rows[0], 37.0f);
  // The second id is 9707, whose row begins with 151645 / 256 = 592.
  EXPECT_EQ(rows[1024], static_cast<float>(151645 / 256));
  // The fixture wrote nothing into row 5, so it reads as zero.
  EXPECT_EQ(rows[2048], 0.0f);
  EXPECT_TRUE(weights.embed({}).empty());
}

class Qwen3DownloadTest : public HubFixture {
 protected:
  void SetUp() override {
    // The root folder and the hub come from the base fixture and are used by the next two lines.
    HubFixture::SetUp();
    // Sends the default folder into the test's root, so no test writes to the user's data.
    data_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (root_ / "data").string());
    // The hub keeps the variant in a subfolder named after it, and the local folder mirrors that.
    rf::writeQwen3ModelFolder(hubRepo(Repo::qwen3Asr) / "f32");
  }
  void TearDown() override {
    // The override ends before the base fixture is taken down, the reverse of SetUp.
    data_.reset();
    HubFixture::TearDown();
  }
  std::unique_ptr<ScopedEnvironment> data_;
};

TEST_F(Qwen3DownloadTest, IntoTheDefaultFolderThenPresentThenForced) {
  const fs::path expected = root_ / "data" / "Vocalith" / "Models" / "qwen3-asr-0.6b" / "f32";
  EXPECT_EQ(Qwen3AsrModels::modelsRoot(), root_ / "data" / "Vocalith" / "Models");
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32), expected);
  // Only the path is checked for int8; the hub holds no files for it here.
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8),
            root_ / "data" / "Vocalith" / "Models" / "qwen3-asr-0.6b" / "int8");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), expected);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(expected));
  EXPECT_EQ(fs::file_size(expected / "qwen3_asr_embeddings.bin"), 311164936u);
  EXPECT_THAT(log_->messages("Qwen3AsrModels"), Contains("Downloading Qwen3-ASR f32 models from HuggingFace..."));
  EXPECT_THAT(log_->messages("Qwen3AsrModels"), Contains("Successfully downloaded Qwen3-ASR f32 models"));

  // Counted after the first download. The second call must not change it, and the forced call at
  // the end must exceed it.
  const std::size_t before = hub_->requests().size();
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), expected);
  EXPECT_EQ(hub_->requests().size(), before);
  EXPECT_THAT(log_->messages("Qwen3AsrModels"),
              Contains("Qwen3-ASR f32 models already present at: " + expected.string()));

  // Has to run before the hub's embeddings are replaced below, since it loads the real table.
  const Qwen3AsrModels models = Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant::f32);
  EXPECT_EQ(models.vocabulary.at(151704), "<asr_text>");

  // Forced: fetched again (a small stand-in of the embeddings spares another 311 MB).
  writeFile(hubRepo(Repo::qwen3Asr) / "f32" / "qwen3_asr_embeddings.bin", "stand-in");
  writeFile(expected / "stale.txt", "left over");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, /*force=*/true), expected);
  EXPECT_GT(hub_->requests().size(), before);
  // Shows that forcing removes the old folder and does not just write over it.
  EXPECT_FALSE(fs::exists(expected / "stale.txt"));
  // The new content proves a fresh fetch. It also shows that a download does not check the table;
  // that happens when it is loaded.
  EXPECT_EQ(readFile(expected / "qwen3_asr_embeddings.bin"), "stand-in");
}

// A caller's own folder gets the files; the default folder stays empty, and
// a failed download leaves both as they were.
TEST_F(Qwen3DownloadTest, IntoACallersFolder) {
  // Nothing is loaded here: a small stand-in spares moving 311 MB three times.
  writeFile(hubRepo(Repo::qwen3Asr) / "f32" / "qwen3_asr_embeddings.bin", "stand-in");
  // Neither this folder nor its parent exists yet, so the download has to create both.
  const fs::path mine = root_ / "mine" / "qwen3";
  const fs::path fallback = Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32);
  // A single file of the set fails, which must make the whole download fail.
  hub_->addFault(filePath(Repo::qwen3Asr, "f32/vocab.json"), HubFault::withStatus(404));
  EXPECT_ANY_THROW(Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(fallback));
  std::size_t leftovers = 0;
  // Counts what lies beside the target folder: a failed download must not leave partial files
  // there.
  for (const auto& entry : fs::directory_iterator(root_ / "mine")) leftovers += entry.path() != mine;
  EXPECT_EQ(leftovers, 0u);
  // The same call is repeated below and has to succeed this time.
  hub_->clearFaults();

  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine), mine);
  // Holds although the embeddings file has only eight bytes: presence looks for the files, not at
  // their content.
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
  EXPECT_FALSE(fs::exists(fallback));
  writeFile(mine / "stale.txt", "x");
  // Forcing applies to the caller's folder in the same way: it is emptied and filled again, and
  // the default folder stays absent.
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine, true), mine);
  EXPECT_FALSE(fs::exists(mine / "stale.txt"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
  EXPECT_FALSE(fs::exists(fallback));
}

}  // namespace
