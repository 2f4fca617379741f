// vocalith-tool diarize, run as a program on the fixture models: from a
// folder, from the loopback hub, and without either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "diarization/DiarizationFixtures.hpp"
#include "diarization/LSEENDFixtures.hpp"
#include "diarization/SortformerFixtures.hpp"
#include "download/HubFixture.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Puts the tool's path in front of the arguments, so callers pass just what a user would type
// after the program name. The runs share one scratch folder; create_directories accepts a folder
// that is already there, so the helper can be called any number of times.
ProcessResult tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VOCALITH_TOOL);
  const fs::path scratch = scratchRoot() / "tool-runs";
  fs::create_directories(scratch);
  return runProcess(arguments, scratch);
}

// A final newline adds no empty entry, and empty text gives an empty vector, so the size of the
// result is the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Status 1 stands for a run that failed, as opposed to status 2, which the tests below expect for
// a command line that cannot be used. Other lines may appear on the error stream, but exactly one
// may start with "error: ", and standard output must stay empty so that a caller reading it never
// takes a partial result for a whole one.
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
  // The static local makes the first call write the file; later calls in the same process return
  // the same path without writing again.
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
  // ASSERT_ in a helper leaves the helper alone, not the calling test, so a test goes on to its
  // next check after a failure here.
  ASSERT_EQ(result.status, 0) << result.err;
  const auto found = lines(result.out);
  ASSERT_GE(found.size(), 7u) << result.out;
  const std::regex form(R"((\d+\.\d{3})\t(\d+\.\d{3})\t(\d+))");
  for (const std::string& line : found) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    // The turn is found from the segment's middle because its ends fall on frame edges and may lie
    // slightly past the turn. A segment from 0.000 to 3.004 has its middle at 1.502, and 1.502 / 3
    // truncates to 0, an even turn and so the first voice; one from 10 to 12 has 11 / 3, which
    // truncates to 3, the second voice.
    const double middle = (std::stod(m[1]) + std::stod(m[2])) / 2;
    const bool firstVoice = static_cast<int>(middle / 3.0) % 2 == 0;
    EXPECT_EQ(m[3].str(), firstVoice ? "1" : "2") << line;
  }
  // The first turn ends at 3 s, but ends are whole frames of 270 samples: 178 frames at 16 kHz are
  // 3.00375 s, which prints as 3.004.
  EXPECT_EQ(found.front(), "0.000\t3.004\t1");
}

// 12 s of two Sortformer fixture voices (tones 0 and 2) taking 1.5 s turns.
const fs::path& sortformerVoices() {
  static const fs::path file = [] {
    const fs::path path = scratchRoot() / "tool" / "sortformer-voices.wav";
    fs::create_directories(path.parent_path());
    dfx::writeWav(path, sfx::speak(dfx::alternating(0, 2, 1.5, 12.0), 12.0));
    return path;
  }();
  return file;
}

// The times are parsed to numbers for arithmetic, while the speaker stays text because ids are
// compared as printed.
struct SegmentLine {
  double start;
  double end;
  std::string speaker;
};

// The "start<TAB>end<TAB>speaker" lines, skipping the update lines ("# …").
std::vector<SegmentLine> segmentLines(const std::string& out) {
  std::vector<SegmentLine> found;
  const std::regex form(R"((\d+\.\d{3})\t(\d+\.\d{3})\t(\d+))");
  for (const std::string& line : lines(out)) {
    if (line.starts_with("#")) continue;
    std::smatch m;
    // A line of another form fails the test without stopping it. The match is then empty, and the
    // check below keeps std::stod from being given empty text, which would throw.
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (!m.empty()) found.push_back({std::stod(m[1]), std::stod(m[2]), m[3]});
  }
  return found;
}

}  // namespace

// Runs the same recording whole, streamed and as JSON, then tries the refusals. Speakers are named
// after the model's output slots, and slot k follows tone k, so tones 0 and 2 must come out as "0"
// and "2" rather than being numbered in order of appearance.
TEST(DiarizeTool, SortformerWholeAndStreamed) {
  const fs::path models = sortformerBundle().parent_path();
  const auto whole =
      tool({"diarize", sortformerVoices().string(), "--engine", "sortformer", "--models", models.string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto segments = segmentLines(whole.out);
  // 12 s of 1.5 s turns make eight turns, and each must give one unbroken segment.
  ASSERT_EQ(segments.size(), 8u) << whole.out;
  std::set<std::string> speakers;
  for (const auto& s : segments) {
    speakers.insert(s.speaker);
    const bool first = static_cast<int>((s.start + s.end) / 2 / 1.5) % 2 == 0;
    EXPECT_EQ(s.speaker, first ? "0" : "2") << s.start;
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"0", "2"}));

  const auto streamed = tool({"diarize", sortformerVoices().string(), "--engine", "sortformer", "--stream", "0.1",
                              "--models", models.string()});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_THAT(streamed.out, HasSubstr("# update: frames 0-6 final, 7 tentative"));
  const auto streamedSegments = segmentLines(streamed.out);
  // The same finalized segments, apart from the last second.
  std::vector<std::string> a, b;
  for (const auto& s : segments) {
    // Times are compared as text with three decimals, the precision the tool prints. The turns end
    // near 1.5, 3.0 and so on up to 10.5 and 12.0, so the limit of 11 s drops the last one and
    // keeps seven.
    if (s.end < 11.0) a.push_back(fmt::format("{:.3f} {:.3f} {}", s.start, s.end, s.speaker));
  }
  for (const auto& s : streamedSegments) {
    if (s.end < 11.0) b.push_back(fmt::format("{:.3f} {:.3f} {}", s.start, s.end, s.speaker));
  }
  EXPECT_EQ(a, b);
  // Without this count, two empty lists would pass as equal.
  EXPECT_GE(a.size(), 7u);

  const auto json =
      tool({"diarize", "--json", sortformerVoices().string(), "--engine", "sortformer", "--models", models.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["engine"], "sortformer");
  EXPECT_EQ(document["speakers"].size(), 2u);

  // This folder exists, since the recordings are written there, but it holds no model, so the
  // failure concerns the model and not a missing path.
  expectOneErrorLine(tool({"diarize", sortformerVoices().string(), "--engine", "sortformer", "--models",
                           (scratchRoot() / "tool").string()}),
                     "no Sortformer model");
  expectOneErrorLine(tool({"diarize", sortformerVoices().string(), "--engine", "nope"}), "unknown engine");
  expectOneErrorLine(tool({"diarize", sortformerVoices().string(), "--engine", "sortformer", "--variant", "tiny",
                           "--models", models.string()}),
                     "unknown Sortformer variant");
  // An interval that is not a number is a usage error, hence status 2, and it must be reported
  // although no a.wav was written for this test.
  EXPECT_EQ(tool({"diarize", "a.wav", "--stream", "soon"}).status, 2);
}

TEST(DiarizeTool, LSEENDWholeAndStreamed) {
  // Two voices (tones 0 and 2) taking 1.5 s turns after 0.5 s of silence, at the model's 8 kHz.
  const fs::path file = scratchRoot() / "tool" / "lseend-voices.wav";
  fs::create_directories(file.parent_path());
  std::vector<dfx::Turn> turns;
  // Turn i runs from 0.5 + 1.5 i to 2.0 + 1.5 i seconds, even turns with tone 0 and odd ones with
  // tone 2. The last, i = 6, runs from 9.5 to 11.0 s and so ends with the recording.
  for (int i = 0; i < 7; ++i) turns.push_back({i % 2 == 0 ? 0 : 2, 0.5 + 1.5 * i, 2.0 + 1.5 * i});
  dfx::writeWav(file, lfx::speak(turns, 11.0), 8000);
  const fs::path models = lseendModels({.convDelay = 2});
  const auto whole =
      tool({"diarize", file.string(), "--engine", "lseend", "--variant", "DIHARD II", "--models", models.string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto segments = segmentLines(whole.out);
  ASSERT_EQ(segments.size(), 7u) << whole.out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].speaker, i % 2 == 0 ? "0" : "2") << whole.out;
    // The starts may be off by up to 0.15 s, a tenth of a turn, which still cannot confuse one
    // turn with the next.
    EXPECT_NEAR(segments[i].start, 0.5 + 1.5 * static_cast<double>(i), 0.15) << whole.out;
  }
  const auto streamed = tool({"diarize", file.string(), "--engine", "lseend", "--variant", "DIHARD II", "--stream",
                              "0.1", "--models", models.string()});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_THAT(streamed.out, HasSubstr("# update: "));
  std::vector<std::string> a, b;
  for (const auto& s : segments) {
    // The last turn, which runs to the end of the recording at 11 s, is left out of the comparison
    // between the whole and the streamed run.
    if (s.end < 10.0) a.push_back(fmt::format("{:.3f} {:.3f} {}", s.start, s.end, s.speaker));
  }
  for (const auto& s : segmentLines(streamed.out)) {
    if (s.end < 10.0) b.push_back(fmt::format("{:.3f} {:.3f} {}", s.start, s.end, s.speaker));
  }
  EXPECT_EQ(a, b);
  expectOneErrorLine(
      tool({"diarize", file.string(), "--engine", "lseend", "--variant", "DIHARD IX", "--models", models.string()}),
      "unknown LS-EEND variant");
  // The same folder served "DIHARD II" above; with no variant named, the tool must report that it
  // finds no model there instead of taking another variant.
  expectOneErrorLine(tool({"diarize", file.string(), "--engine", "lseend", "--models", models.string()}),
                     "no LS-EEND model");
}

// The embedding engine is used when no --engine is given. It numbers speakers from 1 in the order
// they are first heard, unlike the slot numbers of the other two engines.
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
  // The duration is that of the whole recording, not the end of the last segment.
  EXPECT_DOUBLE_EQ(document["durationSeconds"].get<double>(), 25.0);
}

TEST(DiarizeTool, ExplainsFailuresInOneLine) {
  expectOneErrorLine(tool({"diarize", twoVoices().string(), "--models", (scratchRoot() / "tool").string()}),
                     "no diarizer models");
  // The message must name the file, so that the user can tell which path was wrong.
  expectOneErrorLine(
      tool({"diarize", (scratchRoot() / "tool" / "absent.wav").string(), "--models", fixtureSet().string()}),
      "absent.wav");
  // No file, two files, and an option without its value are all usage errors and give status 2,
  // not 1.
  EXPECT_EQ(tool({"diarize"}).status, 2);
  EXPECT_EQ(tool({"diarize", "a.wav", "b.wav"}).status, 2);
  EXPECT_EQ(tool({"diarize", "a.wav", "--models"}).status, 2);
}

class DiarizeToolHubTest : public HubFixture {};

TEST_F(DiarizeToolHubTest, FetchesTheModelsFromTheHub) {
  // Moves the tool's data folder below the fixture's own root, so the run starts without cached
  // models and the downloaded ones can be looked for there at the end.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
  // No models in the cache and no hub to fetch them from.
  {
    // The override lasts until the end of this block. It has to end before the last run, which
    // must reach the fixture's hub again.
    ScopedEnvironment deadHub("REGISTRY_URL", "http://127.0.0.1:1");
    expectOneErrorLine(tool({"diarize", twoVoices().string()}), "error: ");
  }
  {
    ScopedEnvironment deadHub("REGISTRY_URL", "http://127.0.0.1:1");
    expectOneErrorLine(tool({"diarize", twoVoices().string(), "--engine", "sortformer"}), "error: ");
    expectOneErrorLine(tool({"diarize", twoVoices().string(), "--engine", "lseend"}), "error: ");
  }
  // The hub is filled after the failing runs. The target folder is made first because fs::copy
  // creates no missing parents; with an existing target, the recursive copy puts the set's
  // contents straight into it.
  fs::create_directories(hubRepo(Repo::diarizer));
  fs::copy(fixtureSet(), hubRepo(Repo::diarizer), fs::copy_options::recursive);
  expectTwoVoices(tool({"diarize", twoVoices().string()}));
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "speaker-diarization" / "wespeaker_v2.mlmodelc"));
}
