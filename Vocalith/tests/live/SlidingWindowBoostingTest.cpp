// Vocabulary boosting in the sliding window: the batch fixture hears a word
// that the CTC fixture hears as a vocabulary term, so the rescorer replaces it
// in confirmed windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CtcFixture.hpp"
#include "LiveTestSupport.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;
using namespace vocalith::livetest;
namespace ctcfx = vocalith::ctcfixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Positions in the batch fixture's word list, which serve as tone numbers too.
constexpr std::size_t kBrownWord = 2, kFoxWord = 3, kHelloWord = 9, kWorldWord = 10;
// One letter away from "brown", which is close enough for a replacement at the 0.52 minimum that
// vocabulary() sets by default.
const std::string kTerm = "brawn";

// Tone k is batch word k's first CTC token, except that the tone of "brown"
// and the tones from 12 on (which the batch set does not hear) spell the term.
std::vector<std::int64_t> toneTable() {
  const ctcfx::BpeModel& bpe = ctcfx::defaultModel();
  // Tones that get no token below keep 0.
  std::vector<std::int64_t> tones(ctcfx::kTones, 0);
  for (std::size_t k = 0; k < asrfx::kTones; ++k) {
    const std::string piece = asrfx::pieces()[k];
    // The word-start mark is three bytes in UTF-8, hence substr(3). Pieces without it are skipped,
    // and at(0) throws if a word encodes to nothing.
    if (piece.rfind("\u2581", 0) == 0) tones[k] = bpe.encodeWord(piece.substr(3)).at(0);
  }
  const std::vector<std::int64_t> term = bpe.encodeWord(kTerm);
  // The first token sits on the tone of "brown" and the rest on the tones beyond the batch set's.
  // A term of three tokens uses tones 2, 12 and 13.
  EXPECT_LE(term.size(), 1u + ctcfx::kTones - asrfx::kTones);
  // Has to follow the loop, which has already given this tone the first token of "brown".
  tones[kBrownWord] = term[0];
  for (std::size_t i = 1; i < term.size(); ++i) tones[asrfx::kTones + i - 1] = term[i];
  return tones;
}

// "brown" as the batch set hears it, with the rest of the term's tones after it.
Scene& sayTerm(Scene& scene, double seconds) {
  scene.word(kBrownWord, seconds);
  const std::size_t tokens = ctcfx::defaultModel().encodeWord(kTerm).size();
  // Starts at 1 because the word's own tone already carries token 0. The tone number is worked out
  // as in toneTable(), so the two must change together; the tones start two frames apart.
  for (std::size_t i = 1; i < tokens; ++i) {
    scene.tone(asrfx::kTones + i - 1, seconds + static_cast<double>(2 * i * kFrame) / kRate);
  }
  return scene;
}

// Token ids come from the same BPE model that toneTable() uses, so the ids of a term match what
// its tones spell.
CustomVocabularyTerm term(const std::string& text) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ctcfx::defaultModel().encodeWord(text));
}

CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, minSimilarity, 0.54f, 3);
}

class SlidingWindowBoostingTest : public LiveHubTest {
 protected:
  // The CTC set in its default cache folder, where the tokenizer is read from.
  CtcModels writeCtcSet(bool withTokenizer = true) {
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    ctcfx::Options options;
    options.toneTokens = toneTable();
    // Without the tokenizer the set still loads; the lack shows only when boosting is configured.
    options.writeTokenizer = withTokenizer;
    ctcfx::writeModelSet(folder, options);
    return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
  }
};

}  // namespace

TEST_F(SlidingWindowBoostingTest, AMisheardWordInAConfirmedWindowIsReplaced) {
  const CtcModels ctc = writeCtcSet();
  auto manager = SlidingWindowAsrManager::create();
  // "tensor" is never spoken, so it counts among the 2 terms but adds nothing to the single
  // replacement.
  manager->configureVocabularyBoosting(vocabulary({term(kTerm), term("tensor")}), ctc);
  EXPECT_TRUE(manager->isVocabularyBoostingConfigured());
  manager->start(batchModels(), AudioSource::microphone);
  auto updates = manager->transcriptionUpdates();

  Scene scene(17.0);
  scene.word(kHelloWord, 2.0);
  sayTerm(scene, 5.0).word(kWorldWord, 9.0);
  feed(*manager, scene.samples(), 1600);
  const auto update = nextUpdate(updates);
  EXPECT_TRUE(update.isConfirmed);
  EXPECT_EQ(update.text, "hello " + kTerm + " world");
  // The recognizer's tokens stay as they were.
  EXPECT_EQ(update.tokenIds, (std::vector<std::int64_t>{asrfx::tokenId(kHelloWord), asrfx::tokenId(kBrownWord),
                                                        asrfx::tokenId(kWorldWord)}));
  // The final transcript keeps the replaced word as well, not only the update.
  EXPECT_EQ(manager->finish(), "hello " + kTerm + " world");
  EXPECT_THAT(log_->messages("SlidingWindowASR"),
              Contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
  EXPECT_THAT(log_->messages("SlidingWindowASR"), Contains("  'brown' \u2192 '" + kTerm + "'"));
  EXPECT_THAT(log_->messages("SlidingWindowASR"),
              Contains("Vocabulary boosting configured with 2 terms (isLargeVocab: false)"));
}

TEST_F(SlidingWindowBoostingTest, SizeClassesAndTheMinimumSimilarity) {
  const CtcModels ctc = writeCtcSet();
  struct Case {
    std::size_t terms;
    float vocabularyMinSimilarity;
    ContextBiasingConstants::VocabSizeConfig sizeClass;
    float minSimilarity;
    const char* large;
  };
  // Ten terms still get the small class and eleven the large one. The similarity in force is the
  // greater of the vocabulary's and the class's: 0.55 over 0.5 gives 0.55, 0.55 under 0.6 gives
  // 0.6, and 0.3 under 0.5 gives 0.5.
  const Case cases[] = {
      {10, 0.55f, {0.5f, 3.0f}, 0.55f, "false"},
      {11, 0.55f, {0.6f, 2.5f}, 0.6f, "true"},
      {10, 0.3f, {0.5f, 3.0f}, 0.5f, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terms);
    std::vector<CustomVocabularyTerm> terms;
    // Repeats count: the same term ten times makes a vocabulary of ten.
    for (std::size_t i = 0; i < c.terms; ++i) terms.push_back(term("tensor"));
    auto manager = SlidingWindowAsrManager::create();
    // Before any configuration the values equal those of the small class, so the first case alone
    // could not show that the class was applied.
    EXPECT_EQ(manager->rescoreMinSimilarity(), 0.5f);
    EXPECT_EQ(manager->rescoreCbw(), 3.0f);
    log_->reset();
    manager->configureVocabularyBoosting(vocabulary(terms, c.vocabularyMinSimilarity), ctc);
    EXPECT_EQ(manager->vocabSizeConfig(), c.sizeClass);
    EXPECT_EQ(manager->rescoreMinSimilarity(), c.minSimilarity);
    EXPECT_EQ(manager->rescoreCbw(), c.sizeClass.cbw);
    EXPECT_THAT(log_->messages("SlidingWindowASR"),
                Contains("Vocabulary boosting configured with " + std::to_string(c.terms) +
                         " terms (isLargeVocab: " + c.large + ")"));
  }
}

TEST_F(SlidingWindowBoostingTest, AMissingTokenizerLeavesBoostingUnconfigured) {
  const CtcModels ctc = writeCtcSet(false);
  auto manager = SlidingWindowAsrManager::create();
  EXPECT_ANY_THROW(manager->configureVocabularyBoosting(vocabulary({term(kTerm)}), ctc));
  EXPECT_FALSE(manager->isVocabularyBoostingConfigured());
  // The size class is set all the same.
  EXPECT_TRUE(manager->vocabSizeConfig());

  // The failed configuration does not spoil the manager: it starts and recognises without
  // boosting.
  manager->start(batchModels(), AudioSource::microphone);
  auto updates = manager->transcriptionUpdates();
  Scene scene(17.0);
  // The same sound that gives "brawn" in the first test; with no rescorer the recognizer's own
  // word stays.
  sayTerm(scene, 5.0);
  feed(*manager, scene.samples(), 1600);
  const auto update = nextUpdate(updates);
  EXPECT_TRUE(update.isConfirmed);
  EXPECT_EQ(update.text, "brown");
  EXPECT_EQ(manager->finish(), "brown");
  EXPECT_THAT(log_->messages("SlidingWindowASR"), Not(Contains(HasSubstr("Vocabulary rescoring applied"))));
}

TEST_F(SlidingWindowBoostingTest, UnconfirmedWindowsAreNotRescoredAndTheirWordsSurvive) {
  const CtcModels ctc = writeCtcSet();
  // Nothing reaches the threshold: no window is confirmed or rescored.
  auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::withChunk(6.0, 0.99));
  manager->configureVocabularyBoosting(vocabulary({term(kTerm)}), ctc);
  manager->start(batchModels(), AudioSource::microphone);
  // With chunks of 6 s, words at 3, 8 and 15 s fall into the spans 0–6, 6–12 and 12–18, one in
  // each.
  Scene scene(20.0);
  scene.word(kHelloWord, 3.0);
  sayTerm(scene, 8.0).word(kFoxWord, 15.0);
  feed(*manager, scene.samples(), 1600);
  // All three words reach the final text although no window was confirmed, and "brown" is not
  // replaced.
  EXPECT_EQ(manager->finish(), "hello brown fox");
  EXPECT_THAT(log_->messages("SlidingWindowASR"), Not(Contains(HasSubstr("Vocabulary rescoring applied"))));
}
