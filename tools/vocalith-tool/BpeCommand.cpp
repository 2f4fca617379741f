// vocalith-tool bpe DIR TEXT
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <exception>
#include <filesystem>

#include "Commands.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;

namespace vocalith_tool {

int bpe(Arguments args) {
  if (args.size() != 2) {
    fmt::print(stderr,
               "usage: vocalith-tool bpe DIR TEXT\n"
               "  DIR: a folder holding tokenizer.json\n");
    return 2;
  }
  try {
    const CtcTokenizer tokenizer = CtcTokenizer::load(std::filesystem::path(args[0]));
    fmt::print("{}\n", fmt::join(tokenizer.encode(args[1]), " "));
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
