// vocalith-tool g2p WORD [--language LANG]
#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

#include "CommandLine.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

namespace {

// Prints the phonemes of one word on one line. The usage text takes its language names from
// allCases(), so it follows the enumeration, while fromRawValue() checks the name the caller gave.
// With a language the multilingual model answers, otherwise the English one, and a word without
// phonemes ends with exit code 1.
std::string languageList() {
  std::string out;
  for (const auto language : vocalith::MultilingualG2PLanguage::allCases()) {
    if (!out.empty()) out += ", ";
    out += language.rawValue();
  }
  return out;
}

std::string usage() {
  return fmt::format(
      "usage: vocalith-tool g2p WORD [--language LANG]\n"
      "  prints the phonemes the grapheme-to-phoneme models of the Kokoro model folder\n"
      "  give for WORD, separated by spaces: the English model, or with --language the\n"
      "  multilingual one (LANG: {})\n",
      languageList());
}

}  // namespace

namespace vocalith_tool {

int g2p(Arguments args) {
  std::optional<std::string> word, languageName;
  CommandLine line{usage()};
  line.value("--language", languageName).positional(word);
  if (!line.read(args)) return line.status();
  std::optional<vocalith::MultilingualG2PLanguage> language;
  if (languageName) {
    language = vocalith::MultilingualG2PLanguage::fromRawValue(*languageName);
    // Checked ahead of the missing word, so a wrong language is named even when WORD is absent
    // too.
    if (!language) {
      fmt::print(stderr, "vocalith-tool g2p: unknown language '{}'\n", *languageName);
      return line.usage();
    }
  }
  if (!word) return line.usage();
  return reportingFailures("vocalith-tool g2p", [&] {
    const std::optional<std::vector<std::string>> phonemes =
        language ? vocalith::MultilingualG2PModel::shared().phonemize(*word, *language)
                 : vocalith::G2PModel::shared().phonemize(*word);
    // Only an empty optional counts as failure; an empty list passes and prints a blank line.
    if (!phonemes) {
      fmt::print(stderr, "vocalith-tool g2p: no phonemes for '{}'\n", *word);
      return 1;
    }
    std::string joined;
    for (const std::string& phoneme : *phonemes) {
      // The space goes in once there is text before it, so "a" and "b" give "a b" with no space at
      // the end.
      if (!joined.empty()) joined += ' ';
      joined += phoneme;
    }
    fmt::print("{}\n", joined);
    return 0;
  });
}

}  // namespace vocalith_tool
