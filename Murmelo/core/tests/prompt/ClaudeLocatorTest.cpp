// The search for the agent program: the remembered and stored locations, the
// fixed install locations, and the login-shell probe with its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/Scratch.hpp"
#include "murmelo/prompt/ClaudeLocator.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Sets up a scratch home folder, a scratch system location and throwaway shell scripts, then runs
// ClaudeLocator against them. Each test checks the path that comes back, the value left in the
// defaults under the key below, and the exact "promptmode" log lines. Locators made in one test
// share the same defaults, so a path stored by one is what the next one starts from. The timed-out
// shell and the environment lookup are tested on ClaudeLocator's static functions directly.
constexpr const char* kStored = "PromptMode.cachedClaudePath";

class ClaudeLocatorTest : public ::testing::Test {
 protected:
  // The execute bit is set after the body is written, because the locator passes over files that
  // cannot be run.
  std::filesystem::path executable(const std::string& relative, const std::string& body = "#!/bin/sh\n") {
    const auto path = scratch_ / relative;
    Scratch::write(path, body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A stand-in login shell: a script run as `shell -lc "command -v claude"`.
  std::string shell(const std::string& body) {
    // The counter gives each script its own file ("shells/0", "shells/1"), so the path in the
    // "via" log line names exactly one script.
    return executable("shells/" + std::to_string(shells_++), "#!/bin/sh\n" + body).string();
  }
  // Every call makes a new locator that remembers nothing yet but shares defaults_, much like a
  // new start of the process. The default shell, /bin/false, ends with status 1 and prints
  // nothing, so a test that names no shell can only find the stored or fixed locations.
  ClaudeLocator locator(const std::string& shellPath = "/bin/false",
                        std::chrono::milliseconds probeBound = std::chrono::milliseconds(300)) {
    ClaudeLocator::Environment env;
    env.home = (scratch_ / "home").string();
    // Both the home folder and the system list point into the scratch folder, so an agent
    // installed on the machine cannot change a result.
    env.systemLocations = {(scratch_ / "usr-local/claude").string()};
    env.shell = shellPath;
    env.probeBound = probeBound;
    return ClaudeLocator(defaults_, env);
  }
  // An empty result means the locator returned something other than a path, which is how the tests
  // recognise the fallback.
  static std::optional<std::filesystem::path> pathOf(const garrul::ClaudeExecutable& e) {
    if (const auto* p = std::get_if<garrul::ClaudeExecutable::Path>(&e.value())) return p->path;
    return std::nullopt;
  }

  Scratch scratch_;
  int shells_ = 0;
  FakeClock clock_;
  // The queue is built on the clock and the defaults on the queue, so these members must stay
  // declared in this order.
  ManualMainQueue queue_{clock_};
  MemoryUserDefaults defaults_{queue_};
  vocalith::testsupport::LogCapture log_;
};

TEST_F(ClaudeLocatorTest, FixedLocationsInOrderThenRememberedUntested) {
  const auto second = executable("home/.claude/local/claude");
  const auto system = executable("usr-local/claude");
  const std::string probed = (scratch_ / "probed").string();
  // This shell leaves a file behind if it is ever run, so the missing file below proves that no
  // probe took place.
  auto found = locator(shell("touch " + probed + "\n"));
  EXPECT_EQ(pathOf(found.locateClaude()), second);
  EXPECT_EQ(defaults_.stringValue(kStored), second.string());
  EXPECT_THAT(log_.messages("promptmode"), ElementsAre("using claude fallback path " + second.string()));
  EXPECT_FALSE(std::filesystem::exists(probed)) << "a fixed location wins without a shell";

  // Remembered for the rest of the process, even once the file is gone.
  std::filesystem::remove(second);
  EXPECT_EQ(pathOf(found.locateClaude()), second);
  EXPECT_EQ(found.cachedClaudeURL(), second);

  // The home folder's first location comes before everything else.
  const auto first = executable("home/.local/bin/claude");
  // A new locator has no memory of the removed file, and the stored path to it no longer runs. The
  // search therefore goes on to the fixed locations, where this one beats the system copy that
  // also exists.
  EXPECT_EQ(pathOf(locator().locateClaude()), first);
  (void)system;
}

TEST_F(ClaudeLocatorTest, TheStoredPathIsUsedWhileItRuns) {
  const auto stored = executable("elsewhere/claude");
  defaults_.set(kStored, stored.string());
  // Counted after the test's own write, so any difference later comes from the locator.
  const std::size_t writes = defaults_.writes();
  EXPECT_EQ(pathOf(locator().locateClaude()), stored);
  EXPECT_EQ(defaults_.writes(), writes) << "a stored path that is used is not stored again";
  EXPECT_THAT(log_.messages("promptmode"), ElementsAre("using persisted claude path " + stored.string()));

  // Not executable any more: skipped, and kept in the defaults.
  ::chmod(stored.c_str(), 0644);
  const auto system = executable("usr-local/claude");
  EXPECT_EQ(pathOf(locator().locateClaude()), system);
  // The path found by the search has taken the place of the stored one that no longer runs.
  EXPECT_EQ(defaults_.stringValue(kStored), system.string());
  // A folder is no program.
  std::filesystem::create_directories(scratch_ / "folder/claude");
  // A folder normally carries execute permission too, so checking that bit alone would accept it.
  defaults_.set(kStored, (scratch_ / "folder/claude").string());
  EXPECT_EQ(pathOf(locator().locateClaude()), system);
}

TEST_F(ClaudeLocatorTest, TheLoginShellProbe) {
  const auto onPath = executable("bin/claude");
  const std::string p = onPath.string();
  const std::string plain = (scratch_ / "plain-file").string();
  Scratch::write(plain, "not a program");
  struct Case {
    std::string name;
    std::string script;
    bool found;
    std::string errorLine;  // the line before the final one when not found
  };
  // Several scripts guard against a hang. A megabyte on standard error overfills a pipe nobody
  // drains, cat returns only if its input ends, and a background sleep holds the output pipe open
  // after the shell itself is killed. Others fix what counts as an answer: surrounding white space
  // is trimmed, but a second line, a status other than 0 or a file that cannot run means not
  // found. Bytes that are not UTF-8 are logged as empty output.
  const std::vector<Case> cases = {
      {"the path with white space around it", "printf '  " + p + "\\n\\n'\n", true, ""},
      {"a megabyte on standard error first", "head -c 1048576 /dev/zero >&2\necho " + p + "\n", true, ""},
      {"a shell that reads its input", "cat\necho " + p + "\n", true, ""},
      {"a banner before the path", "echo Welcome\necho " + p + "\n", false,
       "login-shell probe could not find claude (status=0 out=Welcome\n" + p + ")"},
      {"the path, but status 1", "echo " + p + "\nexit 1\n", false,
       "login-shell probe could not find claude (status=1 out=" + p + ")"},
      {"nothing found", "exit 1\n", false, "login-shell probe could not find claude (status=1 out=)"},
      {"output that is not UTF-8", "printf '\\377\\376'\n", false,
       "login-shell probe could not find claude (status=0 out=)"},
      {"a path that is no program", "echo " + plain + "\n", false,
       "login-shell probe could not find claude (status=0 out=" + plain + ")"},
      {"a shell that never ends", "sleep 60\n", false, "login-shell probe failed: timed out after 0.3 s"},
      {"a shell that never ends and keeps the pipe", "sleep 60 &\nwait\n", false,
       "login-shell probe failed: timed out after 0.3 s"},
  };
  for (const Case& c : cases) {
    // A path stored by an earlier case would be used before any shell is asked, and old log lines
    // would break the exact match below.
    defaults_.remove(kStored);
    log_.reset();
    const std::string sh = shell(c.script);
    // Shells meant to end get a bound no loaded machine reaches; only the
    // ones that never end are timed out at 0.3 s.
    const bool endless = c.errorLine.find("timed out") != std::string::npos;
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        locator(sh, endless ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000)).locateClaude();
    if (endless) {
      // Well short of the shell's own 60 s.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    }
    const auto lines = log_.messages("promptmode");
    if (c.found) {
      EXPECT_EQ(pathOf(result), onPath) << c.name;
      EXPECT_EQ(defaults_.stringValue(kStored), p) << c.name;
      EXPECT_THAT(lines, ElementsAre("discovered claude at " + p + " via " + sh)) << c.name;
    } else {
      EXPECT_FALSE(pathOf(result)) << c.name;
      EXPECT_FALSE(defaults_.stringValue(kStored)) << c.name;
      // A failed probe logs two lines in order, first its cause and then the fallback, and leaves
      // nothing stored.
      EXPECT_THAT(lines, ElementsAre(c.errorLine, "no claude binary found; falling back to .default (likely to fail)"))
          << c.name;
    }
  }
}

// A shell that cannot be executed is reported with the system's error text, not as an exit status
// with empty output.
TEST_F(ClaudeLocatorTest, AShellThatCannotStart) {
  const auto result = locator((scratch_ / "no-such-shell").string()).locateClaude();
  EXPECT_FALSE(pathOf(result));
  EXPECT_THAT(log_.messages("promptmode"),
              ElementsAre("login-shell probe failed: No such file or directory",
                          "no claude binary found; falling back to .default (likely to fail)"));
}

TEST_F(ClaudeLocatorTest, TheTimedOutShellsGroupIsKilled) {
  const auto pidFile = scratch_ / "child.pid";
  // The script writes down the pid of its background sleep, then waits, so both processes are
  // still running when the bound passes.
  const std::string sh = shell("sleep 60 &\necho $! > " + pidFile.string() + "\nwait\n");
  // Long enough for a loaded machine to start the shell and write the pid.
  const auto outcome = ClaudeLocator::probe(sh, std::chrono::seconds(3));
  EXPECT_EQ(outcome.failure, "timed out after 3 s");
  const std::string written = Scratch::read(pidFile);
  // Must stop the test here, since std::stoi throws on an empty text.
  ASSERT_FALSE(written.empty()) << "the shell did not start within the probe's bound";
  const pid_t child = std::stoi(written);
  // The background child was in the shell's group: it is gone (or a zombie
  // until init reaps it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so the state after the closing parenthesis in /proc is checked as well.
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string stat = Scratch::read("/proc/" + std::to_string(child) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read afresh because the loop can also end by running out of time. Empty means the process is
  // gone, and any state but Z fails the test.
  const std::string stat = Scratch::read("/proc/" + std::to_string(child) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(ClaudeLocatorEnvironment, ShellAndHomeFallBackToThePasswdEntry) {
  const char* savedShell = std::getenv("SHELL");
  // Copied before the variable changes, since setenv and unsetenv may invalidate the pointer
  // getenv returned.
  const std::string keep = savedShell ? savedShell : "";
  ::setenv("SHELL", "/bin/dash", 1);
  EXPECT_EQ(ClaudeLocator::Environment::current().shell, "/bin/dash");
  ::unsetenv("SHELL");
  const passwd* entry = getpwuid(getuid());
  // The same chain the locator is expected to follow without SHELL: the passwd entry's shell, or
  // /bin/sh when there is no entry or its shell is empty.
  const std::string expected = entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
  EXPECT_EQ(ClaudeLocator::Environment::current().shell, expected);
  if (savedShell) ::setenv("SHELL", keep.c_str(), 1);
}

}  // namespace
