// prompt-rewrite: one rewrite of a transcript through the app's prompt
// rewriter, with the answer printed as it streams, then "done", "cancelled"
// (Ctrl-C cancels), or the error text and the kind of advice it gets.
//
//   prompt-rewrite [--mock | --executable PATH] [--model M] [--effort E] [--prompt TEXT] [--] TRANSCRIPT
//
// Without --mock or --executable the agent program is searched for as the
// app searches for it.
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "murmelo/async/EventLoop.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/prompt/AgentPromptRewriter.hpp"
#include "murmelo/prompt/PromptErrorAdvice.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/command_line.hpp"

namespace {

std::atomic<bool> g_interrupted{false};

constexpr std::string_view kUsage =
    "usage: prompt-rewrite [--mock | --executable PATH] [--model opus|sonnet|haiku] [--effort low|medium|high]\n"
    "                      [--prompt TEXT] [--] TRANSCRIPT\n"
    "  rewrites TRANSCRIPT through the app's prompt rewriter and prints the answer as it streams;\n"
    "  --: ends the options, for a TRANSCRIPT that begins with \"-\"\n";

int usage(const std::string& problem) { return support::usage_error("prompt-rewrite", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  using namespace murmelo;
  bool mock = false;
  std::optional<std::string> executable;
  PromptModeGroup group;
  group.id = Uuid::random();
  group.name = "prompt-rewrite";
  group.prompt = "Rewrite the transcript as a clean, efficient prompt for a coding agent.";
  std::optional<std::string> transcript;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    const auto value = [&args](std::string_view option) -> std::optional<std::string> {
      if (!args.is_with_value(option)) return std::nullopt;
      const std::optional<std::string_view> given = args.value();
      if (!given) std::exit(usage(support::missing_value(option)));
      return std::string(*given);
    };
    if (args.is("--mock")) {
      mock = true;
    } else if (const auto path = value("--executable")) {
      executable = *path;
    } else if (const auto name = value("--model")) {
      const auto model = promptModelFromRaw(*name);
      if (!model) return usage("unknown model '" + *name + "'");
      group.model = *model;
    } else if (const auto name = value("--effort")) {
      const auto effort = promptEffortFromRaw(*name);
      if (!effort) return usage("unknown effort '" + *name + "'");
      group.effort = *effort;
    } else if (const auto text = value("--prompt")) {
      group.prompt = *text;
    } else if (args.is_operand() && !transcript) {
      transcript = std::string(args.current());
    } else {
      return usage(args.unknown());
    }
  }
  if (!transcript) return usage("TRANSCRIPT is needed");
  if (mock && executable) return usage("--mock and --executable exclude each other");

  EventLoop loop;
  testing::MemoryUserDefaults defaults(loop);
  // A stored location is the locator's second choice: it takes --executable
  // that way. The library's own stand-in needs no program, but the rewriter
  // asks for one first: this tool is an executable file it can name.
  if (executable) {
    defaults.set(defaults_keys::kCachedClaudePath, *executable);
  } else if (mock) {
    defaults.set(defaults_keys::kCachedClaudePath, std::string("/proc/self/exe"));
  }
  AgentPromptRewriter rewriter(loop, ClaudeLocator(defaults), mock ? mockRewriteManagers() : claudeRewriteManagers());

  auto revision = PromptRevision::make(*transcript, group);
  std::string printed;
  const Subscription streaming = revision->revisedPrompt.observe([&](const std::string& text) {
    if (text.starts_with(printed)) {
      std::fputs(text.c_str() + printed.size(), stdout);
    } else {
      std::fputs("\n[the answer starts afresh]\n", stdout);
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
    printed = text;
  });
  std::signal(SIGINT, [](int) { g_interrupted = true; });

  rewriter.start(revision);
  while (!revision->task->isDone()) {
    loop.runUntil([&] { return revision->task->isDone() || g_interrupted.load(); }, std::chrono::milliseconds(100));
    if (g_interrupted.exchange(false)) revision->task->cancel();
  }
  if (!printed.empty()) std::fputc('\n', stdout);
  if (const auto& error = revision->errorMessage.get()) {
    std::printf("%s\nadvice: %s\n", error->c_str(), std::string(kindName(PromptErrorAdvice::classify(*error))).c_str());
    return 1;
  }
  std::puts(revision->task->isCancelled() ? "cancelled" : "done");
  return 0;
}
