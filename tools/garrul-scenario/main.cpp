// garrul-scenario: runs one of the conversation core's self-test scenarios and prints its
// transcript, one JSON text per line; exits 1 with the failure text when the scenario fails.
//
//   garrul-scenario S01
//   garrul-scenario --list
//
// The provider scenario (S13) runs the mock agent of the build tree the tool runs from, unless
// GARRUL_BUILD_ROOT names another. The scenarios' store folders go into a temporary folder of the
// tool's own, removed when it ends (the library leaves them behind on purpose); one that a killed
// run left behind is removed by the next run.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "garrul/core/conformance/conformance.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/temp_folder.hpp"
#include "support/command_line.hpp"

namespace conformance = garrul::core::conformance;

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: garrul-scenario NAME | --list\n"
      "  runs the conversation core's self-test scenario NAME (S01 ...) and prints its transcript;\n"
      "  --list names them\n";
  std::optional<std::string> name;
  bool list = false;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (args.is("--list") && !list && !name) {
      list = true;
    } else if (args.is_operand() && !list && !name) {
      name = args.current();
    } else {
      return support::usage_error("garrul-scenario", args.unknown(), kUsage);
    }
  }
  if (!list && !name) return support::usage_error("garrul-scenario", "NAME or --list is needed", kUsage);
  const std::string arg = name.value_or("");
  if (list) {
    for (auto scenario : conformance::kScenarioNames) {
      const auto summary = conformance::scenario_summary(scenario);
      std::printf("%.*s  %.*s\n", static_cast<int>(scenario.size()), scenario.data(), static_cast<int>(summary.size()),
                  summary.data());
    }
    return 0;
  }
  // The folder a killed run left behind goes with the next run.
  auto own_tmp = garrul::core::TempFolder::create("garrul-scenario-");
  if (!own_tmp) {
    std::fprintf(stderr, "%s: cannot make a temporary folder: %s\n", arg.c_str(), own_tmp.error().c_str());
    return 1;
  }
  ::setenv("TMPDIR", own_tmp->path().c_str(), 1);
  int status = 0;
  try {
    auto transcript = garrul::core::rt::block_on(conformance::run_scenario_jsonl(arg));
    if (transcript) {
      std::fwrite(transcript->data(), 1, transcript->size(), stdout);
    } else {
      std::fprintf(stderr, "%s: %s\n", arg.c_str(), transcript.error().c_str());
      status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", arg.c_str(), e.what());
    status = 1;
  }
  return status;
}
