/*
 * Feeds shortened and randomly altered JSON lines to the parser, event and permission readers.
 * Failure is asserted only where it is certain; the other calls are made just to show that they
 * return.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/parser/stream_event.hpp"
#include "garrul/core/permission/permission.hpp"

namespace core = garrul::core;

namespace {

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(MURMELO_TEST_FIXTURES) + "/agent_output.jsonl");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every reader must fail cleanly on cut-off and damaged text: no crash, no read past the end.
TEST(Robustness, TruncatedAndDamagedTextFailsCleanly) {
  auto lines = fixture_lines();
  // Without this check an unreadable fixture file would leave only the two lines added below, and
  // the test could still pass.
  ASSERT_FALSE(lines.empty());
  lines.push_back(R"({"type":"state_changed","seq":7,"state":"idle"})");
  lines.push_back(
      R"({"type":"turn_finished","seq":1,"result":{"type":"error","error":{"type":"provider","message":"\u00e9\ud83d\ude00"}}})");
  // The fixed seed repeats the same damage on each run.
  std::mt19937 rng(7);
  for (const auto& full : lines) {
    // A line added to the list must be invalid JSON at any shorter length: an object is, but 12 is
    // not, since its prefix 1 parses.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      std::string_view prefix(full.data(), cut);
      EXPECT_FALSE(core::json::parse(prefix).has_value());
      (void)core::parser::parse_line(prefix);
      EXPECT_FALSE(core::events::TurnEvent::from_json(prefix).has_value());
      (void)core::permission::PermissionDecision::from_json(prefix);
      (void)core::permission::PermissionConfig::from_json(prefix);
    }
    for (int round = 0; round < 50; ++round) {
      std::string damaged = full;
      for (int k = 0; k < 3; ++k) {
        // The line must not be empty, or the modulus would be zero.
        damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
      }
      (void)core::parser::parse_line(damaged);
      (void)core::events::TurnEvent::from_json(damaged);
    }
  }
}

}  // namespace
