// The way to try the app that README.md shows, as a person follows it: from
// the repository's folder, `scripts/test-desktop bash` in a terminal of
// their own, and the block of scripts/lib/trying-the-app.sh pasted at once
// (by a terminal with bracketed paste, then Enter; or as typed, each line
// running as it comes). The first dictation reaches the xterm the block
// starts, nothing the block starts warns in the shell, the app's status
// comes back to "Ready", and once `exit` is typed nothing started there
// runs, its private folder is gone, and the home folder holds nothing it
// did not hold before. murmelo-wait-ready, which the
// block uses, says when a load failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "AsrFixture.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::HasSubstr;

namespace {

std::string wholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block as the README shows it: the file without its header.
std::string tryingBlock() {
  std::istringstream file(wholeFile(std::string(MURMELO_SOURCE_DIR) + "/scripts/lib/trying-the-app.sh"));
  std::string block;
  bool header = true;
  for (std::string line; std::getline(file, line);) {
    if (header && line.starts_with("#")) continue;
    header = false;
    block += line + "\n";
  }
  return block;
}

// Everything below `folder`: each entry's kind, mode and contents.
std::map<std::string, std::string> entriesBelow(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string described = std::to_string(st.st_mode);
    if (entry.is_regular_file()) described += " " + wholeFile(entry.path());
    if (entry.is_symlink()) described += " -> " + fs::read_symlink(entry.path()).string();
    entries[fs::relative(entry.path(), folder).string()] = described;
  }
  return entries;
}

// An interactive bash on a terminal of its own, as a person's: what is
// written to it arrives as typed (or pasted) input.
class Terminal {
 public:
  // Runs `command` in `folder`; `environment` replaces or adds variables,
  // `unset` removes them.
  Terminal(const fs::path& folder, std::vector<std::string> command,
           const std::map<std::string, std::string>& environment, const std::vector<std::string>& unset) {
    // Made before the fork: the child only calls what is safe there.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
      const std::string variable(*e);
      const std::string name = variable.substr(0, variable.find('='));
      if (!environment.count(name) && std::find(unset.begin(), unset.end(), name) == unset.end()) {
        variables.push_back(variable);
      }
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string directory = folder.string();
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(directory.c_str()) == 0) ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // As a terminal window that is closed: a hang-up, which the test desktop
  // ends on as it does on `exit`; killed only when it does not.
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0 && !waitForEnd(60s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything at once, as a paste is.
  void paste(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads what the terminal shows until it holds `text` (after `from`).
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome(200ms)) return false;
    }
    return true;
  }
  // Waits for the shell's end; true when it ended.
  bool waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // A full terminal would hold the shell up.
      if (fd_ < 0 || !readSome(50ms)) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
    }
    return false;
  }
  const std::string& shown() const { return shown_; }

 private:
  // Reads what is there within `timeout`; false once the terminal is closed.
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    shown_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string shown_;
};

// The processes whose environment holds `variable` (NAME=value).
std::vector<pid_t> processesWith(const std::string& variable) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = wholeFile(entry.path() / "environ");
    std::size_t at = 0;
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, end - at, variable) == 0) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// How the block reaches the shell.
enum class Paste { Bracketed, Typed };

class TryingTheAppAsAPerson : public ::testing::TestWithParam<Paste> {};

INSTANTIATE_TEST_SUITE_P(, TryingTheAppAsAPerson, ::testing::Values(Paste::Bracketed, Paste::Typed),
                         [](const auto& info) { return info.param == Paste::Bracketed ? "Bracketed" : "Typed"; });

TEST_P(TryingTheAppAsAPerson, TheBlockPastedOnTheTestDesktopDictatesAndLeavesTheHomeAsItWas) {
  MURMELO_REQUIRE_DESKTOP("bash", "trayer", "xterm", "xdotool", "paplay", "ffmpeg");
  TempFolder trial;
  // The repository as a clone has it; screen.png lands there.
  const fs::path repository = trial / "repository";
  fs::create_directories(repository);
  fs::create_symlink(fs::path(MURMELO_SOURCE_DIR) / "scripts", repository / "scripts");
  fs::create_symlink(MURMELO_BINARY_DIR, repository / "build");
  const fs::path home = trial / "home";
  fs::create_directories(home);

  // A person's shell: their own home, no XDG folders set (their defaults are
  // under the home), and the desktop's variables of their own session, which
  // the test desktop replaces. The xterm the block starts keeps a log of
  // what it shows.
  std::ofstream(trial / "xterm-resources")
      << "XTerm*logging: true\nXTerm*logFile: " << (trial / "xterm.log").string() << "\n";
  Terminal shell(repository, {"scripts/test-desktop", "bash"},
                 {{"HOME", home.string()},
                  {"XENVIRONMENT", (trial / "xterm-resources").string()},
                  {"REGISTRY_URL", "http://127.0.0.1:1"},
                  {"TERM", "xterm"}},
                 {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HISTFILE"});
  ASSERT_TRUE(shell.started());
  // The shell's prompt, which a person waits for: readline switches the
  // terminal's bracketed paste on as it starts reading a line.
  ASSERT_TRUE(shell.waitForOutput("\x1b[?2004h", 120s)) << shell.shown();
  shell.paste("echo \"desktop $MURMELO_TEST_DESKTOP $((40 + 2))\"\n");
  ASSERT_TRUE(shell.waitForOutput("desktop 1 42", 30s)) << shell.shown();

  const std::string block = tryingBlock() + "echo \"block $((40 + 2))\"\n";
  std::size_t from = shell.shown().size();
  if (GetParam() == Paste::Bracketed) {
    shell.paste("\x1b[200~" + block + "\x1b[201~");
    // The whole block is shown, and nothing of it runs before Enter.
    EXPECT_TRUE(shell.waitForOutput("echo \"block $((40 + 2))\"", 30s, from)) << shell.shown();
    EXPECT_EQ(shell.shown().find("murmelo-wait-ready: ", from), std::string::npos) << shell.shown();
    EXPECT_EQ(shell.shown().find("block 42", from), std::string::npos) << shell.shown();
    shell.paste("\r");
  } else {
    shell.paste(block);
  }
  EXPECT_TRUE(shell.waitForOutput("block 42", 150s, from)) << shell.shown();

  // Where the desktop keeps what the trial wrote.
  from = shell.shown().size();
  shell.paste("echo \"state in $XDG_STATE_HOME;\"\n");
  ASSERT_TRUE(shell.waitForOutput(";\r\n", 30s, from)) << shell.shown();
  const std::string& shown = shell.shown();
  const std::size_t at = shown.find("state in /", from) + 9;
  const fs::path state = shown.substr(at, shown.find(';', at) - at);
  const fs::path desktop = state.parent_path();
  ASSERT_EQ(state, desktop / "state");

  const std::string words = fx::speak(fx::words(3)).text;
  const bool arrived = waitFor([&] { return wholeFile(trial / "xterm.log").find(words) != std::string::npos; }, 30s);
  const std::string appLog = wholeFile(state / "murmelo/log/murmelo.jsonl");
  EXPECT_TRUE(arrived) << "the xterm shows: " << wholeFile(trial / "xterm.log") << "\nthe terminal:\n"
                       << shell.shown() << "\nthe app's log:\n"
                       << appLog;
  // One recording, ended, after the app was ready.
  const auto ready = appLog.find("\"status Ready\"");
  const auto recording = appLog.find("\"status Recording...\"");
  EXPECT_LT(ready, recording) << appLog;
  EXPECT_EQ(appLog.find("\"status Recording...\"", recording + 1), std::string::npos) << appLog;
  EXPECT_NE(appLog.find("\"status Ready\"", recording), std::string::npos) << appLog;
  EXPECT_GT(fs::exists(repository / "screen.png") ? fs::file_size(repository / "screen.png") : 0, 1000u);
  // Nothing the block starts writes a warning into the person's shell (xterm
  // without the X server's "fixed" font did).
  EXPECT_THAT(shell.shown(), ::testing::Not(HasSubstr("xterm: "))) << shell.shown();
  // The app's autostart entry went into the desktop's folder.
  EXPECT_THAT(wholeFile(desktop / "config/autostart/murmelo.desktop"),
              HasSubstr(" --models " + (desktop / "runtime/trying/parakeet-tdt-0.6b-v3").string() + "\n"));

  shell.paste("exit\n");
  EXPECT_TRUE(shell.waitForEnd(60s)) << shell.shown();
  EXPECT_EQ(processesWith("XDG_RUNTIME_DIR=" + (desktop / "runtime").string()), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_EQ(entriesBelow(home), (std::map<std::string, std::string>{}));
}

// murmelo-wait-ready ends at once with the app's error when its load fails,
// and after its time without an app.
TEST(TryingTheApp, WaitingForTheAppEndsWithItsErrorOrAfterItsTime) {
  MURMELO_REQUIRE_DESKTOP();
  AppHome home;
  TempFolder folder;
  const std::string said = (folder / "said.txt").string();
  const auto waitReady = [&](const std::string& timeout) {
    return std::make_unique<Child>(
        std::vector<std::string>{
            "sh", "-c", "exec '" + programPath("murmelo-wait-ready") + "' --timeout " + timeout + " 2>'" + said + "'"},
        home.environment());
  };
  auto status = [](Child& child) {
    std::optional<int> ended;
    waitFor([&] { return (ended = child.wait(10ms)).has_value(); }, 60s);
    return ended;
  };

  auto alone = waitReady("1");
  EXPECT_EQ(status(*alone), 1);
  EXPECT_EQ(wholeFile(said), "murmelo-wait-ready: no Murmelo started on this session bus within 1 s\n");

  const std::string nowhere = (folder / "nowhere").string();
  Child app({programPath("murmelo"), "--models", nowhere}, home.environment());
  auto failed = waitReady("60");
  EXPECT_EQ(status(*failed), 1);
  EXPECT_THAT(wholeFile(said), ::testing::StartsWith("murmelo-wait-ready: Murmelo says: Error: There is no folder " +
                                                     nowhere + ". Point --models at"));
}

}  // namespace
