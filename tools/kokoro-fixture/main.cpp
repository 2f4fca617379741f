// kokoro-fixture: writes the Kokoro fixture repository, the files of a Kokoro
// model folder (and of the Kokoro repository on a model hub) small enough for
// tests.
//   kokoro-fixture DIR [PART...]
// PART names what to write (default: all): multilingual-g2p, english-g2p,
// vocabulary, lexicon, voices, variants.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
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
  std::string text = "usage: kokoro-fixture [--] DIR [PART...]\n\nparts (default: all):\n";
  for (const Part& part : kParts) text += fmt::format("  {:<18} {}\n", part.name, part.description);
  return text;
}

int wrongCall(const std::string& problem) { return support::usage_error("kokoro-fixture", problem, usageText()); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string_view> given;
  std::vector<const Part*> chosen;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(usageText());
    if (!args.is_operand()) return wrongCall(args.unknown());
    if (!given) {
      given = args.current();
      continue;
    }
    const Part* found = nullptr;
    for (const Part& part : kParts) {
      if (part.name == args.current()) found = &part;
    }
    if (!found) return wrongCall("unknown part '" + std::string(args.current()) + "'");
    chosen.push_back(found);
  }
  if (!given) return wrongCall("DIR is needed");
  if (chosen.empty()) {
    for (const Part& part : kParts) chosen.push_back(&part);
  }
  try {
    const std::filesystem::path dir(*given);
    std::filesystem::create_directories(dir);
    for (const Part* part : chosen) part->write(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kokoro-fixture: {}\n", e.what());
    return 1;
  }
  return 0;
}
