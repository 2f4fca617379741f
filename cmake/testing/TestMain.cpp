// Entry point of every test program: tests never touch the user's own log,
// data, cache or settings folders, whatever the environment they are started from.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_line.hpp"

int main(int argc, char** argv) {
  const std::filesystem::path home = std::filesystem::path(MURMELO_BINARY_DIR) / "test-home";
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // The framework reads the options before "--", where -h asks for its help
  // too (it takes only --help).
  static char help[] = "--help";
  int options = 1;
  while (options < argc && std::string_view(argv[options]) != "--") ++options;
  for (int i = 1; i < options; ++i) {
    if (std::string_view(argv[i]) == "-h") argv[i] = help;
  }
  std::vector<char*> framework(argv, argv + options);
  framework.push_back(nullptr);
  int left = options;
  ::testing::InitGoogleMock(&left, framework.data());
  // It takes its own options and leaves the rest, --help included; a test
  // program takes no operands, after "--" neither.
  std::vector<const char*> rest(framework.begin(), framework.begin() + left);
  rest.insert(rest.end(), argv + options, argv + argc);
  support::Arguments args(static_cast<int>(rest.size()), rest.data());
  while (args.next()) {
    if (args.is("--help")) continue;
    std::fprintf(stderr, "%s: %s (--help lists the options)\n", std::filesystem::path(argv[0]).filename().c_str(),
                 args.unknown().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
