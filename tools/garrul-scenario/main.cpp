// garrul-scenario: runs one of the conversation core's self-test scenarios and prints its
// transcript, one JSON text per line; exits 1 with the failure text when the scenario fails.
//
//   garrul-scenario S01
//   garrul-scenario --list
//
// The provider scenario (S13) runs the mock agent of the build tree this tool was built into
// (the folder above its own), unless GARRUL_BUILD_ROOT names another.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "garrul/core/conformance/conformance.hpp"
#include "garrul/core/rt/task.hpp"

namespace conformance = garrul::core::conformance;

int main(int argc, char** argv) {
  const std::string arg = argc == 2 ? argv[1] : "";
  if (argc != 2 || arg == "-h" || arg == "--help") {
    std::fprintf(stderr, "usage: %s NAME | --list\n", argv[0]);
    return 2;
  }
  if (arg == "--list") {
    for (auto name : conformance::kScenarioNames) {
      const auto summary = conformance::scenario_summary(name);
      std::printf("%.*s  %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(summary.size()),
                  summary.data());
    }
    return 0;
  }
  if (!std::getenv("GARRUL_BUILD_ROOT")) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) ::setenv("GARRUL_BUILD_ROOT", self.parent_path().parent_path().c_str(), 0);
  }
  try {
    auto transcript = garrul::core::rt::block_on(conformance::run_scenario_jsonl(arg));
    if (!transcript) {
      std::fprintf(stderr, "%s: %s\n", arg.c_str(), transcript.error().c_str());
      return 1;
    }
    std::fwrite(transcript->data(), 1, transcript->size(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", arg.c_str(), e.what());
    return 1;
  }
  return 0;
}
