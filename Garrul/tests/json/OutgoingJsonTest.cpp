// The texts the program sends to the core, byte for byte, and their fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "murmelo/garrul/AnswerJSON.hpp"
#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/garrul/DecodingError.hpp"
#include "murmelo/garrul/PermissionConfig.hpp"

namespace murmelo::garrul {
namespace {

// The bytes 0xFF and 0xFE cannot occur in UTF-8, so a text that holds them cannot be written as
// JSON; the cases below use it to force each fallback.
const std::string kNotUtf8 = "\xff\xfe";

// Each expected text is compared byte for byte, so spacing and the order of the keys count, here
// and in the tests below. A default executable and one named "claude" give the same command, and
// just the JSON tells them apart. A path that is not UTF-8 loses its JSON but keeps its raw bytes
// as the command.
TEST(OutgoingJson, ExecutableDescriptionsAndCommandTexts) {
  struct Case {
    ClaudeExecutable executable;
    // Written as raw strings, where \" is a backslash and a quote, as JSON needs them; in the
    // ordinary literals of the command the same two characters mean a bare quote.
    std::string json;
    std::string command;
  } cases[] = {
      {ClaudeExecutable::named("claude"), R"({"name":"claude","type":"named"})", "claude"},
      {ClaudeExecutable(), R"({"type":"default"})", "claude"},
      // The file-system path, never a URL with a scheme; text outside ASCII as UTF-8.
      {ClaudeExecutable::path("/opt/Prüfung/bin/claude"), R"({"path":"/opt/Prüfung/bin/claude","type":"path"})",
       "/opt/Prüfung/bin/claude"},
      {ClaudeExecutable::path("/tmp/a \"quoted\" name"), R"({"path":"/tmp/a \"quoted\" name","type":"path"})",
       "/tmp/a \"quoted\" name"},
      // A path that is not UTF-8 cannot be written: the default description stands in.
      {ClaudeExecutable::path("/tmp/" + kNotUtf8), R"({"type":"default"})", "/tmp/" + kNotUtf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.executable.jsonString(), c.json);
    EXPECT_EQ(c.executable.commandText(), c.command);
  }
}

TEST(OutgoingJson, PermissionConfigTexts) {
  struct Case {
    const char* name;
    // No config and an empty one differ: std::nullopt gives "{}", an empty config gives its three
    // lists as []. The braces fill tools, allowed, disallowed and mode in that order, while the
    // JSON puts the keys in alphabetical order, with tools last.
    std::optional<PermissionConfig> config;
    std::string json;
  } cases[] = {
      {"absent", std::nullopt, "{}"},
      {"empty lists, no mode: no permission_mode member", PermissionConfig{},
       R"({"allowed_tools":[],"disallowed_tools":[],"tools":[]})"},
      {"the prompt rewriter's", PermissionConfig{{}, {}, {"*"}, "dontAsk"},
       R"({"allowed_tools":[],"disallowed_tools":["*"],"permission_mode":"dontAsk","tools":[]})"},
      {"a mode passed on unchecked", PermissionConfig{{"Read", "Bash"}, {"Read"}, {}, "sometimes"},
       R"({"allowed_tools":["Read"],"disallowed_tools":[],"permission_mode":"sometimes","tools":["Read","Bash"]})"},
      {"not UTF-8: the fallback", PermissionConfig{{kNotUtf8}, {}, {}, std::nullopt}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionConfig::jsonString(c.config), c.json) << c.name;
}

TEST(OutgoingJson, PermissionConfigReadsBack) {
  const PermissionConfig config{{"Read"}, {"Read", "Edit"}, {"*"}, "plan"};
  EXPECT_EQ(PermissionConfig::decode(config.encode()), config);
  // A null mode reads as no mode, and the key "other", which the config does not have, is passed
  // over.
  const auto noMode = PermissionConfig::decode(
      R"({"tools":[],"allowed_tools":[],"disallowed_tools":[],"permission_mode":null,"other":1})");
  EXPECT_EQ(noMode.permissionMode, std::nullopt);
  try {
    PermissionConfig::decode(R"({"tools":[],"allowed_tools":[]})");
    FAIL() << "a missing list is an error";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
  }
  // One element of the wrong type fails the whole config; it is not skipped.
  EXPECT_THROW(PermissionConfig::decode(R"({"tools":[1],"allowed_tools":[],"disallowed_tools":[]})"), DecodingError);
}

TEST(OutgoingJson, AnswerTexts) {
  EXPECT_EQ(answersJSONText({}), "{}");
  // The keys come out sorted: "Size" goes before "Which colour?" though it was given second.
  EXPECT_EQ(answersJSONText({{"Which colour?", "Red"}, {"Size", "L \"big\""}}),
            R"({"Size":"L \"big\"","Which colour?":"Red"})");
  // One value that cannot be written costs the whole text, not just its own entry.
  EXPECT_EQ(answersJSONText({{"q", kNotUtf8}}), "{}");
}

TEST(OutgoingJson, DecisionTexts) {
  const JSONValue input(JSONValue::Object{{"command", JSONValue("ls")}, {"count", JSONValue(3)}});
  struct Case {
    const char* name;
    // updatedInput is renamed when type is exactly the text "allow" and the key is present, even
    // with null as its value; a message beside it is then dropped. "Allow", the number 1 or a
    // missing updatedInput leave the entries as they are.
    DecisionMap decision;
    std::string json;
  } cases[] = {
      {"allow with updatedInput keeps only type and updated_input",
       {{"type", "allow"}, {"updatedInput", input}, {"message", "dropped"}},
       R"({"type":"allow","updated_input":{"command":"ls","count":3}})"},
      {"allow without updatedInput is unchanged",
       {{"type", "allow"}, {"message", "kept"}},
       R"({"message":"kept","type":"allow"})"},
      {"another case of allow is unchanged",
       {{"type", "Allow"}, {"updatedInput", input}},
       R"({"type":"Allow","updatedInput":{"command":"ls","count":3}})"},
      {"updated_input already spelled so is unchanged",
       {{"type", "allow"}, {"updated_input", input}},
       R"({"type":"allow","updated_input":{"command":"ls","count":3}})"},
      {"a type that is not a text is unchanged",
       {{"type", JSONValue(1)}, {"updatedInput", JSONValue()}},
       R"({"type":1,"updatedInput":null})"},
      {"the prompt rewriter's denial",
       {{"type", "deny"}, {"message", "Prompt mode never runs tools."}},
       R"({"message":"Prompt mode never runs tools.","type":"deny"})"},
      {"an updated input of null",
       {{"type", "allow"}, {"updatedInput", JSONValue()}},
       R"({"type":"allow","updated_input":null})"},
      {"a number JSON cannot hold: the fallback",
       {{"type", "deny"}, {"message", JSONValue(std::numeric_limits<double>::infinity())}},
       "{}"},
      {"a text that is not UTF-8: the fallback", {{"type", "deny"}, {"message", JSONValue(kNotUtf8)}}, "{}"},
      {"no entries", {}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(decisionJSONText(c.decision), c.json) << c.name;
}

TEST(OutgoingJson, NumbersOfADecodedInputGoBackAsWritten) {
  // Integers keep their digits (no "3.0", no rounding past 2^53); fractions round-trip.
  const JSONValue big(static_cast<std::uint64_t>(18446744073709551615ull));
  // This is -(2^53 + 1), which a double would round to -9007199254740992.
  const JSONValue negative(static_cast<std::int64_t>(-9007199254740993));
  EXPECT_EQ(JSONValue(JSONValue::Array{JSONValue(3), big, negative, JSONValue(1.5), JSONValue(-0.25)}).dump(),
            "[3,18446744073709551615,-9007199254740993,1.5,-0.25]");
  // dump() throws for a number that JSON cannot hold, while decisionJSONText answers such a number
  // with "{}".
  EXPECT_THROW(JSONValue(std::nan("")).dump(), std::invalid_argument);
}

}  // namespace
}  // namespace murmelo::garrul
