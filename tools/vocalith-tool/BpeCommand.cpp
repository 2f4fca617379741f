// vocalith-tool bpe DIR TEXT
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "CommandLine.hpp"
#include "Commands.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;

namespace vocalith_tool {

// Prints the token ids of TEXT on one line, separated by spaces; a text that encodes to nothing
// gives an empty line.
int bpe(Arguments args) {
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> text;
  CommandLine line{
      "usage: vocalith-tool bpe DIR TEXT\n"
      "  DIR: a folder holding tokenizer.json\n"};
  line.positional(dir).positional(text, true);
  if (!line.read(args)) return line.status();
  // Reading can succeed with an operand left out, so both are checked before they are
  // dereferenced.
  if (!dir || !text) return line.usage();
  // Covers loading and encoding alike: either failure prints its message and reaches the status 1
  // below.
  try {
    const CtcTokenizer tokenizer = CtcTokenizer::load(*dir);
    fmt::print("{}\n", fmt::join(tokenizer.encode(*text), " "));
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
