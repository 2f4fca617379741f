// The JSON texts of the answers to an agent's question and of the decision on a permission request.
#pragma once

#include <map>
#include <string>

#include "murmelo/garrul/JSONValue.hpp"

namespace murmelo::garrul {

// A decision as the caller builds it: "type" → "allow" or "deny", with "updatedInput" or
// "message"; any JSON-writable values.
using DecisionMap = std::map<std::string, JSONValue>;

// The answers as one JSON object of texts; "{}" when they cannot be written.
std::string answersJSONText(const std::map<std::string, std::string>& answers);

// A map whose "type" is the text "allow" (exactly) and that has an "updatedInput" entry becomes
// exactly {"type":"allow","updated_input":<that value>}; any other map is returned unchanged.
DecisionMap permissionDecisionJSONObject(const DecisionMap& decision);

// The JSON object of permissionDecisionJSONObject(decision); "{}" when it cannot be written (a
// number that is not finite, a text that is not UTF-8).
std::string decisionJSONText(const DecisionMap& decision);

}  // namespace murmelo::garrul
