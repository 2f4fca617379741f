#include "support/real_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace garrul::ffi::testing::real_agent {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, so the directory fixed at build time is used.
fs::path peers_dir() {
  if (const char* dir = std::getenv("MURMELO_PEERS_DIR"); dir && *dir) return dir;
  return GARRUL_TEST_PEERS_DIR;
}

// scripts/setup installs this version, in a folder named after it.
constexpr const char* kAgentVersion = GARRUL_TEST_AGENT_VERSION;

fs::path agent_path() {
  return peers_dir() / (std::string("claude-code-") + kAgentVersion) / "node_modules" / ".bin" / "claude";
}

// What `claude --version` prints, or nothing when it does not run.
std::string reported_version(const fs::path& program) {
  // The quotes keep a path with spaces as one shell word, and dropping stderr leaves only the
  // version text to compare.
  const std::string command = "'" + program.string() + "' --version 2>/dev/null";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A shell that cannot find the program also exits with a non-zero status, so that case returns
  // an empty string too.
  return ::pclose(p) == 0 ? out : std::string();
}

// Checked once per process: the agent starts and is the pinned version.
bool agent_runs() {
  // rfind at position 0 tests only the start of the text. The added space makes the match whole: a
  // pinned 1.2.3 must not accept "1.2.30 ...".
  static const bool runs = reported_version(agent_path()).rfind(std::string(kAgentVersion) + " ", 0) == 0;
  return runs;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Looks in the same two places as python(), whose bare name is searched along PATH by
// posix_spawnp.
bool has_python() { return fs::exists("/usr/bin/python3") || std::system("command -v python3 >/dev/null 2>&1") == 0; }

}  // namespace

std::optional<fs::path> program() {
  if (!has_python() || !agent_runs()) return std::nullopt;
  return agent_path();
}

// Tests in the same order as program(), so the text names the first thing that stopped it.
std::string why_missing() {
  if (!has_python()) return "python3 is not installed (the model API stand-in needs it); run scripts/setup";
  return std::string("the claude agent ") + kAgentVersion + " is not installed or does not start at " +
         agent_path().string() +
         " (scripts/setup installs @anthropic-ai/claude-code there; MURMELO_PEERS_DIR moves it)";
}

// --- the stand-in ------------------------------------------------------------------------------------

StandIn::StandIn(const fs::path& log) : log_(log) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string py = python(), script = GARRUL_TEST_STANDIN_SCRIPT, log_text = log.string();
  // The pointers refer to the named strings above, which must live until the spawn returns.
  std::vector<char*> argv = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--log"), const_cast<char*>(log_text.c_str()), nullptr};
  const int rc = ::posix_spawnp(&pid_, py.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With this process's copy of out[1] closed, a child that exits without printing gives end of
  // file below instead of a wait for the full timeout.
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start the model API stand-in");
  }
  // The first line of its output is the port.
  std::string line;
  // The 60 seconds apply to each wait, not to the whole line, which may arrive in pieces.
  pollfd pfd{out[0], POLLIN, 0};
  // Python starts in well under a second, but a busy machine may take much longer.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // atoi gives 0 for empty or non-numeric text, so a timeout, an early exit and a wrong first line
  // all end in the check below.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    // The destructor does not run when a constructor throws, so the child is ended and reaped
    // here.
    kill();
    throw std::runtime_error("the model API stand-in did not report its port");
  }
}

StandIn::~StandIn() {
  if (pid_ <= 0) return;
  ::close(stdin_fd_);  // the stand-in stops at the end of its input
  // Marks the descriptor as closed, so that kill() below does not close it a second time.
  stdin_fd_ = -1;
  // Waits about two seconds (200 times 10 ms) for the child to end by itself; waitpid returns its
  // pid once it is reaped.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

void StandIn::kill() {
  // Makes a second call, and the destructor after kill(), do nothing. It also keeps -1 away from
  // ::kill, where it would mean every process that may be signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  pid_ = -1;
}

std::string StandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<nlohmann::json> StandIn::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a last line that is still being written is skipped and turns up
    // in a later call.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> StandIn::message_requests() const {
  std::vector<nlohmann::json> out;
  // The loop owns the vector that requests() returns, so its elements may be moved out.
  for (auto& r : requests()) {
    if (r.value("path", "") == "/v1/messages") out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> user_texts(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& m : request.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") != "user") continue;
    for (const auto& t : m.value("texts", nlohmann::json::array())) {
      // The agent may end a text with a line break of its own.
      std::string text = t.get<std::string>();
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<nlohmann::json> tool_results(const nlohmann::json& request) {
  std::vector<nlohmann::json> out;
  for (const auto& m : request.value("messages", nlohmann::json::array())) {
    for (const auto& r : m.value("tool_results", nlohmann::json::array())) out.push_back(r);
  }
  return out;
}

// --- processes -----------------------------------------------------------------------------------------

std::set<pid_t> marked_processes(const std::string& marker, pid_t except) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric names are processes; std::stol would throw on a name such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except || pid == ::getpid()) continue;
    // A zombie's environment reads as empty: it has ended.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream env;
    env << in.rdbuf();
    // The variables are separated by NUL bytes, which find() treats as ordinary characters. An
    // unreadable environment gives no match, while an empty marker would match every process.
    if (env.str().find(marker) != std::string::npos) out.insert(pid);
  }
  return out;
}

std::set<pid_t> children_of(const std::set<pid_t>& pids, pid_t parent) {
  std::set<pid_t> out;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one: "42 (a) b) S 7 ..." leaves "S 7 ...", parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.insert(pid);
  }
  return out;
}

std::set<pid_t> wait_gone(const std::string& marker, pid_t except, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first scan comes before the deadline is looked at, so a timeout of zero still gives a real
  // answer.
  auto left = marked_processes(marker, except);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = marked_processes(marker, except);
  }
  return left;
}

bool wait_reaped(const std::set<pid_t>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto any_left = [&] {
    for (pid_t pid : pids) {
      // An empty set is done at once. A pid that the system has given to a new process would count
      // as still there.
      if (fs::exists("/proc/" + std::to_string(pid))) return true;
    }
    return false;
  };
  while (any_left()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each argument ends with a NUL, so the last one adds no empty element; a process that has gone
// gives an empty vector.
std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

}  // namespace garrul::ffi::testing::real_agent
