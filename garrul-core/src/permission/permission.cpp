#include "garrul/core/permission/permission.hpp"

#include <array>

#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::permission {

namespace {

constexpr std::array<json::Field, 5> kRequestFields{{
    {"id"},
    {"tool_name"},
    {"input"},
    {"suggestions", json::Presence::Optional},
    {"raw_context", json::Presence::Optional},
}};

constexpr std::array<std::string_view, 2> kDecisionTags{"allow", "deny"};
constexpr std::array<json::Field, 1> kAllowFields{{{"updated_input", json::Presence::Optional}}};
constexpr std::array<json::Field, 1> kDenyFields{{{"message"}}};

constexpr std::array<std::string_view, 5> kModes{"default", "dontAsk", "acceptEdits", "bypassPermissions", "plan"};

constexpr std::array<json::Field, 4> kConfigFields{{
    {"tools", json::Presence::Defaulted},
    {"allowed_tools", json::Presence::Defaulted},
    {"disallowed_tools", json::Presence::Defaulted},
    {"permission_mode", json::Presence::Optional},
}};

void write_optional(std::string& out, const std::optional<json::Value>& v) {
  if (v) {
    json::write(out, *v);
  } else {
    out += "null";
  }
}

json::ReadResult<std::optional<json::Value>> read_optional_value(json::Deserializer& d) {
  return json::read_optional<json::Value>(d, json::read_value);
}

}  // namespace

// --- PermissionRequest ---------------------------------------------------------------------------

std::optional<PermissionRequest::FieldName> PermissionRequest::match_field(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
    if (kRequestFields[i].name == name) return static_cast<FieldName>(i);
  }
  return std::nullopt;
}

void PermissionRequest::serialize(std::string& out) const {
  out += "{\"id\":";
  json::write_id(out, id);
  out += ",\"tool_name\":";
  json::write_string(out, tool_name);
  out += ",\"input\":";
  json::write(out, input);
  out += ",\"suggestions\":";
  write_optional(out, suggestions);
  out += ",\"raw_context\":";
  write_optional(out, raw_context);
  out += '}';
}

std::string PermissionRequest::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<PermissionRequest> PermissionRequest::deserialize(json::Deserializer& d) {
  PermissionRequest r;
  auto status = json::read_struct(d, "struct PermissionRequest", kRequestFields,
                                  [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                                    switch (i) {
                                      case 0: return json::assign(r.id, json::read_id<PermissionRequestIdTag>(f));
                                      case 1: return json::assign(r.tool_name, json::read_string(f));
                                      case 2: return json::assign(r.input, json::read_value(f));
                                      case 3: return json::assign(r.suggestions, read_optional_value(f));
                                      default: return json::assign(r.raw_context, read_optional_value(f));
                                    }
                                  });
  if (!status) return fail(std::move(status).error());
  return r;
}

// --- PermissionDecision --------------------------------------------------------------------------

void PermissionDecision::serialize(std::string& out) const {
  if (const auto* allow = std::get_if<Allow>(&value)) {
    out += R"({"type":"allow","updated_input":)";
    write_optional(out, allow->updated_input);
  } else {
    out += R"({"type":"deny","message":)";
    json::write_string(out, std::get<Deny>(value).message);
  }
  out += '}';
}

std::string PermissionDecision::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<PermissionDecision> PermissionDecision::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum PermissionDecision", kDecisionTags});
  if (!tagged) return fail(std::move(tagged).error());
  PermissionDecision decision;
  json::ReadStatus status;
  if (tagged->index == 0) {
    Allow allow;
    status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
      return json::read_struct(c, "struct variant PermissionDecision::Allow", kAllowFields,
                               [&](std::size_t, json::Deserializer& f) {
                                 return json::assign(allow.updated_input, read_optional_value(f));
                               });
    });
    decision.value = std::move(allow);
  } else {
    Deny deny;
    status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
      return json::read_struct(
          c, "struct variant PermissionDecision::Deny", kDenyFields,
          [&](std::size_t, json::Deserializer& f) { return json::assign(deny.message, json::read_string(f)); });
    });
    decision.value = std::move(deny);
  }
  if (!status) return fail(std::move(status).error());
  return decision;
}

json::ReadResult<PermissionDecision> PermissionDecision::from_json(std::string_view text) {
  PermissionDecision decision;
  auto status = json::read_text(text, [&](json::Deserializer& d) { return json::assign(decision, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return decision;
}

// --- PermissionMode and PermissionConfig ---------------------------------------------------------

std::string_view text(PermissionMode mode) noexcept { return kModes[static_cast<std::size_t>(mode)]; }

json::ReadResult<PermissionMode> read_permission_mode(json::Deserializer& d) {
  auto index = json::read_unit_enum(d, kModes);
  if (!index) return fail(std::move(index).error());
  return static_cast<PermissionMode>(*index);
}

PermissionConfig PermissionConfig::defaults() {
  PermissionConfig config;
  config.permission_mode = PermissionMode::BypassPermissions;
  return config;
}

json::ReadResult<PermissionConfig> PermissionConfig::deserialize(json::Deserializer& d) {
  PermissionConfig c;
  auto status = json::read_struct(
      d, "struct PermissionConfig", kConfigFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
        switch (i) {
          case 0: return json::assign(c.tools, json::read_string_list(f));
          case 1: return json::assign(c.allowed_tools, json::read_string_list(f));
          case 2: return json::assign(c.disallowed_tools, json::read_string_list(f));
          default: return json::assign(c.permission_mode, json::read_optional<PermissionMode>(f, read_permission_mode));
        }
      });
  if (!status) return fail(std::move(status).error());
  return c;
}

json::ReadResult<PermissionConfig> PermissionConfig::from_json(std::string_view text) {
  PermissionConfig config;
  auto status = json::read_text(text, [&](json::Deserializer& d) { return json::assign(config, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return config;
}

}  // namespace garrul::core::permission
