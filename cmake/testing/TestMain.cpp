// Entry point of every test program: tests never touch the user's own log,
// data, cache or settings folders, whatever the environment they are started from.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const std::filesystem::path home = std::filesystem::path(MURMELO_BINARY_DIR) / "test-home";
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // -h asks for the test framework's help too (it takes only --help).
  static char help[] = "--help";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-h") argv[i] = help;
  }
  ::testing::InitGoogleMock(&argc, argv);
  // The framework takes its own options and leaves the rest, --help included.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") continue;
    std::fprintf(stderr, "%s: unknown option '%s' (--help lists the options)\n",
                 std::filesystem::path(argv[0]).filename().c_str(), argv[i]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
