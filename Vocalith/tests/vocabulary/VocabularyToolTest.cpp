// vocalith-tool vocab, bpe and spot, run as programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "download/HubFixture.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Callers pass just the subcommand and its arguments, since the program's path is put in front
// here. Exit status, output and error text come back unchecked, so each test decides which outcome
// it expects.
ProcessResult tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VOCALITH_TOOL);
  const fs::path scratch = scratchRoot() / "tool-runs";
  fs::create_directories(scratch);
  return runProcess(arguments, scratch);
}

// A final newline adds no empty entry and empty text gives an empty list, so "a\nb\n" yields two
// entries and the size is the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The one line a failing command explains itself with.
void expectOneErrorLine(const ProcessResult& result, const std::string& part) {
  // Status 1 is for a command that ran and failed; the tests expect 2 when the command line itself
  // is wrong.
  EXPECT_EQ(result.status, 1);
  const auto errors = lines(result.err);
  // Other lines may stand on standard error, but exactly one may begin with the error prefix.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const std::string& l) { return l.starts_with("error: "); }),
            1)
      << result.err;
  EXPECT_THAT(result.err, HasSubstr(part));
  EXPECT_TRUE(result.out.empty()) << result.out;
}

// A recording of "hello gradient" and a vocabulary that looks for gradient.
struct Recording {
  fs::path audio;
  fs::path vocabulary;
  // Kept beside the file because expectGradientLine works out the expected times from its sample
  // count and frame positions.
  fx::Utterance utterance;
};

const Recording& recording() {
  // Built on the first call and shared by later tests in the same process, so the files are
  // written once and must not be changed by a test.
  static const Recording r = [] {
    Recording rec;
    rec.utterance = fx::speak(fixtureOptions(),
                              {fx::defaultModel().encodeWord("hello"), fx::defaultModel().encodeWord("gradient")}, 25);
    rec.audio = scratchRoot() / "tool" / "hello-gradient.wav";
    fs::create_directories(rec.audio.parent_path());
    fx::writeWav(rec.audio, rec.utterance.samples);
    rec.vocabulary = scratchRoot() / "tool" / "terms.txt";
    // The recording never says tensor, so a single output line also shows that an absent term is
    // not reported.
    writeFile(rec.vocabulary, "gradient\ntensor\n");
    return rec;
  }();
  return r;
}

// "term score start end", tab-separated.
void expectGradientLine(const std::string& out) {
  const auto found = lines(out);
  // Guards found[0] below. A failure leaves this helper only; the calling test goes on.
  ASSERT_EQ(found.size(), 1u) << out;
  std::istringstream fields(found[0]);
  std::string term;
  double score = 0, start = 0, end = 0;
  fields >> term >> score >> start >> end;
  EXPECT_EQ(term, "gradient");
  EXPECT_GT(score, -0.1);
  // The rows kept for the recording, over its length; the tool prints two decimals.
  const auto samples = static_cast<double>(recording().utterance.samples.size());
  // A row covers about 1276.6 samples and a part row counts as a whole one: 32000 samples give
  // 25.07, so 26 rows of 2 s / 26 = 0.077 s each.
  const double rows = std::ceil(samples / (240000.0 / 188.0));
  const double frame = samples / rows / 16000.0;
  // Index 1 is gradient, the second word spoken. The tolerance covers rounding to two decimals yet
  // stays below the length of one frame.
  EXPECT_NEAR(start, static_cast<double>(recording().utterance.startFrames[1]) * frame, 0.02);
  EXPECT_NEAR(end, static_cast<double>(recording().utterance.endFrames[1] - 1) * frame, 0.02);
}

}  // namespace

TEST(VocabularyTool, VocabShowsTermsWarningsAndThresholds) {
  const fs::path json = scratchRoot() / "tool" / "vocab.json";
  // In the raw string \t reaches the parser as a JSON escape and becomes a real tab. The term list
  // prints the name without it, while the warning quotes it with the tab.
  writeFile(json, R"({"minTermLength": 4, "terms": [{"text": "New\tYork", "aliases": ["NYC", "big apple"],
                    "weight": 2}, {"text": "k8s"}]})");
  const auto result = tool({"vocab", json.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("terms: 2\n  NewYork  aliases: NYC, big apple  weight: 2\n  k8s\n"));
  EXPECT_THAT(result.out, HasSubstr("warnings: 2\n  Term 'New\tYork': contains control characters\n"));
  EXPECT_THAT(result.out, HasSubstr("  Term 'k8s': contains numbers, contains unusual characters\n"));
  // The file sets minTermLength alone; the other four values are the defaults.
  EXPECT_THAT(result.out, HasSubstr("thresholds: alpha 0.5, minCtcScore -12, minSimilarity 0.52, "
                                    "minCombinedConfidence 0.54, minTermLength 4\n"));

  const fs::path text = scratchRoot() / "tool" / "vocab.txt";
  writeFile(text, "Kubernetes: k8s, kube\n");
  const auto fromText = tool({"vocab", text.string()});
  ASSERT_EQ(fromText.status, 0) << fromText.err;
  // The text line gives no weight, yet 10 is shown, unlike the JSON term k8s above, which shows
  // none.
  EXPECT_THAT(fromText.out, HasSubstr("  Kubernetes  aliases: k8s, kube  weight: 10\n"));

  // Overwrites the valid file with a term whose text is a number; the error must name the file.
  writeFile(json, R"({"terms": [{"text": 5}]})");
  expectOneErrorLine(tool({"vocab", json.string()}), json.string());
  expectOneErrorLine(tool({"vocab", (scratchRoot() / "tool" / "absent.json").string()}), "absent.json");
  EXPECT_EQ(tool({"vocab"}).status, 2);
}

TEST(VocabularyTool, BpePrintsTheIds) {
  const auto result = tool({"bpe", defaultSet().string(), "Hello gradient"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string expected;
  // The expected ids come from the library's own tokenizer, so this checks what the tool passes on
  // and prints, not whether the ids are right.
  for (std::int64_t id : CtcTokenizer::load(defaultSet()).encode("Hello gradient")) {
    expected += (expected.empty() ? "" : " ") + std::to_string(id);
  }
  EXPECT_EQ(result.out, expected + "\n");
  expectOneErrorLine(tool({"bpe", (scratchRoot() / "nowhere").string(), "x"}), "tokenizer.json not found at ");
}

TEST(VocabularyTool, SpotPrintsTheTermAtItsTime) {
  const Recording& r = recording();
  expectGradientLine(tool({"spot", r.audio.string(), r.vocabulary.string(), "--models", defaultSet().string()}).out);
  // A threshold that nothing reaches prints nothing.
  const auto strict =
      tool({"spot", r.audio.string(), r.vocabulary.string(), "--models", defaultSet().string(), "--min-score", "0.5"});
  EXPECT_EQ(strict.status, 0) << strict.err;
  // Finding nothing is a success: status 0 and no output at all.
  EXPECT_EQ(strict.out, "");

  expectOneErrorLine(tool({"spot", (scratchRoot() / "tool" / "none.wav").string(), r.vocabulary.string(), "--models",
                           defaultSet().string()}),
                     "none.wav");
  // This folder exists, because recording() wrote into it, but holds no models, so the failure
  // comes from a missing model and not a missing folder.
  expectOneErrorLine(
      tool({"spot", r.audio.string(), r.vocabulary.string(), "--models", (scratchRoot() / "tool").string()}),
      "MelSpectrogram");
  // Variant names are case-sensitive: the hub test below passes the same name in lower case and it
  // is accepted.
  EXPECT_EQ(tool({"spot", r.audio.string(), r.vocabulary.string(), "--variant", "CTC06B"}).status, 2);
  EXPECT_EQ(tool({"spot", r.audio.string()}).status, 2);
}

class VocabularyToolHubTest : public HubFixture {};

TEST_F(VocabularyToolHubTest, SpotFetchesTheModelsFromTheHub) {
  const Recording& r = recording();
  // Must be a named object that lives to the end of the test; a temporary would restore the
  // variable before the tool starts.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  fs::create_directories(hubRepo(Repo::parakeetCtc06b));
  // The hub offers the small fixture set under this repository's name, so the same recording and
  // expected times apply.
  fs::copy(defaultSet(), hubRepo(Repo::parakeetCtc06b), fs::copy_options::recursive);
  const auto result = tool({"spot", r.audio.string(), r.vocabulary.string(), "--variant", "ctc06b"});
  ASSERT_EQ(result.status, 0) << result.err;
  expectGradientLine(result.out);
  // Shows that the models were stored under the redirected data folder.
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "parakeet-ctc-0.6b-coreml" / "tokenizer.json"));

  // No models in the cache and no hub to fetch them from.
  ScopedEnvironment deadHub("REGISTRY_URL", "http://127.0.0.1:1");
  // Leaving out the variant matters: asking for ctc06b again could be met from the copy fetched
  // above.
  expectOneErrorLine(tool({"spot", r.audio.string(), r.vocabulary.string()}), "error: ");
}
