/*
 * Folds turn events into a session snapshot. apply picks a branch by the type of the event: some
 * set a field, others append a message or edit the one with a given id. MessageIndex spares the
 * walk over a long list by remembering where each id first stands, and catches up with appended
 * messages at the next lookup. The two public overloads differ in whether they use such an index.
 */
#include "garrul/core/session/apply_event.hpp"

#include <type_traits>

#include "garrul/core/json/write.hpp"

namespace garrul::core::session {

namespace {

using events::MessageKind;
using events::Role;
using events::SessionState;
using events::TurnEvent;

Message new_message(events::MessageId id, Role role, MessageKind kind) {
  Message m;
  m.id = id;
  m.role = role;
  m.kind = kind;
  return m;
}

// The first message with the id: through the index when there is one, else by a walk over the list.
Message* find_message(SessionSnapshot& s, const events::MessageId& id, MessageIndex* index) {
  if (index) return index->find(s.messages, id);
  for (auto& m : s.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

json::Value answers_to_value(const events::Answers& answers) {
  json::Object members;
  members.reserve(answers.size());
  for (const auto& [key, text] : answers) members.emplace_back(key, json::Value(text));
  return json::Value(std::move(members));
}

// index may be null; otherwise it must be the one kept for this snapshot's messages. An event type
// without a branch fails to build at the static_assert.
void apply(SessionSnapshot& s, const TurnEvent& event, MessageIndex* index) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TurnEvent::SessionOpened>) {
          s = *e.snapshot;
          // The positions belong to the replaced list, and a new list of the same or greater
          // length would not show find that they are out of date.
          if (index) index->clear();
        } else if constexpr (std::is_same_v<E, TurnEvent::StateChanged>) {
          s.state = e.state;
        } else if constexpr (std::is_same_v<E, TurnEvent::MessageAppended>) {
          s.messages.push_back(new_message(e.id, e.role, e.kind));
        } else if constexpr (std::is_same_v<E, TurnEvent::MessageUpdated>) {
          Message* m = find_message(s, e.id, index);
          // An update for a message the snapshot does not hold is dropped.
          if (!m) return;
          std::visit(
              [&](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, events::MessageDelta::Text> ||
                              std::is_same_v<D, events::MessageDelta::Thinking>) {
                  // Text and thinking come in pieces and are joined, "Hel" and "lo" to "Hello";
                  // the other deltas replace what was there.
                  m->content += d.text;
                } else if constexpr (std::is_same_v<D, events::MessageDelta::ToolInput>) {
                  m->input = d.input;
                } else {
                  m->content = d.content;
                }
              },
              e.delta.value);
        } else if constexpr (std::is_same_v<E, TurnEvent::ToolUseAppended>) {
          // If the message was announced before, it is completed in place, with its content left
          // alone; otherwise the tool use brings its own message.
          if (Message* m = find_message(s, e.message_id, index)) {
            m->tool_use_id = e.id;
            m->tool_name = e.name;
            m->input = e.input;
          } else {
            Message n = new_message(e.message_id, Role::Assistant, MessageKind::ToolUse);
            n.content = e.name;
            n.tool_name = e.name;
            n.tool_use_id = e.id;
            n.input = e.input;
            s.messages.push_back(std::move(n));
          }
        } else if constexpr (std::is_same_v<E, TurnEvent::ToolResult>) {
          // The message gets an id of its own, since e.id names the tool use; that one is kept in
          // result_for_tool_use_id to tie the result to its call.
          Message n = new_message(events::MessageId::create(), Role::Tool, MessageKind::ToolResult);
          n.content = json::to_string(e.output);
          n.result_for_tool_use_id = e.id;
          n.is_error = e.is_error;
          s.messages.push_back(std::move(n));
        } else if constexpr (std::is_same_v<E, TurnEvent::FilesChanged>) {
          Message n = new_message(events::MessageId::create(), Role::System, MessageKind::FileChange);
          n.content = "Changed files";
          n.file_changes = e.changes;
          s.messages.push_back(std::move(n));
        } else if constexpr (std::is_same_v<E, TurnEvent::ModelChanged>) {
          s.model = e.model;
        } else if constexpr (std::is_same_v<E, TurnEvent::EffortChanged>) {
          s.effort = e.effort;
        } else if constexpr (std::is_same_v<E, TurnEvent::ProviderSessionUpdated>) {
          s.provider_session_id = e.provider_session_id;
        } else if constexpr (std::is_same_v<E, TurnEvent::QuestionAsked>) {
          s.state = SessionState::AwaitingUserQuestion;
          Message n = new_message(events::MessageId::create(), Role::Assistant, MessageKind::Question);
          // The content shows the first prompt alone; the full list of questions goes into the
          // input.
          if (!e.questions.empty()) n.content = e.questions.front().prompt;
          n.input = events::questions_to_value(e.questions);
          s.messages.push_back(std::move(n));
        } else if constexpr (std::is_same_v<E, TurnEvent::QuestionAnswered>) {
          s.state = SessionState::Streaming;
          Message n = new_message(events::MessageId::create(), Role::User, MessageKind::Question);
          // std::map keeps its keys in byte order, which is the order the content lists them in.
          bool first = true;
          // Just the answers are listed, not their keys: a to "x" and b to "y" gives "x, y". The
          // keys are kept in the input.
          for (const auto& [key, text] : e.answers) {
            if (!first) n.content += ", ";
            n.content += text;
            first = false;
          }
          n.input = answers_to_value(e.answers);
          s.messages.push_back(std::move(n));
        } else if constexpr (std::is_same_v<E, TurnEvent::PermissionRequested>) {
          // The snapshot notes only that the turn is waiting and gets no message; the session
          // keeps the request itself among its pending permissions.
          s.state = SessionState::AwaitingTool;
        } else if constexpr (std::is_same_v<E, TurnEvent::PermissionResponded>) {
          s.state = SessionState::Streaming;
        } else {
          // unknown_stream_event and turn_finished leave the snapshot as it is.
          static_assert(std::is_same_v<E, TurnEvent::UnknownStreamEvent> || std::is_same_v<E, TurnEvent::TurnFinished>);
        }
      },
      event.value);
}

}  // namespace

Message* MessageIndex::find(std::vector<Message>& messages, const events::MessageId& id) {
  // A shorter list means that messages were removed and the positions no longer hold. A list
  // replaced by one at least as long goes unnoticed, so whoever does that must clear the index.
  if (messages.size() < indexed_) clear();
  // Indexes only what was added since the last lookup: with 5 indexed and 7 messages, positions 5
  // and 6. try_emplace keeps the first position of a repeated id, as the walk in find_message
  // does.
  for (; indexed_ < messages.size(); ++indexed_) first_.try_emplace(messages[indexed_].id, indexed_);
  auto it = first_.find(id);
  // The pointer goes into the vector, so it is good only until the list next grows or is replaced.
  return it == first_.end() ? nullptr : &messages[it->second];
}

void MessageIndex::clear() noexcept {
  first_.clear();
  indexed_ = 0;
}

void apply_event_to_snapshot(SessionSnapshot& s, const TurnEvent& event) { apply(s, event, nullptr); }

void apply_event_to_snapshot(SessionSnapshot& s, const TurnEvent& event, MessageIndex& index) {
  apply(s, event, &index);
}

}  // namespace garrul::core::session
