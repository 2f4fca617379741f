#include <array>
#include <string_view>

#include "garrul/core/events/manager_update.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/events/question.hpp"
#include "garrul/core/events/turn_result.hpp"
#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::events {

namespace {

constexpr std::array<std::string_view, 4> kDeltaTags{"text", "thinking", "tool_input", "replace"};
constexpr std::array<json::Field, 1> kTextFields{{{"text"}}};
constexpr std::array<json::Field, 1> kInputFields{{{"input"}}};
constexpr std::array<json::Field, 1> kContentFields{{{"content"}}};

constexpr std::array<std::string_view, 3> kResultTags{"ok", "user_interrupted", "error"};
constexpr std::array<std::string_view, 3> kResultUnits{"Ok", "UserInterrupted", ""};

constexpr std::array<json::Field, 3> kOptionFields{{
    {"label"},
    {"description"},
    {"preview", json::Presence::Optional},
}};
constexpr std::array<json::Field, 4> kPromptFields{{
    {"prompt", json::Presence::Required, "question"},
    {"header"},
    {"options"},
    {"multi_select", json::Presence::Required, "multiSelect"},
}};

constexpr std::array<std::string_view, 3> kUpdateTags{"created", "changed", "destroyed"};

}  // namespace

// --- MessageDelta --------------------------------------------------------------------------------

std::string_view MessageDelta::tag() const noexcept { return kDeltaTags[value.index()]; }

void MessageDelta::serialize(std::string& out) const {
  out += "{\"type\":";
  json::write_string(out, tag());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Thinking>) {
          out += ",\"text\":";
          json::write_string(out, v.text);
        } else if constexpr (std::is_same_v<T, ToolInput>) {
          out += ",\"input\":";
          json::write(out, v.input);
        } else {
          out += ",\"content\":";
          json::write_string(out, v.content);
        }
      },
      value);
  out += '}';
}

std::string MessageDelta::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<MessageDelta> MessageDelta::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum MessageDelta", kDeltaTags});
  if (!tagged) return fail(std::move(tagged).error());
  MessageDelta delta;
  json::ReadStatus status;
  switch (tagged->index) {
    case 0:
    case 1: {
      std::string text;
      const char* expecting =
          tagged->index == 0 ? "struct variant MessageDelta::Text" : "struct variant MessageDelta::Thinking";
      status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
        return json::read_struct(c, expecting, kTextFields, [&](std::size_t, json::Deserializer& f) {
          return json::assign(text, json::read_string(f));
        });
      });
      if (tagged->index == 0) {
        delta.value = Text{std::move(text)};
      } else {
        delta.value = Thinking{std::move(text)};
      }
      break;
    }
    case 2: {
      ToolInput v;
      status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
        return json::read_struct(
            c, "struct variant MessageDelta::ToolInput", kInputFields,
            [&](std::size_t, json::Deserializer& f) { return json::assign(v.input, json::read_value(f)); });
      });
      delta.value = std::move(v);
      break;
    }
    default: {
      Replace v;
      status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
        return json::read_struct(
            c, "struct variant MessageDelta::Replace", kContentFields,
            [&](std::size_t, json::Deserializer& f) { return json::assign(v.content, json::read_string(f)); });
      });
      delta.value = std::move(v);
      break;
    }
  }
  if (!status) return fail(std::move(status).error());
  return delta;
}

// --- TurnResult ----------------------------------------------------------------------------------

void TurnResult::serialize(std::string& out) const {
  out += "{\"type\":";
  json::write_string(out, kResultTags[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Error) {
    out += ",\"error\":";
    error.serialize(out);
  }
  out += '}';
}

std::string TurnResult::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<TurnResult> TurnResult::deserialize(json::Deserializer& d) {
  TurnResult result;
  auto index = json::read_adjacent(d, {"TurnResult", "type", "error", kResultTags, kResultUnits},
                                   [&](std::size_t, json::Deserializer& content) {
                                     return json::assign(result.error, error::SessionError::deserialize(content));
                                   });
  if (!index) return fail(std::move(index).error());
  result.kind = static_cast<Kind>(*index);
  return result;
}

// --- questions -----------------------------------------------------------------------------------

void QuestionOption::serialize(std::string& out) const {
  out += "{\"label\":";
  json::write_string(out, label);
  out += ",\"description\":";
  json::write_string(out, description);
  out += ",\"preview\":";
  if (preview) {
    json::write_string(out, *preview);
  } else {
    out += "null";
  }
  out += '}';
}

json::ReadResult<QuestionOption> QuestionOption::deserialize(json::Deserializer& d) {
  QuestionOption option;
  auto status = json::read_struct(
      d, "struct QuestionOption", kOptionFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
        switch (i) {
          case 0: return json::assign(option.label, json::read_string(f));
          case 1: return json::assign(option.description, json::read_string(f));
          default: return json::assign(option.preview, json::read_optional<std::string>(f, json::read_string));
        }
      });
  if (!status) return fail(std::move(status).error());
  return option;
}

std::optional<QuestionPrompt::FieldName> QuestionPrompt::match_field(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPromptFields.size(); ++i) {
    if (kPromptFields[i].name == name || kPromptFields[i].alias == name) {
      return static_cast<FieldName>(i);
    }
  }
  return std::nullopt;
}

void QuestionPrompt::serialize(std::string& out) const {
  out += "{\"prompt\":";
  json::write_string(out, prompt);
  out += ",\"header\":";
  json::write_string(out, header);
  out += ",\"options\":[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i) out += ',';
    options[i].serialize(out);
  }
  out += "],\"multi_select\":";
  out += multi_select ? "true" : "false";
  out += '}';
}

json::ReadResult<QuestionPrompt> QuestionPrompt::deserialize(json::Deserializer& d) {
  QuestionPrompt q;
  auto status = json::read_struct(
      d, "struct QuestionPrompt", kPromptFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
        switch (i) {
          case 0: return json::assign(q.prompt, json::read_string(f));
          case 1: return json::assign(q.header, json::read_string(f));
          case 2: return json::assign(q.options, json::read_list<QuestionOption>(f, QuestionOption::deserialize));
          default: return json::assign(q.multi_select, json::read_bool(f));
        }
      });
  if (!status) return fail(std::move(status).error());
  return q;
}

void write_questions(std::string& out, const std::vector<QuestionPrompt>& questions) {
  out += '[';
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i) out += ',';
    questions[i].serialize(out);
  }
  out += ']';
}

json::ReadResult<std::vector<QuestionPrompt>> read_questions(json::Deserializer& d) {
  return json::read_list<QuestionPrompt>(d, QuestionPrompt::deserialize);
}

json::ReadResult<std::vector<QuestionPrompt>> questions_from_value(const json::Value& value) {
  json::Value held = value;
  std::vector<QuestionPrompt> questions;
  auto status =
      json::read_value_tree(held, [&](json::Deserializer& d) { return json::assign(questions, read_questions(d)); });
  if (!status) return fail(std::move(status).error());
  return questions;
}

json::Value questions_to_value(const std::vector<QuestionPrompt>& questions) {
  std::string text;
  write_questions(text, questions);
  return json::parse(text).value();
}

// --- ManagerUpdate -------------------------------------------------------------------------------

void ManagerUpdate::serialize(std::string& out) const {
  out += "{\"type\":";
  json::write_string(out, kUpdateTags[static_cast<std::size_t>(kind)]);
  out += ",\"session_id\":";
  json::write_id(out, session_id);
  out += '}';
}

std::string ManagerUpdate::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

}  // namespace garrul::core::events
