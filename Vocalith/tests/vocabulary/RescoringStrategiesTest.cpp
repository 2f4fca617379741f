// Both rescoring strategies on scenes where the audio says one thing and the
// transcript another: which spans are compared with which terms, and what
// the text becomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "vocabulary/RescorerScene.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::Contains;
using ::testing::IsSupersetOf;

namespace {

// Matches the two decimals of scores and times in the reason text and the debug lines, so expected
// strings can be built from computed values.
std::string fixed2(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The terms use the "text: alias, alias" form of sceneVocabulary. The scene's first list is the
// transcript and its second is what the audio says instead: {"gradient", 1, 2} means gradient is
// said over words 1 and 2. Words not covered there are said as written.
struct Case {
  std::string name;
  std::vector<std::string> terms;
  RescorerScene scene;
  std::string expected;
  // The lowest similarity at which a span is compared with a term at all. It is low enough that
  // the stricter rules for short words and stopwords decide their own cases.
  float minSimilarity = 0.5f;
};

// Calls the chosen strategy directly through a member pointer, past the choice that rescore makes
// itself. The flag should match the one the rescorer was built with.
VocabularyRescorer::RescoreOutput run(const VocabularyRescorer& rescorer, const RescorerScene& scene,
                                      float minSimilarity, bool wordCentric) {
  const auto timings = scene.tokenTimings();
  const auto logProbs = scene.logProbs();
  const auto strategy = wordCentric ? &VocabularyRescorer::rescoreWordCentric : &VocabularyRescorer::rescoreTermCentric;
  // The bonus for a vocabulary term is 3 and the time margin half a second; the debug test checks
  // both values as they are logged.
  return (rescorer.*strategy)(scene.transcript(), timings, logProbs, RescorerScene::frameDuration, 3.0f, 0.5,
                              minSimilarity);
}

// Builds a new rescorer for each case, since the vocabulary differs. The tree flag has an effect
// only for the word-centric strategy.
void check(const std::vector<Case>& cases, bool wordCentric, bool withTree = true) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VocabularyRescorer rescorer = sceneRescorer(sceneVocabulary(c.terms), wordCentric, withTree);
    const auto output = run(rescorer, c.scene, c.minSimilarity, wordCentric);
    EXPECT_EQ(output.text, c.expected);
    // The flag and the replacement list must agree with the text: a case whose expected text
    // equals its transcript must report no change and no replacements.
    EXPECT_EQ(output.wasModified, c.expected != c.scene.transcript());
    EXPECT_EQ(output.replacements.empty(), !output.wasModified);
  }
}

// Cases both strategies decide alike.
std::vector<Case> sharedCases() {
  // Similarity is one minus the edits divided by the longer length. "gradiant" is one edit from
  // "gradient", so 1 - 1/8 = 0.875, while "gradients" is two edits away, 1 - 2/9 = 0.78, and
  // loses. "grad" reaches 4/8 = 0.5, enough for the general limit but not for a short word.
  // "gradle" would reach 0.625, but it is a term itself and stays even though the audio says
  // gradient.
  return {
      {"a misheard word", {"gradient"}, {{"the", "gradiant", "is"}, {{"gradient", 1}}}, "the gradient is"},
      {"the case of the word's first letter",
       {"gradient"},
       {{"Gradiant", "descent"}, {{"gradient", 0}}},
       "Gradient descent"},
      {"a term's own capitals are kept", {"iPhone"}, {{"my", "Ifone"}, {{"iphone", 1}}}, "my iPhone"},
      {"the audio decides", {"gradient"}, {{"the", "gradiant", "is"}, {{"gradiant", 1}}}, "the gradiant is"},
      {"a word that is already right", {"gradient"}, {{"gradient"}, {{"gradient", 0}}}, "gradient"},
      {"«the» is never replaced alone", {"theo"}, {{"the", "end"}, {{"theo", 0}}}, "the end"},
      {"a short word needs 0.8", {"gradient"}, {{"grad", "x"}, {{"gradient", 0}}}, "grad x"},
      {"a word that is another term's form stays", {"gradient", "Gradle"}, {{"gradle"}, {{"gradient", 0}}}, "gradle"},
      {"of two terms for one word the more similar wins",
       {"gradients", "gradient"},
       {{"gradiant"}, {{"gradient", 0}}},
       "gradient"},
  };
}

}  // namespace

// The term-centric strategy can also join neighbouring words into a one-word term, and how many
// depends on the term's length.
TEST(TermCentricStrategy, ReplacesWhatTheTextRulesAndTheAudioAdmit) {
  std::vector<Case> cases = sharedCases();
  // "tens" from two words is 4/6 similar to "tensor" and wins, though all three words would match
  // exactly; "s ql" also matches exactly but stays. "abcdef" and "abcdefqq" both score 6/8, so the
  // shorter span is taken. With the limit at 0.9, "machine learn" (13/16) fails and "machine learn
  // ing" (16/17) passes. For the stopword limit, "oftherinx" reaches 8/9 = 0.89 and "oftherixx"
  // only 7/9 = 0.78.
  const std::vector<Case> own = {
      {"an alias stands for its term", {"Kubernetes: kube"}, {{"run", "kube"}, {{"kubernetes", 1}}}, "run Kubernetes"},
      {"two words joined", {"gradient"}, {{"the", "grade", "ant", "is"}, {{"gradient", 1, 2}}}, "the gradient is"},
      {"three words joined", {"gradient"}, {{"grad", "ie", "nt"}, {{"gradient", 0, 3}}}, "gradient"},
      {"six letters join two words at most", {"tensor"}, {{"ten", "s", "or"}, {{"tensor", 0, 3}}}, "tensor or"},
      {"three letters join nothing", {"sql"}, {{"s", "ql"}, {{"sql", 0, 2}}}, "s ql"},
      {"no compound through a word that matches on its own",
       {"gradient"},
       {{"grad", "gradient"}, {{"gradient", 0}}},
       "grad gradient"},
      {"equal similarity keeps the single word", {"abcdefzz"}, {{"abcdef", "qq"}, {{"abcdefzz", 0, 2}}}, "abcdefzz qq"},
      {"a two-word form in a window of two",
       {"machine learning"},
       {{"machine", "learnin", "now"}, {{"machine learning", 0, 2}}},
       "machine learning now"},
      {"… or of three",
       {"machine learning"},
       {{"machine", "learn", "ing", "now"}, {{"machine learning", 0, 3}}},
       "machine learning now",
       0.9f},
      {"a form of five words skips the term, its one-word forms too",
       {"one two three four five: quintet"},
       {{"quintat"}, {{"one two three four five", 0}}},
       "quintat"},
      {"a compound with a stopword needs 0.85",
       {"ofthering"},
       {{"of", "the", "rinx"}, {{"ofthering", 0, 3}}},
       "ofthering"},
      {"… and fails below it", {"ofthering"}, {{"of", "the", "rixx"}, {{"ofthering", 0, 3}}}, "of the rixx"},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  check(cases, false);
}

// The word-centric strategy starts from the transcript words and looks for terms near each span,
// so it must agree with the shared cases and has its own rules for growing a span.
TEST(WordCentricStrategy, ReplacesWhatTheTextRulesAndTheAudioAdmit) {
  std::vector<Case> cases = sharedCases();
  // "grad" and "ient" join to an exact match, but a comma between them stops the span before it
  // gets there. With the stopwords, "of the rinks" is one edit in twelve characters, 0.92, and
  // passes 0.85; "of the rinkz" is two edits, 0.83, and does not.
  const std::vector<Case> own = {
      {"the word joined with the next", {"gradient"}, {{"grad", "ient", "now"}, {{"gradient", 0, 2}}}, "gradient now"},
      {"a word that normalises to nothing ends the following words",
       {"gradient"},
       {{"grad", ",", "ient"}, {{"gradient", 0, 3}}},
       "grad , ient"},
      {"a multi-word term",
       {"machine learning"},
       {{"machine", "learnin"}, {{"machine learning", 0, 2}}},
       "machine learning"},
      {"a span with a stopword needs 0.85",
       {"of the rings"},
       {{"of", "the", "rinks"}, {{"of the rings", 0, 3}}},
       "of the rings"},
      {"… and fails below it", {"of the rings"}, {{"of", "the", "rinkz"}, {{"of the rings", 0, 3}}}, "of the rinkz"},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  // The tree only speeds up the search for candidates, so both runs must give the same texts.
  check(cases, true, true);
  check(cases, true, false);  // no tree: a linear scan
}

TEST(RescoringStrategies, NothingToWorkOn) {
  // The audio clearly says gradient, so a replacement would follow if the inputs were complete.
  const RescorerScene scene{{"the", "gradiant"}, {{"gradient", 1}}};
  for (const bool wordCentric : {false, true}) {
    SCOPED_TRACE(wordCentric ? "word-centric" : "term-centric");
    const VocabularyRescorer rescorer = sceneRescorer(sceneVocabulary({"gradient"}), wordCentric);
    // No word timings or no rows: the transcript comes back as it is.
    for (const auto& [timings, logProbs] :
         {std::pair{std::vector<TokenTiming>{}, scene.logProbs()}, std::pair{scene.tokenTimings(), LogProbMatrix{}}}) {
      // This goes through rescore, which picks the strategy from the flag given at construction.
      // The odd spacing shows that the text is returned untouched and not rebuilt from words.
      const auto output = rescorer.rescore("  the  gradiant ", timings, logProbs, 0.08, 3.0f, 0.5, 0.5f);
      EXPECT_EQ(output.text, "  the  gradiant ");
      EXPECT_FALSE(output.wasModified);
      EXPECT_TRUE(output.replacements.empty());
    }
    // Without a tokenizer nothing is ever replaced.
    const VocabularyRescorer blind = sceneRescorer(sceneVocabulary({"gradient"}), wordCentric, true, false, false);
    // The tokenizer is what turns the transcript word into ids to score, so without it there is
    // nothing to compare the term with, however clear the audio is.
    EXPECT_EQ(run(blind, scene, 0.5f, wordCentric).text, "the gradiant");
    // Nothing replaced: the text is rebuilt from the recognised words all the same.
    const auto unchanged =
        rescorer.rescore("the   gradiant", scene.tokenTimings(), scene.logProbs(), 0.08, -30.0f, 0.5, 0.5f);
    // The bonus of -30 pushes the term far below -18, the lowest value in the matrix, so the
    // original word wins. The three spaces become one because the text is put together again from
    // the timed words.
    EXPECT_EQ(unchanged.text, "the gradiant");
    EXPECT_FALSE(unchanged.wasModified);
  }
}

TEST(RescoringStrategies, ReportsEachReplacement) {
  const RescorerScene scene{{"Gradiant", "descent"}, {{"gradient", 0}}};
  const auto output = run(sceneRescorer(sceneVocabulary({"gradient"})), scene, 0.5f, false);
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(output.replacements.size(), 1u);
  const auto& r = output.replacements[0];
  // The original is reported as it stood in the transcript, and the replacement has already taken
  // over its capital letter.
  EXPECT_EQ(r.originalWord, "Gradiant");
  EXPECT_EQ(r.replacementWord, "Gradient");
  EXPECT_TRUE(r.shouldReplace);
  // The term is said: its two tokens at −0.05, plus the bonus of 3.
  EXPECT_FLOAT_EQ(*r.replacementScore, -0.05f + 3.0f);
  // Only a loose bound: the exact score depends on how the fixture tokenizer splits the misheard
  // word, whose tokens are not the ones made likely.
  EXPECT_LT(r.originalScore, -5.0f);
  // The reason names the term in its vocabulary spelling, without the capital given to the
  // replacement.
  EXPECT_EQ(r.reason,
            "CTC-vs-CTC: 'gradient'=" + fixed2(*r.replacementScore) + " > 'Gradiant'=" + fixed2(r.originalScore));
}

TEST(RescoringStrategies, DebugLines) {
  const RescorerScene scene{{"the", "gradiant"}, {{"gradient", 1}}};
  testsupport::LogCapture log;
  // The second term, "ab", is there only to trigger the line about terms shorter than three
  // characters.
  const VocabularyRescorer termCentric = sceneRescorer(sceneVocabulary({"gradient", "ab"}), false, true, true);
  run(termCentric, scene, 0.5f, false);
  const auto lines = log.messages("VocabularyRescorer");
  // Word 1 starts at frame 4 + 12 = 16, which is 1.28 s, and lasts 8 frames or 0.64 s, so the span
  // reads 1.28-1.92. The frame count of 48 is the start of a third word, 4 + 24, plus 20 frames at
  // the end.
  const double start = RescorerScene::startFrame(1) * RescorerScene::frameDuration;
  // Other lines may be logged as well, and the order is not checked.
  EXPECT_THAT(lines, IsSupersetOf(std::vector<std::string>{
                         "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                         "Words: 2, Frames: 48",
                         "Frame duration: 0.0800s",
                         "CBW: 3.0, Margin: 0.5s, MinSimilarity: 0.5",
                         "  Skipping 'ab': too short (2 < 3 chars)",
                         "  'gradiant' vs 'gradient' (sim=0.88, span=1)",
                         "    TDT span: [" + fixed2(start) + "-" + fixed2(start + 0.64) + "s]",
                         "    -> REPLACE (vocab > original)",
                         "Final: the gradient",
                         "Replacements: 1",
                         std::string(43, '='),
                     }));
  // Only the start of the line is compared: -0.05 for the term plus the full bonus of 3, since two
  // tokens leave the adaptive bonus at its base.
  EXPECT_THAT(
      lines,
      Contains(::testing::StartsWith("    CTC('gradient'): -0.05 + cbw=adaptive=3.00 (base=3.0, tokens=2) = 2.95")));
  for (const auto& entry : log.entries("VocabularyRescorer")) EXPECT_EQ(entry.level, unilog::Level::Debug);

  // Clears the first run's lines, so that they cannot satisfy the checks on the second.
  log.reset();
  run(sceneRescorer(sceneVocabulary({"gradient"}), true, true, true), scene, 0.5f, true);
  // The mode line shows that the tree was really used and not the linear scan.
  EXPECT_THAT(log.messages("VocabularyRescorer"),
              IsSupersetOf(std::vector<std::string>{
                  "=== VocabularyRescorer (Constrained CTC - Word-Centric) ===", "Words: 2, Frames: 48, Vocab: 1",
                  "Mode: BK-tree O(W \u00d7 log V)", "  'gradiant' -> 1 candidates: gradient (sim=0.88, span=1)"}));

  // Without debugMode, nothing.
  log.reset();
  run(sceneRescorer(sceneVocabulary({"gradient"})), scene, 0.5f, false);
  EXPECT_TRUE(log.messages("VocabularyRescorer").empty());
}
