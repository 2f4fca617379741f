/*
 * Maps permission requests, decisions and configuration to and from JSON by constant field tables.
 * A request is written and read through one table, so both directions share the same member names.
 * A decision is a tagged choice between allow and deny, with the tag under "type", and the
 * configuration is only read here. The from_json and to_json methods add the step between text and
 * the deserialize and serialize methods.
 */
#include "garrul/core/permission/permission.hpp"

#include <array>

#include "garrul/core/json/mapper.hpp"

namespace garrul::core::permission {

namespace {

using json::field;
using json::Presence;

constexpr json::Fields kRequestFields{
    field("id", &PermissionRequest::id),
    field("tool_name", &PermissionRequest::tool_name),
    field("input", &PermissionRequest::input),
    field("suggestions", &PermissionRequest::suggestions, Presence::Optional),
    field("raw_context", &PermissionRequest::raw_context, Presence::Optional),
};
// Ties the table's length to FieldName: with RawContext as the last enumerator, at value 4, the
// table must have 5 fields. Only the count is checked, so two swapped fields would still compile;
// keep the order the same by hand.
static_assert(kRequestFields.kSize == static_cast<std::size_t>(PermissionRequest::FieldName::RawContext) + 1);

// There is no catch-all entry, so a decision whose type is neither "allow" nor "deny" has no
// alternative to become.
constexpr json::Alternatives kDecisionAlternatives{
    json::alternative(
        "allow", "Allow",
        json::Fields{field("updated_input", &PermissionDecision::Allow::updated_input, Presence::Optional)}),
    json::alternative("deny", "Deny", json::Fields{field("message", &PermissionDecision::Deny::message)}),
};

constexpr json::Fields kConfigFields{
    field("tools", &PermissionConfig::tools, Presence::Defaulted),
    field("allowed_tools", &PermissionConfig::allowed_tools, Presence::Defaulted),
    field("disallowed_tools", &PermissionConfig::disallowed_tools, Presence::Defaulted),
    field("permission_mode", &PermissionConfig::permission_mode, Presence::Optional),
};

}  // namespace

// --- PermissionRequest ---------------------------------------------------------------------------

std::optional<PermissionRequest::FieldName> PermissionRequest::match_field(std::string_view name) noexcept {
  // Turns a member name into its FieldName by way of the table, which is why the two must agree in
  // order.
  return kRequestFields.match<FieldName>(name);
}

void PermissionRequest::serialize(std::string& out) const { kRequestFields.write_object(out, *this); }

std::string PermissionRequest::to_json() const { return json::to_text(*this); }

json::ReadResult<PermissionRequest> PermissionRequest::deserialize(json::Deserializer& d) {
  return json::read_record<PermissionRequest>(d, "struct PermissionRequest", kRequestFields);
}

// --- PermissionDecision --------------------------------------------------------------------------

void PermissionDecision::serialize(std::string& out) const { kDecisionAlternatives.write(out, "type", value); }

std::string PermissionDecision::to_json() const { return json::to_text(*this); }

json::ReadResult<PermissionDecision> PermissionDecision::deserialize(json::Deserializer& d) {
  auto value = json::read_tagged<Variant>(d, "PermissionDecision", kDecisionAlternatives);
  if (!value) return fail(std::move(value).error());
  return PermissionDecision{std::move(*value)};
}

json::ReadResult<PermissionDecision> PermissionDecision::from_json(std::string_view text) {
  return json::from_text<PermissionDecision>(text);
}

// --- PermissionMode and PermissionConfig ---------------------------------------------------------

std::string_view text(PermissionMode mode) noexcept { return kPermissionModeNames[static_cast<std::size_t>(mode)]; }

json::ReadResult<PermissionMode> read_permission_mode(json::Deserializer& d) {
  return json::Codec<PermissionMode>::read(d);
}

PermissionConfig PermissionConfig::defaults() {
  PermissionConfig config;
  // Only the mode is set; the tool lists keep what the struct starts with. deserialize does not
  // call defaults(), so a configuration read from JSON without a permission_mode does not get this
  // mode from here.
  config.permission_mode = PermissionMode::BypassPermissions;
  return config;
}

json::ReadResult<PermissionConfig> PermissionConfig::deserialize(json::Deserializer& d) {
  return json::read_record<PermissionConfig>(d, "struct PermissionConfig", kConfigFields);
}

json::ReadResult<PermissionConfig> PermissionConfig::from_json(std::string_view text) {
  return json::from_text<PermissionConfig>(text);
}

}  // namespace garrul::core::permission
