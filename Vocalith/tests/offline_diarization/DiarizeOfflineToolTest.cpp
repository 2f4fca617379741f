// vocalith-tool diarize --engine offline, run as a program on the fixture
// repository: from a folder, from the loopback hub, and without either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "download/HubFixture.hpp"
#include "offline_diarization/OfflineFixtures.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"

using namespace vocalith;
using namespace vocalith::offlinetest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

ProcessResult tool(std::vector<std::string> arguments) {
  // The program path goes in front, so callers pass just the subcommand and its options.
  arguments.insert(arguments.begin(), VOCALITH_TOOL);
  const fs::path scratch = scratchRoot() / "tool-runs";
  fs::create_directories(scratch);
  return runProcess(arguments, scratch);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line ends, so a final newline adds no empty entry and the timings stay the
  // last element for the callers that rely on it.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const fs::path& recording() {
  // The static initialiser writes the WAV once per test process, on first use, and later calls
  // share the same path.
  static const fs::path file = [] {
    const fs::path path = scratchRoot() / "tool" / "conversation.wav";
    fs::create_directories(path.parent_path());
    ofx::writeWav(path, ofx::speak(ofx::conversation(), ofx::conversationSeconds()));
    return path;
  }();
  return file;
}

// One line per segment (speaker, start, end, quality), then the timings.
void expectConversationLines(const ProcessResult& result) {
  // An ASSERT here leaves this helper and not the calling test, so a caller goes on with its later
  // checks after a failed run.
  ASSERT_EQ(result.status, 0) << result.err;
  const auto out = lines(result.out);
  const auto expected = ofx::conversationSegments();
  // Must hold before the loop indexes the lines and before out.back() is taken. The conversation
  // has 4 segments, so 5 lines are expected, the timings being the fifth.
  ASSERT_EQ(out.size(), expected.size() + 1) << result.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::istringstream fields(out[i]);
    std::string speaker;
    double start = 0, end = 0, quality = 0;
    // Extraction splits at the tabs. A missing or unreadable quality leaves 0 in the variable,
    // which the check for a value above 0 then catches.
    fields >> speaker >> start >> end >> quality;
    EXPECT_EQ(speaker, expected[i].voice == 0 ? "S1" : "S2") << out[i];
    EXPECT_NEAR(start, expected[i].start, frameSeconds()) << out[i];
    EXPECT_NEAR(end, expected[i].end, frameSeconds()) << out[i];
    EXPECT_GT(quality, 0) << out[i];
  }
  EXPECT_THAT(out.back(), ::testing::MatchesRegex("timings: compilation [0-9.]+s, audio loading [0-9.]+s, segmentation "
                                                  "[0-9.]+s, embedding [0-9.]+s, clustering [0-9.]+s, post-processing "
                                                  "[0-9.]+s, inference [0-9.]+s, total [0-9.]+s"));
}

class DiarizeOfflineToolTest : public HubFixture {};

}  // namespace

TEST_F(DiarizeOfflineToolTest, FromAFolderWithJsonSpeakerCountAndExport) {
  // The repository folder itself, or the models folder above it.
  expectConversationLines(tool({"diarize", recording().string(), "--engine", "offline", "--models",
                                fixtureRepository().parent_path().string()}));
  expectConversationLines(
      tool({"diarize", recording().string(), "--engine", "offline", "--models", fixtureRepository().string()}));

  const fs::path exported = root_ / "embeddings.json";
  const auto json = tool({"diarize", recording().string(), "--engine", "offline", "--models",
                          fixtureRepository().string(), "--json", "--export", exported.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  // The whole standard output is parsed as one document, so with --json the program may print
  // nothing else there; the timings move into the document.
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["engine"], "offline");
  EXPECT_EQ(document["segments"].size(), 4u);
  EXPECT_EQ(document["speakers"].size(), 2u);
  EXPECT_TRUE(document["timings"].contains("totalProcessingSeconds"));
  EXPECT_TRUE(nlohmann::json::parse(readFile(exported)).is_array());

  const auto one = tool({"diarize", recording().string(), "--engine", "offline", "--models",
                         fixtureRepository().string(), "--speakers", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const auto& line : lines(one.out)) {
    if (!line.starts_with("timings")) {
      // The tab is part of the prefix, so a label such as S10 would not pass for S1.
      EXPECT_THAT(line, StartsWith("S1\t"));
    }
  }
}

TEST_F(DiarizeOfflineToolTest, FillsTheCacheFromTheHubOrFailsWithOneLine) {
  // Moves the model cache below the test's own root, so the first run finds no cached models and
  // the last check knows where to look. It has to outlive both runs.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string().c_str());
  {
    // Nothing is expected to listen on port 1 of the loopback address, so the download fails at
    // once. The inner scope ends before the second run, which needs the previous registry address
    // back.
    ScopedEnvironment deadHub("REGISTRY_URL", "http://127.0.0.1:1");
    const auto result = tool({"diarize", recording().string(), "--engine", "offline"});
    EXPECT_EQ(result.status, 1);
    const auto errors = lines(result.err);
    // Other lines may appear on standard error, but exactly one may start with "error: ".
    EXPECT_EQ(
        std::count_if(errors.begin(), errors.end(), [](const std::string& l) { return l.starts_with("error: "); }), 1)
        << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // A recursive copy creates the target directory but not its missing parents. As the target now
  // exists, the contents of the fixture folder land directly in it.
  fs::create_directories(hubRepo(Repo::diarizer));
  fs::copy(fixtureRepository(), hubRepo(Repo::diarizer), fs::copy_options::recursive);
  expectConversationLines(tool({"diarize", recording().string(), "--engine", "offline"}));
  // Without --models the program had to fetch the set itself; finding a model here shows that it
  // came through the cache folder.
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "speaker-diarization" / "PldaRho.mlmodelc"));
}

TEST_F(DiarizeOfflineToolTest, ArgumentsTheOfflineOptionsNeed) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--engine", "offline", "--speakers", "0"},
           {"--engine", "offline", "--speakers", "2", "--min", "1"},
           {"--engine", "offline", "--max", "two"},
       }) {
    // Works on a copy, so the failure message can still print just the options under test.
    auto all = arguments;
    all.insert(all.begin(), {"diarize", recording().string()});
    const auto result = tool(all);
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_THAT(result.err, HasSubstr("usage: vocalith-tool diarize"));
  }
  // These options are well formed but do not fit the default engine. That is reported as an error
  // with status 1, while malformed options give status 2 and the usage text.
  const auto wrongEngine = tool({"diarize", recording().string(), "--speakers", "2"});
  EXPECT_EQ(wrongEngine.status, 1);
  EXPECT_THAT(wrongEngine.err, HasSubstr("error: --speakers, --min, --max and --export need --engine offline"));
}

TEST_F(DiarizeOfflineToolTest, AnInterruptedRunLeavesNothingBehind) {
  // Twenty minutes: seconds of work, so the run is still going when interrupted.
  const fs::path file = root_ / "long.wav";
  {
    // The inner scope frees the samples before the program starts; twenty minutes at 16 kHz are
    // about 19 million floats.
    const auto one = ofx::speak(ofx::conversation(), ofx::conversationSeconds());
    std::vector<float> audio;
    for (int i = 0; i < 52; ++i) audio.insert(audio.end(), one.begin(), one.end());
    ofx::writeWav(file, audio);
  }
  const fs::path models = fixtureRepository();  // written before TMPDIR moves
  const fs::path temporary = root_ / "tmp";
  fs::create_directories(temporary);
  // The started program inherits this setting, so its temporary files go to an empty folder of
  // their own. That folder tells first that work has begun and later that it was cleaned up.
  ScopedEnvironment tmp("TMPDIR", temporary.string().c_str());
  const fs::path exported = root_ / "interrupted.json";
  // Kept apart from the watched folder, so that files of the process runner are not mistaken for
  // the program's temporary audio.
  const fs::path scratch = root_ / "interrupted-run";
  fs::create_directories(scratch);
  StartedProcess run({VOCALITH_TOOL, "diarize", file.string(), "--engine", "offline", "--models", models.string(),
                      "--export", exported.string()},
                     scratch);
  // Once its temporary copy of the audio exists, the run is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline keeps a program that never creates its copy from hanging the test; the assertion
  // after the loop then reports it.
  while (fs::is_empty(temporary) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(fs::is_empty(temporary));
  run.kill(SIGINT);
  const ProcessResult result = run.wait();
  // 130 is 128 plus 2, the number of SIGINT, the usual status for an interrupted command. The
  // message on standard error shows that the program handled the signal and was not simply killed
  // by it.
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_THAT(result.err, HasSubstr("cancelled\n"));
  EXPECT_TRUE(result.out.empty()) << result.out;
  EXPECT_TRUE(fs::is_empty(temporary));
  // The export must not appear at all, not even partly written.
  EXPECT_FALSE(fs::exists(exported));
}
