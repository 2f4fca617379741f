/*
 * Checks the facts tied to each streaming variant and then the engines built from them. The first
 * test walks a table in the order of allCases, checks the raw name in both directions along with
 * the names, family, repository and chunk sizes, and tries near-miss names that must be rejected.
 * The second calls createManager and casts the result to the concrete engine, so that the settings
 * behind the interface can be read. It loads no model, so no bundle or hub is needed.
 */
#include "vocalith/streaming/StreamingModelVariant.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

namespace vocalith {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

TEST(StreamingModelVariantTest, TheTableOfVariants) {
  // Row order matters, since the loop compares row i with allCases()[i]. A row fills one of the
  // two chunk sizes and leaves the other empty, so an engine family never reports the other's
  // size.
  const struct {
    Variant variant;
    const char* raw;
    const char* name;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
  } rows[] = {
      {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family(Family::Case::parakeetEou),
       Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
      {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family(Family::Case::parakeetEou),
       Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
      {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
       Family(Family::Case::parakeetEou), Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
      {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family(Family::Case::nemotron),
       Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560},
      {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family(Family::Case::nemotron),
       Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
  };
  // Fatal on a mismatch, because the loop indexes allCases() up to 4 and would read past a shorter
  // list.
  ASSERT_EQ(Variant::allCases().size(), 5u);
  std::unordered_set<Variant> seen;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(Variant::allCases()[i], r.variant);
    EXPECT_EQ(r.variant.rawValue(), r.raw);
    EXPECT_EQ(Variant::fromRawValue(r.raw), r.variant);
    EXPECT_EQ(r.variant.displayName(), r.name);
    EXPECT_EQ(r.variant.engineFamily(), r.family);
    EXPECT_EQ(r.variant.repo(), r.repo);
    EXPECT_EQ(r.variant.eouChunkSize(), r.eou);
    EXPECT_EQ(r.variant.nemotronChunkSize(), r.nemotron);
    seen.insert(r.variant);
  }
  EXPECT_EQ(seen.size(), 5u);
  // Matching is exact: different case, a missing chunk length, an empty text or a trailing space
  // gives no variant.
  for (const char* text : {"Parakeet-EOU-320ms", "parakeet-eou", "", "nemotron-560ms ", "nemotron"}) {
    EXPECT_EQ(Variant::fromRawValue(text), std::nullopt) << text;
  }
  EXPECT_EQ(Family::fromRawValue("parakeet-eou"), Family(Family::Case::parakeetEou));
  EXPECT_EQ(Family::fromRawValue("nemotron")->rawValue(), "nemotron");
  // Families are matched whole too: neither a shorter prefix nor a full variant name passes for
  // one.
  for (const char* text : {"parakeet", "parakeet-eo", "Nemotron", "", "parakeet-eou-160ms"}) {
    EXPECT_EQ(Family::fromRawValue(text), std::nullopt) << text;
  }
}

TEST(StreamingModelVariantTest, CreateManagerBuildsAnUnloadedEngineOfTheVariant) {
  const auto eou = Variant::parakeetEou1280ms.createManager();
  auto* engine = dynamic_cast<StreamingEouAsrManager*>(eou.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (1280ms)");
  EXPECT_EQ(engine->chunkSize(), StreamingChunkSize::ms1280);
  EXPECT_EQ(engine->eouDebounceMs(), 1280);
  EXPECT_FALSE(engine->debugFeatures());
  // The 320 ms variant's engine names its window instead.
  EXPECT_EQ(Variant::parakeetEou320ms.createManager()->displayName(), "Parakeet EOU 120M (630ms)");

  // The compute units are read back from the engine below, which shows that createManager hands
  // the configuration on.
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
  const auto nemotron = Variant::nemotron560ms.createManager(configuration);
  auto* n = dynamic_cast<StreamingNemotronAsrManager*>(nemotron.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->requestedChunkSize(), NemotronChunkSize::ms560);
  EXPECT_EQ(n->mlConfiguration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(n->getPartialTranscript(), "");
}

}  // namespace
}  // namespace vocalith
