// kokoro-fixture: writes the Kokoro fixture repository, the files of a Kokoro
// model folder (and of the Kokoro repository on a model hub) small enough for
// tests.
//   kokoro-fixture DIR [PART...]
// PART names what to write (default: all): multilingual-g2p, english-g2p,
// vocabulary, lexicon, voices, variants.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KokoroFixture.hpp"
#include "support/command_line.hpp"

namespace {

using Writer = void (*)(const std::filesystem::path&);

struct Part {
  std::string_view name;
  std::string_view description;
  Writer write;
};

// One line per part; a new part of the repository joins this table.
constexpr Part kParts[] = {
    {"multilingual-g2p", "MultilingualG2PEncoder/Decoder.mlmodelc: the echo pair",
     vocalith::kokorofixture::writeMultilingualPair},
    {"english-g2p", "G2PEncoder/Decoder.mlmodelc and g2p_vocab.json: letters read from the table",
     vocalith::kokorofixture::writeEnglishPair},
    {"vocabulary", "vocab_index.json: the Kokoro phoneme symbols", vocalith::kokorofixture::writeVocabulary},
    {"lexicon", "us_lexicon_cache.json: a small lexicon", vocalith::kokorofixture::writeLexicon},
    {"voices", "voices/<voice>.json: style vectors", vocalith::kokorofixture::writeVoices},
    {"variants", "kokoro_21_5s/15s.mlmodelc: the synthesis variants, one tone per token",
     vocalith::kokorofixture::writeVariants},
};

std::string usageText() {
  std::string text = "usage: kokoro-fixture DIR [PART...]\n\nparts (default: all):\n";
  for (const Part& part : kParts) text += fmt::format("  {:<18} {}\n", part.name, part.description);
  return text;
}

int wrongCall(const std::string& problem) { return support::usage_error("kokoro-fixture", problem, usageText()); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const std::string_view arg : args) {
    if (support::is_help_option(arg)) return support::print_help(usageText());
  }
  if (args.empty()) return wrongCall("DIR is needed");
  if (args[0].starts_with("-")) return wrongCall(support::unknown_argument(args[0]));
  std::vector<const Part*> chosen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Part* found = nullptr;
    for (const Part& part : kParts) {
      if (part.name == args[i]) found = &part;
    }
    if (!found) {
      return wrongCall(args[i].starts_with("-") ? support::unknown_argument(args[i])
                                                : "unknown part '" + std::string(args[i]) + "'");
    }
    chosen.push_back(found);
  }
  if (chosen.empty()) {
    for (const Part& part : kParts) chosen.push_back(&part);
  }
  try {
    const std::filesystem::path dir(args[0]);
    std::filesystem::create_directories(dir);
    for (const Part* part : chosen) part->write(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kokoro-fixture: {}\n", e.what());
    return 1;
  }
  return 0;
}
