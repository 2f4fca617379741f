// The defaults file: typed values, notices, outside changes, atomic writes,
// damaged files and refused values.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "Scratch.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "support/BoundedChild.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedUmask.hpp"
#include "support/folder_lock.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using namespace std::chrono_literals;
using support::testing::lock_as_on_nfs;
using support::testing::lock_call_in_place;
using ::testing::HasSubstr;

namespace {

using vocalith::testsupport::exitStatusInChild;

std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("defaults.json.damaged-")) aside.push_back(entry.path());
  }
  return aside;
}

// While it lives, permission bits bind this thread even when it runs as
// root: it gives up the capabilities that pass over them (and takes them
// back at the end).
class PermissionBitsBind {
 public:
  PermissionBitsBind() {
    ::syscall(SYS_capget, &header_, saved_.data());
    auto lowered = saved_;
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, lowered.data());
  }
  ~PermissionBitsBind() { ::syscall(SYS_capset, &header_, saved_.data()); }
  PermissionBitsBind(const PermissionBitsBind&) = delete;
  PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> saved_{};
};

// While it lives, the process can open no further file.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    const rlimit none{static_cast<rlim_t>(lowestFree), saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

class FileUserDefaultsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return scratch_ / "murmelo/defaults.json"; }
  Scratch scratch_;
  FakeClock clock_;
  ManualMainQueue queue_{clock_};
};

TEST_F(FileUserDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
  const Bytes data = {0, 1, 2, 0xFF, 'x'};
  {
    FileUserDefaults defaults(file());
    defaults.set("bool", true);
    defaults.set("int", std::int64_t{-42});
    defaults.set("double", 1.0);
    defaults.set("text", std::string("caf\u00e9 \"quoted\""));
    defaults.set("data", data);
    defaults.set("gone", std::string("soon"));
    defaults.remove("gone");
    defaults.remove("never there");
  }
  FileUserDefaults reread(file());
  EXPECT_EQ(reread.value("bool"), DefaultsValue(true));
  EXPECT_EQ(reread.value("int"), DefaultsValue(std::int64_t{-42}));
  EXPECT_EQ(reread.value("double"), DefaultsValue(1.0));  // stays a double, not an integer
  EXPECT_EQ(reread.stringValue("text"), "caf\u00e9 \"quoted\"");
  EXPECT_EQ(reread.dataValue("data"), data);
  EXPECT_EQ(reread.stringValue("data"), std::nullopt);  // data is never read as text
  EXPECT_EQ(reread.value("gone"), std::nullopt);
  EXPECT_EQ(reread.keys(), (std::vector<std::string>{"bool", "data", "double", "int", "text"}));

  const auto json = nlohmann::json::parse(Scratch::read(file()));
  EXPECT_EQ(json["data"], (nlohmann::json{{"$data", "AAEC/3g="}}));
}

TEST_F(FileUserDefaultsTest, TypedReadsFollowTheStoredType) {
  FileUserDefaults defaults(file());
  defaults.set("yes", std::string("YES"));
  defaults.set("one", std::int64_t{1});
  defaults.set("half", 2.5);
  defaults.set("digits", std::string("17"));
  EXPECT_TRUE(defaults.boolValue("yes"));
  EXPECT_TRUE(defaults.boolValue("one"));
  EXPECT_FALSE(defaults.boolValue("absent"));
  EXPECT_EQ(defaults.integerValue("half"), 2);
  EXPECT_EQ(defaults.integerValue("digits"), 17);
  EXPECT_EQ(defaults.doubleValue("one"), 1.0);
  EXPECT_EQ(defaults.stringValue("one"), std::nullopt);
}

TEST_F(FileUserDefaultsTest, ChangesPostNoticesOnTheMainQueue) {
  FileUserDefaults defaults(file(), &queue_);
  int notices = 0;
  Subscription subscription = defaults.observe([&] { ++notices; });
  defaults.set("key", std::string("a"));
  EXPECT_EQ(notices, 0);  // only in a main-queue job
  queue_.runPending();
  EXPECT_EQ(notices, 1);
  defaults.set("key", std::string("a"));  // equal: nothing changed
  defaults.remove("absent");
  queue_.runPending();
  EXPECT_EQ(notices, 1);
  defaults.remove("key");
  queue_.runPending();
  EXPECT_EQ(notices, 2);
  subscription.reset();
  defaults.set("key", std::string("b"));
  queue_.runPending();
  EXPECT_EQ(notices, 2);
}

TEST_F(FileUserDefaultsTest, AnOutsideReplacementIsPickedUpWithANotice) {
  FileUserDefaults defaults(file(), &queue_);
  defaults.set("Murmelo.AudioInput.UseTingHandleTrigger", false);
  queue_.runPending();
  int notices = 0;
  Subscription subscription = defaults.observe([&] { ++notices; });

  // Another process's store writes the file.
  FileUserDefaults other(file());
  other.set("Murmelo.AudioInput.UseTingHandleTrigger", true);
  ASSERT_TRUE(queue_.runUntil([&] { return notices == 1; }, 30s));
  EXPECT_TRUE(defaults.boolValue("Murmelo.AudioInput.UseTingHandleTrigger"));

  // A file moved over it by hand.
  Scratch::write(scratch_ / "replacement.json", R"({"UpdateChannel": "beta"})");
  std::filesystem::rename(scratch_ / "replacement.json", file());
  ASSERT_TRUE(queue_.runUntil([&] { return notices == 2; }, 30s));
  EXPECT_EQ(defaults.stringValue("UpdateChannel"), "beta");
  EXPECT_FALSE(defaults.boolValue("Murmelo.AudioInput.UseTingHandleTrigger"));

  // Our own write keeps what the other process wrote.
  defaults.set("mine", true);
  EXPECT_EQ(FileUserDefaults(file()).stringValue("UpdateChannel"), "beta");
}

TEST_F(FileUserDefaultsTest, AWriterKilledMidWriteLeavesAWholeFile) {
  {
    FileUserDefaults defaults(file());
    defaults.set("counter", std::int64_t{0});
  }
  const std::string bulk(256 * 1024, 'x');
  for (const auto delay : {1ms, 3ms, 7ms, 15ms}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileUserDefaults defaults(file());
      for (std::int64_t i = 1;; ++i) {
        defaults.set("bulk", bulk + std::to_string(i));
        defaults.set("counter", i);
      }
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto json = nlohmann::json::parse(Scratch::read(file()));  // throws on a torn file
    ASSERT_TRUE(json.is_object());
    EXPECT_TRUE(json["counter"].is_number_integer());
  }
  // The killed writers' temporary files go when the next store opens.
  FileUserDefaults defaults(file());
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(FileUserDefaultsTest, ADamagedFileIsKeptAsideWithALogLine) {
  vocalith::testsupport::LogCapture log;
  Scratch::write(file(), "{\"half\": tru");
  FileUserDefaults defaults(file());
  EXPECT_EQ(defaults.value("half"), std::nullopt);
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("defaults.json.damaged-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Scratch::read(aside[0]), "{\"half\": tru");
  const auto lines = log.messages("defaults");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("is damaged"));
  EXPECT_THAT(lines[0], HasSubstr(aside[0].string()));

  // The log line quotes at most a little of what the parser read.
  log.reset();
  Scratch::write(file(), "{\"long\": \"" + std::string(1 << 20, 'x') + "\xFF\"}");
  EXPECT_EQ(defaults.value("long"), std::nullopt);
  ASSERT_EQ(log.messages("defaults").size(), 1u);
  EXPECT_LT(log.messages("defaults")[0].size(), 1000u);

  // A file of the wrong shape goes the same way; the store then writes afresh.
  defaults.set("fresh", true);
  Scratch::write(file(), "[1, 2]");
  EXPECT_EQ(defaults.value("fresh"), std::nullopt);
  defaults.set("fresh", true);
  EXPECT_TRUE(FileUserDefaults(file()).boolValue("fresh"));
}

TEST_F(FileUserDefaultsTest, FilesThatAreNoSettingsFileAreKeptAsideWithoutHangingOrGrowing) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a pipe", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a file of 16 MiB and one byte",
       [](const auto& path) {
         Scratch::write(path, "{}");
         std::filesystem::resize_file(path, (std::uintmax_t{16} << 20) + 1);  // sparse: takes no disk
       }},
      {"a key nested 100,000 deep",
       [](const auto& path) {
         Scratch::write(path, "{\"deep\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    c.make(file());
    const int status = exitStatusInChild(
        [&] {
          FileUserDefaults defaults(file());
          if (defaults.value("deep")) return 10;
          defaults.set("after", true);
          return FileUserDefaults(file()).boolValue("after") ? 0 : 11;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(keptAside(file()).size(), 1u);
  }
}

TEST_F(FileUserDefaultsTest, WritesAreCompactAndAFileNoLargerThanTheLimitIsRead) {
  // Nesting up to the limit reads, and one write does not multiply its size.
  const std::string deep = "{\"deep\": " + std::string(127, '[') + std::string(127, ']') + "}";
  Scratch::write(file(), deep);
  FileUserDefaults defaults(file());
  defaults.set("flag", true);
  EXPECT_TRUE(keptAside(file()).empty());
  EXPECT_EQ(nlohmann::json::parse(Scratch::read(file()))["deep"], nlohmann::json::parse(deep)["deep"]);
  EXPECT_LT(std::filesystem::file_size(file()), deep.size() + 64);
  EXPECT_EQ(Scratch::read(file()),
            "{\n  \"deep\": " + std::string(127, '[') + std::string(127, ']') + ",\n  \"flag\": true\n}\n");

  // A value that would take the file past the limit is refused.
  EXPECT_THROW(defaults.set("huge", Bytes(std::size_t{13} << 20, 0)), UserDefaultsError);
  EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"deep", "flag"}));
}

TEST_F(FileUserDefaultsTest, RefusedValuesAndFailedWritesChangeNothing) {
  FileUserDefaults defaults(file());
  defaults.set("kept", std::string("before"));
  EXPECT_THROW(defaults.set("nan", std::nan("")), UserDefaultsError);
  EXPECT_THROW(defaults.set("text", std::string("\xC3\x28")), UserDefaultsError);
  EXPECT_EQ(defaults.keys(), std::vector<std::string>{"kept"});

  // A folder that cannot exist: its parent is a file.
  Scratch::write(scratch_ / "blocker", "a file");
  FileUserDefaults unwritable(scratch_ / "blocker" / "murmelo" / "defaults.json");
  try {
    unwritable.set("key", true);
    FAIL() << "the write succeeded";
  } catch (const UserDefaultsError& e) {
    EXPECT_EQ(e.kind(), UserDefaultsErrorKind::writeFailed);
    EXPECT_THAT(e.description(), HasSubstr("The settings could not be saved: "));
  }
  EXPECT_EQ(unwritable.value("key"), std::nullopt);
}

TEST_F(FileUserDefaultsTest, AFileThatCannotBeReadIsKeptAndNothingIsWrittenOverIt) {
  struct Case {
    const char* name;
    // Makes the file unreadable until what it returns goes.
    std::function<std::shared_ptr<void>(const std::filesystem::path&)> block;
  };
  const std::vector<Case> cases = {
      {"no permission to read it",
       [](const std::filesystem::path& path) -> std::shared_ptr<void> {
         struct Unreadable {
           std::filesystem::path path;
           PermissionBitsBind bind;
           ~Unreadable() { ::chmod(path.c_str(), 0600); }
         };
         ::chmod(path.c_str(), 0);
         return std::make_shared<Unreadable>(path);
       }},
      {"no free descriptor",
       [](const std::filesystem::path&) -> std::shared_ptr<void> { return std::make_shared<NoFreeDescriptors>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    FileUserDefaults(file()).set("kept", std::string("yes"));
    const std::string before = Scratch::read(file());
    vocalith::testsupport::LogCapture log;
    unilog::Logger("test", "setup").notice("the log's file is open before the descriptors run out");

    auto blocked = c.block(file());
    FileUserDefaults defaults(file());
    EXPECT_EQ(defaults.value("kept"), std::nullopt);
    ASSERT_TRUE(defaults.readFailure());
    EXPECT_THAT(*defaults.readFailure(), HasSubstr(file().string() + " cannot be opened: "));
    try {
      defaults.set("new", true);
      FAIL() << "the write succeeded";
    } catch (const UserDefaultsError& e) {
      EXPECT_EQ(e.kind(), UserDefaultsErrorKind::writeFailed);
      EXPECT_THAT(e.description(), HasSubstr("cannot be opened: "));
    }
    EXPECT_THROW(defaults.remove("kept"), UserDefaultsError);
    blocked.reset();

    EXPECT_EQ(Scratch::read(file()), before);
    EXPECT_TRUE(keptAside(file()).empty());
    const auto lines = log.messages("defaults");
    ASSERT_EQ(lines.size(), 1u);  // once, not at every try
    EXPECT_THAT(lines[0], HasSubstr("cannot be opened: "));
    EXPECT_THAT(lines[0], HasSubstr("keeping it as it is"));

    // Readable again: read at the next use, and written as before.
    EXPECT_EQ(defaults.stringValue("kept"), "yes");
    EXPECT_EQ(defaults.readFailure(), std::nullopt);
    defaults.set("new", true);
    EXPECT_EQ(FileUserDefaults(file()).keys(), (std::vector<std::string>{"kept", "new"}));
  }
}

TEST_F(FileUserDefaultsTest, ALinkedFileIsWrittenThroughTheLinkInItsOwnFolder) {
  const std::filesystem::path dotfiles = scratch_ / "dotfiles";
  struct Case {
    const char* name;
    std::filesystem::path link;    // what the settings file points at
    std::filesystem::path target;  // the file the links lead to
  };
  const std::vector<Case> cases = {
      {"an absolute link", dotfiles / "murmelo.json", dotfiles / "murmelo.json"},
      {"a relative link to a link", "../dotfiles/second", dotfiles / "murmelo.json"},
      {"a link to a file not yet made", dotfiles / "new.json", dotfiles / "new.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::remove_all(dotfiles);
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::create_directories(dotfiles);
    std::filesystem::create_symlink("murmelo.json", dotfiles / "second");
    if (c.target.filename() == "murmelo.json") Scratch::write(c.target, R"({"before": 1})");
    std::filesystem::create_symlink(c.link, file());

    FileUserDefaults defaults(file());
    defaults.set("after", true);
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(std::filesystem::read_symlink(file()), c.link);
    const auto json = nlohmann::json::parse(Scratch::read(c.target));
    EXPECT_EQ(json["after"], true);
    EXPECT_EQ(json.contains("before"), c.target.filename() == "murmelo.json");
    // The temporary file was renamed in the target's folder: none is left anywhere.
    for (const auto& folder : {file().parent_path(), dotfiles}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
    }
    EXPECT_TRUE(FileUserDefaults(file()).boolValue("after"));
  }

  // What another process writes through the link is noticed.
  {
    FileUserDefaults watching(file(), &queue_);
    int notices = 0;
    Subscription subscription = watching.observe([&] { ++notices; });
    FileUserDefaults(file()).set("other", true);
    ASSERT_TRUE(queue_.runUntil([&] { return notices == 1; }, 30s));
    EXPECT_TRUE(watching.boolValue("other"));
  }

  // A damaged file behind the link goes aside in its own folder; the link
  // stays, and the next write makes the file anew behind it.
  Scratch::write(dotfiles / "murmelo.json", "{\"half\": tru");
  std::filesystem::remove(file());
  std::filesystem::create_symlink(dotfiles / "murmelo.json", file());
  FileUserDefaults defaults(file());
  EXPECT_EQ(defaults.value("half"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_TRUE(keptAside(file()).empty());
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dotfiles)) {
    if (entry.path().filename().string().starts_with("murmelo.json.damaged-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Scratch::read(aside[0]), "{\"half\": tru");
  defaults.set("fresh", true);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_TRUE(nlohmann::json::parse(Scratch::read(dotfiles / "murmelo.json"))["fresh"]);

  // A link that goes round in a circle is neither read nor replaced.
  std::filesystem::remove(file());
  std::filesystem::create_symlink(file().filename(), file());
  FileUserDefaults circle(file());
  EXPECT_THROW(circle.set("key", true), UserDefaultsError);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

// Another writer's turn with the file is waited for, but not without end: a
// lock held for good (a writer stopped in a debugger, say) refuses the change
// within seconds, with a log line, and the writes after it go through.
TEST_F(FileUserDefaultsTest, AWriteWaitsABoundedTimeForTheLockThenIsRefused) {
  FileUserDefaults defaults(file());
  defaults.set("before", true);
  const std::string before = Scratch::read(file());
  // The folder opened apart from the store: its lock is another's, as another process's would be.
  const int held = ::open(file().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto write = [&](const char* key) {
    return std::async(std::launch::async, [&defaults, key]() -> std::string {
      try {
        defaults.set(key, true);
        return "saved";
      } catch (const UserDefaultsError& e) {
        return e.description();
      }
    });
  };

  // Held for a moment, as by a writer at work: the change waits and is saved.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto brief = write("brief");
  std::this_thread::sleep_for(200ms);
  ::flock(held, LOCK_UN);
  ASSERT_EQ(brief.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(brief.get(), "saved");

  // Held for good: refused.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  vocalith::testsupport::LogCapture log;
  auto forGood = write("during");
  const bool ended = forGood.wait_for(10s) == std::future_status::ready;
  ::flock(held, LOCK_UN);  // a write still waiting goes on now
  ::close(held);
  ASSERT_TRUE(ended) << "still waiting at 10 s";
  EXPECT_THAT(forGood.get(), HasSubstr("The settings could not be saved: "));
  EXPECT_THAT(log.messages("defaults"), ::testing::ElementsAre(::testing::AllOf(HasSubstr("locked by another process"),
                                                                                HasSubstr("the change is not saved"))));
  EXPECT_EQ(FileUserDefaults(file()).value("during"), std::nullopt);

  // Free again: the next write goes through.
  defaults.set("after", true);
  EXPECT_EQ(FileUserDefaults(file()).keys(), (std::vector<std::string>{"after", "before", "brief"}));
}

}  // namespace

// Settings, the glossary and the prompt groups are the person's own: the
// folders made for them are 0700 and the files 0600 whatever the umask (under
// 002 the person's group could otherwise add, replace or link entries), also
// when the folder is made again after something removed it.
TEST_F(FileUserDefaultsTest, FoldersAndFilesAreTheOwnersAloneWhateverTheUmask) {
  using vocalith::testsupport::permissionBits;
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const std::filesystem::path configHome = scratch_ / ("config-" + std::to_string(mask));  // not there yet
    const std::filesystem::path file = configHome / "murmelo" / "defaults.json";
    const vocalith::testsupport::ScopedUmask umask(mask);
    const auto expectPrivate = [&] {
      for (const auto& folder : {configHome, file.parent_path()}) EXPECT_EQ(permissionBits(folder), 0700u) << folder;
      EXPECT_EQ(permissionBits(file), 0600u);
      EXPECT_EQ(permissionBits(file.string() + ".lock"), 0600u);
    };
    FileUserDefaults defaults(file);
    defaults.set("Glossary", std::string("north gate"));
    expectPrivate();

    std::filesystem::remove_all(configHome);
    defaults.set("PromptGroups", std::string("terminals"));
    expectPrivate();
  }
}

// Two writers at once (each store stands for a process of its own: the lock
// is taken on descriptors of its own) wait for each other, so that neither
// writes over a change the other just made: every key of both arrives. Also
// when the settings folder and the file are links (a stowed configuration);
// where the home is on NFS, whose lock refuses a folder (the lock file keeps
// the turn); and with a link in the lock file's place, which is left alone,
// through which nothing is made, and which is said once (the folder keeps
// the turn).
TEST_F(FileUserDefaultsTest, TwoWritersAtOnceLoseNoChange) {
  const std::filesystem::path dotfiles = scratch_ / "dotfiles" / "murmelo";
  const std::filesystem::path elsewhere = scratch_ / "made-through-the-link";
  const struct {
    const char* name;
    bool stowed;
    bool nfs;
    bool linkedLockFile;
  } cases[] = {
      {"a folder of its own", false, false, false},
      {"a stowed folder and file", true, false, false},
      {"a folder of its own on NFS", false, true, false},
      {"a stowed folder and file on NFS", true, true, false},
      {"a link in the lock file's place", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::remove_all(dotfiles);
    std::filesystem::create_directories(dotfiles);
    if (c.stowed) {
      std::filesystem::create_directories(file().parent_path().parent_path());
      std::filesystem::create_symlink(dotfiles, file().parent_path());
      std::filesystem::create_symlink(dotfiles / "stowed.json", file());
    } else {
      std::filesystem::create_directories(file().parent_path());
    }
    if (c.linkedLockFile) std::filesystem::create_symlink(elsewhere, file().string() + ".lock");
    const lock_call_in_place nfs(c.nfs ? lock_as_on_nfs : nullptr);
    vocalith::testsupport::LogCapture log;
    FileUserDefaults first(file());
    FileUserDefaults second(file());
    constexpr int kWrites = 150;
    const auto writeAll = [](FileUserDefaults& defaults, std::string prefix) {
      return std::async(std::launch::async, [&defaults, prefix] {
        for (int i = 0; i < kWrites; ++i) defaults.set(prefix + std::to_string(i), std::int64_t{i});
      });
    };
    auto a = writeAll(first, "a");
    auto b = writeAll(second, "b");
    a.get();
    b.get();
    EXPECT_EQ(FileUserDefaults(file()).keys().size(), std::size_t{2 * kWrites});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
    if (c.linkedLockFile) {
      EXPECT_TRUE(std::filesystem::is_symlink(file().string() + ".lock"));
      // Once for each store.
      EXPECT_THAT(log.messages("defaults"),
                  ::testing::Each(::testing::AllOf(HasSubstr("defaults.json.lock is not used (a symbolic link"),
                                                   HasSubstr("writers take turns by its folder"))));
      EXPECT_EQ(log.messages("defaults").size(), 2u);
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file().string() + ".lock")));
      EXPECT_THAT(log.messages("defaults"), ::testing::IsEmpty());
    }
  }
}

// Where the system grants no lock at all (NFS without its lock service), a
// change is still saved rather than lost, and the log says once that
// changes now go without waiting for other processes.
TEST_F(FileUserDefaultsTest, WithNoLockToBeHadChangesAreSavedAndThatIsSaidOnce) {
  vocalith::testsupport::LogCapture log;
  {
    const lock_call_in_place noLocks([](int, support::lock_target) {
      errno = ENOLCK;
      return -1;
    });
    FileUserDefaults defaults(file());
    defaults.set("first", true);
    defaults.set("second", true);
  }
  EXPECT_EQ(FileUserDefaults(file()).keys(), (std::vector<std::string>{"first", "second"}));
  EXPECT_THAT(log.messages("defaults"),
              ::testing::ElementsAre(::testing::AllOf(HasSubstr("no lock can be had"), HasSubstr("No locks available"),
                                                      HasSubstr("may be lost"))));
}
