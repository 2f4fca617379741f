// The Sortformer model store: hub downloads with the one retry, a package
// compiled from disk, the inputs of one call and the accepted output names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diarization/SortformerFixtures.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "vocalith/diarization/SortformerError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Checks how the Sortformer main model is loaded and run. Tests on the fixture load through a hub
// that serves a copy of the fixture bundle, then compare errors, recorded requests, log lines and
// files on disk. The plain tests build stores from local bundles, call runMainModel and read back
// the store's input arrays, which keep what one call wrote until a later call overwrites it. SetUp
// fills the hub folder after the base class has set up, and resets the log last so that the exact
// message lists hold only a test's own lines.
class SortformerModelStoreTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    fs::create_directories(hubRepo(Repo::sortformer));
    fs::copy(sortformerBundle(), hubRepo(Repo::sortformer) / "Sortformer_v2.1.mlmodelc", fs::copy_options::recursive);
    log_->reset();
  }
};

// Values climb from -3 in steps of scale and start over after 97 of them. 97 shares no factor with
// the row widths 128 and 512, so neighbouring rows differ: row 1 of a 512-wide array starts 27
// steps in (512 % 97). A shifted or misplaced row therefore fails a comparison.
std::vector<float> ramp(std::size_t count, float scale) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = scale * static_cast<float>(i % 97) - 3.0f;
  return v;
}

// A model with the real inputs and only the given outputs (each a reduction of "chunk").
fs::path partialModel(const std::string& name, const std::vector<std::string>& outputs) {
  // The name keeps the bundles of different cases in separate folders.
  const fs::path bundle = scratchRoot() / "sortformer-partial" / (name + ".mlmodelc");
  mlrt::BundleWriter w;
  auto chunk = w.input("chunk", mlrt::ScalarType::fp32, {1, 112, 128});
  w.input("chunk_lengths", mlrt::ScalarType::int32, {1});
  w.input("spkcache", mlrt::ScalarType::fp32, {1, 188, 512});
  w.input("spkcache_lengths", mlrt::ScalarType::int32, {1});
  w.input("fifo", mlrt::ScalarType::fp32, {1, 40, 512});
  w.input("fifo_lengths", mlrt::ScalarType::int32, {1});
  // Only chunk feeds the outputs. The other five inputs are declared so that a call can pass its
  // full set, and the run gets as far as reading the outputs.
  for (const std::string& output : outputs) w.output(w.op("reduce_sum", {{"x", chunk}, {"axes", {1}}}, output));
  w.write(bundle);
  return bundle;
}

}  // namespace

TEST_F(SortformerModelStoreTest, AConfigurationWithoutAVariantFailsBeforeAnyRequest) {
  SortformerConfig config = SortformerConfig::defaultPreset();
  // The error has to come before the cache folder is created, not just before the first request;
  // both are checked below.
  config.modelVariant.reset();
  try {
    SortformerModels::loadFromHuggingFace(config, models(), mlrt::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(fs::exists(cache(Repo::sortformer)));
}

TEST_F(SortformerModelStoreTest, ACorruptCachedBundleIsFetchedOnceMore) {
  fs::create_directories(cache(Repo::sortformer));
  fs::copy(sortformerBundle(), cache(Repo::sortformer) / "Sortformer_v2.1.mlmodelc", fs::copy_options::recursive);
  // The bundle folder is complete but its program cannot be parsed, so the damage shows only when
  // the model is loaded.
  writeFile(cache(Repo::sortformer) / "Sortformer_v2.1.mlmodelc" / "model.mil", "not a program");
  const auto store =
      SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), models(), mlrt::ComputeUnits::cpuOnly);
  ASSERT_TRUE(store && store->mainModel());
  int fetched = 0;
  // Counts the program file alone, because a download may request other paths too. One hit means
  // the damaged copy was replaced by a single fetch.
  for (const auto& request : hub_->requests()) fetched += request.path.ends_with("/model.mil") ? 1 : 0;
  EXPECT_EQ(fetched, 1);
  // The repeated fetch adds no line in this category; the retry reports under "DownloadUtils". The
  // last line ends in a measured time, so only its start is compared.
  EXPECT_THAT(log_->messages("SortformerModels"),
              ElementsAre("Loading Sortformer models from HuggingFace...",
                          "Downloading Sortformer models from HuggingFace from bundle: Sortformer_v2.1.mlmodelc...",
                          StartsWith("Sortformer models loaded from HuggingFace in ")));
}

TEST_F(SortformerModelStoreTest, AFailedFirstLoadIsRetriedOnceFromAFreshFolder) {
  const std::string program = filePath(Repo::sortformer, "Sortformer_v2.1.mlmodelc/model.mil");
  // The fault is used up by the first request for the program, so the second attempt gets the real
  // file.
  hub_->addFault(program, HubFault::withStatus(500, "busy").times(1));
  const auto store =
      SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), models(), mlrt::ComputeUnits::cpuOnly);
  ASSERT_TRUE(store && store->mainModel());
  EXPECT_GT(store->compilationDuration(), 0);
  const auto lines = log_->messages("DownloadUtils");
  EXPECT_THAT(lines, Contains(StartsWith("First load failed: ")));
  EXPECT_THAT(lines, Contains("Deleting cache and re-downloading\u2026"));

  // A second failure reaches the caller.
  fs::remove_all(cache(Repo::sortformer));
  // Without times(1) the fault also meets the retry. The cache was removed just before, as a good
  // cached bundle would load without asking the hub.
  hub_->addFault(program, HubFault::withStatus(500, "busy"));
  EXPECT_THROW(
      SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), models(), mlrt::ComputeUnits::cpuOnly),
      vocalith::Error);
}

// A models folder outside the model cache is read as it is: its damaged
// bundle is reported, not deleted or fetched again.
TEST_F(SortformerModelStoreTest, ADamagedBundleOutsideTheCacheIsReportedAndKept) {
  // This folder lies beside the one models() returns, which is what turns off the delete and retry
  // shown in the tests above.
  const fs::path given = root_ / "given";
  fs::create_directories(given / "sortformer");
  fs::copy(sortformerBundle(), given / "sortformer" / "Sortformer_v2.1.mlmodelc", fs::copy_options::recursive);
  writeFile(given / "sortformer" / "Sortformer_v2.1.mlmodelc" / "model.mil", "not a program");
  // Taken after the damage, so equality later proves that the broken program is still there and
  // that nothing was added or removed.
  const auto before = snapshotFolder(given);
  EXPECT_THROW(
      SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), given, mlrt::ComputeUnits::cpuOnly),
      mlrt::ModelError);
  EXPECT_EQ(snapshotFolder(given), before);
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_THAT(log_->messages("DownloadUtils"), Not(Contains("Deleting cache and re-downloading\u2026")));
}

TEST(SortformerModels, CompilesAPackageFromDisk) {
  LogCapture log;
  const auto store = SortformerModels::load(SortformerConfig::defaultPreset(), sortformerPackage());
  ASSERT_TRUE(store->mainModel());
  // load was given no compute units, and all is what it then uses.
  EXPECT_EQ(store->mainModel()->configuration().computeUnits, mlrt::ComputeUnits::all);
  EXPECT_THAT(log.messages("SortformerModels"),
              ElementsAre("Loading Sortformer models from local paths (combined pipeline mode)",
                          "Compiling main model...", "Loaded main Sortformer model", StartsWith("Models loaded in ")));
  // A path that does not exist surfaces as the ModelError of the runtime, not as a
  // SortformerError.
  EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultPreset(), scratchRoot() / "missing.mlpackage"),
               mlrt::ModelError);
}

TEST(SortformerModels, OneCallsInputs) {
  const auto store = sortformerModels();
  EXPECT_EQ(store->chunkArray()->shape(), (mlrt::Shape{1, 112, 128}));
  EXPECT_EQ(store->fifoArray()->shape(), (mlrt::Shape{1, 40, 512}));
  EXPECT_EQ(store->spkcacheArray()->shape(), (mlrt::Shape{1, 188, 512}));
  // Leave garbage behind, then a first chunk of 104 mel frames with an empty queue and cache.
  store->runMainModel(ramp(112 * 128, 0.1f), 112, ramp(188 * 512, 0.1f), 188, ramp(40 * 512, 0.1f), 40);
  const std::vector<float> chunk = ramp(104 * 128, 0.05f);
  // Empty vectors with length 0 must clear the rows left by the full call before, or the model
  // would see old queue and cache contents.
  const auto out = store->runMainModel(chunk, 104, {}, 0, {}, 0);
  const std::vector<float> written = store->chunkArray()->toFloats();
  EXPECT_EQ(std::vector<float>(written.begin(), written.begin() + 104 * 128), chunk);
  // 112 - 104 = 8 frames of padding, which held ramp values after the previous call.
  EXPECT_EQ(std::vector<float>(written.begin() + 104 * 128, written.end()), std::vector<float>(8 * 128, 0.0f));
  EXPECT_EQ(store->chunkLengthArray()->toInt32s(), std::vector<std::int32_t>{104});
  EXPECT_EQ(store->fifoArray()->toFloats(), std::vector<float>(40 * 512, 0.0f));
  EXPECT_EQ(store->spkcacheArray()->toFloats(), std::vector<float>(188 * 512, 0.0f));
  EXPECT_EQ(store->fifoLengthArray()->toInt32s(), std::vector<std::int32_t>{0});
  EXPECT_EQ(store->spkcacheLengthArray()->toInt32s(), std::vector<std::int32_t>{0});
  // Eight mel frames make one output frame: 104 / 8 = 13.
  EXPECT_EQ(out.chunkLength, 13);
  // The arrays keep their full size whatever the length: 112 / 8 = 14 rows, of which the first
  // chunkLength = 13 belong to this chunk.
  EXPECT_EQ(out.chunkEmbeddings.size(), std::size_t{14 * 512});
  // Rows for the full cache, queue and chunk, 242 in all, with four speakers each.
  EXPECT_EQ(out.predictions.size(), std::size_t{(188 + 40 + 14) * 4});
}

// A version number lets the store skip writing contents it already holds. Each call passes data
// that differs from what the arrays contain, so the arrays reveal whether the write was skipped,
// partial or whole.
TEST(SortformerModels, NumberedContentsAreWrittenOnce) {
  const auto store = sortformerModels();
  const std::vector<float> chunk = ramp(112 * 128, 0.05f);
  const auto padded = [](std::vector<float> values, std::size_t size) {
    values.resize(size, 0.0f);
    return values;
  };
  const std::vector<float> a = ramp(188 * 512, 0.01f);
  const std::vector<float> b = ramp(100 * 512, 0.02f);
  const std::vector<float> queue = ramp(40 * 512, 0.03f);
  const std::vector<float> other = ramp(40 * 512, 0.04f);
  const auto rows = [](const std::vector<float>& values, std::size_t count) {
    return std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count * 512));
  };
  // The first 10 queue rows of one call, then rows 10 … 19 of another.
  std::vector<float> spliced = rows(queue, 10);
  // Rows 0 to 9 stay from the call that wrote them, and only the rows beyond the known length are
  // copied: 20 - 10 = 10 new ones.
  spliced.insert(spliced.end(), other.begin() + 10 * 512, other.begin() + 20 * 512);
  const std::uint64_t first = SortformerModels::newStateVersion();
  const std::uint64_t second = SortformerModels::newStateVersion();
  EXPECT_NE(first, second);
  // 0 marks an unnumbered call, so it must not be handed out as a version.
  EXPECT_NE(first, 0u);
  struct Call {
    std::vector<float> cache;
    std::vector<float> fifo;
    std::uint64_t version;
    std::vector<float> expectedCache;
    std::vector<float> expectedFifo;
  };
  // The order matters, since each entry starts from the arrays the one before left. In the last
  // entry the number second has been seen before, but the two unnumbered calls in between
  // overwrote its contents, so everything is written again.
  const Call calls[] = {
      {a, rows(queue, 10), first, a, padded(rows(queue, 10), 40 * 512)},
      // The same number: the caller vouches that the cache stayed and the queue only grew.
      {b, rows(other, 20), first, a, padded(spliced, 40 * 512)},
      {b, rows(other, 20), second, padded(b, 188 * 512), padded(rows(other, 20), 40 * 512)},
      // A queue shorter than the one written is written whole.
      {b, rows(queue, 5), second, padded(b, 188 * 512), padded(rows(queue, 5), 40 * 512)},
      // Unnumbered calls always write, and the next numbered one then does too.
      {a, queue, 0, a, queue},
      {b, rows(other, 20), 0, padded(b, 188 * 512), padded(rows(other, 20), 40 * 512)},
      {a, queue, second, a, queue},
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const Call& c = calls[i];
    const auto cacheRows = static_cast<std::int64_t>(c.cache.size() / 512);
    const auto fifoRows = static_cast<std::int64_t>(c.fifo.size() / 512);
    store->runMainModel(chunk, 112, c.cache, cacheRows, c.fifo, fifoRows, c.version);
    EXPECT_EQ(store->spkcacheArray()->toFloats(), c.expectedCache) << i;
    EXPECT_EQ(store->fifoArray()->toFloats(), c.expectedFifo) << i;
    // Lengths are written on every call, even when the contents are skipped. The second call
    // leaves all 188 rows of a in the array but sets the cache length to 100.
    EXPECT_EQ(store->spkcacheLengthArray()->toInt32s(), std::vector<std::int32_t>{static_cast<std::int32_t>(cacheRows)})
        << i;
    EXPECT_EQ(store->fifoLengthArray()->toInt32s(), std::vector<std::int32_t>{static_cast<std::int32_t>(fifoRows)})
        << i;
  }
}

TEST(SortformerModels, OutputNamesAndHalfPrecisionEmbeddings) {
  const std::vector<float> chunk = ramp(112 * 128, 0.05f);
  const std::vector<float> queue = ramp(5 * 512, 0.01f);
  const auto reference = sortformerModels()->runMainModel(chunk, 112, {}, 0, queue, 5);
  // The plain names with full precision, then the "_out" names with half-precision embeddings;
  // both must give the results of the reference.
  for (const sfx::Options options : {sfx::Options{false, false}, sfx::Options{true, true}}) {
    const auto out = sortformerModels(options)->runMainModel(chunk, 112, {}, 0, queue, 5);
    EXPECT_EQ(out.chunkLength, 14);
    // Exact equality, as only the embeddings are stored in half precision. Those carry 11
    // significant bits and get a tolerance below.
    EXPECT_EQ(out.predictions, reference.predictions);
    ASSERT_EQ(out.chunkEmbeddings.size(), reference.chunkEmbeddings.size());
    for (std::size_t i = 0; i < out.chunkEmbeddings.size(); ++i) {
      EXPECT_NEAR(out.chunkEmbeddings[i], reference.chunkEmbeddings[i], 0.02f) << i;
    }
  }
}

TEST(SortformerModels, MissingOutputs) {
  struct Case {
    std::string name;
    std::vector<std::string> outputs;
    std::string text;
  };
  // Each case gets one output further than the one before, which fixes the order of the checks:
  // predictions, lengths, embeddings. The second case uses the "_out" spelling and the third the
  // plain one, so both are accepted on the way.
  const Case cases[] = {
      {"none", {"other"}, "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {"preds",
       {"speaker_preds_out"},
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"lengths",
       {"speaker_preds", "chunk_pre_encoder_lengths"},
       "Inference failed: Missing chunk_pre_encoder_embs_out"},
  };
  for (const Case& c : cases) {
    SortformerModels store(SortformerConfig::defaultPreset(), mlrt::Model::load(partialModel(c.name, c.outputs)), 0);
    try {
      // Empty inputs are enough, because the error arises from the outputs after the model has
      // run.
      store.runMainModel({}, 0, {}, 0, {}, 0);
      ADD_FAILURE() << c.name;
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.kind(), SortformerErrorKind::inferenceFailed);
      EXPECT_STREQ(e.what(), c.text.c_str());
    }
  }
}
