// vocalith-tool diarize, run as a program on the fixture models: from a
// folder, from the loopback hub, and without either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "diarization/DiarizationFixtures.hpp"
#include "download/HubFixture.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

ProcessResult tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VOCALITH_TOOL);
  const fs::path scratch = scratchRoot() / "tool-runs";
  fs::create_directories(scratch);
  return runProcess(arguments, scratch);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void expectOneErrorLine(const ProcessResult& result, const std::string& part) {
  EXPECT_EQ(result.status, 1);
  const auto errors = lines(result.err);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const std::string& l) { return l.starts_with("error: "); }),
            1)
      << result.err;
  EXPECT_THAT(result.err, HasSubstr(part));
  EXPECT_TRUE(result.out.empty()) << result.out;
}

// 25 s of two voices taking 3 s turns, as a WAV file.
const fs::path& twoVoices() {
  static const fs::path file = [] {
    const fs::path path = scratchRoot() / "tool" / "two-voices.wav";
    fs::create_directories(path.parent_path());
    dfx::writeWav(path, dfx::speak(dfx::alternating(0, 1, 3.0, 25.0), 25.0));
    return path;
  }();
  return file;
}

// "start<TAB>end<TAB>speaker" lines: the first voice is 1 and the second 2 in every chunk.
void expectTwoVoices(const ProcessResult& result) {
  ASSERT_EQ(result.status, 0) << result.err;
  const auto found = lines(result.out);
  ASSERT_GE(found.size(), 7u) << result.out;
  const std::regex form(R"((\d+\.\d{3})\t(\d+\.\d{3})\t(\d+))");
  for (const std::string& line : found) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const double middle = (std::stod(m[1]) + std::stod(m[2])) / 2;
    const bool firstVoice = static_cast<int>(middle / 3.0) % 2 == 0;
    EXPECT_EQ(m[3].str(), firstVoice ? "1" : "2") << line;
  }
  EXPECT_EQ(found.front(), "0.000\t3.004\t1");
}

}  // namespace

TEST(DiarizeTool, PrintsOneLinePerSegment) {
  expectTwoVoices(tool({"diarize", twoVoices().string(), "--models", fixtureSet().string()}));
  // The models folder above the diarizer's folder does as well.
  expectTwoVoices(tool({"diarize", twoVoices().string(), "--models", fixtureSet().parent_path().string()}));

  const auto json = tool({"diarize", "--json", twoVoices().string(), "--models", fixtureSet().string()});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["speakers"].size(), 2u);
  EXPECT_EQ(document["speakers"][0]["id"], "1");
  EXPECT_EQ(document["segments"][0]["speakerId"], "1");
  EXPECT_DOUBLE_EQ(document["durationSeconds"].get<double>(), 25.0);
}

TEST(DiarizeTool, ExplainsFailuresInOneLine) {
  expectOneErrorLine(tool({"diarize", twoVoices().string(), "--models", (scratchRoot() / "tool").string()}),
                     "no diarizer models");
  expectOneErrorLine(
      tool({"diarize", (scratchRoot() / "tool" / "absent.wav").string(), "--models", fixtureSet().string()}),
      "absent.wav");
  EXPECT_EQ(tool({"diarize"}).status, 2);
  EXPECT_EQ(tool({"diarize", "a.wav", "b.wav"}).status, 2);
  EXPECT_EQ(tool({"diarize", "a.wav", "--models"}).status, 2);
}

class DiarizeToolHubTest : public HubFixture {};

TEST_F(DiarizeToolHubTest, FetchesTheModelsFromTheHub) {
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
  // No models in the cache and no hub to fetch them from.
  {
    ScopedEnvironment deadHub("REGISTRY_URL", "http://127.0.0.1:1");
    expectOneErrorLine(tool({"diarize", twoVoices().string()}), "error: ");
  }
  fs::create_directories(hubRepo(Repo::diarizer));
  fs::copy(fixtureSet(), hubRepo(Repo::diarizer), fs::copy_options::recursive);
  expectTwoVoices(tool({"diarize", twoVoices().string()}));
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "speaker-diarization" / "wespeaker_v2.mlmodelc"));
}
