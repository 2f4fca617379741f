// mock-claude: a scripted stand-in for the `claude` agent, for tests and tools.
//
// It speaks the agent's line protocol: stream-JSON frames on standard input
// ("user" frames start turns, "control_response" frames answer its control
// requests) and stream-JSON lines on standard output. Each turn plays one
// scenario, chosen by a user text that starts with "@" and the scenario's name
// (the rest of the text is the prompt), else by MOCK_CLAUDE_SCENARIO, else
// "plain_turn". A text that starts with "/" is a local command: it gets a
// success result without text, whatever the scenario. Run with --list to see
// the scenarios.
//
// MOCK_CLAUDE_RECORD=<file>: the first line written there is a JSON object
// with the arguments, the working directory and the agent's environment
// variables; every line read from standard input is appended after it.
// MOCK_CLAUDE_HUGE_BYTES: the size of the "huge_line" delta (default 3 MiB).
// MOCK_CLAUDE_LINES: the number of deltas of "many_lines" (default 250).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

std::atomic<bool> g_interrupted{false};
std::string g_session_id = "mock-session";
std::string g_model = "default";
std::optional<std::string> g_record_path;
// As the agent does, permission and question prompts come over standard input and output only
// with --permission-prompt-tool stdio; without it every tool is used unasked.
bool g_prompts_over_stdio = false;
std::deque<json> g_pending_frames;  // user frames that arrived while waiting for an answer
int g_request_counter = 0;

void on_sigint(int) { g_interrupted = true; }

void out_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void out(const json& j) { out_line(j.dump()); }

void record(const std::string& line) {
  if (!g_record_path) return;
  std::ofstream f(*g_record_path, std::ios::app);
  f << line << '\n';
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads one stdin line; nothing at end of input.
std::optional<json> read_frame() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  record(line);
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return json{{"type", "invalid"}, {"raw", line}};
  return j;
}

void system_init() {
  out({{"type", "system"},
       {"subtype", "init"},
       {"session_id", g_session_id},
       {"cwd", std::filesystem::current_path().string()},
       {"model", g_model},
       {"tools", json::array({"Bash", "Read", "AskUserQuestion"})}});
}

void stream(const json& event) { out({{"type", "stream_event"}, {"event", event}, {"session_id", g_session_id}}); }

void text_block(int index, const std::vector<std::string>& deltas, int delay_ms = 0) {
  stream({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& d : deltas) {
    if (delay_ms) sleep_ms(delay_ms);
    stream({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", d}}}});
  }
  stream({{"type", "content_block_stop"}, {"index", index}});
}

void message_start() { stream({{"type", "message_start"}, {"message", {{"id", "msg_mock"}, {"role", "assistant"}}}}); }
void message_stop() {
  stream({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 3}}}});
  stream({{"type", "message_stop"}});
}

void assistant_text(const std::string& text) {
  out({{"type", "assistant"},
       {"message",
        {{"id", "msg_mock"}, {"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}},
       {"session_id", g_session_id}});
}

void result_ok(const std::string& text) {
  out({{"type", "result"},
       {"subtype", "success"},
       {"is_error", false},
       {"result", text},
       {"session_id", g_session_id},
       {"total_cost_usd", 0.0012},
       {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}});
}

// The result of a turn that an interrupt ended.
void result_interrupted() {
  out({{"type", "result"},
       {"subtype", "error_during_execution"},
       {"is_error", true},
       {"result", "Request interrupted by user"},
       {"session_id", g_session_id}});
}

// Sends a control request and waits for its answer; other frames are kept.
std::optional<json> control_request(const json& request) {
  const std::string id = "req_" + std::to_string(++g_request_counter);
  out({{"type", "control_request"}, {"request_id", id}, {"request", request}});
  for (;;) {
    auto f = read_frame();
    if (!f) return std::nullopt;
    if ((*f).value("type", "") == "control_response") {
      const json& r = (*f)["response"];
      if (r.value("request_id", "") == id) return r.value("response", json::object());
      continue;
    }
    g_pending_frames.push_back(*f);
  }
}

std::string content_text(const json& frame) {
  const json& c = frame["message"]["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string s;
  if (c.is_array()) {
    for (const auto& b : c) {
      if (b.value("type", "") == "text") s += b.value("text", "");
    }
  }
  return s;
}

// --- scenarios -------------------------------------------------------------

void plain_turn(const std::string&) {
  system_init();
  message_start();
  text_block(0, {"Hel", "lo ", "there"});
  message_stop();
  assistant_text("Hello there");
  result_ok("Hello there");
}

void echo(const std::string& prompt) {
  system_init();
  message_start();
  text_block(0, {prompt});
  message_stop();
  result_ok(prompt);
}

void thinking(const std::string&) {
  system_init();
  message_start();
  stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
  stream({{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "thinking_delta"}, {"thinking", "Let me think"}}}});
  stream(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}});
  stream({{"type", "content_block_stop"}, {"index", 0}});
  text_block(1, {"Done"});
  message_stop();
  result_ok("Done");
}

void tool_use(const std::string&) {
  system_init();
  message_start();
  stream({{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}}}});
  for (const char* piece : {"{\"file_path\":", "\"/tmp/a.txt\"", "}"}) {
    stream({{"type", "content_block_delta"},
            {"index", 0},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
  }
  stream({{"type", "content_block_stop"}, {"index", 0}});
  message_stop();
  out({{"type", "user"},
       {"message",
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"},
                                   {"tool_use_id", "toolu_1"},
                                   {"content", "file body"},
                                   {"is_error", false}}})}}},
       {"session_id", g_session_id}});
  message_start();
  text_block(0, {"Read it"});
  message_stop();
  result_ok("Read it");
}

void permission(const std::string&) {
  system_init();
  const json input = {{"command", "ls -la"}, {"description", "List files"}};
  auto answer =
      !g_prompts_over_stdio
          ? std::optional<json>(json{{"behavior", "allow"}, {"updatedInput", input}})
          : control_request({{"subtype", "can_use_tool"},
                             {"tool_name", "Bash"},
                             {"input", input},
                             {"tool_use_id", "toolu_perm"},
                             {"permission_suggestions", json::array({{{"type", "addRules"}, {"behavior", "allow"}}})}});
  if (!answer) return;
  message_start();
  if ((*answer).value("behavior", "") == "allow" && !(*answer).contains("updatedInput")) {
    // As the real agent does: an allow must say which input the tool runs with.
    text_block(0, {"refused: an allow without updatedInput"});
  } else if ((*answer).value("behavior", "") == "allow") {
    text_block(0, {"allowed: " + (*answer)["updatedInput"].value("command", "")});
  } else {
    text_block(0, {"denied: " + (*answer).value("message", "")});
  }
  message_stop();
  result_ok("done");
}

// Two Bash requests in one turn, then both decisions as text.
void permission_twice(const std::string&) {
  system_init();
  std::vector<std::string> decisions;
  for (const char* command : {"ls -la", "rm -rf build"}) {
    const json input = {{"command", command}, {"description", "Run a command"}};
    auto answer = control_request({{"subtype", "can_use_tool"},
                                   {"tool_name", "Bash"},
                                   {"input", input},
                                   {"tool_use_id", std::string("toolu_perm_") + std::to_string(decisions.size() + 1)}});
    if (!answer) return;
    if ((*answer).value("behavior", "") == "allow") {
      decisions.push_back(std::string("allowed: ") + command);
    } else {
      decisions.push_back("denied: " + (*answer).value("message", ""));
    }
  }
  message_start();
  text_block(0, {decisions[0] + "\n", decisions[1]});
  message_stop();
  result_ok("done");
}

// What the agent answers to a local command ("/help", "/cost"): a success
// result without text.
void local_command(const std::string&) {
  system_init();
  out({{"type", "result"},
       {"subtype", "success"},
       {"is_error", false},
       {"result", ""},
       {"session_id", g_session_id},
       {"total_cost_usd", 0.0},
       {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}});
}

void question(const std::string&) {
  system_init();
  const json questions = json::array({{{"question", "Which colour?"},
                                       {"header", "Colour"},
                                       {"multiSelect", false},
                                       {"options", json::array({{{"label", "Red"}, {"description", "warm"}},
                                                                {{"label", "Blue"}, {"description", "cool"}}})}}});
  auto answer = !g_prompts_over_stdio ? std::optional<json>(json::object())
                                      : control_request({{"subtype", "can_use_tool"},
                                                         {"tool_name", "AskUserQuestion"},
                                                         {"input", {{"questions", questions}}},
                                                         {"tool_use_id", "toolu_q"}});
  if (!answer) return;
  message_start();
  const json answers =
      (*answer).contains("updatedInput") ? (*answer)["updatedInput"].value("answers", json::object()) : json::object();
  text_block(0, {"answers: " + answers.dump()});
  message_stop();
  result_ok("done");
}

void unsupported_control(const std::string&) {
  system_init();
  auto answer = control_request({{"subtype", "mcp_message"}, {"server_name", "x"}});
  if (!answer) return;
  message_start();
  text_block(0, {"control answer: " + answer->dump()});
  message_stop();
  result_ok("done");
}

void error_result(const std::string&) {
  system_init();
  out({{"type", "result"},
       {"subtype", "error_during_execution"},
       {"is_error", true},
       {"result", "mock failure"},
       {"session_id", g_session_id}});
}

void error_result_blank(const std::string&) {
  system_init();
  out({{"type", "result"},
       {"subtype", "error_during_execution"},
       {"is_error", true},
       {"result", "  "},
       {"session_id", g_session_id},
       {"errors", json::array({" quota exceeded ", 7, ""})},
       {"usage", {{"output_tokens", 0}}},
       {"total_cost_usd", 0.5}});
}

void crash(const std::string&) {
  system_init();
  message_start();
  text_block(0, {"partial"});
  std::fflush(stdout);
  std::_Exit(3);
}

void no_result(const std::string&) {
  system_init();
  message_start();
  text_block(0, {"half"});
  std::fflush(stdout);
  std::_Exit(0);
}

// One text block of "tick " deltas every 50 ms for 30 s, or until an interrupt.
void slow_ticks() {
  g_interrupted = false;
  system_init();
  message_start();
  stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (int i = 0; i < 600 && !g_interrupted; ++i) {
    stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "tick "}}}});
    for (int k = 0; k < 5 && !g_interrupted; ++k) sleep_ms(10);
  }
  stream({{"type", "content_block_stop"}, {"index", 0}});
  if (g_interrupted) {
    result_interrupted();
  } else {
    result_ok("ticks");
  }
}

// Streams slowly; an interrupt ends the turn with an error result, as the
// agent reports an interrupted request, and the agent stays.
void slow(const std::string&) {
  signal(SIGINT, on_sigint);
  slow_ticks();
}

// The same, but an interrupt ends the agent at once, before any result (as the agent itself may
// end when it is interrupted).
void dies_on_interrupt(const std::string&) {
  signal(SIGINT, SIG_DFL);
  slow_ticks();
}

// One short text block after another, for a few seconds: the listener's callbacks keep coming
// (each block flushes the text merged before it). An interrupt ends the turn as in "slow".
void many_blocks(const std::string&) {
  signal(SIGINT, on_sigint);
  g_interrupted = false;
  system_init();
  message_start();
  for (int i = 0; i < 300 && !g_interrupted; ++i) {
    text_block(i, {"block " + std::to_string(i) + " "});
    sleep_ms(10);
  }
  if (g_interrupted) {
    result_interrupted();
  } else {
    message_stop();
    result_ok("blocks");
  }
}

// Ignores interrupts and never answers.
void hang(const std::string&) {
  signal(SIGINT, SIG_IGN);
  system_init();
  message_start();
  text_block(0, {"thinking forever"});
  for (;;) pause();
}

void huge_line(const std::string&) {
  std::size_t n = 3u << 20;
  if (const char* v = std::getenv("MOCK_CLAUDE_HUGE_BYTES")) n = std::strtoull(v, nullptr, 10);
  std::string big(n, 'x');
  for (std::size_t i = 0; i < n; i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  system_init();
  message_start();
  text_block(0, {big});
  message_stop();
  result_ok("big");
}

void invalid_json(const std::string&) {
  system_init();
  out_line("this is not json");
  out_line("{\"type\":\"assistant\"}");
  out_line("{\"type\":\"mystery\",\"value\":1}");
  out_line("[1,2,3]");
  stream({{"type", "ping"}});
  out({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}, {"session_id", g_session_id}});
  message_start();
  text_block(0, {"still fine"});
  message_stop();
  result_ok("still fine");
}

void invalid_utf8(const std::string&) {
  system_init();
  out_line(std::string("{\"type\":\"system\",\"subtype\":\"\xff\xfe\"}"));
  result_ok("unreachable");
}

void many_lines(const std::string&) {
  int n = 250;
  if (const char* v = std::getenv("MOCK_CLAUDE_LINES")) n = std::atoi(v);
  system_init();
  message_start();
  std::vector<std::string> deltas;
  for (int i = 0; i < n; ++i) deltas.push_back(std::to_string(i) + ",");
  text_block(0, deltas);
  message_stop();
  result_ok("counted");
}

void stderr_only(const std::string&) {
  std::fputs("warning one\nwarning two\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

// Completes the turn, then exits: the next turn finds a dead child.
void exit_after_turn(const std::string& p) {
  plain_turn(p);
  std::_Exit(0);
}

struct Scenario {
  const char* name;
  void (*run)(const std::string&);
  const char* about;
};

const Scenario kScenarios[] = {
    {"plain_turn", plain_turn, "streams Hel, lo , there and succeeds"},
    {"echo", echo, "streams the prompt back as one delta"},
    {"thinking", thinking, "a thinking block, then text"},
    {"tool_use", tool_use, "a streamed tool use with a split input, its result, then text"},
    {"permission", permission, "asks to run Bash and reports the decision"},
    {"permission_twice", permission_twice, "asks to run Bash twice in one turn and reports both decisions"},
    {"question", question, "asks a question and reports the answers"},
    {"unsupported_control", unsupported_control, "sends a control request of an unknown subtype"},
    {"error_result", error_result, "a result with is_error and the message mock failure"},
    {"error_result_blank", error_result_blank, "a result with is_error and no message"},
    {"crash", crash, "exits with status 3 in the middle of a turn"},
    {"no_result", no_result, "exits with status 0 before its result"},
    {"slow", slow, "streams slowly; SIGINT ends the turn with an error result"},
    {"dies_on_interrupt", dies_on_interrupt, "streams slowly; SIGINT ends the agent before any result"},
    {"many_blocks", many_blocks, "a text block every 10 ms for 3 s; SIGINT ends the turn with an error result"},
    {"hang", hang, "ignores SIGINT and never finishes"},
    {"huge_line", huge_line, "one delta of MOCK_CLAUDE_HUGE_BYTES bytes"},
    {"invalid_json", invalid_json, "malformed and unknown lines, then a normal answer"},
    {"invalid_utf8", invalid_utf8, "a line that is not UTF-8"},
    {"many_lines", many_lines, "MOCK_CLAUDE_LINES text deltas (default 250)"},
    {"stderr_only", stderr_only, "writes to standard error only and exits"},
    {"exit_after_turn", exit_after_turn, "a plain turn, then exits"},
};

const Scenario* find(const std::string& name) {
  for (const auto& s : kScenarios) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

void write_record_header(int argc, char** argv) {
  if (!g_record_path) return;
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (const char* k :
       {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_QUESTION_PREVIEW_FORMAT", "PATH", "MOCK_CLAUDE_SCENARIO", "MOCK_EXTRA"}) {
    if (const char* v = std::getenv(k))
      env[k] = v;
    else
      env[k] = nullptr;
  }
  std::ofstream f(*g_record_path, std::ios::trunc);
  f << json{{"argv", args}, {"cwd", std::filesystem::current_path().string()}, {"pid", getpid()}, {"env", env}}.dump()
    << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The agent's own options are taken and passed over: the stand-in is started as the agent is.
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: mock-claude [AGENT OPTIONS...]\n"
          "       mock-claude --list\n"
          "  speaks the agent's stream-JSON protocol on standard input and output; each turn plays the\n"
          "  scenario its text names (\"@NAME ...\"), else MOCK_CLAUDE_SCENARIO, else plain_turn;\n"
          "  --list names the scenarios\n");
      return 0;
    }
    if (a == "--list") {
      for (const auto& s : kScenarios) std::printf("%-20s %s\n", s.name, s.about);
      return 0;
    }
    if (a == "--resume" && i + 1 < argc) g_session_id = argv[i + 1];
    if (a == "--model" && i + 1 < argc) g_model = argv[i + 1];
    if (a == "--permission-prompt-tool" && i + 1 < argc) g_prompts_over_stdio = std::string(argv[i + 1]) == "stdio";
  }
  if (const char* r = std::getenv("MOCK_CLAUDE_RECORD")) g_record_path = r;
  write_record_header(argc, argv);
  const char* env_scenario = std::getenv("MOCK_CLAUDE_SCENARIO");

  for (;;) {
    std::optional<json> frame;
    if (!g_pending_frames.empty()) {
      frame = g_pending_frames.front();
      g_pending_frames.pop_front();
    } else {
      frame = read_frame();
    }
    if (!frame) return 0;  // end of input
    if ((*frame).value("type", "") != "user") continue;
    std::string prompt = content_text(*frame);
    std::string name = env_scenario ? env_scenario : "plain_turn";
    if (!prompt.empty() && prompt[0] == '@') {
      const auto sp = prompt.find(' ');
      name = prompt.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
      prompt = sp == std::string::npos ? "" : prompt.substr(sp + 1);
    }
    // A local command is answered whatever the scenario.
    if (!prompt.empty() && prompt[0] == '/') {
      local_command(prompt);
      continue;
    }
    const Scenario* s = find(name);
    if (!s) {
      system_init();
      out({{"type", "result"},
           {"subtype", "error_during_execution"},
           {"is_error", true},
           {"result", "mock-claude: unknown scenario " + name},
           {"session_id", g_session_id}});
      continue;
    }
    s->run(prompt);
  }
}
