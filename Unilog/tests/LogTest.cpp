#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/folder_lock.hpp"
#include "unilog/Log.hpp"

namespace fs = std::filesystem;
using namespace unilog;
using support::testing::lock_as_on_nfs;
using support::testing::lock_call_in_place;

namespace {

class UnilogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("unilog-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    Config config;
    config.directory = dir_;
    config.journal = false;
    configure(config);
    for (int l = 0; l < 5; ++l) setLevelEnabled(static_cast<Level>(l), true);
  }
  void TearDown() override {
    configure(defaultConfig());
    fs::remove_all(dir_);
  }
  // A datagram socket standing in for the journal, with the log sending to it; -1 when it
  // cannot be made.
  int journalSocket() {
    const fs::path sock = dir_ / "journal.sock";
    fs::create_directories(dir_);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    Config config = currentConfig();
    config.journal = true;
    config.journalSocket = sock;
    configure(config);
    return fd;
  }
  fs::path dir_;
};

// What a child process did: its exit status (-1 when it was still running at
// the deadline and was killed) and what it wrote to standard error.
struct ChildRun {
  int status = -1;
  std::string standardError;
};

// A child process running a body, and the read end of its standard error.
struct StartedChild {
  pid_t pid = -1;
  int standardError = -1;
};

// Runs `body` in a child process. (Its standard error goes through a pipe: a
// limit on the size of files it may write would cut a file.) Forked from one
// thread only: a child forked while another thread holds the allocator's lock
// (as under AddressSanitizer) waits for it for good.
StartedChild startChild(const std::function<int()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {};
  }
  if (child == 0) {
    if (::dup2(pipeFds[1], STDERR_FILENO) < 0) ::_exit(100);
    int status = 101;
    try {
      status = body();
    } catch (...) {
    }
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(pipeFds[1]);
  return {child, pipeFds[0]};
}

// Waits for a started child, so that a call that waits for good costs the
// test its deadline instead of the whole suite.
ChildRun finishChild(const StartedChild& child, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  ChildRun run;
  if (child.pid < 0) return run;
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status != -1) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child.standardError, buf, sizeof buf)) > 0) run.standardError.append(buf, static_cast<size_t>(n));
  ::close(child.standardError);
  return run;
}

ChildRun runInChild(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  return finishChild(startChild(body), deadline);
}

}  // namespace

TEST(UnilogFormat, LineRoundTripsEveryField) {
  Entry e{Clock::time_point(std::chrono::microseconds(1765506527123456)),
          4242,
          "com.kelvra.murmelo",
          "glossary",
          Level::Fault,
          "quote \" backslash \\ newline \n tab \t é"};
  const std::string line = formatLine(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind("{\"time\":\"2025-12-12T02:28:47.123456Z\",\"pid\":4242,", 0), 0u) << line;
  auto back = parseLine(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST(UnilogFormat, DamagedLinesAreRejected) {
  for (const char* bad :
       {"", "{", "[]",
        "{\"time\":\"x\",\"pid\":1,\"subsystem\":\"s\",\"category\":\"c\",\"level\":\"info\",\"message\":\"m\"}",
        "{\"time\":\"2025-12-12T02:28:47.000000Z\",\"pid\":1,\"subsystem\":\"s\",\"category\":\"c\",\"level\":\"loud\","
        "\"message\":\"m\"}",
        "{\"time\":\"2025-12-12T02:28:47.000000Z\",\"pid\":\"1\",\"subsystem\":\"s\",\"category\":\"c\",\"level\":"
        "\"info\",\"message\":\"m\"}",
        // times the clock cannot hold, and a negative fraction
        "{\"time\":\"1012-12-12T02:28:47.000000Z\",\"pid\":1,\"subsystem\":\"s\",\"category\":\"c\",\"level\":"
        "\"info\",\"message\":\"m\"}",
        "{\"time\":\"9999-12-12T02:28:47.000000Z\",\"pid\":1,\"subsystem\":\"s\",\"category\":\"c\",\"level\":"
        "\"info\",\"message\":\"m\"}",
        "{\"time\":\"2025-12-12T02:28:47.-00001Z\",\"pid\":1,\"subsystem\":\"s\",\"category\":\"c\",\"level\":"
        "\"info\",\"message\":\"m\"}"}) {
    EXPECT_FALSE(parseLine(bad).has_value()) << bad;
  }
}

TEST(UnilogFormat, InvalidUtf8IsReplacedNotLost) {
  Entry e{Clock::now(), 1, "s", "c", Level::Info, std::string("ok \xff\xfe end")};
  auto back = parseLine(formatLine(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message.rfind("ok ", 0), 0u);
  EXPECT_NE(back->message.find(" end"), std::string::npos);
}

TEST(UnilogFormat, LevelNames) {
  for (int l = 0; l < 5; ++l) EXPECT_EQ(levelFromName(levelName(static_cast<Level>(l))), static_cast<Level>(l));
  EXPECT_FALSE(levelFromName("warning").has_value());
  EXPECT_EQ(levelFromName("DEBUG"), Level::Debug);
  EXPECT_EQ(levelFromName("Fault"), Level::Fault);
}

TEST_F(UnilogTest, ReadsBackThisProcessSinceATime) {
  Logger log("sub", "cat");
  log.info("before");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto since = Clock::now();
  log.error("after one");
  log.fault("after two");
  auto entries = readProcessEntries(since);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "after one");
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[1].message, "after two");
  EXPECT_EQ(entries[1].pid, ::getpid());
  EXPECT_EQ(entries[1].subsystem, "sub");
  EXPECT_EQ(entries[1].category, "cat");
}

TEST_F(UnilogTest, DisabledLevelsWriteNothing) {
  setLevelEnabled(Level::Debug, false);
  Logger("s", "c").debug("hidden");
  Logger("s", "c").info("shown");
  auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "shown");
  EXPECT_FALSE(isLevelEnabled(Level::Debug));
}

// Entries kept only on request go out only when MURMELO_LOG_LEVEL names their level or a lower
// one; unset (every level kept) or a name it does not know asks for none.
TEST_F(UnilogTest, TheRequestedLevelComesFromMurmeloLogLevel) {
  const char* before = std::getenv("MURMELO_LOG_LEVEL");
  const std::string saved = before ? before : "";
  const struct {
    const char* value;
    bool debug;
    bool info;
  } cases[] = {{nullptr, false, false}, {"loud", false, false}, {"info", false, true},
               {"debug", true, true},   {"DEBUG", true, true},  {"Info", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("MURMELO_LOG_LEVEL", c.value, 1);
    } else {
      ::unsetenv("MURMELO_LOG_LEVEL");
    }
    Config config = defaultConfig();
    config.directory = dir_;
    configure(config);
    EXPECT_EQ(isLevelRequested(Level::Debug), c.debug);
    EXPECT_EQ(isLevelRequested(Level::Info), c.info);
  }
  if (before) {
    ::setenv("MURMELO_LOG_LEVEL", saved.c_str(), 1);
  } else {
    ::unsetenv("MURMELO_LOG_LEVEL");
  }
}

// A value that names no level says so on standard error, once however often
// it is read, naming the value and the levels there are; a level in any case
// says nothing.
TEST_F(UnilogTest, AnUnknownMurmeloLogLevelIsSaidOnce) {
  const auto readTwice = [this](const char* value) {
    return runInChild([&] {
      ::setenv("MURMELO_LOG_LEVEL", value, 1);
      Config config = defaultConfig();
      config.directory = dir_;
      configure(config);
      (void)defaultConfig();
      Logger("s", "c").info("an entry");
      return 0;
    });
  };
  const ChildRun unknown = readTwice("Shouting");
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.standardError,
            "unilog: MURMELO_LOG_LEVEL=\"Shouting\" is passed over as if it were unset: it names none of the levels "
            "debug, info, default, error and fault (in any case)\n");
  const ChildRun capitals = readTwice("DEBUG");
  EXPECT_EQ(capitals.status, 0);
  EXPECT_EQ(capitals.standardError, "");
}

TEST_F(UnilogTest, ManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger log("sub", "thread" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) log.info(std::string(100 + i % 50, 'a' + t) + "#" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  for (auto& e : entries) seen.insert(e.category + "/" + e.message.substr(e.message.find('#')));
  EXPECT_EQ(seen.size(), entries.size());
}

TEST_F(UnilogTest, ProcessesAppendWholeLinesToOneFile) {
  constexpr int kChildren = 4, kPerChild = 300;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerChild; ++i) write("sub", "child", Level::Info, std::string(300, 'x') + std::to_string(i));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  auto all = readAllEntries();
  EXPECT_EQ(all.size(), static_cast<size_t>(kChildren * kPerChild));
  std::set<std::int64_t> pids;
  for (auto& e : all) pids.insert(e.pid);
  EXPECT_EQ(pids.size(), static_cast<size_t>(kChildren));
  EXPECT_TRUE(readProcessEntries(Clock::time_point::min()).empty());
}

TEST_F(UnilogTest, RotatesBySizeAndStillReadsOldestFirst) {
  Config config = currentConfig();
  config.maxFileBytes = 4096;
  config.keptFiles = 2;
  configure(config);
  for (int i = 0; i < 100; ++i) write("s", "c", Level::Info, "message " + std::to_string(i) + std::string(100, '.'));
  EXPECT_TRUE(fs::exists(dir_ / "murmelo.1.jsonl"));
  EXPECT_TRUE(fs::exists(dir_ / "murmelo.2.jsonl"));
  EXPECT_FALSE(fs::exists(dir_ / "murmelo.3.jsonl"));
  for (auto name : {"murmelo.jsonl", "murmelo.1.jsonl", "murmelo.2.jsonl"})
    EXPECT_LE(fs::file_size(dir_ / name), 4096u);
  auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_FALSE(entries.empty());
  EXPECT_LT(entries.size(), 100u);
  EXPECT_EQ(entries.back().message.substr(0, 11), "message 99.");
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].time, entries[i].time);
}

TEST_F(UnilogTest, TornAndDamagedLinesLoseOnlyThemselves) {
  write("s", "c", Level::Info, "first");
  // A writer killed in the middle of a line, followed by a restart of the log.
  {
    std::ofstream out(dir_ / "murmelo.jsonl", std::ios::app | std::ios::binary);
    out << "garbage that is not json\n{\"time\":\"2026-01-01T00:00:00.000000Z\",\"pid\":" << ::getpid() << ",\"subs";
  }
  Config config = currentConfig();
  configure(config);  // reopens the file, as a new process would
  write("s", "c", Level::Info, "second");
  auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "first");
  EXPECT_EQ(entries[1].message, "second");
}

TEST_F(UnilogTest, FilesThatAreNotRegularOrHoldAnEndlessLineAreReadNoFurther) {
  write("s", "c", Level::Info, "kept");
  std::string live;
  {
    std::ifstream in(dir_ / "murmelo.jsonl", std::ios::binary);
    live.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Oldest first: a line too long for any entry before a readable one, a FIFO,
  // and a link to a device that never ends.
  {
    std::ofstream out(dir_ / "murmelo.3.jsonl", std::ios::binary);
    out << std::string(17u << 20, 'x') << "\n" << live;
  }
  ASSERT_EQ(::mkfifo((dir_ / "murmelo.2.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "murmelo.1.jsonl");

  const auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[1].message, "kept");
  const auto failure = visitProcessEntries(Clock::time_point::min(), [](const Entry&) { return Visit::Continue; });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->file, dir_ / "murmelo.2.jsonl");
  EXPECT_EQ(failure->describe(), (dir_ / "murmelo.2.jsonl").string() + ": Not a regular file");
}

TEST_F(UnilogTest, UnwritableFolderIsSkippedQuietly) {
  Config config = currentConfig();
  config.directory = "/proc/unilog-cannot-exist";
  configure(config);
  EXPECT_NO_THROW(write("s", "c", Level::Error, "nowhere"));
  EXPECT_TRUE(readProcessEntries(Clock::time_point::min()).empty());
}

// Something other than a regular file in the log file's place, or a write
// the system refuses: the file is given up with one line on standard error
// and the program goes on; the journal keeps getting the entries, and the
// next configuration tries the file again.
TEST_F(UnilogTest, ALogFileThatCannotBeWrittenIsGivenUpAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& live)> prepare;  // in the child, before the first entry
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a FIFO without a reader", [](const fs::path& live) { ::mkfifo(live.c_str(), 0600); }, "not a regular file"},
      {"a FIFO with a reader",
       [](const fs::path& live) {
         ::mkfifo(live.c_str(), 0600);
         (void)::open(live.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // held until the child ends
       },
       "not a regular file"},
      {"a link to a device", [](const fs::path& live) { fs::create_symlink("/dev/null", live); },
       "a symbolic link, which is not followed"},
      {"a write past the size the process may write",
       [](const fs::path& live) {
         std::ofstream(live, std::ios::binary) << "{\"old\":1}\n";
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = fs::file_size(live);
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       std::string("cannot write: ") + std::strerror(EFBIG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path live = dir_ / "murmelo.jsonl";
    const ChildRun run = runInChild([&] {
      const int journal = journalSocket();
      if (journal < 0) return 10;
      c.prepare(live);
      Logger log("sub", "cat");
      log.notice("first");
      log.notice("second");
      char buf[4096];
      for (const char* message : {"MESSAGE=first\n", "MESSAGE=second\n"}) {
        const ssize_t n = ::recv(journal, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find(message) == std::string::npos) return 11;
      }
      if (!readProcessEntries(Clock::time_point::min()).empty()) return 12;
      // Given up until the log is configured again.
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      fs::remove(live);
      log.notice("still given up");
      if (fs::exists(live)) return 13;
      configure(currentConfig());
      log.notice("again");
      const auto entries = readProcessEntries(Clock::time_point::min());
      if (entries.size() != 1 || entries[0].message != "again") return 14;
      return 0;
    });
    EXPECT_EQ(run.status, 0) << "-1: still waiting after 20 s";
    EXPECT_EQ(run.standardError, "unilog: the log file " + live.string() +
                                     " is not written for the rest of this process: " + c.why + "\n");
  }
}

// Another process's rotation is waited for, but not for good: a turn held
// longer than a rotation takes (by a stopped or stuck process) gives the file
// up. The turn is the log folder's own lock and its lock file
// ("murmelo.lock"), each of which keeps writers apart: the lock file where
// the home is on NFS (which refuses a folder's lock), the folder where a
// link or a FIFO stands in the lock file's place, which is said once.
TEST_F(UnilogTest, TheRotationLockIsWaitedForABoundedTime) {
  enum class Holds { Folder, LockFile };
  enum class LockFile { Ours, Link, Fifo };
  struct Case {
    const char* name;
    Holds holds;
    bool forGood;
    bool nfs;
    LockFile lockFile;
    std::string said;  // on standard error, when the file is rotated
  };
  const std::string fifoSaid = "unilog: the log's lock file " + (dir_ / "murmelo.lock").string() +
                               " is not used (not a regular file); rotations take turns by its folder\n";
  const Case cases[] = {
      {"the folder held a moment", Holds::Folder, false, false, LockFile::Ours, ""},
      {"the folder held for good", Holds::Folder, true, false, LockFile::Ours, ""},
      {"the lock file held a moment", Holds::LockFile, false, false, LockFile::Ours, ""},
      {"the lock file held for good", Holds::LockFile, true, false, LockFile::Ours, ""},
      {"on NFS, the lock file held a moment", Holds::LockFile, false, true, LockFile::Ours, ""},
      {"on NFS, the lock file held for good", Holds::LockFile, true, true, LockFile::Ours, ""},
      {"the folder held for good, a link in the lock file's place", Holds::Folder, true, false, LockFile::Link, ""},
      {"the folder held a moment, a FIFO in the lock file's place", Holds::Folder, false, false, LockFile::Fifo,
       fifoSaid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Config config = currentConfig();
    config.maxFileBytes = 4096;
    config.keptFiles = 2;
    configure(config);
    const fs::path lockFile = dir_ / "murmelo.lock";
    const fs::path elsewhere = dir_.string() + "-made-through-the-link";
    if (c.lockFile == LockFile::Link) fs::create_symlink(elsewhere, lockFile);
    if (c.lockFile == LockFile::Fifo) {
      ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0);
    }
    // Opened apart from the log: its lock is another's, as another process's would be.
    int held = -1;
    struct flock whole {};
    whole.l_whence = SEEK_SET;
    if (c.holds == Holds::Folder) {
      held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    } else {
      held = ::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      whole.l_type = F_WRLCK;
      ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
    }
    const lock_call_in_place nfs(c.nfs ? lock_as_on_nfs : nullptr);
    std::thread release;
    if (!c.forGood) {
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        whole.l_type = F_UNLCK;
        if (c.holds == Holds::Folder) {
          ::flock(held, LOCK_UN);
        } else {
          ::fcntl(held, F_OFD_SETLK, &whole);
        }
      });
    }
    const ChildRun run = runInChild([] {
      for (int i = 0; i < 100; ++i)
        write("s", "c", Level::Info, "message " + std::to_string(i) + std::string(100, '.'));
      return 0;
    });
    if (release.joinable()) release.join();
    ::close(held);
    EXPECT_EQ(run.status, 0) << "-1: still waiting after 20 s";
    EXPECT_EQ(fs::exists(dir_ / "murmelo.1.jsonl"), !c.forGood);
    EXPECT_LE(fs::file_size(dir_ / "murmelo.jsonl"), 4096u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    if (!c.forGood) {
      EXPECT_EQ(run.standardError, c.said);
      const auto entries = readAllEntries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().message.substr(0, 11), "message 99.");
    } else {
      EXPECT_EQ(run.standardError, "unilog: the log file " + (dir_ / "murmelo.jsonl").string() +
                                       " is not written for the rest of this process: another process holds the "
                                       "rotation lock of its folder " +
                                       dir_.string() + " (waited 1 s)\n");
    }
  }
}

// Processes that fill the log at once rotate it in turns, so no rotation
// renames a file over one another just made: every entry of each is there
// afterwards. Also where the home is on NFS, whose lock refuses a folder
// and the lock file keeps the turn.
TEST_F(UnilogTest, ProcessesRotatingAtOnceLoseNoEntry) {
  constexpr int kWriters = 4, kEntries = 800;
  for (const bool onNfs : {false, true}) {
    SCOPED_TRACE(onNfs ? "on NFS" : "on a local disk");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Config config = currentConfig();
    config.maxFileBytes = 2048;
    config.keptFiles = 250;  // more than they fill: none is dropped by design
    configure(config);
    const lock_call_in_place nfs(onNfs ? lock_as_on_nfs : nullptr);
    std::vector<StartedChild> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(startChild([] {
        for (int i = 0; i < kEntries; ++i) write("s", "c", Level::Info, "entry " + std::to_string(i));
        return 0;
      }));
    }
    std::vector<ChildRun> runs;
    for (const StartedChild& writer : writers) runs.push_back(finishChild(writer, std::chrono::seconds(120)));
    std::map<std::int64_t, int> entries;
    for (const Entry& entry : readAllEntries()) ++entries[entry.pid];
    ASSERT_EQ(entries.size(), std::size_t{kWriters});
    for (int w = 0; w < kWriters; ++w) {
      EXPECT_EQ(runs[w].status, 0);
      EXPECT_EQ(runs[w].standardError, "");
    }
    for (const auto& [pid, count] : entries) EXPECT_EQ(count, kEntries) << "pid " << pid;
  }
}

TEST(UnilogConfig, DefaultFolderFollowsXdgStateHome) {
  ::setenv("XDG_STATE_HOME", "/tmp/xdg-state-test", 1);
  EXPECT_EQ(defaultConfig().directory, fs::path("/tmp/xdg-state-test/murmelo/log"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultConfig().directory, fs::path("/home/someone/.local/state/murmelo/log"));
}

TEST_F(UnilogTest, SendsEntriesToTheJournalSocketWhenItExists) {
  const int fd = journalSocket();
  ASSERT_GE(fd, 0);

  write("sub", "cat", Level::Error, "one line");
  write("sub", "cat", Level::Debug, "two\nlines");
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string first(buf, static_cast<size_t>(n));
  EXPECT_NE(first.find("PRIORITY=3\n"), std::string::npos);
  EXPECT_NE(first.find("UNILOG_SUBSYSTEM=sub\n"), std::string::npos);
  EXPECT_NE(first.find("UNILOG_CATEGORY=cat\n"), std::string::npos);
  EXPECT_NE(first.find("MESSAGE=one line\n"), std::string::npos);
  n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string second(buf, static_cast<size_t>(n));
  EXPECT_NE(second.find("PRIORITY=7\n"), std::string::npos);
  // A value with a line feed uses the length-prefixed form.
  const std::string binary = std::string("MESSAGE\n") + std::string("\x09\0\0\0\0\0\0\0", 8) + "two\nlines\n";
  EXPECT_NE(second.find(binary), std::string::npos);
  ::close(fd);
}

TEST_F(UnilogTest, VisitStopsWhereTheVisitorSays) {
  for (int i = 0; i < 5; ++i) write("s", "c", Level::Info, "entry " + std::to_string(i));
  std::vector<std::string> seen;
  auto failure = visitProcessEntries(Clock::time_point::min(), [&](const Entry& e) {
    seen.push_back(e.message);
    return seen.size() == 3 ? Visit::Stop : Visit::Continue;
  });
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"entry 0", "entry 1", "entry 2"}));
}

TEST_F(UnilogTest, VisitReadsRotatedFilesFirstAndSkipsOtherProcesses) {
  fs::create_directories(dir_);
  const auto line = [](std::int64_t pid, const char* message) {
    return formatLine(Entry{Clock::now(), pid, "s", "c", Level::Info, message}) + "\n";
  };
  std::ofstream(dir_ / "murmelo.2.jsonl") << line(::getpid(), "oldest");
  std::ofstream(dir_ / "murmelo.1.jsonl") << line(::getpid() + 1, "other process") << line(::getpid(), "older");
  std::ofstream(dir_ / "murmelo.jsonl") << line(::getpid(), "live") << "{\"time\":\"20";  // torn last line
  std::vector<std::string> seen;
  EXPECT_FALSE(visitProcessEntries(Clock::time_point::min(), [&](const Entry& e) {
                 seen.push_back(e.message);
                 return Visit::Continue;
               }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"oldest", "older", "live"}));
}

TEST_F(UnilogTest, VisitReportsAFileItCannotReadAndNotAMissingFolder) {
  // No folder at all: no entries, no failure.
  int visits = 0;
  auto count = [&](const Entry&) {
    ++visits;
    return Visit::Continue;
  };
  EXPECT_FALSE(visitProcessEntries(Clock::time_point::min(), count).has_value());
  EXPECT_EQ(visits, 0);

  // A live "file" that is a folder opens but cannot be read (even for root).
  fs::create_directories(dir_ / "murmelo.jsonl");
  auto failure = visitProcessEntries(Clock::time_point::min(), count);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->file, dir_ / "murmelo.jsonl");
  EXPECT_EQ(failure->error, std::errc::is_a_directory);
  EXPECT_EQ(failure->describe(), (dir_ / "murmelo.jsonl").string() + ": " + std::strerror(EISDIR));
  // The plain readers keep skipping what they cannot read.
  EXPECT_TRUE(readProcessEntries(Clock::time_point::min()).empty());
}

TEST_F(UnilogTest, EntriesJustAfterTheStartAreFoundInFilesWithCoarseTimes) {
  // File times tick more coarsely than entry times: a file changed a moment
  // "before" `since` may still hold entries after it.
  write("s", "c", Level::Info, "fresh");
  const auto entryTime = readProcessEntries(Clock::time_point::min()).at(0).time;
  const auto path = dir_ / "murmelo.jsonl";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(2));
  EXPECT_EQ(readProcessEntries(entryTime).size(), 1u);
  int seen = 0;
  visitProcessEntries(entryTime, [&](const Entry&) {
    ++seen;
    return Visit::Continue;
  });
  EXPECT_EQ(seen, 1);
}

// --- private values ---------------------------------------------------------

TEST(UnilogPrivate, MessagesMarkWhereTheirPrivateValuesAre) {
  const std::string transcript = "fix the uploader";
  struct Case {
    Message message;
    std::string text;
    std::vector<PrivateRange> ranges;
    std::string publicText;
  };
  const Case cases[] = {
      {Message("rewrite done id={} chars={}", "r1", 16),
       "rewrite done id=r1 chars=16",
       {},
       "rewrite done id=r1 chars=16"},
      {Message("send prompt: {}\u2026", Private{transcript}),
       "send prompt: fix the uploader\u2026",
       {{13, 16}},
       "send prompt: <private>\u2026"},
      {Message("{}{} and {:>4}", Private{"a"}, Private{""}, 7),
       "a and    7",
       {{0, 1}, {1, 0}},
       "<private><private> and    7"},
      {Message("pid={} #{} {}", 42, 3, Private{std::string("{\"type\":\"x\"}")}),
       "pid=42 #3 {\"type\":\"x\"}",
       {{10, 12}},
       "pid=42 #3 <private>"},
      // A public value that looks like the marks' own bytes: the whole message turns private.
      {Message("{} {}",
               std::string("\x1e"
                           "0\x1f"),
               Private{"secret"}),
       "secret \x1e"
       "0\x1f",
       {{0, 10}},
       "<private>"},
      {Message("{} {}", Private{"secret"}, std::string("tail \x1e")), "secret tail \x1e", {{0, 13}}, "<private>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message.text(), c.text);
    EXPECT_EQ(c.message.privateRanges(), c.ranges) << c.text;
    EXPECT_EQ(c.message.publicText(), c.publicText);
  }
  // Formatted anywhere but in a message, a private value never shows.
  EXPECT_EQ(fmt::format("prompt: {}", Private{transcript}), "prompt: <private>");
}

TEST(UnilogPrivate, LinesKeepTheValueAndWhereItIs) {
  Entry e{Clock::time_point(std::chrono::microseconds(1765506527123456)),
          4242,
          "com.kelvra.murmelo",
          "promptmode",
          Level::Default,
          "send prompt: caf\u00e9 au lait!",
          {{13, 13}}};
  const std::string line = formatLine(e);
  EXPECT_NE(line.find("\"message\":\"send prompt: caf\u00e9 au lait!\",\"private\":[[13,13]]}"), std::string::npos)
      << line;
  auto back = parseLine(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->publicMessage(), "send prompt: <private>!");

  // A line written before values could be marked reads as before: all public.
  const std::string old =
      R"({"time":"2025-12-12T02:28:47.123456Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"m"})";
  ASSERT_TRUE(parseLine(old).has_value());
  EXPECT_TRUE(parseLine(old)->privateRanges.empty());
  EXPECT_EQ(parseLine(old)->publicMessage(), "m");
}

TEST(UnilogPrivate, DamagedMarksMakeTheWholeMessagePrivate) {
  const std::string head =
      R"({"time":"2025-12-12T02:28:47.123456Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"say hello there","private":)";
  for (const char* marks : {"7", "[[4]]", "[[4,5,6]]", "[[-1,2]]", "[[4,\"5\"]]", "[[4,12]]", "[[10,2],[4,5]]",
                            "[[4,5],[8,2]]", "[[99,0]]", "{}"}) {
    auto entry = parseLine(head + marks + "}");
    ASSERT_TRUE(entry.has_value()) << marks;
    EXPECT_EQ(entry->message, "say hello there") << marks;
    EXPECT_EQ(entry->publicMessage(), "<private>") << marks;
  }
}

TEST(UnilogPrivate, MarksThatSplitACharacterCoverAllOfIt) {
  // "caf\u00e9 \u2026" has 2-byte and 3-byte characters at 3 and 6.
  const std::string head =
      R"({"time":"2025-12-12T02:28:47.123456Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"caf\u00e9 \u2026!","private":)";
  struct Case {
    const char* marks;
    std::vector<PrivateRange> read;
    const char* shown;
  };
  for (const Case& c :
       {Case{"[[0,4]]", {{0, 5}}, "<private> \u2026!"}, Case{"[[4,3]]", {{3, 6}}, "caf<private>!"},
        Case{"[[7,1]]", {{6, 3}}, "caf\u00e9 <private>!"}, Case{"[[6,1],[8,1]]", {{6, 3}}, "caf\u00e9 <private>!"},
        Case{"[[0,4],[4,0]]", {{0, 5}}, "<private> \u2026!"}}) {
    auto entry = parseLine(head + c.marks + "}");
    ASSERT_TRUE(entry.has_value()) << c.marks;
    EXPECT_EQ(entry->privateRanges, c.read) << c.marks;
    EXPECT_EQ(entry->publicMessage(), c.shown) << c.marks;
    auto again = parseLine(formatLine(*entry));
    ASSERT_TRUE(again.has_value()) << c.marks;
    EXPECT_EQ(*again, *entry) << c.marks;
  }
}

TEST(UnilogPrivate, BytesThatAreNotUtf8DoNotMoveTheMarks) {
  // Each bad byte becomes three: the marks must follow.
  Entry e{Clock::now(),
          1,
          "s",
          "c",
          Level::Info,
          std::string("a\xff: \xfe"
                      "b\xc3 end"),
          {{4, 3}}};
  auto back = parseLine(formatLine(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message,
            "a\xef\xbf\xbd: \xef\xbf\xbd"
            "b\xef\xbf\xbd end");
  EXPECT_EQ(back->publicMessage(), "a\xef\xbf\xbd: <private> end");
}

TEST_F(UnilogTest, TheFileKeepsPrivateValuesAndTheJournalDoesNot) {
  const int fd = journalSocket();
  ASSERT_GE(fd, 0);

  Logger log("com.kelvra.murmelo", "promptmode");
  log.notice("transcript: {} ({} words)", Private{"meet at the\nnorth gate"}, 5);
  setLevelEnabled(Level::Debug, false);
  log.debug("event raw: {}", Private{"never formatted"});

  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string datagram(buf, static_cast<size_t>(n));
  EXPECT_NE(datagram.find("MESSAGE=transcript: <private> (5 words)\n"), std::string::npos) << datagram;
  EXPECT_EQ(datagram.find("north gate"), std::string::npos);
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);  // the disabled level sent nothing
  ::close(fd);

  auto entries = readProcessEntries(Clock::time_point::min());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "transcript: meet at the\nnorth gate (5 words)");
  EXPECT_EQ(entries[0].publicMessage(), "transcript: <private> (5 words)");
  std::ifstream in(dir_ / "murmelo.jsonl");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(file.find("north gate"), std::string::npos);
}

TEST_F(UnilogTest, LogFilesAreTheOwnersAlone) {
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // A file and a rotated one left by a version that made them readable to all.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "murmelo.jsonl") << "";
  std::ofstream(dir_ / "murmelo.2.jsonl") << "";
  fs::permissions(dir_ / "murmelo.jsonl", fs::perms(0644));
  fs::permissions(dir_ / "murmelo.2.jsonl", fs::perms(0664));
  write("s", "c", Level::Info, "first");
  EXPECT_EQ(mode(dir_ / "murmelo.jsonl"), 0600u);
  EXPECT_EQ(mode(dir_ / "murmelo.2.jsonl"), 0600u);
}

namespace {

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace

// The folders that hold the log are the owner's alone whatever the umask:
// under 002 the person's group could otherwise put a link or a file of its
// own where the log goes. Folders made for it are 0700, a log folder of ours
// that is wider is narrowed, and a folder above it that was already there is
// left as it is.
TEST_F(UnilogTest, LogFoldersAreTheOwnersAloneWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool oldFolders;  // made by an older version under the umask
  };
  for (const Case& c : {Case{"umask 022", 022, false}, Case{"umask 002", 002, false},
                        Case{"umask 002, folders of an older version", 002, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    const fs::path stateHome = dir_ / "state";
    const fs::path log = stateHome / "murmelo" / "log";
    if (c.oldFolders) {
      fs::create_directories(log);
      for (const fs::path& folder : {stateHome, stateHome / "murmelo", log}) fs::permissions(folder, fs::perms(0775));
    }
    const ScopedUmask mask(c.umask);
    Config config = currentConfig();
    config.directory = log;
    config.maxFileBytes = 200;
    config.keptFiles = 1;
    configure(config);
    write("s", "c", Level::Info, "meet at the north gate " + std::string(100, '.'));
    write("s", "c", Level::Info, "and bring the key " + std::string(100, '.'));  // rotates

    if (c.oldFolders) {
      EXPECT_EQ(modeOf(stateHome), 0775u);
    } else {
      for (const fs::path& folder : {dir_, stateHome, stateHome / "murmelo"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    EXPECT_EQ(modeOf(log), 0700u);
    for (const char* file : {"murmelo.jsonl", "murmelo.1.jsonl", "murmelo.lock"}) {
      EXPECT_EQ(modeOf(log / file), 0600u) << file;
    }
  }
}

// What the mode says, tried by a member of the person's group who is another
// user (uid 65534): under umask 002 they can neither read the log nor put
// anything in its folder. Needs root to switch to that user.
TEST_F(UnilogTest, AnotherMemberOfTheGroupCanNeitherReadTheLogNorAddToItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const ScopedUmask mask(002);
  const fs::path log = dir_ / "murmelo" / "log";
  Config config = currentConfig();
  config.directory = log;
  configure(config);
  write("s", "c", Level::Info, "meet at the north gate");
  const ChildRun run = runInChild([&] {
    const gid_t group = ::getegid();
    if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    if (::open((log / "murmelo.jsonl").c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 11;
    if (::symlink("/tmp/theirs", (log / "planted").c_str()) == 0 || errno != EACCES) return 12;
    return 0;
  });
  EXPECT_EQ(run.status, 0) << "10: could not switch user, 11: read the log, 12: added to its folder";
}

// A link where the log or its rotation lock goes is never followed, whoever
// put it there: the log is then given up with one line that says why, the
// lock file is refused with one line (the folder keeps the turn), and what
// the links lead to is left as it was.
TEST_F(UnilogTest, LinksWhereTheLogAndItsLockGoAreNotFollowed) {
  struct Case {
    const char* name;
    const char* linkName;
    bool givenUp;
  };
  for (const Case& c :
       {Case{"the log file", "murmelo.jsonl", true}, Case{"the rotation lock", "murmelo.lock", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path theirs = dir_ / "theirs";  // a file of someone else's, as the link leads to it
    std::ofstream(theirs) << "theirs\n";
    fs::permissions(theirs, fs::perms(0644));
    const fs::path dangling = dir_ / "made-through-the-link";
    fs::create_symlink(c.givenUp ? theirs : dangling, dir_ / c.linkName);
    Config config = currentConfig();
    config.maxFileBytes = 200;
    config.keptFiles = 1;
    configure(config);
    const ChildRun run = runInChild([] {
      write("s", "c", Level::Info, "meet at the north gate " + std::string(100, '.'));
      write("s", "c", Level::Info, "and bring the key " + std::string(100, '.'));
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    std::ifstream in(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs\n");
    EXPECT_EQ(modeOf(theirs), 0644u);
    EXPECT_FALSE(fs::exists(dangling));
    if (c.givenUp) {
      EXPECT_EQ(run.standardError, "unilog: the log file " + (dir_ / "murmelo.jsonl").string() +
                                       " is not written for the rest of this process: a symbolic link, which is not "
                                       "followed\n");
    } else {
      EXPECT_EQ(run.standardError, "unilog: the log's lock file " + (dir_ / "murmelo.lock").string() +
                                       " is not used (a symbolic link, which is not followed); rotations take "
                                       "turns by its folder\n");
      EXPECT_TRUE(fs::exists(dir_ / "murmelo.1.jsonl"));
      EXPECT_TRUE(fs::is_symlink(dir_ / c.linkName));
    }
  }
}
