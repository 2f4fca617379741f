// garrul-turn: runs one turn through the Claude provider against an agent
// program (the real `claude`, or build/bin/mock-claude) and prints every turn
// event as one JSON line. Exits 0 when the turn ends "ok", 1 otherwise.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "garrul/core/log/log.hpp"
#include "garrul/core/provider/claude.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/task.hpp"
#include "support/command_line.hpp"

namespace core = garrul::core;
namespace claude = garrul::core::provider::claude;
namespace events = garrul::core::events;
namespace permission = garrul::core::permission;
namespace model = garrul::core::model;
namespace rt = garrul::core::rt;

namespace {

// The names and defaults listed here are only text: the defaults are set in main, and the names
// accepted are what json_name and permission::text return for the values main lists. A change
// there has to be repeated here.
constexpr const char* kUsage =
    "usage: garrul-turn --executable PATH [--model M] [--effort E] [--permission-mode MODE] [--allow] [--verbose] "
    "[--] TEXT\n"
    "  --model            haiku, sonnet, opus47, opus47_long_context (default opus47_long_context)\n"
    "  --effort           low, medium, high, x_high, max (default x_high)\n"
    "  --permission-mode  default, dontAsk, acceptEdits, bypassPermissions, plan\n"
    "  --allow            allow permission requests (they are denied otherwise); the agent asks\n"
    "                     only under a permission mode other than bypassPermissions\n"
    "  --verbose          print the core's log records on standard error\n"
    "  --                 ends the options, for a TEXT that begins with \"-\"\n"
    "Questions of the agent are answered with each question's first option.\n"
    "Ctrl-C cancels the turn.\n";

// Finds the value whose json_name equals the whole of `name`, or nothing when none does. The
// array's length is deduced, so a caller only lists the values it accepts; any enum with a
// json_name overload fits, which is how main uses it for both models and efforts.
template <class E, std::size_t N>
std::optional<E> by_name(std::string_view name, const E (&values)[N]) {
  for (E v : values) {
    if (model::json_name(v) == name) return v;
  }
  return std::nullopt;
}

// Prints every event, answers permission requests and questions, and notes the end.
class PrintingSink final : public core::turn::TurnSink {
 public:
  // The sink shares ownership of the provider because the answers it spawns go back through it.
  PrintingSink(std::shared_ptr<claude::ClaudeProvider> provider, events::SessionId session, bool allow)
      : provider_(std::move(provider)), session_(session), allow_(allow) {}

  rt::Task<void> emit(events::TurnEvent event) override {
    // Written and flushed before the event is acted on, so a reader at the other end of a pipe has
    // the request before any answer to it takes effect. Without the flush, piped output would sit
    // in stdio's buffer.
    const std::string line = event.to_json();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (auto* p = std::get_if<events::TurnEvent::PermissionRequested>(&event.value)) {
      auto decision = allow_ ? permission::PermissionDecision::allow()
                             : permission::PermissionDecision::deny("Denied by garrul-turn");
      // Spawned rather than awaited, so emit returns without waiting for the provider to take the
      // answer.
      rt::spawn(answer_permission(provider_, session_, p->request.id, std::move(decision)));
    } else if (auto* q = std::get_if<events::TurnEvent::QuestionAsked>(&event.value)) {
      events::Answers answers;
      // Answers are keyed by the question's own text. A question without options gets an empty
      // string, since front() needs at least one element.
      for (const auto& prompt : q->questions) {
        answers[prompt.prompt] = prompt.options.empty() ? std::string() : prompt.options.front().label;
      }
      rt::spawn(answer_question(provider_, session_, q->id, std::move(answers)));
    } else if (auto* f = std::get_if<events::TurnEvent::TurnFinished>(&event.value)) {
      // The result is stored before the token is cancelled: cancelling wakes main, which then
      // reads ok() for the exit status.
      ok_ = f->result.kind == events::TurnResult::Kind::Ok;
      done_.cancel();
    }
    co_return;
  }

  rt::CancellationToken done() const { return done_; }
  bool ok() const { return ok_; }

 private:
  // Static, with everything passed by value, so that the coroutine's frame holds its own provider
  // reference and data and does not depend on the sink or the event that caused it. A refused
  // answer is only reported; the turn goes on and its result still decides the exit status.
  static rt::Task<void> answer_permission(std::shared_ptr<claude::ClaudeProvider> p, events::SessionId s,
                                          permission::PermissionRequestId id, permission::PermissionDecision d) {
    auto r = co_await p->answer_permission(s, id, std::move(d));
    if (!r) std::fprintf(stderr, "garrul-turn: answer failed: %s\n", r.error().to_string().c_str());
  }
  static rt::Task<void> answer_question(std::shared_ptr<claude::ClaudeProvider> p, events::SessionId s,
                                        events::QuestionId id, events::Answers answers) {
    auto r = co_await p->answer_question(s, id, std::move(answers));
    if (!r) std::fprintf(stderr, "garrul-turn: answer failed: %s\n", r.error().to_string().c_str());
  }

  std::shared_ptr<claude::ClaudeProvider> provider_;
  events::SessionId session_;
  bool allow_;
  // Used as a one-time "turn finished" signal, not to cancel anything: emit cancels it and main
  // waits on the copy that done() returns.
  rt::CancellationToken done_;
  // Atomic because emit may set it on another thread than the one main reads it from. It stays
  // false unless the turn ends with Ok.
  std::atomic<bool> ok_{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> executable;
  std::optional<std::string> text;
  model::ClaudeModel claude_model = model::ClaudeModel::Opus47LongContext;
  model::ClaudeEffort effort = model::ClaudeEffort::XHigh;
  // Left empty when the option is not given, and handed to the request that way, so no mode is
  // made up here.
  std::optional<permission::PermissionMode> mode;
  bool allow = false;
  bool verbose = false;
  support::Arguments args(argc, argv);
  while (args.next()) {
    // Copied before value() is called, because the error text for a missing value names the
    // option.
    const std::string a(args.current());
    auto value = [&]() -> std::string {
      const std::optional<std::string_view> given = args.value();
      // The lambda must return a string and cannot return from main, so a missing value ends the
      // process here with usage_error's status.
      if (!given) std::exit(support::usage_error("garrul-turn", support::missing_value(a), kUsage));
      return std::string(*given);
    };
    if (args.is_with_value("--executable")) {
      executable = value();
    } else if (args.is_with_value("--model")) {
      const std::string v = value();
      const model::ClaudeModel all[] = {model::ClaudeModel::Haiku, model::ClaudeModel::Sonnet,
                                        model::ClaudeModel::Opus47, model::ClaudeModel::Opus47LongContext};
      auto m = by_name(v, all);
      if (!m) return support::usage_error("garrul-turn", "unknown model '" + v + "'", kUsage);
      claude_model = *m;
    } else if (args.is_with_value("--effort")) {
      const std::string v = value();
      const model::ClaudeEffort all[] = {model::ClaudeEffort::Low, model::ClaudeEffort::Medium,
                                         model::ClaudeEffort::High, model::ClaudeEffort::XHigh,
                                         model::ClaudeEffort::Max};
      auto e = by_name(v, all);
      if (!e) return support::usage_error("garrul-turn", "unknown effort '" + v + "'", kUsage);
      effort = *e;
    } else if (args.is_with_value("--permission-mode")) {
      const std::string v = value();
      for (auto m : {permission::PermissionMode::Default, permission::PermissionMode::DontAsk,
                     permission::PermissionMode::AcceptEdits, permission::PermissionMode::BypassPermissions,
                     permission::PermissionMode::Plan}) {
        if (permission::text(m) == v) mode = m;
      }
      if (!mode) return support::usage_error("garrul-turn", "unknown permission mode '" + v + "'", kUsage);
    } else if (args.is("--allow")) {
      allow = true;
    } else if (args.is("--verbose")) {
      verbose = true;
    } else if (args.is_help()) {
      return support::print_help(kUsage);
    } else if (!text && args.is_operand()) {
      text = a;
    } else {
      return support::usage_error("garrul-turn", args.unknown(), kUsage);
    }
  }
  if (!executable || !text) {
    return support::usage_error("garrul-turn", !executable ? "--executable is needed" : "a TEXT is needed", kUsage);
  }
  if (verbose) {
    core::log::set_observer([](core::log::Level, std::string_view category, std::string_view message) {
      // The views need not end in a zero byte, so each is printed with its length, which printf
      // takes as an int.
      std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(category.size()), category.data(),
                   static_cast<int>(message.size()), message.data());
    });
  }

  // Ctrl-C cancels the turn instead of ending the tool (and its child) at once.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Done before the provider is made and the waiting thread is started, because a new thread
  // inherits its creator's mask. A thread started earlier could still take the signal and end the
  // process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  core::process::ProcessConfig config;
  config.program = *executable;
  auto provider = std::make_shared<claude::ClaudeProvider>(config);
  const auto session = events::SessionId::create();
  core::turn::TurnRequest request{
      core::input::SessionInput::text(*text), session,      model::Model::Claude(claude_model),
      model::ReasoningEffort::Claude(effort), std::nullopt, {}};
  request.permission_config.permission_mode = mode;
  auto sink = std::make_shared<PrintingSink>(provider, session, allow);

  // Returns once the turn has been started, not when it has ended; the events, the end included,
  // arrive through the sink.
  auto handle = rt::block_on(provider->start_turn(std::move(request), sink));
  // sigwait takes the blocked signal as an ordinary return value, so cancel() runs in a normal
  // thread and not in a signal handler. The thread is detached because a turn that ends by itself
  // leaves it waiting until the process exits.
  std::thread([handle, set] {
    int sig = 0;
    sigwait(&set, &sig);
    handle.cancel();
  }).detach();
  // Waits for TurnFinished even after Ctrl-C, so the last events are still printed. The token is a
  // parameter, not a capture, and so lives in the coroutine's own frame.
  rt::block_on([](rt::CancellationToken done) -> rt::Task<void> { co_await done.cancelled(); }(sink->done()));
  // Waited for, so that the reset has completed before main returns and the process ends.
  rt::block_on(provider->reset_session(session));
  return sink->ok() ? 0 : 1;
}
