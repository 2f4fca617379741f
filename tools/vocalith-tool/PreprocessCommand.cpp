// vocalith-tool preprocess TEXT [--json]
#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Commands.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

namespace {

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
  std::optional<std::string_view> text;
  bool json = false;
  for (const std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (!text && !arg.starts_with("--")) {
      text = arg;
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!text) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  const vocalith::TtsPreprocessingResult result = vocalith::TtsTextPreprocessor::preprocess(*text);
  if (json) {
    nlohmann::ordered_json out = {{"text", result.text}, {"phoneticOverrides", nlohmann::ordered_json::array()}};
    for (const auto& o : result.phoneticOverrides) {
      out["phoneticOverrides"].push_back({{"wordIndex", o.wordIndex},
                                          {"tokens", o.tokens},
                                          {"scalarTokens", o.scalarTokens},
                                          {"raw", o.raw},
                                          {"word", o.word}});
    }
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return 0;
  }
  fmt::print("{}\n", result.text);
  for (const auto& o : result.phoneticOverrides) {
    fmt::print("override {}: \"{}\" /{}/ tokens [{}]\n", o.wordIndex, o.word, o.raw, joined(o.tokens));
  }
  return 0;
}

}  // namespace vocalith_tool
