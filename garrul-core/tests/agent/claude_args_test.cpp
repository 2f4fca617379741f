/*
 * Checks how a turn request becomes command-line arguments, environment and permission mode, and
 * how user input and permission answers become JSON frames. No process is started: `request`
 * builds a turn, `applied` runs the argument code over a config, and the tests compare the result.
 * Argument lists are compared in order, so moving a flag breaks tests even when its value stays
 * the same.
 */
#include <gtest/gtest.h>

#include "garrul/core/provider/claude.hpp"

namespace claude = garrul::core::provider::claude;
namespace permission = garrul::core::permission;
namespace model = garrul::core::model;
namespace input = garrul::core::input;
using garrul::core::events::SessionId;
using garrul::core::process::ProcessConfig;
using garrul::core::turn::TurnRequest;
using Args = std::vector<std::string>;

namespace {

// Without a mode the permission mode stays unset, which is a case of its own. Tests change single
// fields of the returned request.
TurnRequest request(std::optional<permission::PermissionMode> mode = std::nullopt) {
  TurnRequest r{input::SessionInput::text("hi"),
                SessionId::create(),
                model::Model::Claude(model::ClaudeModel::Opus47LongContext),
                model::ReasoningEffort::Claude(model::ClaudeEffort::XHigh),
                std::nullopt,
                {}};
  r.permission_config.permission_mode = mode;
  return r;
}

// Takes the config by value, so a preset passed in stays unchanged. Whether prompts go over stdio
// is worked out from the same request, as the argument code expects it from its caller.
ProcessConfig applied(const TurnRequest& r, ProcessConfig c = {}) {
  claude::apply_request_args(c, r, claude::prompts_over_stdio(r));
  return c;
}

// What a config without arguments of its own gets first. The last two flags are not added when the
// config already has arguments, as ArgumentsAlreadyThere shows.
const Args kBase = {"--input-format", "stream-json", "--output-format",
                    "stream-json",    "--verbose",   "--include-partial-messages"};

// `a` is a copy, so kBase can be extended again and again.
Args with(Args a, std::initializer_list<const char*> more) {
  for (const char* m : more) a.emplace_back(m);
  return a;
}

}  // namespace

TEST(ClaudeArgs, DontAskConversation) {
  // A mode that prompts puts the prompt tool between the base flags and the model. The mode itself
  // lands in a config field and not in the arguments.
  const auto c = applied(request(permission::PermissionMode::DontAsk));
  EXPECT_EQ(c.args,
            with(kBase, {"--permission-prompt-tool", "stdio", "--model", "claude-opus-4-7[1m]", "--effort", "xhigh"}));
  EXPECT_EQ(c.permission_mode, "dontAsk");
  EXPECT_EQ(c.env.at("CLAUDE_CODE_QUESTION_PREVIEW_FORMAT"), "markdown");
  EXPECT_TRUE(c.keep_stdin_open);
}

TEST(ClaudeArgs, BypassConversationHasNoPromptTool) {
  // An unset mode must act exactly like an explicit bypass.
  for (auto mode :
       {std::optional<permission::PermissionMode>{}, std::optional(permission::PermissionMode::BypassPermissions)}) {
    const auto c = applied(request(mode));
    EXPECT_EQ(c.args, with(kBase, {"--model", "claude-opus-4-7[1m]", "--effort", "xhigh"}));
    EXPECT_EQ(c.permission_mode, "bypassPermissions");
    EXPECT_FALSE(c.env.contains("CLAUDE_CODE_QUESTION_PREVIEW_FORMAT"));
  }
  // A disallowed tool turns prompting on even though the mode is still unset.
  auto r = request();
  r.permission_config.disallowed_tools = {"Bash"};
  EXPECT_TRUE(claude::prompts_over_stdio(r));
}

TEST(ClaudeArgs, ModelsEffortsAndModes) {
  const std::pair<model::ClaudeModel, const char*> models[] = {
      {model::ClaudeModel::Haiku, "haiku"},
      {model::ClaudeModel::Sonnet, "sonnet"},
      {model::ClaudeModel::Opus47, "claude-opus-4-7"},
      {model::ClaudeModel::Opus47LongContext, "claude-opus-4-7[1m]"}};
  for (auto [m, text] : models) EXPECT_EQ(claude::model_arg(m), text);
  const std::pair<model::ClaudeEffort, const char*> efforts[] = {{model::ClaudeEffort::Low, "low"},
                                                                 {model::ClaudeEffort::Medium, "medium"},
                                                                 {model::ClaudeEffort::High, "high"},
                                                                 {model::ClaudeEffort::XHigh, "xhigh"},
                                                                 {model::ClaudeEffort::Max, "max"}};
  for (auto [e, text] : efforts) EXPECT_EQ(claude::effort_arg(e), text);
  const std::pair<permission::PermissionMode, const char*> modes[] = {
      {permission::PermissionMode::Default, "default"},
      {permission::PermissionMode::DontAsk, "dontAsk"},
      {permission::PermissionMode::AcceptEdits, "acceptEdits"},
      {permission::PermissionMode::BypassPermissions, "bypassPermissions"},
      {permission::PermissionMode::Plan, "plan"}};
  // An explicit mode reaches the config under its own name, whether or not it prompts.
  for (auto [mode, text] : modes) EXPECT_EQ(applied(request(mode)).permission_mode, text);
}

TEST(ClaudeArgs, ToolLists) {
  struct Case {
    Args tools, allowed, disallowed;
    Args tail;
  };
  // A tool list gets AskUserQuestion appended, unless it already has it, the tool is disallowed,
  // or the list is "default" or holds an empty entry. {"Read", ""} is joined as "Read,", with the
  // comma kept. An empty list gives no flag at all.
  const std::vector<Case> cases = {
      {{"Read", "Grep"}, {}, {}, {"--tools", "Read,Grep,AskUserQuestion"}},
      {{"Read", "Grep"}, {}, {"AskUserQuestion"}, {"--tools", "Read,Grep", "--disallowedTools", "AskUserQuestion"}},
      {{"default"}, {}, {}, {"--tools", "default"}},
      {{"Read", ""}, {}, {}, {"--tools", "Read,"}},
      {{"AskUserQuestion", "Read"},
       {"Bash(git *)", "Edit"},
       {},
       {"--tools", "AskUserQuestion,Read", "--allowedTools", "Bash(git *),Edit"}},
      {{}, {"Read"}, {}, {"--allowedTools", "Read"}},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.permission_config.tools = c.tools;
    r.permission_config.allowed_tools = c.allowed;
    r.permission_config.disallowed_tools = c.disallowed;
    const auto args = applied(r).args;
    // Tool flags come last, so comparing as many elements as the case expects is enough. The base
    // flags keep the list longer than that tail.
    const Args tail(args.end() - static_cast<long>(c.tail.size()), args.end());
    EXPECT_EQ(tail, c.tail);
    // The mode is unset, yet each case fills at least one tool list, and that alone asks for the
    // prompt tool, once.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--permission-prompt-tool"), 1);
  }
}

TEST(ClaudeArgs, ArgumentsAlreadyThere) {
  struct Case {
    const char* name;
    Args given;
    Args expected;
  };
  // Formats are overwritten where they stand, while a given model or effort is kept; missing flags
  // are appended in a fixed order. In the third case "--verbose" sits in the value slot of
  // "--input-format" and becomes "stream-json", and both "--print" flags are dropped. In the
  // second, the trailing "--input-format" has no value and gains one.
  const std::vector<Case> cases = {
      {"a given model stays",
       {"--model", "sonnet"},
       {"--model", "sonnet", "--input-format", "stream-json", "--output-format", "stream-json", "--effort", "xhigh"}},
      {"an output format is forced",
       {"--output-format", "text", "--input-format"},
       {"--output-format", "stream-json", "--input-format", "stream-json", "--model", "claude-opus-4-7[1m]", "--effort",
        "xhigh"}},
      {"the value after the flag is replaced even when it is a flag",
       {"--input-format", "--verbose", "--print", "--print"},
       {"--input-format", "stream-json", "--output-format", "stream-json", "--model", "claude-opus-4-7[1m]", "--effort",
        "xhigh"}},
      {"a flag with its value in one element does not count",
       {"--model=haiku", "--effort", "low"},
       {"--model=haiku", "--effort", "low", "--input-format", "stream-json", "--output-format", "stream-json",
        "--model", "claude-opus-4-7[1m]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessConfig config;
    config.args = c.given;
    EXPECT_EQ(applied(request(), config).args, c.expected);
  }
  // A prompt tool and a preview format set beforehand win: neither is overwritten, and the flag is
  // not added a second time.
  ProcessConfig preset;
  preset.args = {"--permission-prompt-tool", "mcp"};
  preset.env["CLAUDE_CODE_QUESTION_PREVIEW_FORMAT"] = "html";
  const auto c = applied(request(permission::PermissionMode::Plan), preset);
  EXPECT_EQ(c.args[1], "mcp");
  EXPECT_EQ(std::count(c.args.begin(), c.args.end(), "--permission-prompt-tool"), 1);
  EXPECT_EQ(c.env.at("CLAUDE_CODE_QUESTION_PREVIEW_FORMAT"), "html");
}

TEST(ClaudeArgs, ResumeOnlyWithAProviderSessionId) {
  auto r = request();
  // An empty id counts as none, so "--resume" must not appear; a real id goes after the effort.
  r.provider_session_id = "";
  EXPECT_EQ(applied(r).args, with(kBase, {"--model", "claude-opus-4-7[1m]", "--effort", "xhigh"}));
  r.provider_session_id = "abc";
  EXPECT_EQ(applied(r).args, with(kBase, {"--model", "claude-opus-4-7[1m]", "--effort", "xhigh", "--resume", "abc"}));
}

TEST(ClaudeFrames, UserFrames) {
  auto r = request();
  r.input = input::SessionInput::text("two\nwords \"é\"");
  // In the raw string \n and \" are two characters each, the JSON escapes of the real newline and
  // quotes above. "é" stays as UTF-8, and keys are in alphabetical order.
  EXPECT_EQ(claude::input_to_frame(r), R"({"message":{"content":"two\nwords \"é\"","role":"user"},"type":"user"})");
  // A command gains a leading slash, and a space only before a non-empty argument. Plain text
  // keeps its outer spaces.
  const std::pair<input::SessionInput, const char*> commands[] = {
      {input::SessionInput::slash_command("clear"), "/clear"},
      {input::SessionInput::slash_command("clear", "now"), "/clear now"},
      {input::SessionInput::slash_command("clear", ""), "/clear"},
      {input::SessionInput::text("  as is  "), "  as is  "},
  };
  for (const auto& [in, content] : commands) {
    r.input = in;
    EXPECT_EQ(claude::input_to_content(r), content);
  }
}

TEST(ClaudeFrames, ControlResponses) {
  using garrul::core::json::Object;
  using garrul::core::json::Value;
  Object members;
  members.emplace_back("b", Value(1));
  members.emplace_back("a", Value(2));
  // The members go in as b, a, but the frames below expect a, b: the input's keys are sorted on
  // output, while the frame's own keys keep a fixed order that is not alphabetical.
  const Value unordered(Object(members), garrul::core::json::InDocumentOrder{});
  Object request_members;
  request_members.emplace_back("command", Value("ls"));
  const Value request_input(std::move(request_members));
  // A denial carries its message and leaves out the request's input, although that is passed in.
  // In the next frame, a missing tool use id drops the "toolUseID" key instead of writing null.
  EXPECT_EQ(
      claude::control_response_frame("r1", std::string("tu"), permission::PermissionDecision::deny("no \"way\""),
                                     request_input),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"deny","message":"no \"way\"","toolUseID":"tu"}}})");
  // The agent refuses an allow without an input: the request's own input goes back unchanged.
  EXPECT_EQ(
      claude::control_response_frame("r2", std::nullopt, permission::PermissionDecision::allow(), request_input),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})");
  EXPECT_EQ(
      claude::control_response_frame("r3", std::string("t"), permission::PermissionDecision::allow(), unordered),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r3","response":{"behavior":"allow","updatedInput":{"a":2,"b":1},"toolUseID":"t"}}})");
  // An allow with its own input replaces the request's, so "ls" must not show up in the frame.
  EXPECT_EQ(
      claude::control_response_frame("r4", std::string("t"), permission::PermissionDecision::allow(unordered),
                                     request_input),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r4","response":{"behavior":"allow","updatedInput":{"a":2,"b":1},"toolUseID":"t"}}})");
}
