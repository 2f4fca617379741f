// vocalith-tool vocab FILE
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CommandModels.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Reads a custom vocabulary and prints what was understood: the terms with their aliases and
// weights, the warnings gathered while reading, and the thresholds in effect. No audio or model is
// involved, so it suits checking a vocabulary before spotting with it.
constexpr std::string_view kUsage =
    "usage: vocalith-tool vocab FILE\n"
    "  FILE: a custom vocabulary, JSON (.json) or a plain-text term list\n";

// Aliases and weight appear only when the term has them. A term "Foo" with aliases "a" and "b" and
// weight 1.5 gives "  Foo  aliases: a, b  weight: 1.5".
std::string termLine(const CustomVocabularyTerm& term) {
  std::string line = "  " + term.text();
  if (term.aliases()) {
    line += "  aliases: ";
    for (std::size_t i = 0; i < term.aliases()->size(); ++i) line += (i ? ", " : "") + (*term.aliases())[i];
  }
  if (term.weight()) line += fmt::format("  weight: {}", *term.weight());
  return line;
}

}  // namespace

namespace vocalith_tool {

int vocab(Arguments args) {
  std::optional<fs::path> given;
  CommandLine line{std::string(kUsage)};
  line.positional(given);
  if (!line.read(args)) return line.status();
  if (!given) return line.usage();
  const fs::path file = *given;
  try {
    std::vector<std::string> warnings;
    // Passing the list collects the warnings, so they can be printed after the terms with their
    // count.
    const CustomVocabularyContext vocabulary = readVocabulary(file, &warnings);
    fmt::print("terms: {}\n", vocabulary.terms().size());
    for (const CustomVocabularyTerm& term : vocabulary.terms()) fmt::print("{}\n", termLine(term));
    fmt::print("warnings: {}\n", warnings.size());
    for (const std::string& warning : warnings) fmt::print("  {}\n", warning);
    fmt::print("thresholds: alpha {}, minCtcScore {}, minSimilarity {}, minCombinedConfidence {}, minTermLength {}\n",
               vocabulary.alpha(), vocabulary.minCtcScore(), vocabulary.minSimilarity(),
               vocabulary.minCombinedConfidence(), vocabulary.minTermLength());
    return 0;
  } catch (const std::exception& e) {
    // Failures are caught here rather than through reportingFailures, so that the message can name
    // the file. Control then falls through to return 1.
    fmt::print(stderr, "error: {}: {}\n", file.string(), e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
