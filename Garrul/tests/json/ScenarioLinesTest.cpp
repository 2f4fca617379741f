// Every event line of the library's fifteen self-test scenarios, taken from the exported runner,
// decodes; every prefix of those lines, and each line with one byte changed, decodes or fails
// with a decoding error, and never brings the program down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "murmelo/garrul/DecodingError.hpp"
#include "murmelo/garrul/TurnEvent.hpp"
#include "support/ffi_client.hpp"

namespace murmelo::garrul {
namespace {

// The transcripts' lines, from the runner in this process. The runner keeps its store folders,
// so they go under the build tree.
const std::vector<std::string>& scenarioLines() {
  static const std::vector<std::string> lines = [] {
    ::setenv("TMPDIR", GARRUL_TEST_TMP, 1);
    std::vector<std::string> out;
    for (int i = 1; i <= 15; ++i) {
      const std::string name = (i < 10 ? "S0" : "S") + std::to_string(i);
      const std::string transcript = ::garrul::ffi::testing::run_scenario(name);
      for (std::size_t start = 0, end; (end = transcript.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(transcript.substr(start, end - start));
      }
    }
    return out;
  }();
  return lines;
}

// Decodes or throws DecodingError; anything else fails the test.
void decodeOrFail(const std::string& text) {
  try {
    (void)TurnEvent::decode(text);
  } catch (const DecodingError&) {
  }
}

TEST(ScenarioLines, EveryLineOfEveryScenarioDecodes) {
  const auto& lines = scenarioLines();
  ASSERT_GT(lines.size(), 60u);
  std::size_t known = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    TurnEvent event;
    ASSERT_NO_THROW(event = TurnEvent::decode(line));
    if (!event.as<TurnEvent::Unknown>()) ++known;
    // The raw stream ends exactly at the events that finish a turn.
    EXPECT_EQ(event.as<TurnEvent::TurnFinished>() != nullptr, line.starts_with(R"({"type":"turn_finished")"));
  }
  EXPECT_GT(known, 50u) << "most lines are events the model knows";
}

TEST(ScenarioLines, PrefixesAndChangedBytesNeverCrash) {
  for (const auto& line : scenarioLines()) {
    for (std::size_t n = 0; n < line.size(); ++n) decodeOrFail(line.substr(0, n));
    std::string changed = line;
    for (std::size_t i = 0; i < line.size(); ++i) {
      for (const unsigned char flip : {0x01, 0x20, 0x80}) {
        changed[i] = static_cast<char>(static_cast<unsigned char>(line[i]) ^ flip);
        decodeOrFail(changed);
      }
      changed[i] = line[i];
    }
  }
}

}  // namespace
}  // namespace murmelo::garrul
