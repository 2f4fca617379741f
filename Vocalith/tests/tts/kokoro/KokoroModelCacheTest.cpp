/*
 * Exercises the cache that holds the loaded Kokoro variants, and the download that fills it. The
 * cache tests pass in a download function of their own, which records the variants requested and
 * hands back small fixture models, so they need no hub. They follow a model from obtained to
 * ready, and check which variant decides the reference width. The later tests run TtsModels
 * against the loopback hub or on local bundles: fetching, warming up, and recovering from a
 * damaged folder. The variants differ in token length and width, so a number in an expectation
 * tells which model it came from.
 */
#include <gtest/gtest.h>

#include "KokoroFixture.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Variant = ModelNames::TTS::Variant;
using Variants = std::set<Variant>;

class KokoroModelCacheTest : public kokorotest::KokoroTest {
 protected:
  // A fixture variant with the given token length and style width, loaded.
  std::shared_ptr<mlrt::Model> variant(std::int64_t tokens, std::int64_t width) {
    // Token length and width are the facts the cache reads back, so tests give each variant its
    // own pair, such as 124 and 256 or 249 and 128.
    kokorofixture::VariantOptions options;
    options.tokens = tokens;
    options.width = width;
    const fs::path bundle = root_ / ("v" + std::to_string(tokens) + "_" + std::to_string(width) + ".mlmodelc");
    // The folder name holds both numbers, for example "v124_256.mlmodelc", so a second request
    // with the same pair can reuse the bundle on disk.
    if (!fs::exists(bundle)) kokorofixture::writeVariant(bundle, options);
    return mlrt::Model::load(bundle);
  }

  // A cache whose downloads deliver `available` (or throw `failure`) and are recorded.
  std::unique_ptr<KokoroModelCache> cache(std::map<Variant, std::shared_ptr<mlrt::Model>> available) {
    // The download function keeps a copy of the map but refers to the fixture for its records and
    // the failure switch. The cache must therefore not outlive the test.
    return std::make_unique<KokoroModelCache>(
        root_, mlrt::ComputeUnits::cpuOnly,
        [this, available](const Variants& variants, const std::optional<fs::path>& folder, mlrt::ComputeUnits) {
          EXPECT_EQ(folder, root_);
          // Recorded before the possible throw, so a failed attempt counts as a download too.
          downloads_.push_back(variants);
          if (failure_) throw TTSError::downloadFailed("offline");
          TtsModels models;
          for (const Variant v : variants) {
            // A variant that is not available is left out without an error, which leaves it to the
            // cache to notice the gap.
            if (available.count(v)) models.kokoroModels[v] = available.at(v);
          }
          return models;
        });
  }

  std::vector<Variants> downloads_;
  // Read at each download, so a test can make an existing cache start to fail.
  bool failure_ = false;
};

TEST_F(KokoroModelCacheTest, LoadsBothVariantsByDefaultAndOnlyOnce) {
  // Held in variables because the cache's answer is compared by pointer: it must return the very
  // model it was given.
  auto five = variant(124, 256), fifteen = variant(249, 128);
  // No request and an empty set mean the same thing, namely both variants.
  for (const std::optional<Variants>& request : {std::optional<Variants>{}, std::optional<Variants>{Variants{}}}) {
    downloads_.clear();
    auto c = cache({{Variant::fiveSecond, five}, {Variant::fifteenSecond, fifteen}});
    c->loadModelsIfNeeded(request);
    // Both variants are asked for in a single download, not one after the other.
    EXPECT_EQ(downloads_, (std::vector<Variants>{{Variant::fiveSecond, Variant::fifteenSecond}}));
    EXPECT_EQ(c->model(Variant::fiveSecond), five);
    EXPECT_EQ(c->tokenLength(Variant::fiveSecond), 124);
    EXPECT_EQ(c->tokenLength(Variant::fifteenSecond), 249);
    EXPECT_EQ(c->referenceDimension(), 128);  // from the 15 s variant
    log_->reset();
    // Everything is ready now, so this call neither downloads nor logs.
    c->loadModelsIfNeeded(std::nullopt);
    EXPECT_EQ(downloads_.size(), 1u);
    EXPECT_TRUE(messages("KokoroModelCache").empty());
  }
}

TEST_F(KokoroModelCacheTest, LogLinesAndMissingVariants) {
  auto c = cache({{Variant::fiveSecond, variant(124, 256)}});
  c->loadModelsIfNeeded(Variants{Variant::fiveSecond});
  EXPECT_EQ(messages("KokoroModelCache"),
            (std::vector<std::string>{"Loaded Kokoro 5s model from cache", "Kokoro models ready: [5s]"}));
  // With only the 5 s variant ready the width comes from it.
  EXPECT_EQ(c->referenceDimension(), 256);
  try {
    // The download delivers only the 5 s model. Asking for the other variant therefore ends in
    // modelNotFound, whose description wraps the file name.
    c->model(Variant::fifteenSecond);
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.description(), "Model kokoro_21_15s.mlmodelc not found");
  }
  // The same cache now gets an exception from its download. Asking for a token length needs the
  // model, so the error reaches the caller, and the variant that was ready stays ready.
  failure_ = true;
  EXPECT_THROW(c->tokenLength(Variant::fifteenSecond), TTSError);
  EXPECT_EQ(c->readyVariants(), Variants{Variant::fiveSecond});
}

TEST_F(KokoroModelCacheTest, AnObtainedVariantIsPromotedWithoutADownload) {
  // A download that delivers more than it was asked for.
  auto five = variant(124, 256), fifteen = variant(249, 128);
  // Built directly, because the helper's download function hands out only what was requested, and
  // this test needs one that delivers an extra model.
  KokoroModelCache c(std::nullopt, mlrt::ComputeUnits::cpuOnly,
                     [&](const Variants& variants, const std::optional<fs::path>&, mlrt::ComputeUnits) {
                       downloads_.push_back(variants);
                       return TtsModels{{{Variant::fiveSecond, five}, {Variant::fifteenSecond, fifteen}}};
                     });
  c.loadModelsIfNeeded(Variants{Variant::fiveSecond});
  // The extra 15 s model is held but not yet ready; only requested variants become ready.
  EXPECT_EQ(c.readyVariants(), Variants{Variant::fiveSecond});
  log_->reset();
  // Asking for it makes it ready from what the cache already holds. The download count stays at
  // one, and the ready line names 15s first although 5s was ready earlier.
  EXPECT_EQ(c.model(Variant::fifteenSecond), fifteen);
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(messages("KokoroModelCache"),
            (std::vector<std::string>{"Loaded Kokoro 15s model from cache", "Kokoro models ready: [15s, 5s]"}));
}

TEST_F(KokoroModelCacheTest, ReferenceDimensionOfAnEmptyCacheLoadsThe15sVariantOnly) {
  auto c = cache({{Variant::fifteenSecond, variant(249, 128)}, {Variant::fiveSecond, variant(124, 256)}});
  EXPECT_EQ(c->referenceDimension(), 128);
  // Asking only for the width must not cost the load of both variants: the 15 s model alone is
  // fetched.
  EXPECT_EQ(downloads_, (std::vector<Variants>{{Variant::fifteenSecond}}));
  auto none = cache({});
  try {
    none->referenceDimension();
    ADD_FAILURE();
  } catch (const TTSError& e) {
    // The message is the bare file name. The sentence around it, as in "Model
    // kokoro_21_15s.mlmodelc not found", is added by description().
    EXPECT_EQ(e.message(), "kokoro_21_15s.mlmodelc");
  }
}

TEST_F(KokoroModelCacheTest, RegisteredModelsAreReadyAndObtainedOnesArePromotedWithoutDownload) {
  auto five = variant(124, 256), fifteen = variant(249, 128);
  auto c = cache({});
  // Registering an empty set changes nothing and makes no variant ready.
  c->registerPreloadedModels(TtsModels{});
  EXPECT_TRUE(c->readyVariants().empty());
  c->registerPreloadedModels(TtsModels{{{Variant::fiveSecond, five}}});
  EXPECT_EQ(c->tokenLength(Variant::fiveSecond), 124);
  EXPECT_EQ(c->referenceDimension(), 256);
  EXPECT_TRUE(messages("KokoroModelCache").empty());
  // The width, once set, stays.
  c->registerPreloadedModels(TtsModels{{{Variant::fifteenSecond, fifteen}}});
  // The 15 s model has width 128, yet 256 from the first registration remains. This differs from
  // loading both at once, where the 15 s variant decides.
  EXPECT_EQ(c->referenceDimension(), 256);
  // Both variants came in by registration, so the default request is already met and the download
  // function is not called.
  c->loadModelsIfNeeded(std::nullopt);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(KokoroModelCacheTest, ModelFactsHaveDefaults) {
  EXPECT_EQ(KokoroSynthesizer::inputIdsLength(*variant(124, 256)), 124);
  EXPECT_EQ(KokoroSynthesizer::refSWidth(*variant(124, 256)), 256);
  // One-dimensional ids and no "ref_s": the defaults.
  mlrt::BundleWriter w;
  // The only dimension is 7, so an answer of 124 shows that a one-dimensional shape is not read as
  // a token length.
  auto ids = w.input("input_ids", mlrt::ScalarType::int32, {7});
  w.output(w.op("mul", {{"x", ids}, {"y", 2}}, "audio"));
  w.write(root_ / "flat.mlmodelc");
  const auto flat = mlrt::Model::load(root_ / "flat.mlmodelc");
  EXPECT_EQ(KokoroSynthesizer::inputIdsLength(*flat), 124);
  EXPECT_EQ(KokoroSynthesizer::refSWidth(*flat), 256);
}

// ---- TtsModels.download against the loopback hub ----------------------------

TEST_F(KokoroModelCacheTest, DownloadLoadsFromTheHubAndWarmsUp) {
  auto& hub = startHub();
  kokorofixture::writeRepository(hubRepository());
  const TtsModels models = TtsModels::download(Variants{Variant::fiveSecond, Variant::fifteenSecond});
  EXPECT_EQ(models.availableVariants(), (Variants{Variant::fiveSecond, Variant::fifteenSecond}));
  EXPECT_TRUE(fs::exists(modelFolder() / "kokoro_21_5s.mlmodelc" / "model.mil"));
  // The request names variants only, but the grapheme-to-phoneme models arrive with them.
  EXPECT_TRUE(fs::exists(modelFolder() / "G2PDecoder.mlmodelc" / "model.mil"));
  std::vector<std::string> warmUps;
  for (const std::string& line : messages("TtsModels")) {
    // Drops the measured time, which changes from run to run: only the part before " in " is kept.
    if (line.starts_with("Warm-up")) warmUps.push_back(line.substr(0, line.find(" in ")));
  }
  // The 15 s variant warms up first, the order that orderedVariants gives for an explicit set of
  // both.
  EXPECT_EQ(warmUps, (std::vector<std::string>{"Warm-up completed for 15s", "Warm-up completed for 5s"}));
  for (const std::string& line : messages("TtsModels")) EXPECT_FALSE(line.starts_with("Warm-up prediction failed"));
  // Present files: no request the second time.
  hub.clearRequests();
  TtsModels::download(Variants{Variant::fifteenSecond});
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroModelCacheTest, FailedLoadDeletesTheFolderOnceAndLoadsAgain) {
  startHub();  // an empty repository
  // A marker for the old folder. It can only disappear if the whole folder was deleted, since
  // nothing on the hub replaces it.
  writeFile(modelFolder() / "stale.json", "{}");
  // The hub has no files, so the load after the deletion fails as well and its error comes out.
  // The counts below show that there is no third attempt.
  EXPECT_ANY_THROW(TtsModels::download());
  const auto lines = messages("TtsModels");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("First load failed: "); }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting cache and re-downloading\u2026"), 1);
  EXPECT_FALSE(fs::exists(modelFolder() / "stale.json"));

  // A damaged copy on disk is replaced by the hub's on the second load.
  kokorofixture::writeRepository(hubRepository());
  kokorofixture::writeRepository(modelFolder());
  // The file is present and not empty, so it is the load that fails. The folder is then deleted
  // and the hub's intact copy takes its place.
  writeFile(modelFolder() / "kokoro_21_5s.mlmodelc" / "model.mil", "not a program");
  log_->reset();
  const TtsModels models = TtsModels::download(Variants{Variant::fiveSecond});
  EXPECT_TRUE(models.model(Variant::fiveSecond));
}

// A folder outside the speech-synthesis cache is read as it is: a damaged
// variant there is reported, and nothing in the folder is deleted or fetched.
TEST_F(KokoroModelCacheTest, ADamagedModelOutsideTheCacheIsReportedAndKept) {
  auto& hub = startHub();
  // The hub holds an intact copy, so a wrongly attempted repair could succeed and would show in
  // the requests and the folder.
  kokorofixture::writeRepository(hubRepository());
  const fs::path given = root_ / "given";
  kokorofixture::writeRepository(given / "Models" / "kokoro");
  writeFile(given / "Models" / "kokoro" / "kokoro_21_5s.mlmodelc" / "model.mil", "not a program");
  // Taken after the damage is done, so the later comparison covers the broken file as well as the
  // others.
  const auto before = testsupport::snapshotFolder(given);
  hub.clearRequests();
  // The loader's own error reaches the caller, with no second attempt to hide it.
  EXPECT_THROW(TtsModels::download(Variants{Variant::fiveSecond}, given), mlrt::ModelError);
  EXPECT_EQ(testsupport::snapshotFolder(given), before);
  EXPECT_TRUE(hub.requests().empty());
  const auto lines = messages("TtsModels");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting cache and re-downloading\u2026"), 0);
}

TEST_F(KokoroModelCacheTest, WarmUpFailureIsOnlyAWarning) {
  // A model with an input the warm-up does not know.
  mlrt::BundleWriter w;
  auto ids = w.input("input_ids", mlrt::ScalarType::int32, {1, 5});
  auto speaker = w.input("speaker", mlrt::ScalarType::int32, {1, 1});
  w.output(w.op("add", {{"x", ids}, {"y", speaker}}, "audio"));
  w.write(root_ / "broken.mlmodelc");
  // An exception here would end the test, so returning at all is part of what is checked. The
  // single log line then rules out a completion message.
  TtsModels::warmUp(*mlrt::Model::load(root_ / "broken.mlmodelc"), Variant::fiveSecond);
  const auto lines = messages("TtsModels");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Warm-up prediction failed for variant 5s: ")) << lines[0];
}

// The order depends on how the request is made: without a choice the 5 s variant comes first,
// while an explicit set of both puts the 15 s variant first.
TEST(TtsModelsOrderTest, VariantOrder) {
  EXPECT_EQ(TtsModels::orderedVariants(std::nullopt),
            (std::vector<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
  EXPECT_EQ(TtsModels::orderedVariants(Variants{}),
            (std::vector<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
  EXPECT_EQ(TtsModels::orderedVariants(Variants{Variant::fiveSecond, Variant::fifteenSecond}),
            (std::vector<Variant>{Variant::fifteenSecond, Variant::fiveSecond}));
}

}  // namespace
}  // namespace vocalith
