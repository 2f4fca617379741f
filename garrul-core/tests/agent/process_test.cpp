/*
 * Runs real child programs, from cat and sleep to the mock agent, through ClaudeProcess and checks
 * what the child receives, what comes back and how it ends. A typical test spawns with spawn_ok,
 * takes the line receiver, drains it until the channel closes and then waits for the child or
 * terminates it. The coroutine calls are driven from plain test code with rt::block_on. Where the
 * outcome shows nowhere else, the log texts caught by LogCapture are the evidence. Several tests
 * ask the kernel instead, through /proc, waitid and signal sets, whether a child still runs and
 * with which signal settings.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent_test_support.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/rt/timer.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
using garrul_test::eventually;
namespace rt = garrul::core::rt;
using agent_test::AgentTest;
using agent_test::LogCapture;
using garrul::core::process::ClaudeExecutable;
using garrul::core::process::ClaudeProcess;
using garrul::core::process::LineItem;
using garrul::core::process::LineReceiver;
using garrul::core::process::ProcessConfig;
using garrul::core::process::ProcessError;
using garrul::core::process::RawJsonLine;

namespace {

// Turns a failed spawn into an exception carrying the error text, so a test that needs a running
// child stops here with the cause.
ClaudeProcess spawn_ok(ProcessConfig config, std::string input = {}) {
  auto r = rt::block_on(ClaudeProcess::spawn(std::move(config), std::move(input)));
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(r).value();
}

// A plain program: no agent arguments, no permission mode.
ProcessConfig plain(std::string program, std::vector<std::string> args, bool keep_open = false) {
  ProcessConfig c;
  c.program = std::move(program);
  c.args = std::move(args);
  // Left at its default, the mode would append --permission-mode bypassPermissions, which programs
  // such as cat or seq would reject.
  c.permission_mode.reset();
  // When false, the child's input ends after the initial text, so cat finishes by itself. When
  // true, the input stays open for stdin_writer.
  c.keep_stdin_open = keep_open;
  return c;
}

// Everything the channel delivers until it closes.
std::vector<LineItem> drain(LineReceiver& rx) {
  // The receiver is a parameter and not a capture: captures of a coroutine lambda live in the
  // lambda object, parameters in the coroutine's own frame. The caller's receiver outlives the
  // call because block_on returns only when the task is done.
  return rt::block_on([](LineReceiver& r) -> rt::Task<std::vector<LineItem>> {
    // An empty optional from recv means closed and emptied, which ends the loop. The call
    // therefore blocks as long as something can still write, so the child must end by itself or be
    // terminated first.
    std::vector<LineItem> items;
    while (auto item = co_await r.recv()) items.push_back(std::move(*item));
    co_return items;
  }(rx));
}

// Read failures become texts with an "ERROR " prefix, so comparing with the expected lines fails
// and shows the reason.
std::vector<std::string> texts(const std::vector<LineItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (auto* l = std::get_if<RawJsonLine>(&i))
      out.push_back(l->text);
    else
      out.push_back("ERROR " + std::get<ProcessError>(i).text());
  }
  return out;
}

// Owns a uniquely named folder for one test and removes it with its contents at the end of the
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "garrul-agent-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits for the mock agent's record and parses its first line. The child writes it at some moment
// after the spawn has returned, hence the polling.
nlohmann::json read_record_header(const std::filesystem::path& file) {
  std::string line;
  const bool written = eventually([&] {
    std::ifstream f(file);
    // The file is opened afresh on each try. A missing file or an empty first line counts as not
    // written yet.
    return std::getline(f, line) && !line.empty();
  });
  if (!written) throw std::runtime_error("the mock agent wrote no record");
  return nlohmann::json::parse(line);
}

}  // namespace

class Process : public AgentTest {};

// Each case changes a common configuration, starts the mock agent and checks the arguments and
// environment that the agent recorded about itself.
TEST_F(Process, ArgumentsAndEnvironmentOfTheChild) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const std::string host_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    const char* name;
    std::function<void(ProcessConfig&)> setup;
    std::function<void(const nlohmann::json&)> check;
  };
  // The colon case rests on the format of PATH: a colon separates entries, so "/a:b" would read as
  // two folders. The expected result is the inherited value, unchanged.
  const std::vector<Case> cases = {
      {"default mode ends the arguments", [](ProcessConfig&) {},
       [](const nlohmann::json& rec) {
         // These are six stream-json arguments followed by the two for the mode. The next case
         // sets an empty mode and expects just the six.
         EXPECT_EQ(rec["argv"],
                   nlohmann::json({"--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                   "--include-partial-messages", "--permission-mode", "bypassPermissions"}));
       }},
      {"empty mode adds nothing", [](ProcessConfig& c) { c.permission_mode = ""; },
       [](const nlohmann::json& rec) { EXPECT_EQ(rec["argv"].size(), 6u); }},
      {"extra folders go in front of the inherited search path",
       [](ProcessConfig& c) {
         // With an inherited PATH of "/usr/bin" the child must see "/a:/b:/usr/bin": given order
         // kept, inherited part last.
         c.extra_path_dirs = {"/a", "/b"};
       },
       [&](const nlohmann::json& rec) { EXPECT_EQ(rec["env"]["PATH"], "/a:/b:" + host_path); }},
      {"an env search path stands while there are no extra folders, and the program is looked up in it",
       [&](ProcessConfig& c) {
         // A bare name without a slash, so the spawn succeeds only if the lookup uses the PATH set
         // for the child.
         c.program = "mock-claude";
         c.env["PATH"] = std::string(MURMELO_BINARY_DIR) + "/bin";
       },
       [&](const nlohmann::json& rec) { EXPECT_EQ(rec["env"]["PATH"], std::string(MURMELO_BINARY_DIR) + "/bin"); }},
      {"a folder with a colon leaves the search path alone", [](ProcessConfig& c) { c.extra_path_dirs = {"/a:b"}; },
       [&](const nlohmann::json& rec) { EXPECT_EQ(rec["env"]["PATH"], host_path); }},
      {"config dir is exported", [](ProcessConfig& c) { c.config_dir = "/cfg"; },
       [](const nlohmann::json& rec) { EXPECT_EQ(rec["env"]["CLAUDE_CONFIG_DIR"], "/cfg"); }},
      {"an env entry wins over config dir",
       [](ProcessConfig& c) {
         c.config_dir = "/cfg";
         c.env["CLAUDE_CONFIG_DIR"] = "/mine";
       },
       [](const nlohmann::json& rec) { EXPECT_EQ(rec["env"]["CLAUDE_CONFIG_DIR"], "/mine"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ProcessConfig config;
    config.program = agent_test::mock_path();
    config.keep_stdin_open = true;
    config.env["MOCK_CLAUDE_RECORD"] = (dir.path() / "record").string();
    // Runs after the common settings, so a case can replace them, as the search path case does
    // with the program.
    c.setup(config);
    auto proc = spawn_ok(config);
    // Must come before terminate, which could otherwise end the agent before it has written its
    // record.
    const auto rec = read_record_header(dir.path() / "record");
    c.check(rec);
    // No case sets a working folder, so the child has to report the one of this process.
    EXPECT_EQ(rec["cwd"], std::filesystem::current_path().string());
    rt::block_on(proc.terminate());
  }
}

TEST_F(Process, MissingProgramFailsToSpawn) {
  LogCapture logs;
  // A bare name that has to be searched for, an absolute path and an empty name must all give the
  // same error kind and text.
  for (const char* program : {"garrul-no-such-program", "/nonexistent/claude", ""}) {
    auto r = rt::block_on(ClaudeProcess::spawn(plain(program, {}), ""));
    ASSERT_FALSE(r.has_value()) << program;
    const auto& e = r.error();
    EXPECT_EQ(e.kind, ProcessError::Kind::Spawn);
    EXPECT_EQ(e.text(), "failed to spawn process: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(logs.find("process", "spawn failed: No such file or directory (os error 2)"));
}

// cat ends only at the end of its input, so the fact that drain returns shows that the input was
// closed after the text.
TEST_F(Process, OneShotInputIsWrittenAsItIsThenClosed) {
  auto proc = spawn_ok(plain("cat", {}), "abc\ndef");
  auto rx = proc.take_lines();
  EXPECT_EQ(texts(drain(rx)), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(rt::block_on(proc.wait()).code, 0);

  auto empty = spawn_ok(plain("cat", {}), "");
  auto rx2 = empty.take_lines();
  EXPECT_TRUE(drain(rx2).empty());  // standard input was closed at once
  EXPECT_EQ(rt::block_on(empty.wait()).code, 0);
}

TEST_F(Process, WriteLineAddsOneLineFeed) {
  // wc -c counts bytes: three for "abc" and one for the added line feed give "4".
  auto proc = spawn_ok(plain("wc", {"-c"}, true));
  auto rx = proc.take_lines();
  auto in = proc.stdin_writer();
  ASSERT_TRUE(in);
  EXPECT_TRUE(rt::block_on(in->write_line("abc")).has_value());
  // wc prints its count only at the end of input, so without this shutdown drain would wait
  // forever.
  rt::block_on(in->shutdown());
  EXPECT_EQ(texts(drain(rx)), (std::vector<std::string>{"4"}));
  rt::block_on(proc.terminate());
}

TEST_F(Process, LinesEndingsAndTheLastUnfinishedLine) {
  // The doubled backslashes leave the escapes for printf to interpret. Expected are a carriage
  // return stripped with its line feed, an empty line kept between "two" and "three", and a last
  // line delivered although no line feed follows it.
  auto proc = spawn_ok(plain("printf", {"one\\r\\ntwo\\n\\nthree"}));
  auto rx = proc.take_lines();
  EXPECT_EQ(texts(drain(rx)), (std::vector<std::string>{"one", "two", "", "three"}));
  rt::block_on(proc.terminate());
}

// seq writes 250 lines into a channel for 200. The other 50 have to wait outside the channel until
// drain makes room, and none may be lost or swapped.
TEST_F(Process, BoundedChannelHolds200AndLosesNothing) {
  auto proc = spawn_ok(plain("seq", {"1", "250"}));
  auto rx = proc.take_lines();
  // The result is not looked at here: if the channel never fills, the count check below fails.
  eventually([&rx] { return rx.queued() >= 200; });
  std::this_thread::sleep_for(50ms);  // room for a line too many
  EXPECT_EQ(rx.queued(), 200u);       // the reader waits for room
  const auto lines = texts(drain(rx));
  ASSERT_EQ(lines.size(), 250u);
  // seq counts from 1, so index 0 holds "1" and index 249 holds "250". This checks the order as
  // well as the number.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(lines[i], std::to_string(i + 1));
  rt::block_on(proc.terminate());
}

TEST_F(Process, StandardErrorIsLoggedAndNeverReachesTheChannel) {
  LogCapture logs;
  auto proc = spawn_ok(plain("sh", {"-c", "echo warn one >&2; echo warn two >&2"}));
  auto rx = proc.take_lines();
  EXPECT_TRUE(drain(rx).empty());
  rt::block_on(proc.wait());
  // The log shows the pid in the form "pid=Some(123) ", so the expected texts are built with the
  // same prefix.
  const std::string pid = "pid=Some(" + std::to_string(*proc.pid()) + ") ";
  // Standard error is a pipe of its own. Neither the end of standard output nor the child's exit
  // says that its lines are logged already, so the test waits for the closing message before
  // searching.
  logs.wait_for("stderr", pid + "closed");
  auto one = logs.find("stderr", pid + "warn one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->level, garrul::core::log::Level::Warn);
  EXPECT_TRUE(logs.find("stderr", pid + "warn two"));
}

TEST_F(Process, ReadFailuresHaveTheirOwnText) {
  LogCapture logs;
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The line before it is delivered, the
  // bad line becomes one error item, and "never" must not arrive because the stream ends at the
  // failure.
  auto proc = spawn_ok(plain("printf", {"ok\\n\\377\\nnever\\n"}));
  auto rx = proc.take_lines();
  const auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<RawJsonLine>(items[0]).text, "ok");
  const auto& e = std::get<ProcessError>(items[1]);
  EXPECT_EQ(e.kind, ProcessError::Kind::Read);
  EXPECT_EQ(e.text(), "failed to read process stdout: stream did not contain valid UTF-8");
  EXPECT_TRUE(logs.find("stdout", "pid=Some(" + std::to_string(*proc.pid()) + ") read error after 1 lines: "));
  rt::block_on(proc.terminate());
}

TEST_F(Process, HugeLinesPassWholeAndEndlessOnesAreRefused) {
  // tr turns three million zero bytes into one line of x characters. The short line after it shows
  // that reading goes on normally.
  auto proc = spawn_ok(plain("sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo after"}));
  auto rx = proc.take_lines();
  const auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<RawJsonLine>(items[0]).text, std::string(3000000, 'x'));
  EXPECT_EQ(std::get<RawJsonLine>(items[1]).text, "after");
  rt::block_on(proc.terminate());

  // 70000000 bytes without a line feed exceed the limit of 67108864, which is 64 * 1024 * 1024.
  // The receiver gets a single error item and no part of the line.
  auto endless = spawn_ok(plain("sh", {"-c", "head -c 70000000 /dev/zero | tr '\\0' x"}));
  auto rx2 = endless.take_lines();
  const auto items2 = drain(rx2);
  ASSERT_EQ(items2.size(), 1u);
  EXPECT_EQ(std::get<ProcessError>(items2[0]).text(), "failed to read process stdout: line longer than 67108864 bytes");
  rt::block_on(endless.terminate());
}

TEST_F(Process, WritingToADeadChildFailsWithoutSigpipe) {
  auto proc = spawn_ok(plain("true", {}, true));
  // Waiting first makes sure that the pipe has no reader left. With the child still alive, the
  // write could succeed into the pipe's buffer.
  rt::block_on(proc.wait());
  // From this thread (SIGPIPE not blocked here) and from the pool.
  auto e = rt::block_on(proc.stdin_writer()->write_line(std::string(100000, 'y')));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "failed to write process stdin: Broken pipe (os error 32)");
  auto e2 = rt::block_on(
      [](std::shared_ptr<garrul::core::process::ClaudeStdin> in) -> rt::Task<garrul::core::Result<void, ProcessError>> {
        // Moves the coroutine to a pool thread before the write starts, so the same failure is
        // checked on a thread with a different signal setup.
        co_await rt::ResumeOnPool{};
        co_return co_await in->write_line("z");
      }(proc.stdin_writer()));
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().kind, ProcessError::Kind::Io);
  // A SIGPIPE that was blocked during the write but not consumed would stay pending and show up
  // here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(Process, InterruptSendsSigint) {
  LogCapture logs;
  auto proc = spawn_ok(plain("sleep", {"30"}));
  rt::block_on(proc.interrupt());
  const auto status = rt::block_on(proc.wait());
  // sleep installs no handler, so SIGINT ends it and the status carries a signal and not an exit
  // code.
  EXPECT_EQ(status.signal, SIGINT);
  EXPECT_TRUE(logs.find("process", "interrupt pid=" + std::to_string(*proc.pid())));
}

TEST_F(Process, TerminateKillsAndReports) {
  LogCapture logs;
  // sleep never reads its input, so closing the input does not end it and terminate has to go on
  // to the kill.
  auto proc = spawn_ok(plain("sleep", {"300"}, true));
  const std::string pid = "pid=Some(" + std::to_string(*proc.pid()) + ")";
  const auto start = std::chrono::steady_clock::now();
  rt::block_on(proc.terminate());
  // The grace at the end of input (1 s) and the wait after the kill (2 s), with room for a loaded
  // machine: far from the child's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + 2s + 20s);
  EXPECT_TRUE(logs.find("process", "terminate " + pid + " start_kill"));
  EXPECT_TRUE(logs.find("process", "terminate " + pid + " exited status=signal: 9 (SIGKILL)"));
  EXPECT_TRUE(logs.find("stdin", "shutdown"));

  // Here wait has already collected the exit status. terminate then reports that status as
  // already_exited and has nothing to kill.
  auto done = spawn_ok(plain("true", {}));
  const std::string pid2 = "pid=Some(" + std::to_string(*done.pid()) + ")";
  rt::block_on(done.wait());
  rt::block_on(done.terminate());
  EXPECT_TRUE(logs.find("process", "terminate " + pid2 + " already_exited status=exit status: 0"));
}

TEST_F(Process, TerminateAlsoEndsTheChildsProcessGroup) {
  // A grandchild holding the output pipe would otherwise keep the reader alive.
  TempDir dir;
  // The first operand after the script of sh -c becomes $0, which hands over the folder without
  // quoting it into the script. The background sleep inherits the output pipe.
  auto proc = spawn_ok(plain("sh", {"-c", "sleep 30 & echo started > \"$0/started\"; sleep 30", dir.path().string()}));
  auto rx = proc.take_lines();
  // Once the grandchild runs; before, the test would prove nothing.
  EXPECT_TRUE(eventually([&dir] { return std::filesystem::exists(dir.path() / "started"); }));
  rt::block_on(proc.terminate());
  // The script writes only to its file, so the channel must close without any item.
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Process, DroppingAProcessKillsAndReapsIt) {
  // Kept outside the inner scope because the process object is gone when the checks below need the
  // number.
  pid_t pid;
  {
    auto proc = spawn_ok(plain("sleep", {"30"}, true));
    pid = static_cast<pid_t>(*proc.pid());
  }
  EXPECT_TRUE(agent_test::wait_no_children(30s));
  // A zombie still has its /proc entry, so a missing entry shows that the child was reaped and not
  // only killed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

namespace {

// The death test's process runs the test again; it takes the folder from here.
constexpr const char* kLateFolderVariable = "GARRUL_LATE_CHILD_DIR";

// Running: it exists and has not exited (a zombie waits only to be reaped).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, hence the search from the end. In "42 (sleep) S 1" the last parenthesis is at
  // index 9 and the state letter at 11.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives nothing for a missing, empty or unreadable file. Numbers below 1 are refused because kill
// treats them as process groups and not as one process.
std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// Started from an exit handler that runs after the library's: a child that leads its group and
// starts a helper that ignores polite signals; the program ends while both run.
void start_a_child_while_exiting() {
  const std::filesystem::path folder = std::getenv(kLateFolderVariable);
  // Signals ignored by the shell stay ignored in the programs it starts, so the helper too
  // survives INT, TERM and HUP and only SIGKILL ends it. The final wait keeps the leader alive
  // beside it.
  auto* child = new ClaudeProcess(spawn_ok(
      plain("sh", {"-c", "trap '' INT TERM HUP; sleep 300 & echo $! > \"$0/helper.pid\"; wait", folder.string()})));
  const auto leader = static_cast<pid_t>(*child->pid());
  // Until the helper runs, or the leader was ended before it started one.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!read_pid(folder / "helper.pid") && running(leader) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // _Exit runs no further handlers or destructors. Its status 0 is the one the death test expects.
  std::_Exit(0);  // the child is never dropped: nothing but the library ends its group
}

[[noreturn]] void exit_then_start_a_child() {
  // The framework learns of this process's end when its pipe closes: the child must not hold it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // Descriptors 0 to 2 stay as they are. For the others the existing flags are read first, so
    // only close-on-exec is added.
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  // Registered before the library's own handler, so it runs after it.
  std::atexit(start_a_child_while_exiting);
  // Exit handlers run in reverse order of registration, so one that the library registers during
  // this spawn runs before the handler above.
  auto first = spawn_ok(plain("true", {}));
  rt::block_on(first.wait());
  std::exit(0);
}

}  // namespace

// A manager may still start an agent while the program exits, after the groups were ended.
TEST(ProcessDeathTest, AChildStartedWhileTheProgramExitsHasItsGroupEnded) {
  // This style starts the test program again and runs this test from its beginning, where a bare
  // fork would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set only in the restarted process. Both processes thus share one folder, and only the first
  // creates and removes it.
  const char* inherited = std::getenv(kLateFolderVariable);
  std::optional<TempDir> dir;
  if (!inherited) dir.emplace();
  const std::filesystem::path folder = inherited ? std::filesystem::path(inherited) : dir->path();
  ::setenv(kLateFolderVariable, folder.c_str(), 1);
  EXPECT_EXIT(exit_then_start_a_child(), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kLateFolderVariable);
  // The leader goes with the program in any case; the helper only with its group.
  if (const auto helper = read_pid(folder / "helper.pid")) {
    // The helper is not a child of this process, so it cannot be waited for and its state is
    // polled. Without a pid file no helper got as far as being recorded, and there is nothing to
    // check.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (running(*helper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(*helper)) << "the helper of a child started while the program exited outlived it";
    // Keeps a failed run from leaving a helper that would sleep for up to 300 s.
    if (running(*helper)) ::kill(*helper, SIGKILL);
  }
}

namespace {

// One line of /proc/<pid>/status, e.g. "SigBlk".
std::string proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a starts-with test, and the colon keeps a key from matching a
    // longer name. The result still begins with the separating whitespace, which std::stoull
    // skips.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

TEST_F(Process, TheChildStartsWithDefaultSignalsWhateverTheHostDoes) {
  // An ignored signal and a blocked one are both inherited through fork and exec, so the spawn has
  // to undo them for the child. They are in force only around the spawn and are restored before
  // anything is checked.
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  auto proc = spawn_ok(plain("sleep", {"30"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  const auto pid = static_cast<pid_t>(*proc.pid());
  // The program may still be on its way in: look once it is sleep.
  eventually([pid] { return proc_status(pid, "Name").find("sleep") != std::string::npos; });
  // The masks are hexadecimal, with bit n - 1 standing for signal n. No signal may be blocked,
  // while for the ignored ones only SIGINT is checked: signal 2, so bit 1, value 0x2.
  EXPECT_EQ(std::stoull(proc_status(pid, "SigBlk"), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(proc_status(pid, "SigIgn"), nullptr, 16) & (1u << (SIGINT - 1)), 0u);
  rt::block_on(proc.terminate());
}

// The kernel's parent-death signal follows the thread that started a child: a child started from
// a thread that then ends must go on running.
TEST_F(Process, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<ClaudeProcess> proc;
  // After join the starting thread has certainly ended while the process object lives on in this
  // one.
  std::thread([&] { proc.emplace(spawn_ok(plain("sleep", {"30"}, true))); }).join();
  const auto pid = static_cast<pid_t>(*proc->pid());
  // Gives a parent-death signal time to take effect before the child is looked at.
  std::this_thread::sleep_for(200ms);
  siginfo_t si{};
  // With WNOHANG the call returns 0 and leaves si_pid at 0 while the child still runs. WNOWAIT
  // leaves an ended child unreaped, so terminate below still finds its status.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(si.si_pid, 0) << "the child ended with the thread that started it";
  rt::block_on(proc->terminate());
}

TEST_F(Process, TheLineStreamIsTakenOnce) {
  auto proc = spawn_ok(plain("true", {}));
  auto rx = proc.take_lines();
  try {
    proc.take_lines();
    FAIL() << "taken twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ClaudeProcess stream can only be taken once");
  }
  // The receiver from the first call must still work after the refused second one.
  drain(rx);
  rt::block_on(proc.terminate());
}

TEST(ClaudeExecutableTest, ProgramTexts) {
  EXPECT_EQ(ClaudeExecutable().executable_name(), "claude");
  EXPECT_EQ(ClaudeExecutable::named("claude-beta").executable_name(), "claude-beta");
  EXPECT_EQ(ClaudeExecutable::path("/opt/bin/claude").executable_name(), "/opt/bin/claude");
  // The byte 0xFF is not valid UTF-8, so the text form shows the replacement character U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ(ClaudeExecutable::path("/opt/\xff/claude").executable_name(), "/opt/\xEF\xBF\xBD/claude");
}
