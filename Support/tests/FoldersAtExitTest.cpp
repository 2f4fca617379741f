#include "support/folders_at_exit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The death test's process runs the test again from the start; it takes the folder from here.
constexpr const char* kFolderVariable = "SUPPORT_FOLDERS_AT_EXIT_TEST_DIR";

fs::path g_folder;
std::atomic<bool> g_lateKept{false};

fs::path makeFolder(const std::string& name) {
  const fs::path folder = g_folder / name;
  fs::create_directories(folder / "inside");
  std::ofstream(folder / "inside" / "words.txt") << "what the person said";
  return folder;
}

// Runs after the list's own exit handler (registered before it, so called after it), the way a
// later handler that waits out an agent lets other threads go on: a folder made and registered
// now has no removal to come.
void registerLate() {
  std::thread([] {
    const fs::path late = makeFolder("late");
    g_lateKept = support::remove_folder_at_exit(late);
  }).join();
  std::_Exit(g_lateKept ? 3 : 0);
}

enum class End { exit, quickExit };

[[noreturn]] void registerAndEnd(End end) {
  std::atexit(registerLate);
  std::at_quick_exit(registerLate);
  // The list's own handlers are registered with its first folder.
  if (!support::remove_folder_at_exit(makeFolder("early"))) std::_Exit(4);
  const fs::path gone = makeFolder("gone-before");
  if (!support::remove_folder_at_exit(gone)) std::_Exit(5);
  support::remove_folder_now(gone);
  if (end == End::exit) std::exit(0);
  std::quick_exit(0);
}

void endsLeavingNothing(End end) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv(kFolderVariable);
  std::optional<fs::path> made;
  if (inherited) {
    g_folder = inherited;
  } else {
    std::string pattern = (fs::temp_directory_path() / "support-at-exit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    g_folder = pattern;
    made = g_folder;
    ::setenv(kFolderVariable, pattern.c_str(), 1);
  }
  EXPECT_EXIT(registerAndEnd(end), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kFolderVariable);
  EXPECT_FALSE(fs::exists(g_folder / "early"));
  EXPECT_FALSE(fs::exists(g_folder / "gone-before"));
  EXPECT_FALSE(fs::exists(g_folder / "late")) << "a folder registered after the end began stayed";
  if (made) fs::remove_all(*made);
}

}  // namespace

TEST(FoldersAtExit, NothingRegisteredStaysAfterExit) { endsLeavingNothing(End::exit); }

TEST(FoldersAtExit, NothingRegisteredStaysAfterQuickExit) { endsLeavingNothing(End::quickExit); }
