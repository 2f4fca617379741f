// vocalith-tool g2p WORD [--language LANG]
#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

#include "Commands.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

namespace {

std::string languageList() {
  std::string out;
  for (const auto language : vocalith::MultilingualG2PLanguage::allCases()) {
    if (!out.empty()) out += ", ";
    out += language.rawValue();
  }
  return out;
}

int usage() {
  fmt::print(stderr,
             "usage: vocalith-tool g2p WORD [--language LANG]\n"
             "  prints the phonemes the grapheme-to-phoneme models of the Kokoro model folder\n"
             "  give for WORD, separated by spaces: the English model, or with --language the\n"
             "  multilingual one (LANG: {})\n",
             languageList());
  return 2;
}

}  // namespace

namespace vocalith_tool {

int g2p(Arguments args) {
  std::optional<std::string_view> word;
  std::optional<vocalith::MultilingualG2PLanguage> language;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--language" && i + 1 < args.size()) {
      language = vocalith::MultilingualG2PLanguage::fromRawValue(args[++i]);
      if (!language) {
        fmt::print(stderr, "vocalith-tool g2p: unknown language '{}'\n", args[i]);
        return usage();
      }
    } else if (!word && !args[i].starts_with("--")) {
      word = args[i];
    } else {
      return usage();
    }
  }
  if (!word) return usage();
  try {
    const std::optional<std::vector<std::string>> phonemes =
        language ? vocalith::MultilingualG2PModel::shared().phonemize(*word, *language)
                 : vocalith::G2PModel::shared().phonemize(*word);
    if (!phonemes) {
      fmt::print(stderr, "vocalith-tool g2p: no phonemes for '{}'\n", *word);
      return 1;
    }
    std::string line;
    for (const std::string& phoneme : *phonemes) {
      if (!line.empty()) line += ' ';
      line += phoneme;
    }
    fmt::print("{}\n", line);
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool g2p: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vocalith_tool
