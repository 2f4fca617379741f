#include "support/whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "support-whole-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path dir_;
};

TEST_F(WholeFileTest, ReadsARegularFileUpToItsLimitAndNotAByteMore) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t limit;
    bool read;
  };
  const Case cases[] = {
      {"empty", 0, 0, true},
      {"at the limit", 1000, 1000, true},
      {"one over", 1001, 1000, false},
      {"larger than a read", 200000, 200000, true},
      {"one over a large limit", 200001, 200000, false},
      // Limits at the top of the range hold any file; none may wrap to a
      // read of nothing.
      {"the largest limit", 200000, UINT64_MAX, true},
      {"one below the largest limit", 1000, UINT64_MAX - 1, true},
      {"empty, the largest limit", 0, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.size, 'x');
    const support::whole_file file = support::read_whole_file(write("f", bytes), c.limit);
    EXPECT_EQ(static_cast<bool>(file), c.read);
    if (c.read) {
      EXPECT_EQ(file.bytes, bytes);
    } else {
      EXPECT_EQ(file.problem, support::file_problem::too_large);
      EXPECT_TRUE(file.bytes.empty());
      EXPECT_EQ(file.reason(), "larger than " + support::describe_limit(c.limit) + ", the most it may hold");
    }
  }
}

TEST_F(WholeFileTest, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir_ / "link-to-zero");
  fs::create_directory(dir_ / "folder");
  // A FIFO would block the open, /dev/zero would never end: both are refused at once.
  for (const char* name : {"fifo", "link-to-fifo", "link-to-zero", "folder"}) {
    SCOPED_TRACE(name);
    const support::whole_file file = support::read_whole_file(dir_ / name, 1 << 20);
    EXPECT_EQ(file.problem, support::file_problem::not_regular);
    EXPECT_EQ(file.reason(), "not a regular file");
  }
}

TEST_F(WholeFileTest, FollowsALinkToARegularFileAndNamesWhyAFileCannotBeOpened) {
  write("real", "contents");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(support::read_whole_file(dir_ / "link", 100).bytes, "contents");

  const support::whole_file missing = support::read_whole_file(dir_ / "missing", 100);
  EXPECT_EQ(missing.problem, support::file_problem::cannot_open);
  EXPECT_EQ(missing.reason(), "No such file or directory");
}

TEST_F(WholeFileTest, ReadsAProcFileThatGivesNoSize) {
  const support::whole_file status = support::read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.reason();
  EXPECT_NE(status.bytes.find("VmRSS"), std::string::npos);
  // Its size is known only by reading it: the limit still holds.
  EXPECT_EQ(support::read_whole_file("/proc/self/status", 16).problem, support::file_problem::too_large);
}

TEST_F(WholeFileTest, ReadsExactlyTheBytesAtAnOffsetOrSaysWhyNot) {
  const support::regular_file file = support::regular_file::open(write("f", "0123456789"));
  ASSERT_TRUE(file);
  char bytes[4] = {};
  EXPECT_EQ(support::read_at(file.fd(), 3, bytes, sizeof bytes), 0);
  EXPECT_EQ(std::string(bytes, sizeof bytes), "3456");
  EXPECT_EQ(support::read_at(file.fd(), 8, bytes, sizeof bytes), EIO) << "the file ends first";
  EXPECT_EQ(support::read_at(-1, 0, bytes, sizeof bytes), EBADF);
}

TEST(WholeFileLimitTest, DescribesALimitInItsLargestWholeUnit) {
  EXPECT_EQ(support::describe_limit(4u << 20), "4 MiB");
  EXPECT_EQ(support::describe_limit(1u << 30), "1 GiB");
  EXPECT_EQ(support::describe_limit(64u << 10), "64 KiB");
  EXPECT_EQ(support::describe_limit(1000), "1000 bytes");
  EXPECT_EQ(support::describe_limit(1), "1 byte");
}

}  // namespace
