// The turn writers of one folder take: the folder's own lock and a lock
// file, either of which keeps two writers apart; a stand-in for the lock
// file is refused and left as it is; where NFS refuses the folder's lock the
// lock file keeps the turn; with neither the writer knows it is unguarded.
#include "support/folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::folder_lock;
using support::testing::lock_as_on_nfs;
using support::testing::lock_call_in_place;

namespace {

int noLocks(int, support::lock_target) {
  errno = ENOLCK;
  return -1;
}

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "support-folder-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    folder_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    ::close(folder_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  int folder_ = -1;
};

// Two turns, as two processes would take them: the second waits its time
// and is refused while the first holds the turn, and gets it once the first
// lets go. So on a local disk, on NFS (the folder refused, the lock file
// keeps the turn), and with a link in the lock file's place (the folder
// keeps it).
TEST_F(FolderLockTest, OneWriterAtATime) {
  struct Case {
    const char* name;
    int (*call)(int, support::lock_target);
    bool linkedLockFile;
    bool folderLocked;
    bool lockFileLocked;
  };
  for (const Case& c :
       {Case{"a local disk", nullptr, false, true, true}, Case{"NFS", lock_as_on_nfs, false, false, true},
        Case{"a link in the lock file's place", nullptr, true, true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "turn.lock");
    if (c.linkedLockFile) fs::create_symlink(dir_ / "elsewhere", dir_ / "turn.lock");
    const lock_call_in_place call(c.call);
    {
      const folder_lock first(folder_, "turn.lock", 0ms);
      ASSERT_EQ(first.result(), folder_lock::state::taken);
      EXPECT_EQ(first.folder_problem().empty(), c.folderLocked) << first.folder_problem();
      EXPECT_EQ(first.lock_file_problem().empty(), c.lockFileLocked) << first.lock_file_problem();
      const auto before = std::chrono::steady_clock::now();
      const folder_lock second(folder_, "turn.lock", 100ms);
      EXPECT_EQ(second.result(), folder_lock::state::held_by_another);
      EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    }
    const folder_lock later(folder_, "turn.lock", 0ms);
    EXPECT_EQ(later.result(), folder_lock::state::taken);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "elsewhere")));
  }
}

// A lock file is made for the owner alone; what stands in its place and is
// no regular file of this user is refused with the reason, and left as it
// is: nothing is made through a link, a FIFO holds nothing up.
TEST_F(FolderLockTest, AStandInForTheLockFileIsRefusedAndLeftAsItIs) {
  {
    const mode_t mask = ::umask(0);
    const folder_lock turn(folder_, "made.lock", 0ms);
    ::umask(mask);
    EXPECT_EQ(turn.lock_file_problem(), "");
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / "made.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a link to nowhere", [&](const fs::path& at) { fs::create_symlink(dir_ / "elsewhere", at); },
       "a symbolic link, which is not followed"},
      {"a link to a file",
       [&](const fs::path& at) {
         std::ofstream(dir_ / "elsewhere") << "theirs";
         fs::create_symlink(dir_ / "elsewhere", at);
       },
       "a symbolic link, which is not followed"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "cannot be opened: Is a directory"},
      {"another user's file",
       [](const fs::path& at) {
         std::ofstream(at) << "";
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "another user's file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file away to another user.
    if (c.problem == "another user's file" && ::geteuid() != 0) continue;
    fs::remove_all(dir_ / "turn.lock");
    fs::remove(dir_ / "elsewhere");
    c.make(dir_ / "turn.lock");
    const fs::file_type type = fs::symlink_status(dir_ / "turn.lock").type();
    const folder_lock turn(folder_, "turn.lock", 0ms);
    EXPECT_EQ(turn.result(), folder_lock::state::taken);  // by the folder
    EXPECT_EQ(turn.lock_file_problem(), c.problem);
    EXPECT_EQ(fs::symlink_status(dir_ / "turn.lock").type(), type);
    if (fs::exists(dir_ / "elsewhere")) {
      std::ifstream in(dir_ / "elsewhere");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "elsewhere")));
    }
  }
}

// On NFS with a stand-in for the lock file, or where the system grants no
// lock at all, the turn is unguarded and says why for each.
TEST_F(FolderLockTest, WithNeitherLockTheTurnIsUnguardedAndSaysWhy) {
  {
    const lock_call_in_place nfs(lock_as_on_nfs);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "turn.lock");
    const folder_lock turn(folder_, "turn.lock", 0ms);
    EXPECT_EQ(turn.result(), folder_lock::state::unguarded);
    EXPECT_EQ(turn.folder_problem(), "cannot be locked: Bad file descriptor");
    EXPECT_EQ(turn.lock_file_problem(), "a symbolic link, which is not followed");
    fs::remove(dir_ / "turn.lock");
  }
  const lock_call_in_place none(noLocks);
  const folder_lock turn(folder_, "turn.lock", 0ms);
  EXPECT_EQ(turn.result(), folder_lock::state::unguarded);
  EXPECT_EQ(turn.folder_problem(), "cannot be locked: No locks available");
  EXPECT_EQ(turn.lock_file_problem(), "cannot be locked: No locks available");
}

}  // namespace
