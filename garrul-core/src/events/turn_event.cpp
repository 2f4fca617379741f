#include "garrul/core/events/turn_event.hpp"

#include <fmt/format.h>

#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::events {

namespace {

using json::Field;

constexpr std::array<Field, 2> kSessionOpened{{{"session_id"}, {"snapshot"}}};
constexpr std::array<Field, 2> kStateChanged{{{"seq"}, {"state"}}};
constexpr std::array<Field, 4> kMessageAppended{{{"seq"}, {"id"}, {"role"}, {"kind"}}};
constexpr std::array<Field, 3> kMessageUpdated{{{"seq"}, {"id"}, {"delta"}}};
constexpr std::array<Field, 5> kToolUseAppended{{{"seq"}, {"id"}, {"message_id"}, {"name"}, {"input"}}};
constexpr std::array<Field, 4> kToolResult{{{"seq"}, {"id"}, {"output"}, {"is_error"}}};
constexpr std::array<Field, 2> kFilesChanged{{{"seq"}, {"changes"}}};
constexpr std::array<Field, 2> kModelChanged{{{"seq"}, {"model"}}};
constexpr std::array<Field, 2> kEffortChanged{{{"seq"}, {"effort"}}};
constexpr std::array<Field, 2> kProviderSessionUpdated{{{"seq"}, {"provider_session_id"}}};
constexpr std::array<Field, 2> kUnknownStreamEvent{{{"seq"}, {"raw"}}};
constexpr std::array<Field, 3> kQuestionAsked{{{"seq"}, {"id"}, {"questions"}}};
constexpr std::array<Field, 3> kQuestionAnswered{{{"seq"}, {"id"}, {"answers"}}};
constexpr std::array<Field, 2> kPermissionRequested{{{"seq"}, {"request"}}};
constexpr std::array<Field, 3> kPermissionResponded{{{"seq"}, {"id"}, {"decision"}}};
constexpr std::array<Field, 2> kTurnFinished{{{"seq"}, {"result"}}};

// The writer of one variant's fields after "type" (and "seq").
struct FieldWriter {
  std::string& out;

  void operator()(const TurnEvent::SessionOpened& e) {
    out += ",\"session_id\":";
    json::write_id(out, e.session_id);
    out += ",\"snapshot\":";
    e.snapshot->serialize(out);
  }
  void operator()(const TurnEvent::StateChanged& e) {
    out += ",\"state\":";
    write_json(out, e.state);
  }
  void operator()(const TurnEvent::MessageAppended& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"role\":";
    write_json(out, e.role);
    out += ",\"kind\":";
    write_json(out, e.kind);
  }
  void operator()(const TurnEvent::MessageUpdated& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"delta\":";
    e.delta.serialize(out);
  }
  void operator()(const TurnEvent::ToolUseAppended& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"message_id\":";
    json::write_id(out, e.message_id);
    out += ",\"name\":";
    json::write_string(out, e.name);
    out += ",\"input\":";
    json::write(out, e.input);
  }
  void operator()(const TurnEvent::ToolResult& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"output\":";
    json::write(out, e.output);
    out += ",\"is_error\":";
    out += e.is_error ? "true" : "false";
  }
  void operator()(const TurnEvent::FilesChanged& e) {
    out += ",\"changes\":[";
    for (std::size_t i = 0; i < e.changes.size(); ++i) {
      if (i) out += ',';
      e.changes[i].serialize(out);
    }
    out += ']';
  }
  void operator()(const TurnEvent::ModelChanged& e) {
    out += ",\"model\":";
    e.model.serialize(out);
  }
  void operator()(const TurnEvent::EffortChanged& e) {
    out += ",\"effort\":";
    e.effort.serialize(out);
  }
  void operator()(const TurnEvent::ProviderSessionUpdated& e) {
    out += ",\"provider_session_id\":";
    json::write_string(out, e.provider_session_id);
  }
  void operator()(const TurnEvent::UnknownStreamEvent& e) {
    out += ",\"raw\":";
    json::write_string(out, e.raw);
  }
  void operator()(const TurnEvent::QuestionAsked& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"questions\":";
    write_questions(out, e.questions);
  }
  void operator()(const TurnEvent::QuestionAnswered& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"answers\":{";
    bool first = true;
    for (const auto& [key, answer] : e.answers) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, key);
      out += ':';
      json::write_string(out, answer);
    }
    out += '}';
  }
  void operator()(const TurnEvent::PermissionRequested& e) {
    out += ",\"request\":";
    e.request.serialize(out);
  }
  void operator()(const TurnEvent::PermissionResponded& e) {
    out += ",\"id\":";
    json::write_id(out, e.id);
    out += ",\"decision\":";
    e.decision.serialize(out);
  }
  void operator()(const TurnEvent::TurnFinished& e) {
    out += ",\"result\":";
    e.result.serialize(out);
  }
};

// Reads the members (or elements) held by the tag pass into the variant `V`.
template <class V, std::size_t N, class F>
json::ReadResult<TurnEvent> read_variant(json::Deserializer& outer, json::Value& rest, std::string_view name,
                                         const std::array<Field, N>& fields, F&& read_field) {
  V v{};
  std::string expecting = fmt::format("struct variant TurnEvent::{}", name);
  auto status = json::read_held(outer, rest, [&](json::Deserializer& d) {
    return json::read_struct(d, expecting, fields,
                             [&](std::size_t i, json::Deserializer& f) { return read_field(v, i, f); });
  });
  if (!status) return fail(std::move(status).error());
  return TurnEvent{std::move(v)};
}

json::ReadStatus read_seq(std::uint64_t& seq, json::Deserializer& f) { return json::assign(seq, json::read_u64(f)); }

json::ReadResult<TurnEvent> read_variant_at(std::size_t index, json::Deserializer& d, json::Value& rest) {
  using E = TurnEvent;
  using json::assign;
  using json::ReadStatus;
  switch (index) {
    case 0:
      return read_variant<E::SessionOpened>(
          d, rest, "SessionOpened", kSessionOpened,
          [](E::SessionOpened& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return assign(v.session_id, json::read_id<SessionIdTag>(f));
            auto s = session::SessionSnapshot::from_json_boxed(f);
            if (!s) return fail(std::move(s).error());
            v.snapshot = Box<session::SessionSnapshot>(std::move(*s));
            return {};
          });
    case 1:
      return read_variant<E::StateChanged>(d, rest, "StateChanged", kStateChanged,
                                           [](E::StateChanged& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
                                             if (i == 0) return read_seq(v.seq, f);
                                             return assign(v.state, read_session_state(f));
                                           });
    case 2:
      return read_variant<E::MessageAppended>(
          d, rest, "MessageAppended", kMessageAppended,
          [](E::MessageAppended& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<MessageIdTag>(f));
              case 2: return assign(v.role, read_role(f));
              default: return assign(v.kind, read_message_kind(f));
            }
          });
    case 3:
      return read_variant<E::MessageUpdated>(
          d, rest, "MessageUpdated", kMessageUpdated,
          [](E::MessageUpdated& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<MessageIdTag>(f));
              default: return assign(v.delta, MessageDelta::deserialize(f));
            }
          });
    case 4:
      return read_variant<E::ToolUseAppended>(
          d, rest, "ToolUseAppended", kToolUseAppended,
          [](E::ToolUseAppended& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<ToolUseIdTag>(f));
              case 2: return assign(v.message_id, json::read_id<MessageIdTag>(f));
              case 3: return assign(v.name, json::read_string(f));
              default: return assign(v.input, json::read_value(f));
            }
          });
    case 5:
      return read_variant<E::ToolResult>(d, rest, "ToolResult", kToolResult,
                                         [](E::ToolResult& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
                                           switch (i) {
                                             case 0: return read_seq(v.seq, f);
                                             case 1: return assign(v.id, json::read_id<ToolUseIdTag>(f));
                                             case 2: return assign(v.output, json::read_value(f));
                                             default: return assign(v.is_error, json::read_bool(f));
                                           }
                                         });
    case 6:
      return read_variant<E::FilesChanged>(
          d, rest, "FilesChanged", kFilesChanged,
          [](E::FilesChanged& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return read_seq(v.seq, f);
            return assign(v.changes, json::read_list<session::FileChange>(f, session::FileChange::deserialize));
          });
    case 7:
      return read_variant<E::ModelChanged>(d, rest, "ModelChanged", kModelChanged,
                                           [](E::ModelChanged& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
                                             if (i == 0) return read_seq(v.seq, f);
                                             return assign(v.model, model::Model::deserialize(f));
                                           });
    case 8:
      return read_variant<E::EffortChanged>(
          d, rest, "EffortChanged", kEffortChanged,
          [](E::EffortChanged& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return read_seq(v.seq, f);
            return assign(v.effort, model::ReasoningEffort::deserialize(f));
          });
    case 9:
      return read_variant<E::ProviderSessionUpdated>(
          d, rest, "ProviderSessionUpdated", kProviderSessionUpdated,
          [](E::ProviderSessionUpdated& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return read_seq(v.seq, f);
            return assign(v.provider_session_id, json::read_string(f));
          });
    case 10:
      return read_variant<E::UnknownStreamEvent>(
          d, rest, "UnknownStreamEvent", kUnknownStreamEvent,
          [](E::UnknownStreamEvent& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return read_seq(v.seq, f);
            return assign(v.raw, json::read_string(f));
          });
    case 11:
      return read_variant<E::QuestionAsked>(
          d, rest, "QuestionAsked", kQuestionAsked,
          [](E::QuestionAsked& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<QuestionIdTag>(f));
              default: return assign(v.questions, read_questions(f));
            }
          });
    case 12:
      return read_variant<E::QuestionAnswered>(
          d, rest, "QuestionAnswered", kQuestionAnswered,
          [](E::QuestionAnswered& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<QuestionIdTag>(f));
              default: return assign(v.answers, json::read_string_map(f));
            }
          });
    case 13:
      return read_variant<E::PermissionRequested>(
          d, rest, "PermissionRequested", kPermissionRequested,
          [](E::PermissionRequested& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            if (i == 0) return read_seq(v.seq, f);
            return assign(v.request, permission::PermissionRequest::deserialize(f));
          });
    case 14:
      return read_variant<E::PermissionResponded>(
          d, rest, "PermissionResponded", kPermissionResponded,
          [](E::PermissionResponded& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
            switch (i) {
              case 0: return read_seq(v.seq, f);
              case 1: return assign(v.id, json::read_id<permission::PermissionRequestIdTag>(f));
              default: return assign(v.decision, permission::PermissionDecision::deserialize(f));
            }
          });
    default:
      return read_variant<E::TurnFinished>(d, rest, "TurnFinished", kTurnFinished,
                                           [](E::TurnFinished& v, std::size_t i, json::Deserializer& f) -> ReadStatus {
                                             if (i == 0) return read_seq(v.seq, f);
                                             return assign(v.result, TurnResult::deserialize(f));
                                           });
  }
}

}  // namespace

std::optional<std::uint64_t> TurnEvent::seq() const noexcept {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, SessionOpened>) {
          return std::nullopt;
        } else {
          return e.seq;
        }
      },
      value);
}

void TurnEvent::set_seq(std::uint64_t seq) noexcept {
  std::visit(
      [seq](auto& e) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, SessionOpened>) e.seq = seq;
      },
      value);
}

void TurnEvent::to_json(std::string& out) const {
  // "type" comes first, always: readers of the text may rely on the prefix, whatever the
  // event carries inside (a tool input may hold "type":"turn_finished" itself).
  out += "{\"type\":";
  json::write_string(out, tag());
  if (auto s = seq()) {
    out += ",\"seq\":";
    json::write_u64(out, *s);
  }
  std::visit(FieldWriter{out}, value);
  out += '}';
}

std::string TurnEvent::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

json::Value TurnEvent::to_value() const { return json::parse(to_json(), json::kOwnTextMaxDepth).value(); }

json::ReadResult<std::size_t> TurnEvent::match_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return fail(json::unknown_variant(tag, kTags));
}

json::ReadResult<TurnEvent> TurnEvent::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum TurnEvent", kTags});
  if (!tagged) return fail(std::move(tagged).error());
  return read_variant_at(tagged->index, d, tagged->rest);
}

json::ReadResult<TurnEvent> TurnEvent::from_json(std::string_view text) {
  TurnEvent event;
  auto status = json::read_text(text, [&](json::Deserializer& d) { return json::assign(event, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return event;
}

json::ReadResult<Answers> answers_from_json(std::string_view text) {
  Answers answers;
  auto status =
      json::read_text(text, [&](json::Deserializer& d) { return json::assign(answers, json::read_string_map(d)); });
  if (!status) return fail(std::move(status).error());
  return answers;
}

}  // namespace garrul::core::events
