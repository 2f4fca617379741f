// vocalith-tool preprocess TEXT [--json]
#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "CommandLine.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

namespace {

// Shows what the Kokoro text front end makes of a text, without loading a speech model here. One
// call to preprocess() gives the rewritten text and the phonetic overrides, which are then printed
// either as one JSON object or as plain lines.
constexpr std::string_view kUsage =
    "usage: vocalith-tool preprocess TEXT [--json]\n"
    "  prints the text the Kokoro front end makes of TEXT, then one line per\n"
    "  phonetic override (word index, word, pronunciation, tokens)\n";

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

}  // namespace

namespace vocalith_tool {

int preprocess(Arguments args) {
  std::optional<std::string> text;
  bool json = false;
  CommandLine line{std::string(kUsage)};
  line.flag("--json", json).positional(text);
  if (!line.read(args)) return line.status();
  if (!text) return line.usage();

  const vocalith::TtsPreprocessingResult result = vocalith::TtsTextPreprocessor::preprocess(*text);
  if (json) {
    // The explicit array makes a text without overrides print [] instead of null, and the ordered
    // type keeps the keys in the order written here.
    nlohmann::ordered_json out = {{"text", result.text}, {"phoneticOverrides", nlohmann::ordered_json::array()}};
    for (const auto& o : result.phoneticOverrides) {
      out["phoneticOverrides"].push_back({{"wordIndex", o.wordIndex},
                                          {"tokens", o.tokens},
                                          {"scalarTokens", o.scalarTokens},
                                          {"raw", o.raw},
                                          {"word", o.word}});
    }
    // An indent of -1 puts everything on one line. The replace handler swaps invalid UTF-8 for the
    // replacement character; the default handler would throw, and nothing in this function catches
    // it.
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return 0;
  }
  fmt::print("{}\n", result.text);
  for (const auto& o : result.phoneticOverrides) {
    // Tokens a and b appear as [a b].
    fmt::print("override {}: \"{}\" /{}/ tokens [{}]\n", o.wordIndex, o.word, o.raw, joined(o.tokens));
  }
  return 0;
}

}  // namespace vocalith_tool
