#include "support/claimed_entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "scratch-of-";

// A folder of the test's own, gone with it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "support-claims-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// A descriptor holding a claim on `entry`, as a running process holds it.
int claim(const fs::path& entry) {
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << entry;
  EXPECT_EQ(support::claim_entry(fd), 0) << entry;
  return fd;
}

}  // namespace

TEST(ClaimedEntries, ASweepRemovesWhatNobodyClaimsAndNothingElse) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path in = scratch.path() / "tmp";
  const fs::path outside = scratch.path() / "elsewhere";
  fs::create_directories(in);
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "words.txt") << "not the sweep's";

  // Left by ended processes: a folder with what it held (a link out among it), and a file.
  fs::create_directories(in / "scratch-of-left1" / "deeper");
  std::ofstream(in / "scratch-of-left1" / "deeper" / "answer.jsonl") << "{}\n";
  fs::create_directory_symlink(outside / "kept", in / "scratch-of-left1" / "link-out");
  std::ofstream(in / "scratch-of-left2") << "samples";
  // In use: claimed by a descriptor, a folder and a file.
  fs::create_directories(in / "scratch-of-held1");
  std::ofstream(in / "scratch-of-held2") << "samples";
  const int heldFolder = claim(in / "scratch-of-held1");
  const int heldFile = claim(in / "scratch-of-held2");
  // Never the sweep's: a link of the prefix's name (to a folder nobody claims), a FIFO, another
  // prefix, and a name the caller says is still in use.
  fs::create_directories(outside / "scratch-of-target");
  fs::create_directory_symlink(outside / "scratch-of-target", in / "scratch-of-link");
  ASSERT_EQ(::mkfifo((in / "scratch-of-fifo").c_str(), 0600), 0);
  fs::create_directories(in / "other-left");
  fs::create_directories(in / "scratch-of-7-running");
  // Another user's, where this test may make one.
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(in / "scratch-of-theirs");
    ASSERT_EQ(::chown((in / "scratch-of-theirs").c_str(), 54321, 54321), 0);
  }

  const auto stillRuns = [](std::string_view rest) { return rest.starts_with("7-"); };
  support::sweep_unclaimed(in, kPrefix, stillRuns);

  std::vector<std::string> expected = {"other-left",       "scratch-of-7-running", "scratch-of-fifo",
                                       "scratch-of-held1", "scratch-of-held2",     "scratch-of-link"};
  if (root) expected.push_back("scratch-of-theirs");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(in), expected);
  // Nothing a link led to was touched.
  EXPECT_TRUE(fs::exists(outside / "kept" / "words.txt"));
  EXPECT_TRUE(fs::is_directory(outside / "scratch-of-target"));

  // Once their claims end, they go too.
  ::close(heldFolder);
  ::close(heldFile);
  support::sweep_unclaimed(in, kPrefix, stillRuns);
  EXPECT_FALSE(fs::exists(in / "scratch-of-held1"));
  EXPECT_FALSE(fs::exists(in / "scratch-of-held2"));
  EXPECT_TRUE(fs::exists(in / "scratch-of-7-running"));
}

// An entry a sweep removed between its creation and its claim cannot be claimed: its maker makes
// another.
TEST(ClaimedEntries, AnEntrySweptBeforeItsClaimIsNotClaimed) {
  Scratch scratch;
  const fs::path folder = scratch.path() / "scratch-of-new";
  fs::create_directories(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  support::sweep_unclaimed(scratch.path(), kPrefix);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(support::claim_entry(fd), ENOENT);
  ::close(fd);
}

// The once-a-process form sweeps a folder and prefix the first time only.
TEST(ClaimedEntries, SweepingOnceLeavesWhatComesLater) {
  Scratch scratch;
  fs::create_directories(scratch.path() / "scratch-of-first");
  support::sweep_unclaimed_once(scratch.path(), kPrefix);
  EXPECT_FALSE(fs::exists(scratch.path() / "scratch-of-first"));
  fs::create_directories(scratch.path() / "scratch-of-second");
  support::sweep_unclaimed_once(scratch.path(), kPrefix);
  EXPECT_TRUE(fs::exists(scratch.path() / "scratch-of-second"));
  support::sweep_unclaimed_once(scratch.path(), "scratch-");
  EXPECT_FALSE(fs::exists(scratch.path() / "scratch-of-second"));
}
