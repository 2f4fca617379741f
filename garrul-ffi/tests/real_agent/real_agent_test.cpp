// The real `claude` agent driven through the exported interface, as the program drives it, against
// a loopback stand-in of its model API. Each test has its own stand-in, home, configuration folder
// and working folder; the agent finds them through the environment it inherits from this process.
// Skipped, with the reason, where scripts/setup could not install the agent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "garrul_ffi.h"
#include "support/ffi_client.hpp"
#include "support/real_agent.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace garrul::ffi::testing;
namespace ra = garrul::ffi::testing::real_agent;

namespace {

// What the stand-in writes and says (model_api_standin.py).
constexpr const char* kPlainText = "Hello from the stand-in.";
constexpr const char* kAfterToolText = "The tool has finished.";
constexpr const char* kWriteContent = "written by the stand-in\n";
constexpr const char* kBashMarker = "standin-bash-ran";
constexpr const char* kQuestion = "Which colour should the button have?";

// Generous: the agent starts in well under a second, but on a slow, shared machine its start alone
// has taken a minute.
constexpr auto kTurnTimeout = 120s;
// How long the agents get to be gone once nothing needs them: a bound only one left running misses.
constexpr auto kEndBound = 30s;

// Environment variables that would let the agent log in some other way, or change its model.
constexpr const char* kForeignVariables[] = {
    "ANTHROPIC_AUTH_TOKEN",    "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",  "IS_SANDBOX"};

json parse(const std::string& text) { return json::parse(text); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = ra::program();
    if (!program_) GTEST_SKIP() << ra::why_missing();
    register_table();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    marker_ = "GARRUL_REAL_AGENT_TEST=" + std::to_string(::getpid()) + "-" + name;
    root_ = fs::temp_directory_path() / ("garrul-real-agent-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    for (const char* sub : {"home", "config", "work", "store"}) fs::create_directories(root_ / sub);
    standin_ = std::make_unique<ra::StandIn>(root_ / "requests.jsonl");

    for (const char* v : kForeignVariables) save_and_set(v, std::nullopt);
    save_and_set("HOME", (root_ / "home").string());
    save_and_set("CLAUDE_CONFIG_DIR", (root_ / "config").string());
    save_and_set("ANTHROPIC_BASE_URL", standin_->base_url());
    save_and_set("ANTHROPIC_API_KEY", "sk-standin-dummy");
    save_and_set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    save_and_set("DISABLE_AUTOUPDATER", "1");
    // A failed request is reported at once instead of after minutes of retries.
    save_and_set("CLAUDE_CODE_MAX_RETRIES", "0");
    // Marks every process started from here on, so the test can see what outlives it.
    save_and_set("GARRUL_REAL_AGENT_TEST", marker_.substr(marker_.find('=') + 1));

    // The agent runs in the folder of the process that hosts the library.
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
  }

  void TearDown() override {
    if (!program_ || !standin_) return;  // skipped, or the stand-in did not start
    const auto left = ra::wait_gone(marker_, standin_->pid(), kEndBound);
    EXPECT_TRUE(left.empty()) << left.size() << " agent processes outlived the test";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    standin_.reset();
    fs::current_path(old_cwd_);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void save_and_set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The agent refuses its bypass-permissions mode to root unless it is told it runs in a sandbox.
  void allow_bypass_as_root() {
    if (::geteuid() == 0) save_and_set("IS_SANDBOX", "1");
  }

  Manager manager() {
    Status s;
    Manager m{garrul_ffi_fn_func_new_claude_manager(buf((root_ / "store").string()), buf(program_->string()), &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return m;
  }

  // A conversation with the given permission configuration ("{}": bypass permissions).
  Session session(Manager& m, const std::string& permissions = "{}") {
    Status s;
    Session out{garrul_ffi_fn_method_nativeconversationmanager_create_with_config(
        m.self(), buf((root_ / "work").string()), buf(permissions), &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return out;
  }

  struct Sent {
    Turn turn;
    std::shared_ptr<Listener> events;
  };
  Sent send(Session& session, const std::string& text) {
    auto [handle, l] = listener();
    Status s;
    Turn t{garrul_ffi_fn_method_nativesession_send(session.self(), buf(text), handle, &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return {std::move(t), l};
  }

  std::shared_ptr<Listener> answer_permission(Session& session, const std::string& id, const std::string& decision) {
    auto [handle, l] = listener();
    Status s;
    Turn t{garrul_ffi_fn_method_nativesession_answer_permission(session.self(), buf(id), buf(decision), handle, &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return l;
  }

  std::shared_ptr<Listener> answer_question(Session& session, const std::string& id, const std::string& answers) {
    auto [handle, l] = listener();
    Status s;
    Turn t{garrul_ffi_fn_method_nativesession_answer_question(session.self(), buf(id), buf(answers), handle, &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return l;
  }

  json snapshot(Session& session) {
    Status s;
    auto out = garrul_ffi_fn_method_nativesession_snapshot_json(session.self(), &s);
    EXPECT_TRUE(s.ok());
    return parse(take(out));
  }

  // The turn's events once "turn_finished" arrived.
  static std::vector<json> finish(Listener& l) {
    EXPECT_TRUE(l.wait_for("\"type\":\"turn_finished\"", kTurnTimeout)) << "the turn did not finish";
    std::lock_guard lock(l.mutex);
    std::vector<json> out;
    for (const auto& e : l.events) out.push_back(parse(e));
    return out;
  }

  static std::optional<json> first_of(const std::vector<json>& events, const std::string& type) {
    for (const auto& e : events) {
      if (e["type"] == type) return e;
    }
    return std::nullopt;
  }

  static json result_of(const std::vector<json>& events) {
    auto f = first_of(events, "turn_finished");
    return f ? (*f)["result"] : json();
  }

  // The assistant's text of one turn, every delta joined.
  static std::string text_of(const std::vector<json>& events) {
    std::string out;
    for (const auto& e : events) {
      if (e["type"] == "message_updated" && e["delta"]["type"] == "text") out += e["delta"]["text"].get<std::string>();
    }
    return out;
  }

  // The first event of `type` once it arrived.
  static json wait_event(Listener& l, const std::string& type) {
    EXPECT_TRUE(l.wait_for("\"type\":\"" + type + "\"", kTurnTimeout)) << "no " << type;
    std::lock_guard lock(l.mutex);
    for (const auto& e : l.events) {
      auto j = parse(e);
      if (j["type"] == type) return j;
    }
    return json();
  }

  // The agents the library runs: its own children. What an agent starts in turn (git, a search, a
  // shell) comes and goes as it likes.
  std::set<pid_t> agents() const { return ra::children_of(ra::marked_processes(marker_, standin_->pid()), ::getpid()); }

  // The one agent, once an agent that was replaced has gone; empty when there is not exactly one
  // after a bound only an agent that nothing ends misses.
  std::set<pid_t> sole_agent() const {
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    auto running = agents();
    while (running.size() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      running = agents();
    }
    return running.size() == 1 ? running : std::set<pid_t>{};
  }

  // Tool results of the stand-in's last message request.
  std::vector<json> last_tool_results() const {
    auto requests = standin_->message_requests();
    return requests.empty() ? std::vector<json>{} : ra::tool_results(requests.back());
  }

  std::optional<fs::path> program_;
  std::string marker_;
  fs::path root_, old_cwd_;
  std::unique_ptr<ra::StandIn> standin_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whether `text` is one of `texts`; the failure lists them.
::testing::AssertionResult contains(const std::vector<std::string>& texts, const std::string& text) {
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" is not among " << json(texts).dump();
}

TEST_F(RealAgentTest, PlainTurnsStreamTextAndFinishOkOnOneAgent) {
  allow_bypass_as_root();
  auto m = manager();
  auto s = session(m);
  auto sent = send(s, "Say hello, please");
  const auto events = finish(*sent.events);
  EXPECT_EQ(result_of(events), json::parse(R"({"type":"ok"})"));
  EXPECT_EQ(text_of(events), kPlainText);
  EXPECT_FALSE(first_of(events, "unknown_stream_event")) << first_of(events, "unknown_stream_event")->dump();
  auto requests = standin_->message_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(contains(ra::user_texts(requests.back()), "Say hello, please"));
  // The conversation learned the agent's own session id.
  const json agent_session = snapshot(s)["provider_session_id"];
  EXPECT_TRUE(agent_session.is_string());
  const auto agent = agents();
  ASSERT_EQ(agent.size(), 1u);

  // The next turn goes to the same agent, which sends the whole conversation; a reply without any
  // text is still a finished turn.
  const auto quiet = finish(*send(s, "STANDIN-SILENT").events);
  EXPECT_EQ(result_of(quiet), json::parse(R"({"type":"ok"})"));
  EXPECT_EQ(text_of(quiet), "");
  EXPECT_EQ(agents(), agent);
  requests = standin_->message_requests();
  const auto texts = ra::user_texts(requests.back());
  EXPECT_TRUE(contains(texts, "Say hello, please"));
  EXPECT_TRUE(contains(texts, "STANDIN-SILENT"));
  EXPECT_EQ(snapshot(s)["provider_session_id"], agent_session);
}

// The program's prompt mode: one throw-away conversation for unrelated requests.
TEST_F(RealAgentTest, EphemeralManagerRunsUnrelatedRequests) {
  allow_bypass_as_root();
  Status st;
  Ephemeral e{garrul_ffi_fn_func_new_claude_ephemeral_manager(
      buf(json{{"type", "path"}, {"path", program_->string()}}.dump()), buf("{}"), &st)};
  ASSERT_TRUE(st.ok()) << st.text();
  for (const std::string text : {"First request", "Second request"}) {
    SCOPED_TRACE(text);
    auto [handle, l] = listener();
    Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf(text), handle, &st)};
    ASSERT_TRUE(st.ok()) << st.text();
    const auto events = finish(*l);
    EXPECT_EQ(result_of(events), json::parse(R"({"type":"ok"})"));
    EXPECT_EQ(text_of(events), kPlainText);
    // Each request starts afresh: the agent does not send the earlier one again.
    const auto requests = standin_->message_requests();
    ASSERT_FALSE(requests.empty());
    const auto texts = ra::user_texts(requests.back());
    EXPECT_TRUE(contains(texts, text));
    EXPECT_FALSE(text == "Second request" && contains(texts, "First request"));
  }
}

TEST_F(RealAgentTest, BypassModeRunsToolsWithoutAsking) {
  allow_bypass_as_root();
  auto m = manager();
  auto s = session(m);
  auto sent = send(s, "STANDIN-BASH");
  const auto events = finish(*sent.events);
  EXPECT_EQ(result_of(events)["type"], "ok");
  EXPECT_FALSE(first_of(events, "permission_requested"));
  const auto results = last_tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]["is_error"].get<bool>());
  EXPECT_NE(results[0]["content"].dump().find(kBashMarker), std::string::npos) << results[0].dump();
  EXPECT_EQ(text_of(events), kAfterToolText);
}

// The default permission mode asks before Write; each decision reaches the agent.
TEST_F(RealAgentTest, WriteAsksPermissionAndFollowsTheDecision) {
  struct Case {
    const char* name;
    std::string decision;
    std::optional<std::string> file;  // the file's content afterwards; nothing: not written
    bool tool_error;
    std::string result_part;  // part of the tool result the stand-in receives
  };
  const Case cases[] = {
      {"allow", R"({"type":"allow"})", kWriteContent, false, "out.txt"},
      {"allow with updated input", "", "changed by the user\n", false, "out.txt"},
      {"deny", R"({"type":"deny","message":"Not in this folder, please"})", std::nullopt, true,
       "Not in this folder, please"},
  };
  auto m = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / "work" / ("case-" + std::to_string(&c - cases) + "-out.txt");
    auto s = session(m, R"({"permission_mode":"default"})");
    auto sent = send(s, "Please STANDIN-WRITE " + target.string());
    const json requested = wait_event(*sent.events, "permission_requested");
    ASSERT_EQ(requested["request"]["tool_name"], "Write");
    EXPECT_EQ(requested["request"]["input"]["file_path"], target.string());
    EXPECT_FALSE(fs::exists(target)) << "written before the decision";

    std::string decision = c.decision;
    if (decision.empty()) {
      json updated = requested["request"]["input"];
      updated["content"] = *c.file;
      decision = json{{"type", "allow"}, {"updated_input", updated}}.dump();
    }
    answer_permission(s, requested["request"]["id"].get<std::string>(), decision);
    const auto events = finish(*sent.events);
    EXPECT_EQ(result_of(events)["type"], "ok") << result_of(events).dump();
    // The agent's own account of the tool reaches the listener as one tool use and its result.
    const auto tool_use = first_of(events, "tool_use_appended");
    const auto tool_result = first_of(events, "tool_result");
    ASSERT_TRUE(tool_use && tool_result);
    EXPECT_EQ((*tool_use)["name"], "Write");
    EXPECT_EQ((*tool_result)["id"], (*tool_use)["id"]);
    EXPECT_EQ((*tool_result)["is_error"].get<bool>(), c.tool_error);

    if (c.file) {
      ASSERT_TRUE(fs::exists(target));
      EXPECT_EQ(read_file(target), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    const auto results = last_tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"].get<bool>(), c.tool_error) << results[0].dump();
    EXPECT_NE(results[0]["content"].dump().find(c.result_part), std::string::npos) << results[0].dump();
  }
}

TEST_F(RealAgentTest, QuestionToolAsksAndForwardsTheAnswer) {
  auto m = manager();
  auto s = session(m, R"({"permission_mode":"default"})");
  auto sent = send(s, "STANDIN-ASK");
  const json asked = wait_event(*sent.events, "question_asked");
  ASSERT_EQ(asked["questions"].size(), 1u);
  const json& q = asked["questions"][0];
  EXPECT_EQ(q["prompt"], kQuestion);
  ASSERT_EQ(q["options"].size(), 2u);
  EXPECT_EQ(q["options"][0]["label"], "Red");
  EXPECT_EQ(q["options"][1]["label"], "Blue");

  answer_question(s, asked["id"].get<std::string>(), json{{kQuestion, "Red"}}.dump());
  const auto events = finish(*sent.events);
  EXPECT_EQ(result_of(events)["type"], "ok");
  const auto results = last_tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]["is_error"].get<bool>()) << results[0].dump();
  EXPECT_NE(results[0]["content"].dump().find("Red"), std::string::npos) << results[0].dump();
}

TEST_F(RealAgentTest, ModelCommandRestartsTheAgentWithTheNewModel) {
  allow_bypass_as_root();
  auto m = manager();
  auto s = session(m);
  EXPECT_EQ(result_of(finish(*send(s, "first").events))["type"], "ok");
  const auto before = agents();
  ASSERT_EQ(before.size(), 1u);
  const std::string first_model = standin_->message_requests().back()["model"];
  EXPECT_EQ(first_model.find("haiku"), std::string::npos) << first_model;

  auto changed = send(s, "/model haiku");
  EXPECT_TRUE(changed.events->wait_for("\"type\":\"model_changed\""));
  EXPECT_EQ(result_of(finish(*send(s, "second").events))["type"], "ok");
  const auto requests = standin_->message_requests();
  const std::string model = requests.back()["model"];
  EXPECT_NE(model.find("haiku"), std::string::npos) << model;
  EXPECT_TRUE(contains(ra::user_texts(requests.back()), "second"));
  const auto after = sole_agent();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(*after.begin(), *before.begin()) << "the agent was not restarted";
  const auto args = ra::command_line(*after.begin());
  const auto flag = std::find(args.begin(), args.end(), "--model");
  ASSERT_NE(flag, args.end());
  EXPECT_EQ(*(flag + 1), "haiku");
}

TEST_F(RealAgentTest, CancellingASlowTurnInterruptsAndTheNextTurnWorks) {
  allow_bypass_as_root();
  auto m = manager();
  auto s = session(m);
  auto slow = send(s, "STANDIN-SLOW");
  // Listeners get a message's merged text only when it ends: its start is the sign that it streams.
  ASSERT_TRUE(slow.events->wait_for("\"kind\":\"assistant_text\"", kTurnTimeout));
  const auto interrupted = agents();
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(slow.turn.cancel(), 0);
  const auto events = finish(*slow.events);
  EXPECT_EQ(result_of(events), json::parse(R"({"type":"user_interrupted"})"));
  // The interrupted agent is gone: ended, and reaped by the library.
  EXPECT_TRUE(ra::wait_reaped(interrupted, kEndBound));

  auto next = send(s, "Are you there?");
  const auto next_events = finish(*next.events);
  EXPECT_EQ(result_of(next_events)["type"], "ok") << result_of(next_events).dump();
  EXPECT_EQ(text_of(next_events), kPlainText);
}

TEST_F(RealAgentTest, ResumedConversationResumesTheAgentsSession) {
  allow_bypass_as_root();
  std::string session_id, agent_session;
  {
    auto m = manager();
    auto s = session(m);
    EXPECT_EQ(result_of(finish(*send(s, "Remember the word pumpkin").events))["type"], "ok");
    const json snap = snapshot(s);
    session_id = snap["id"];
    agent_session = snap["provider_session_id"];
  }
  // Dropping the manager ends its agent.
  EXPECT_TRUE(ra::wait_gone(marker_, standin_->pid(), kEndBound).empty());

  auto m = manager();
  Status st;
  Session resumed{garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf(session_id), &st)};
  ASSERT_TRUE(st.ok()) << st.text();
  auto sent = send(resumed, "Which word was it?");
  ASSERT_TRUE(sent.events->wait_for("\"kind\":\"assistant_text\"", kTurnTimeout));
  const auto running = agents();
  ASSERT_EQ(running.size(), 1u);
  const auto args = ra::command_line(*running.begin());
  const auto flag = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(flag, args.end());
  EXPECT_EQ(*(flag + 1), agent_session);
  EXPECT_EQ(result_of(finish(*sent.events))["type"], "ok");

  const auto texts = ra::user_texts(standin_->message_requests().back());
  EXPECT_TRUE(contains(texts, "Remember the word pumpkin"));
  EXPECT_TRUE(contains(texts, "Which word was it?"));
}

// The agent keeps its sessions under its configuration folder; one that is gone cannot be resumed,
// and the turn says why in the agent's own words.
TEST_F(RealAgentTest, ResumingASessionTheAgentLostFailsWithItsText) {
  allow_bypass_as_root();
  std::string session_id;
  {
    auto m = manager();
    auto s = session(m);
    EXPECT_EQ(result_of(finish(*send(s, "Remember the word pumpkin").events))["type"], "ok");
    session_id = snapshot(s)["id"];
  }
  EXPECT_TRUE(ra::wait_gone(marker_, standin_->pid(), kEndBound).empty());
  fs::remove_all(root_ / "config" / "projects");

  auto m = manager();
  Status st;
  Session resumed{garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf(session_id), &st)};
  ASSERT_TRUE(st.ok()) << st.text();
  const json result = result_of(finish(*send(resumed, "Which word was it?").events));
  ASSERT_EQ(result["type"], "error") << result.dump();
  EXPECT_NE(result["error"]["message"].get<std::string>().find("No conversation found"), std::string::npos)
      << result.dump();
}

TEST_F(RealAgentTest, NoApiKeyAndNoLoginFailsWithTheAgentsText) {
  allow_bypass_as_root();
  save_and_set("ANTHROPIC_API_KEY", std::nullopt);
  auto m = manager();
  auto s = session(m);
  const auto events = finish(*send(s, "hello").events);
  const json result = result_of(events);
  ASSERT_EQ(result["type"], "error") << result.dump();
  EXPECT_EQ(result["error"]["type"], "provider");
  EXPECT_NE(result["error"]["message"].get<std::string>().find("Not logged in"), std::string::npos) << result.dump();
  EXPECT_TRUE(standin_->message_requests().empty());
}

TEST_F(RealAgentTest, StandInStoppingMidTurnEndsTheTurnWithAProviderError) {
  allow_bypass_as_root();
  {
    auto m = manager();
    auto s = session(m);
    const auto events = finish(*send(s, "STANDIN-DIE").events);
    const json result = result_of(events);
    ASSERT_EQ(result["type"], "error") << result.dump();
    EXPECT_EQ(result["error"]["type"], "provider");
    EXPECT_FALSE(result["error"]["message"].get<std::string>().empty());
  }
  EXPECT_TRUE(ra::wait_gone(marker_, standin_->pid(), kEndBound).empty()) << "an agent outlived its session";
}

}  // namespace
