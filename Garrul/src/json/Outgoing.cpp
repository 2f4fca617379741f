// The JSON the program sends to the core. No writer reports an error: each falls back to its fixed
// text, and the call goes on with it.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json/Reader.hpp"
#include "json/Writer.hpp"
#include "murmelo/garrul/AnswerJSON.hpp"
#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/garrul/PermissionConfig.hpp"

namespace murmelo::garrul {

namespace {

// Must stay equal to what the last branch of ClaudeExecutable::jsonString writes. Being a literal,
// it needs no writing that could fail.
constexpr const char* kDefaultExecutableJSON = R"({"type":"default"})";

// Writes with `write`, or gives `fallback` when writing fails.
template <class F>
std::string orFallback(F write, const char* fallback) {
  // `write` returns a whole text or throws, so a half-written text cannot come out.
  try {
    return write();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// --- ClaudeExecutable ---------------------------------------------------------------------------

std::string ClaudeExecutable::jsonString() const {
  return orFallback(
      [&] {
        nlohmann::json map = nlohmann::json::object();
        if (const auto* named = std::get_if<Named>(&value_)) {
          map["type"] = "named";
          map["name"] = named->name;
        } else if (const auto* path = std::get_if<Path>(&value_)) {
          map["type"] = "path";
          map["path"] = path->path.string();
        } else {
          map["type"] = "default";
        }
        return json::dumpCompact(map);
      },
      kDefaultExecutableJSON);
}

// Distinguishes the same three cases as jsonString but gives the bare name or path, with "claude"
// for the default.
std::string ClaudeExecutable::commandText() const {
  if (const auto* named = std::get_if<Named>(&value_)) return named->name;
  if (const auto* path = std::get_if<Path>(&value_)) return path->path.string();
  return "claude";
}

// --- PermissionConfig -----------------------------------------------------------------------------

std::string PermissionConfig::encode() const {
  // A braced list of pairs that start with a string becomes a JSON object. The three lists are
  // written even when empty, as [], because decode requires their keys.
  nlohmann::json object = {
      {"tools", tools},
      {"allowed_tools", allowedTools},
      {"disallowed_tools", disallowedTools},
  };
  // An absent mode is left out, never written as null.
  if (permissionMode) object["permission_mode"] = *permissionMode;
  // Callers of encode see std::invalid_argument instead of an nlohmann type, and that keeps the
  // JSON library out of what they must catch.
  try {
    return json::dumpCompact(object);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

std::string PermissionConfig::jsonString(const std::optional<PermissionConfig>& config) {
  if (!config) return "{}";
  return orFallback([&] { return config->encode(); }, "{}");
}

// The inverse of encode. A missing list fails, so "{}" is rejected with "key not found" for
// "tools", while an absent or null permission_mode gives none. Other keys are ignored.
PermissionConfig PermissionConfig::decode(std::string_view text) {
  const json::Json document = json::parse(text, "JSON is not valid UTF-8");
  // Needs a name of its own: the reader keeps references to the path and the document, so both
  // must outlive it.
  const json::Path top;
  const json::ObjectReader o(document, top);
  // Reads one list element. The path it receives already includes the index, so a number in second
  // place is reported at tools[1].
  const auto texts = [](const json::Json& v, const json::Path& path) {
    if (!v.is_string()) json::ObjectReader::mismatch(path, "a string", v);
    return v.get<std::string>();
  };
  PermissionConfig config;
  config.tools = o.array("tools", texts);
  config.allowedTools = o.array("allowed_tools", texts);
  config.disallowedTools = o.array("disallowed_tools", texts);
  config.permissionMode = o.optionalString("permission_mode");
  return config;
}

// --- answers and decisions --------------------------------------------------------------------------

std::string answersJSONText(const std::map<std::string, std::string>& answers) {
  return orFallback(
      [&] {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : answers) object[key] = value;
        return json::dumpCompact(object);
      },
      "{}");
}

// Renames "updatedInput" to "updated_input" for an allowing decision and keeps nothing else but
// the type: {type: allow, updatedInput: X, note: Y} becomes {type: allow, updated_input: X}. A
// denial, or an allow without "updatedInput", passes through unchanged.
DecisionMap permissionDecisionJSONObject(const DecisionMap& decision) {
  const auto type = decision.find("type");
  const auto updated = decision.find("updatedInput");
  // The end check comes before the dereference, and stringValue() is null for a type that is not a
  // string, which then counts as not allowing.
  const bool allow = type != decision.end() && type->second.stringValue() && *type->second.stringValue() == "allow";
  if (!allow || updated == decision.end()) return decision;
  return DecisionMap{{"type", JSONValue("allow")}, {"updated_input", updated->second}};
}

// The renaming happens here, so callers pass the decision with its original keys.
std::string decisionJSONText(const DecisionMap& decision) {
  return orFallback(
      [&] {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : permissionDecisionJSONObject(decision)) object[key] = json::toNlohmann(value);
        return json::dumpCompact(object);
      },
      "{}");
}

}  // namespace murmelo::garrul
