// The way to try the app that README.md shows (scripts/lib/trying-the-app.sh),
// pasted at once into an interactive shell on the test desktop, as a person
// pastes it: the first dictation reaches the xterm it starts, the app's
// status comes back to "Ready", and the person's own settings and autostart
// entry (in their home folder, with no XDG folders set) are left as they
// were. murmelo-wait-ready, which the block uses, says when a load failed.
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

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block as the README shows it: the file without its header.
std::string tryingBlock() {
  std::istringstream file(contents(std::string(MURMELO_SOURCE_DIR) + "/scripts/lib/trying-the-app.sh"));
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
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string described = std::to_string(st.st_mode);
    if (entry.is_regular_file()) described += " " + contents(entry.path());
    if (entry.is_symlink()) described += " -> " + fs::read_symlink(entry.path()).string();
    entries[fs::relative(entry.path(), folder).string()] = described;
  }
  return entries;
}

// An interactive bash on a terminal of its own, as a person's: what is
// written to it arrives as typed (or pasted) input.
class Terminal {
 public:
  // `environment` replaces or adds variables, `unset` removes them.
  Terminal(const fs::path& folder, const std::map<std::string, std::string>& environment,
           const std::vector<std::string>& unset) {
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
    const std::string directory = folder.string();
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("--noprofile"),
                    const_cast<char*>("-i"), nullptr};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(directory.c_str()) == 0) ::execvpe("bash", argv, envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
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
      readSome(50ms);  // a full terminal would hold the shell up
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

// The background jobs of the block (tray, app, xterm) that the shell lists,
// ended one by one by their process ids.
void endJobs(Terminal& shell) {
  const std::size_t from = shell.shown().size();
  shell.paste("echo \"jobs: $(jobs -p | tr '\\n' ' ')end\"\n");
  if (!shell.waitForOutput(" end\r\n", 10s, from)) return;
  const std::string& shown = shell.shown();
  const std::size_t at = shown.rfind("jobs: ");
  std::istringstream pids(shown.substr(at + 6, shown.rfind(" end") - at - 6));
  std::vector<pid_t> jobs;
  for (pid_t pid; pids >> pid;) jobs.push_back(pid);
  for (const pid_t pid : jobs) ::kill(pid, SIGTERM);
  for (const pid_t pid : jobs) {
    if (!waitFor([&] { return ::kill(pid, 0) != 0; }, 5s)) ::kill(pid, SIGKILL);
  }
}

TEST(TryingTheApp, TheBlockPastedAtOnceDictatesAndLeavesThePersonsSettingsAlone) {
  MURMELO_REQUIRE_DESKTOP("bash", "trayer", "xterm", "xdotool", "paplay", "ffmpeg");
  TempFolder trial;
  const fs::path repository = trial / "repository";
  const fs::path home = trial / "home";
  const fs::path runtime = trial / "runtime";
  fs::create_directories(repository);
  fs::create_symlink(MURMELO_BINARY_DIR, repository / "build");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  // The person's own: the app installed and started at login with their
  // models, its autostart entry as the app wrote it, noted in their settings.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Murmelo\nExec=/usr/local/bin/murmelo --models /srv/models\n";
  fs::create_directories(home / ".config/autostart");
  std::ofstream(home / ".config/autostart/murmelo.desktop") << entry;
  const std::string defaults = "XDG_CONFIG_HOME='" + (home / ".config").string() + "' '" +
                               programPath("murmelo-defaults") + "' write Murmelo.LoginItem.";
  ASSERT_TRUE(run(defaults + "Registered --bool true"));
  ASSERT_TRUE(run(defaults + "Written --text '" + entry + "'"));
  const auto before = tree(home);

  // The xterm the block starts keeps a log of what it shows.
  std::ofstream(trial / "xterm-resources")
      << "XTerm*logging: true\nXTerm*logFile: " << (trial / "xterm.log").string() << "\n";
  Terminal shell(repository,
                 {{"HOME", home.string()},
                  {"XDG_RUNTIME_DIR", runtime.string()},
                  {"XENVIRONMENT", (trial / "xterm-resources").string()},
                  {"HISTFILE", (trial / "history").string()},
                  {"REGISTRY_URL", "http://127.0.0.1:1"},
                  {"TERM", "xterm"}},
                 {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
  ASSERT_TRUE(shell.started());
  shell.paste(tryingBlock() + "echo \"block $((40 + 2))\"\n");
  EXPECT_TRUE(shell.waitForOutput("block 42", 180s)) << shell.shown();
  const fs::path scratch = runtime / "trying";
  const std::string words = fx::speak(fx::words(3)).text;
  const bool arrived = waitFor([&] { return contents(trial / "xterm.log").find(words) != std::string::npos; }, 10s);
  const std::string appLog = contents(scratch / "state/murmelo/log/murmelo.jsonl");
  EXPECT_TRUE(arrived) << "the xterm shows: " << contents(trial / "xterm.log") << "\nthe terminal:\n"
                       << shell.shown() << "\nthe app's log:\n"
                       << appLog;
  // One recording, ended, after the app was ready.
  const auto ready = appLog.find("\"status Ready\"");
  const auto recording = appLog.find("\"status Recording...\"");
  EXPECT_LT(ready, recording) << appLog;
  EXPECT_EQ(appLog.find("\"status Recording...\"", recording + 1), std::string::npos) << appLog;
  EXPECT_NE(appLog.find("\"status Ready\"", recording), std::string::npos) << appLog;
  EXPECT_GT(fs::exists(repository / "screen.png") ? fs::file_size(repository / "screen.png") : 0, 1000u);
  // The trial's autostart entry is in the scratch folder; the person's are as they were.
  EXPECT_THAT(contents(scratch / "config/autostart/murmelo.desktop"),
              HasSubstr(" --models " + (scratch / "parakeet-tdt-0.6b-v3").string() + "\n"));

  endJobs(shell);
  shell.paste("exit\n");
  EXPECT_TRUE(shell.waitForEnd(10s)) << shell.shown();
  EXPECT_EQ(tree(home), before);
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
  EXPECT_EQ(contents(said), "murmelo-wait-ready: no Murmelo started on this session bus within 1 s\n");

  const std::string nowhere = (folder / "nowhere").string();
  Child app({programPath("murmelo"), "--models", nowhere}, home.environment());
  auto failed = waitReady("60");
  EXPECT_EQ(status(*failed), 1);
  EXPECT_THAT(contents(said), ::testing::StartsWith("murmelo-wait-ready: Murmelo says: Error: There is no folder " +
                                                    nowhere + ". Point --models at"));
}

}  // namespace
