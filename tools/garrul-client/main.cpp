// garrul-client: sends turns through the program's conversation client (an ephemeral manager over
// libgarrul_ffi) and prints every decoded event on one line. Permission requests are denied with a
// message, or allowed with --allow; questions get each question's first option. Exits 0 when the
// last turn ended ok, 1 when it did not, 2 on a usage error or a failed library call.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/garrul/ClientError.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/command_line.hpp"

namespace garrul = murmelo::garrul;
using garrul::TurnEvent;

namespace {

constexpr const char* kUsage =
    "usage: garrul-client [--mock | --executable PATH] [--model M] [--effort E] [--allow] [--] TEXT...\n"
    "  --mock        the library's demonstration back end instead of the agent\n"
    "  --executable  the agent program to start (default: claude on the search path)\n"
    "  --model       sends \"/model M\" first\n"
    "  --effort      sends \"/effort E\" first\n"
    "  --allow       allows permission requests (they are denied otherwise)\n"
    "  --            ends the options, for a TEXT that begins with \"-\"\n"
    "Each TEXT is one turn. Questions are answered with each question's first option.\n";

constexpr const char* kDenial = "Denied by garrul-client";

// Quotes the text as JSON, so that line breaks and quotation marks in it are escaped and an event
// stays on one line.
std::string asJSONString(std::string_view text) { return garrul::JSONValue(text).dump(); }

// The alternatives are tried in turn, and what remains is taken as Unknown. An alternative added
// to the variant without a branch here would make std::get throw. The overloads for results and
// decisions below work the same way.
std::string describe(const TurnEvent::MessageDelta& delta) {
  using D = TurnEvent::MessageDelta;
  if (const auto* t = std::get_if<D::Text>(&delta.value)) return "text " + asJSONString(t->text);
  if (const auto* t = std::get_if<D::Thinking>(&delta.value)) return "thinking " + asJSONString(t->text);
  if (const auto* t = std::get_if<D::ToolInput>(&delta.value)) return "tool_input " + t->input.dump();
  if (const auto* r = std::get_if<D::Replace>(&delta.value)) return "replace " + asJSONString(r->content);
  const auto& u = std::get<D::Unknown>(delta.value);
  return u.type + " " + u.payload.dump();
}

std::string describe(const garrul::TurnResult& result) {
  using R = garrul::TurnResult;
  if (result.isOk()) return "ok";
  if (std::holds_alternative<R::UserInterrupted>(result.value)) return "user_interrupted";
  if (const auto* e = std::get_if<R::Error>(&result.value)) return std::string("error ") + e->error.what();
  const auto& u = std::get<R::Unknown>(result.value);
  return u.type + " " + u.payload.dump();
}

std::string describe(const garrul::PermissionDecision& decision) {
  using P = garrul::PermissionDecision;
  if (const auto* a = std::get_if<P::Allow>(&decision.value)) {
    // The input is printed only when the decision carries a changed one.
    return a->updatedInput ? "allow " + a->updatedInput->dump() : "allow";
  }
  if (const auto* d = std::get_if<P::Deny>(&decision.value)) return "deny " + asJSONString(d->message);
  const auto& u = std::get<P::Unknown>(decision.value);
  return u.type + " " + u.payload.dump();
}

// The event's type, its seq and its payload in short.
std::string describe(const TurnEvent& event) {
  // Builds the line from the front: the type, the seq if there is one, then whatever the matching
  // branch puts into rest. An event that no branch matches still prints its type and seq, and an
  // empty rest adds no trailing space.
  std::string line(event.type());
  if (auto seq = event.seq()) line += " seq=" + std::to_string(*seq);
  std::string rest;
  if (const auto* e = event.as<TurnEvent::SessionOpened>()) {
    rest = "session=" + e->sessionID.lowercaseString();
  } else if (const auto* e = event.as<TurnEvent::StateChanged>()) {
    rest = std::string(garrul::jsonText(e->state));
  } else if (const auto* e = event.as<TurnEvent::MessageAppended>()) {
    rest = std::string(garrul::jsonText(e->role)) + " " + std::string(garrul::jsonText(e->kind));
  } else if (const auto* e = event.as<TurnEvent::MessageUpdated>()) {
    rest = describe(e->delta);
  } else if (const auto* e = event.as<TurnEvent::ToolUseAppended>()) {
    rest = e->name + " " + e->input.dump();
  } else if (const auto* e = event.as<TurnEvent::ToolResult>()) {
    rest = (e->isError ? "error " : "") + e->output.dump();
  } else if (const auto* e = event.as<TurnEvent::FilesChanged>()) {
    // The separator is added only once something is there, so several changes are parted by single
    // spaces with none at the front.
    for (const auto& c : e->changes) rest += (rest.empty() ? "" : " ") + c.status + " " + c.path;
  } else if (const auto* e = event.as<TurnEvent::ModelChanged>()) {
    rest = e->model.dump();
  } else if (const auto* e = event.as<TurnEvent::EffortChanged>()) {
    rest = e->effort.dump();
  } else if (const auto* e = event.as<TurnEvent::ProviderSessionUpdated>()) {
    rest = e->providerSessionID;
  } else if (const auto* e = event.as<TurnEvent::UnknownStreamEvent>()) {
    rest = e->raw;
  } else if (const auto* e = event.as<TurnEvent::QuestionAsked>()) {
    for (const auto& q : e->questions) rest += (rest.empty() ? "" : " ") + asJSONString(q.prompt);
  } else if (const auto* e = event.as<TurnEvent::QuestionAnswered>()) {
    garrul::JSONValue::Object answers;
    for (const auto& [key, value] : e->answers) answers.emplace(key, value);
    rest = garrul::JSONValue(std::move(answers)).dump();
  } else if (const auto* e = event.as<TurnEvent::PermissionRequested>()) {
    rest = e->request.toolName + " " + e->request.input.dump();
  } else if (const auto* e = event.as<TurnEvent::PermissionResponded>()) {
    rest = describe(e->decision);
  } else if (const auto* e = event.as<TurnEvent::TurnFinished>()) {
    rest = describe(e->result);
  } else if (const auto* e = event.as<TurnEvent::Unknown>()) {
    rest = e->payload.dump();
  }
  if (!rest.empty()) line += " " + rest;
  return line;
}

// Runs turns one after another on one manager. The mark in printed_ is carried from turn to turn
// and not reset, so the output relies on the seq numbers rising across turns.
class Client {
 public:
  Client(std::shared_ptr<garrul::EphemeralManager> manager, bool allow) : manager_(std::move(manager)), allow_(allow) {}

  // Runs one turn; true when it ended ok.
  bool turn(const std::string& text) {
    // Stays false when the stream ends without a finished event, so a turn that breaks off counts
    // as failed.
    bool ok = false;
    drain(manager_->sendEvents(text), &ok);
    return ok;
  }

 private:
  // Prints the stream's events, answering requests on the way. Events that an answer's stream
  // already printed (the turn's later events reach both streams) are printed once.
  void drain(garrul::TurnEventStream stream, bool* ok) {
    // Answering a request opens a second stream, which is drained to its end by recursion before
    // this one goes on. Say this stream prints seq 5, a request, and the answer's stream prints 6
    // to 9: printed_ is then 9, and when this stream delivers 6 to 9 in turn they are skipped.
    while (auto event = stream.next()) {
      // Must stand before the skip below. The finished event may already have been printed by an
      // answer's stream, which was given no ok to set, and this stream's copy of it is then the
      // only one that can report the result.
      if (const auto* finished = event->as<TurnEvent::TurnFinished>(); finished && ok) *ok = finished->result.isOk();
      const auto seq = event->seq();
      // Skipping also keeps a request from being answered twice, as the answers are given further
      // down. Events without a seq, or with seq 0, are exempt and are printed whenever they come.
      if (seq && printed_ && *seq <= *printed_ && *seq != 0) continue;
      std::printf("%s\n", describe(*event).c_str());
      std::fflush(stdout);
      // The max keeps the mark from falling back: a seq 0 after 9 leaves it at 9, where a plain
      // assignment would let 1 to 9 be printed again.
      if (seq) printed_ = std::max(printed_.value_or(0), *seq);
      if (const auto* request = event->as<TurnEvent::PermissionRequested>()) {
        // Only a denial carries a message. An allowed request is answered with the type alone.
        garrul::DecisionMap decision{{"type", allow_ ? "allow" : "deny"}};
        if (!allow_) decision.emplace("message", kDenial);
        // The null says that the result is not wanted from this stream. The outer one reads it
        // from its own copy of the finished event.
        drain(manager_->answerPermissionEvents(request->request.id.uuidString(), decision), nullptr);
      } else if (const auto* question = event->as<TurnEvent::QuestionAsked>()) {
        // The answers are keyed by the prompt, so two questions with the same prompt share one
        // entry and the later one decides it. A question without options gets an empty answer.
        std::map<std::string, std::string> answers;
        for (const auto& q : question->questions) {
          answers[q.prompt] = q.options.empty() ? std::string() : q.options.front().label;
        }
        drain(manager_->answerQuestionEvents(question->id.uuidString(), answers), nullptr);
      }
    }
  }

  std::shared_ptr<garrul::EphemeralManager> manager_;
  bool allow_;
  // The highest seq printed so far, empty until the first event that has one.
  std::optional<std::uint64_t> printed_;
};

}  // namespace

int main(int argc, char** argv) {
  bool mock = false;
  bool allow = false;
  std::optional<std::string> executable, model, effort;
  std::vector<std::string> texts;
  support::Arguments args(argc, argv);
  while (args.next()) {
    // Both are worked out before the chain of tests, because the shared branch below needs them
    // again to name the option and to choose its variable.
    const bool m = args.is_with_value("--model");
    const bool e = args.is_with_value("--effort");
    if (args.is("--mock")) {
      mock = true;
    } else if (args.is("--allow")) {
      allow = true;
    } else if (m || e || args.is_with_value("--executable")) {
      const std::string_view name = m ? "--model" : e ? "--effort" : "--executable";
      const std::optional<std::string_view> v = args.value();
      if (!v) return support::usage_error("garrul-client", support::missing_value(name), kUsage);
      (m ? model : e ? effort : executable) = std::string(*v);
    } else if (args.is_help()) {
      return support::print_help(kUsage);
    } else if (args.is_operand()) {
      texts.emplace_back(args.current());
    } else {
      return support::usage_error("garrul-client", args.unknown(), kUsage);
    }
  }
  // Checked even when --model or --effort is given, as those alone make no turn worth reporting.
  // It also ensures that the loop at the end runs at least once.
  if (texts.empty()) return support::usage_error("garrul-client", "a TEXT is needed", kUsage);
  // Tested after all arguments are read, so the order in which the two are given does not matter.
  if (mock && executable)
    return support::usage_error("garrul-client", "--mock and --executable exclude each other", kUsage);

  try {
    // The agent asks before it uses a tool, so that the decision above is what happens.
    const garrul::PermissionConfig permissions{{}, {}, {}, "default"};
    auto manager = mock ? garrul::EphemeralManager::createMock(permissions)
                   : executable
                       ? garrul::EphemeralManager::create(garrul::ClaudeExecutable::path(*executable), permissions)
                       : garrul::EphemeralManager::create(garrul::ClaudeExecutable(), permissions);
    Client client(manager, allow);
    // The settings go out as turns of their own ahead of the texts: with --model, --effort and two
    // texts there are four turns, each waited for before the next.
    std::vector<std::string> turns;
    if (model) turns.push_back("/model " + *model);
    if (effort) turns.push_back("/effort " + *effort);
    turns.insert(turns.end(), texts.begin(), texts.end());
    bool ok = false;
    // Each turn overwrites ok, so the last one alone decides the exit code. A failed turn, even a
    // refused /model, does not stop those after it.
    for (const auto& t : turns) ok = client.turn(t);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "garrul-client: %s\n", e.what());
    // Kept apart from the 1 of a turn that ended badly, so a caller can tell a failed call from a
    // failed turn.
    return 2;
  }
}
