/*
 * Runs the built tools garrul-turn and garrul-scenario through the shell and judges them by their
 * output and exit status, then checks directly how ClaudeExecutable reads its JSON forms. The
 * garrul-turn tests go through run_tool, which points the tool at the mock agent and parses each
 * output line as one JSON event, so the tests can compare the order of types or pick an event by
 * index. The garrul-scenario test gives the tool a temporary folder of its own and looks at what
 * remains in it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_test_support.hpp"
#include "garrul/core/process/process.hpp"

using garrul::core::process::ClaudeExecutable;

namespace {

// The status is the exit code, or -1 when the tool did not exit by itself, for example after a
// signal.
struct Output {
  int status;
  std::vector<nlohmann::json> lines;
};

// The arguments go into the command line unquoted, so the shell splits them and one string can
// hold several options.
Output run_tool(const std::string& args) {
  const std::string cmd =
      std::string(MURMELO_BINARY_DIR) + "/bin/garrul-turn --executable " + agent_test::mock_path() + " " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  Output out{-1, {}};
  char buf[65536];
  // A line longer than the buffer arrives in pieces, so the whole output is collected before it is
  // cut into lines.
  std::string acc;
  while (std::fgets(buf, sizeof buf, p)) acc += buf;
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::size_t start = 0;
  while (start < acc.size()) {
    // For a last line without a line feed find gives npos: substr then takes the rest, and start
    // moves to the end, which stops the loop. Output that is not JSON makes parse throw and fails
    // the test.
    const auto nl = acc.find('\n', start);
    out.lines.push_back(nlohmann::json::parse(acc.substr(start, nl - start)));
    start = nl == std::string::npos ? acc.size() : nl + 1;
  }
  return out;
}

std::vector<std::string> types(const Output& o) {
  std::vector<std::string> t;
  for (const auto& l : o.lines) t.push_back(l["type"]);
  return t;
}

}  // namespace

class GarrulTurnTool : public agent_test::AgentTest {};

TEST_F(GarrulTurnTool, PrintsEveryEventAndExitsWithTheResult) {
  const auto plain = run_tool("hello");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(types(plain), (std::vector<std::string>{"state_changed", "provider_session_updated", "message_appended",
                                                    "message_updated", "message_updated", "message_updated",
                                                    "provider_session_updated", "state_changed", "turn_finished"}));
  // A turn that ends in an error must give status 1, and its message stands in the last event.
  const auto failed = run_tool("@error_result");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.lines.back()["result"]["error"]["message"], "mock failure");
}

TEST_F(GarrulTurnTool, DeniesPermissionsUnlessAllowed) {
  const auto denied = run_tool("--permission-mode default @permission");
  EXPECT_EQ(denied.status, 0);
  // The answer's text is the event at index 5 here, but at index 3 in the last run below, where no
  // permission is asked for.
  EXPECT_EQ(denied.lines.at(5)["delta"]["text"], "denied: Denied by garrul-turn");
  const auto allowed = run_tool("--permission-mode default --allow @permission");
  EXPECT_EQ(allowed.lines.at(5)["delta"]["text"], "allowed: ls -la");
  // Without a mode that asks, the agent uses the tool unasked: nothing waits for an answer.
  const auto unasked = run_tool("--allow @permission");
  EXPECT_EQ(unasked.status, 0);
  const auto unasked_types = types(unasked);
  EXPECT_EQ(std::count(unasked_types.begin(), unasked_types.end(), "permission_requested"), 0);
  EXPECT_EQ(unasked.lines.at(3)["delta"]["text"], "allowed: ls -la");
}

TEST(GarrulScenarioTool, LeavesNoStoreFoldersBehind) {
  std::string tmp = (std::filesystem::temp_directory_path() / "scenario-tool-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  // What a killed run left behind, and the folder of a run still going (it holds a claim).
  const auto stale = std::filesystem::path(tmp) / "garrul-scenario-Stale1";
  const auto running = std::filesystem::path(tmp) / "garrul-scenario-Runs01";
  std::filesystem::create_directories(stale / "garrul-conformance-x");
  std::ofstream(stale / "garrul-conformance-x" / "a.jsonl") << "{}\n";
  std::filesystem::create_directory(running);
  // The lock belongs to this open descriptor, so it has to stay open until the tool has finished.
  const int claim = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(claim, LOCK_SH), 0);

  // TMPDIR is set for this one command only, so the tool cleans up in the test's folder and not in
  // the real temporary folder.
  const std::string cmd = "TMPDIR=" + tmp + " " + std::string(MURMELO_BINARY_DIR) + "/bin/garrul-scenario S08";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("persist_reload"), std::string::npos) << out;
  // Only the claimed folder may remain: neither the stale one nor any that the tool created for
  // its own run.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"garrul-scenario-Runs01"});
  ::close(claim);
  std::filesystem::remove_all(tmp);
}

TEST(ClaudeExecutableJson, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    std::string program;  // empty: rejected
  };
  // Order of members and unknown members do not matter, nor does a name of the wrong type when the
  // type does not use it. A needed field that is missing, doubled or not a string is refused, as
  // are a type in other letter case, a value that is no object and text after the object.
  const std::vector<Case> cases = {
      {R"({"type":"default"})", "claude"},
      {R"({"extra":1,"type":"default","name":5})", "claude"},
      {R"({"type":"named","name":"claude-beta"})", "claude-beta"},
      {R"({"name":"claude-beta","type":"named"})", "claude-beta"},
      {R"({"type":"path","path":"/opt/claude","unknown":[1]})", "/opt/claude"},
      {R"({"type":"named"})", ""},
      {R"({"type":"named","name":"a","name":"b"})", ""},
      {R"({"type":"named","name":7})", ""},
      {R"({"type":"path"})", ""},
      {R"({"type":"Named","name":"x"})", ""},
      {R"({"name":"x"})", ""},
      {R"(["named","x"])", ""},
      {R"("default")", ""},
      {R"({"type":"default"} x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ClaudeExecutable::from_json(c.text);
    if (c.program.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->executable_name(), c.program);
    }
  }
  // The error has to name the missing field, not just report a failure.
  EXPECT_EQ(ClaudeExecutable::from_json(R"({"type":"named"})").error().message, "missing field `name`");
}
