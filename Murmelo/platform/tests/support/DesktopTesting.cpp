/*
 * Lets desktop tests start helper programs, poll for results and undo their changes when the
 * owning objects go. Child spawns a program and ends it on destruction. PasteTarget, TestPlayer
 * and SilentBusService put a report file in a TempFolder, start a Child that writes it, and poll
 * through waitFor until "ready" appears; later queries read the file again. In these classes the
 * folder is declared before the child, so the child is ended before its folder is removed. One-off
 * shell commands go through run().
 */
#include "DesktopTesting.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; Child copies the inherited environment from it.
extern char** environ;

namespace murmelo::platform::testing {

namespace {

// The lines of a report file a test program appends to; none before it exists.
std::vector<std::string> fileLines(const std::filesystem::path& file) {
  // Opened afresh on each call, so a polling caller sees what was appended since. A last line
  // still lacking its newline is returned too.
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
// A name with a slash is checked as a path, without a search, as the shell does.
bool onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs(path);
  std::size_t start = 0;
  // With PATH "/usr/bin:/bin" the first colon is at 8, so "/usr/bin" is tried and start becomes 9;
  // the second search finds no colon, "/bin" is tried and the loop ends. Empty entries are
  // skipped.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}
}  // namespace

// The variable's presence is what counts, even with an empty value. The first missing program is
// the one reported.
std::optional<std::string> desktopMissing(const std::vector<std::string>& programs) {
  if (!std::getenv("MURMELO_TEST_DESKTOP")) {
    return std::string("needs the private test desktop: run under scripts/test-desktop (scripts/test does)");
  }
  for (const std::string& program : programs) {
    if (!onPath(program)) return program + " is missing (scripts/setup installs it)";
  }
  return std::nullopt;
}

std::optional<std::string> run(const std::string& commandLine) {
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // The output is read to its end first, so the command cannot block on a full pipe while pclose
  // waits for it. A nonzero status discards whatever was read.
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// The child inherits this process's environment, with entries of the same key replaced by those
// given. The inherited entry is left out rather than followed by a second one, since a lookup
// could find the old value first.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (!environment.count(key)) env.push_back(entry);
  }
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The pointers are taken once env is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On a reported failure pid_ becomes -1, which wait(), running() and the destructor take as no
  // child.
  if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
}

Child::~Child() {
  // A set status_ means the child was reaped and its pid may belong to another process by now. The
  // pid_ check matters as well: kill with -1 would signal every process this one may signal.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    wait(std::chrono::seconds(2));
  }
}

// The status is kept once the child is reaped, as waitpid can deliver it just once; later calls
// return the kept value.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Follows the shell's convention: exit(3) gives 3, an end by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero timeout still polls once, so this also reaps a child that has ended.
bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::vector<std::string> playCommand(const std::filesystem::path& file, const std::string& sink) {
  // A minute: more than any test plays (the server caps it at its largest buffer).
  return {"paplay", "--latency-msec=60000", "--device=" + sink, file.string()};
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Tested before the deadline, so the condition is checked at least once even with a zero
    // timeout, and once more after the last pause.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!QCoreApplication::instance()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ensureGuiApplication() {
  // Static because QGuiApplication keeps references to argc and argv for its whole life. The
  // platform is set before construction, when Qt reads it.
  static int argc = 1;
  static char name[] = "murmelo_platform_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

TempFolder::TempFolder() {
  static int counter = 0;
  // Process id and counter keep folders apart: the second one of process 4242 ends in "4242-1".
  // Leftovers of an earlier process with the same id are cleared first.
  path_ = std::filesystem::temp_directory_path() /
          ("murmelo-desktop-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string programPath(const std::string& name) { return std::string(MURMELO_BINARY_DIR) + "/bin/" + name; }

std::string scriptPath(const std::string& name) {
  return std::string(MURMELO_SOURCE_DIR) + "/Murmelo/platform/tests/programs/" + name;
}

std::optional<pid_t> activeWindowProcess() {
  const auto out = run("xdotool getactivewindow getwindowpid 2>/dev/null");
  if (!out || out->empty()) return std::nullopt;
  // stol stops at the newline that ends xdotool's output.
  return static_cast<pid_t>(std::stol(*out));
}

}  // namespace murmelo::platform::testing

namespace murmelo::platform::testing {

PasteTarget::PasteTarget(std::vector<std::string> options) : report_(folder_ / "report.txt") {
  std::vector<std::string> argv = {programPath("murmelo-paste-target"), "--report", report_.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  start(std::move(argv), {});
}

PasteTarget::PasteTarget(std::vector<std::string> command, std::map<std::string, std::string> environment)
    : report_(folder_ / "report.txt") {
  command.push_back("--report");
  command.push_back(report_.string());
  start(std::move(command), std::move(environment));
}

// A timeout does not throw; it leaves ready_ false for the test to check.
void PasteTarget::start(std::vector<std::string> argv, std::map<std::string, std::string> environment) {
  child_ = std::make_unique<Child>(std::move(argv), std::move(environment));
  ready_ = waitFor(
      [&] {
        const auto all = lines();
        return std::find(all.begin(), all.end(), "ready") != all.end();
      },
      std::chrono::seconds(30));
}

UnpluggedAdapter::UnpluggedAdapter() {
  std::istringstream lines(run("pactl list short modules").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // The fields are separated by tabs and the first is the module's index: a line starting "23",
    // tab, "module-remap-source" gives "23".
    if (line.find("source_name=usb_audio_device") != std::string::npos) module_ = line.substr(0, line.find('\t'));
  }
  if (!module_.empty()) run("pactl unload-module " + module_);
}

// Two layers of quoting: the shell removes the outer quotes, so pactl gets
// source_properties="device.description='USB Audio Device'" as one argument, spaces included.
UnpluggedAdapter::~UnpluggedAdapter() {
  // As scripts/lib/test-desktop/default.pa loads it.
  run("pactl load-module module-remap-source source_name=usb_audio_device master=murmelo_usb_sink.monitor "
      "rate=48000 channels=2 \"source_properties=\\\"device.description='USB Audio Device'\\\"\"");
}

TestPlayer::TestPlayer(std::vector<std::string> options) {
  std::vector<std::string> argv = {programPath("murmelo-test-player"), "--log", (folder_ / "calls.txt").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  child_ = std::make_unique<Child>(argv);
  ready_ = waitFor([&] { return !calls().empty() && calls().front() == "ready"; }, std::chrono::seconds(30));
}

std::vector<std::string> TestPlayer::calls() const { return fileLines(folder_ / "calls.txt"); }

// Drops the first line, which is "ready" once the player is up.
std::vector<std::string> TestPlayer::methodCalls() const {
  auto all = calls();
  if (!all.empty()) all.erase(all.begin());
  return all;
}

PrivateSoundServer::PrivateSoundServer() {
  for (const char* sub : {"runtime", "state", "config"}) std::filesystem::create_directories(folder_ / sub);
  std::ifstream in(std::string(MURMELO_SOURCE_DIR) + "/scripts/lib/test-desktop/default.pa");
  std::string config((std::istreambuf_iterator<char>(in)), {});
  // The placeholder is 8 characters long. The path put in its place is the one address() hands to
  // clients.
  config.replace(config.find("@SOCKET@"), 8, (folder_ / "native").string());
  // The temporary stream closes at the end of this statement, so the configuration is written out
  // before start() launches the server.
  std::ofstream(folder_ / "default.pa") << config;
  start();
}

// A stopped process does not act on SIGTERM until continued, so without this Child's destructor
// would wait its 2 seconds and resort to SIGKILL.
PrivateSoundServer::~PrivateSoundServer() { resume(); }

std::string PrivateSoundServer::address() const { return "unix:" + (folder_ / "native").string(); }

bool PrivateSoundServer::answers() const {
  // The timeout keeps a paused server, which accepts but never replies, from hanging the caller.
  // Success gives an empty string, so has_value() is the test, not the content.
  return run("timeout 5 pactl -s " + address() + " info >/dev/null 2>&1").has_value();
}

// With a server running, stop() comes first: the new Child is spawned before the assignment ends
// the old one, and both would want the same socket. The bus address is removed through env -u
// because Child's map can set variables but not unset them.
void PrivateSoundServer::start() {
  const std::map<std::string, std::string> environment{{"HOME", folder_.path().string()},
                                                       {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                                                       {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                                       {"PULSE_RUNTIME_PATH", (folder_ / "runtime").string()},
                                                       {"PULSE_STATE_PATH", (folder_ / "state").string()}};
  // Off the session bus, whose name for a sound server the desktop's own holds.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pulseaudio", "-n", "--daemonize=no",
                               "--exit-idle-time=-1", "--disallow-exit=yes", "--use-pid-file=no", "--disable-shm=yes",
                               "--log-target=stderr", "--log-level=error", "-F", (folder_ / "default.pa").string()},
      environment);
  EXPECT_TRUE(waitFor([&] { return answers(); }));
}

void PrivateSoundServer::stop() {
  resume();
  server_.reset();
}

void PrivateSoundServer::pause() {
  if (server_ && !paused_) paused_ = ::kill(server_->pid(), SIGSTOP) == 0;
}

void PrivateSoundServer::resume() {
  if (server_ && paused_) ::kill(server_->pid(), SIGCONT);
  paused_ = false;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. A variable set to "" is saved as such
  // and stays distinct from an unset one.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

SilentBusService::SilentBusService(std::vector<std::string> names, bool garbage) {
  std::vector<std::string> argv = {"/usr/bin/python3", scriptPath("silent_bus_service.py"), "--report",
                                   (folder_ / "report").string()};
  if (garbage) argv.push_back("--garbage");
  argv.insert(argv.end(), names.begin(), names.end());
  child_ = std::make_unique<Child>(std::move(argv));
  ready_ = waitFor(
      [&] {
        const auto all = lines();
        return std::find(all.begin(), all.end(), "ready") != all.end();
      },
      std::chrono::seconds(60));
}

std::vector<std::string> SilentBusService::calls() const {
  std::vector<std::string> calls;
  for (const std::string& line : lines()) {
    // The prefix is 6 characters: "call: A.B" gives "A.B", while "ready" is passed over.
    if (line.starts_with("call: ")) calls.push_back(line.substr(6));
  }
  return calls;
}

std::vector<std::string> SilentBusService::lines() const { return fileLines(folder_ / "report"); }

std::vector<std::string> PasteTarget::lines() const { return fileLines(report_); }

std::string PasteTarget::text() const {
  std::string text;
  for (const std::string& line : lines()) {
    // Later lines overwrite earlier ones, so the last report wins.
    if (line.rfind("text: ", 0) == 0) text = line.substr(6);
  }
  return text;
}

bool PasteTarget::waitForText(const std::string& expected, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return text() == expected; }, timeout);
}

}  // namespace murmelo::platform::testing
