// Installing a model set whose networks do not fit each other or its
// vocabulary fails at once, naming the sizes that disagree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/FixtureModels.hpp"
#include "asr/ScriptedModels.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fx = vocalith::asrfixture;

namespace {

// The joint network of a fixture set written with `options`.
std::shared_ptr<mlrt::Model> jointOf(const TempFolder& folder, const std::string& name, fx::Options options) {
  // The whole set is written to disk, but just its joint network is loaded back, so the other
  // networks of a case stay those of the shared fixture. Each case passes its own folder name, and
  // that name reappears in the messages expected below.
  fx::writeModelSet(folder / name, options);
  return mlrt::Model::load(folder / name / "JointDecision.mlmodelc");
}

// `vocabulary` with a piece for every id below `count` that it has none for.
AsrVocabulary everyId(AsrVocabulary vocabulary, std::int64_t count) {
  // try_emplace leaves an existing piece alone, so the fixture's words keep their ids. With a
  // count of 978 the ids 0 to 977 are all named afterwards.
  for (std::int64_t id = 0; id < count; ++id) vocabulary.try_emplace(id, "<unused>");
  return vocabulary;
}

}  // namespace

TEST(AsrModelGeometry, MismatchedNetworksFailInstallationNamingBothSizes) {
  const AsrModels& fixture = FixtureModels::shared().models();
  TempFolder folder;
  // The fixture vocabulary's ids end at 977: 978 tokens.
  ASRConfig blank978 = ASRConfig::defaultConfig();
  // The blank comes right after the last token: tokens 0 to 977 and blank 978 make a joint output
  // 979 wide.
  blank978.tdtConfig.blankId = 978;

  struct Case {
    const char* name;
    // Run on a copy of the fixture when the case's turn comes. The lambdas hold the temporary
    // folder by reference, so it has to outlive the loop.
    std::function<void(AsrModels&)> change;
    ASRConfig config;
    std::string message;  // empty: installs
  };
  const Case cases[] = {
      {"joint output narrower than the vocabulary",
       [&](AsrModels& set) { set.joint = jointOf(folder, "narrow", {.declaredTokenClasses = 1025}); }, blank978,
       "the vocabulary of the model set in " + (folder / "narrow").string() +
           " has 978 tokens but the joint network's output is 1025 wide (1024 tokens and the blank)"},
      {"joint output wider than the vocabulary",
       [&](AsrModels& set) { set.joint = jointOf(folder, "wide", {.declaredTokenClasses = 8193}); },
       ASRConfig::defaultConfig(),
       "the vocabulary of the model set in " + (folder / "wide").string() +
           " has 978 tokens but the joint network's output is 8193 wide (8192 tokens and the blank)"},
      {"blank elsewhere than the joint's last output",
       [&](AsrModels& set) {
         // 979 outputs fit the 978 tokens, and filling the vocabulary rules out a missing token,
         // so the default blank id of 8192 is the one thing left that disagrees.
         set.joint = jointOf(folder, "fitting", {.declaredTokenClasses = 979});
         set.vocabulary = everyId(set.vocabulary, 978);
       },
       ASRConfig::defaultConfig(),
       "the joint network's output is 979 wide, so its blank is token 978, but the decoder's blank id is 8192"},
      {"joint fitting vocabulary and blank",
       [&](AsrModels& set) {
         // The same networks and vocabulary as in the case before, now with blank 978. That it
         // installs shows that the blank id alone caused the failure there.
         set.joint = jointOf(folder, "fitting-blank", {.declaredTokenClasses = 979});
         set.vocabulary = everyId(set.vocabulary, 978);
       },
       blank978, ""},
      {"vocabulary with a gap below the joint's output width",
       [&](AsrModels& set) {
         set.joint = jointOf(folder, "gap", {.declaredTokenClasses = 979});
         set.vocabulary = everyId(set.vocabulary, 978);
         // Erasing one entry leaves 977, yet the width still counts as fitting: the token count is
         // the largest id plus one, not the number of entries. The gap therefore has to be found
         // by going through the ids.
         set.vocabulary.erase(5);
       },
       blank978,
       "the vocabulary of the model set in " + (folder / "gap").string() +
           " names no token 5, which the joint network can give (it gives tokens 0 to 977)"},
      {"vocabulary that names only the fixture's words",
       [&](AsrModels& set) { set.joint = jointOf(folder, "sparse", {.declaredTokenClasses = 979}); }, blank978,
       "the vocabulary of the model set in " + (folder / "sparse").string() +
           " names no token 0, which the joint network can give (it gives tokens 0 to 977)"},
      {"vocabulary with the largest id besides the joint's tokens",
       [&](AsrModels& set) {
         set.joint = jointOf(folder, "largest", {.declaredTokenClasses = 979});
         set.vocabulary = everyId(set.vocabulary, 978);
         // The count is again the largest id plus one, here 9223372036854775807 + 1. That sum does
         // not fit a signed 64-bit integer, so the message also checks that it is formed without
         // overflow.
         set.vocabulary[INT64_MAX] = "\u2581x";
       },
       blank978,
       "the vocabulary of the model set in " + (folder / "largest").string() +
           " has 9223372036854775808 tokens but the joint network's output is 979 wide (978 tokens and the blank)"},
      {"encoder wider than the joint takes",
       [&](AsrModels& set) { set.joint = jointOf(folder, "narrow-encoder", {.encoderHidden = 512}); },
       ASRConfig::defaultConfig(),
       "the encoder gives frames of shape [1, 1024, 188] but the joint network takes frames of 512 values"},
      {"prediction network narrower than the joint takes",
       [&](AsrModels& set) {
         // The joint network stays the fixture's, which takes 640 values per step, so the 320
         // given here are the only mismatch.
         set.decoder = scriptedPredictionNetwork(folder.path(), 2, {1, 320, 1});
       },
       ASRConfig::defaultConfig(), "the prediction network gives 320 values per step but the joint network takes 640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that swapping a network or editing the vocabulary does not carry over into the
    // next case.
    AsrModels set = fixture;
    c.change(set);
    AsrManager manager(c.config);
    // A working set goes in first, so that a refused one has something to leave in place. It has
    // to install under both blank ids used by the cases, since an exception here would end the
    // test.
    manager.initialize(fixture);
    if (c.message.empty()) {
      EXPECT_NO_THROW(manager.initialize(set));
      continue;
    }
    try {
      manager.initialize(set);
      // Reached when no exception came. The failure is not fatal, so the checks after the handler
      // still run.
      ADD_FAILURE() << "installed";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::incompatibleModels);
      EXPECT_EQ(e.description(), "Incompatible ASR models: " + c.message);
    }
    // The set installed before stays.
    EXPECT_EQ(manager.asrModels()->joint, fixture.joint);
    EXPECT_EQ(manager.asrModels()->decoder, fixture.decoder);
  }
}
