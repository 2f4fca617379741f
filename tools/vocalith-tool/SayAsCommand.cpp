// vocalith-tool say-as KIND CONTENT [--format F]
#include <fmt/core.h>

#include <optional>

#include "Commands.hpp"
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool say-as KIND CONTENT [--format F]\n"
    "  KIND: characters, spell-out, cardinal, number, ordinal, digits, date,\n"
    "        time, telephone or fraction; F: the date order (mdy, dmy, ymd,\n"
    "        md, dm, y, m, d)\n";

}  // namespace

namespace vocalith_tool {

int sayAs(Arguments args) {
  std::optional<std::string_view> kind;
  std::optional<std::string_view> content;
  std::optional<std::string_view> format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format" && i + 1 < args.size()) {
      format = args[++i];
    } else if (!kind && !args[i].starts_with("--")) {
      kind = args[i];
    } else if (!content && kind) {
      content = args[i];
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!kind || !content) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  fmt::print("{}\n", vocalith::SayAsInterpreter::interpret(*content, *kind, format));
  return 0;
}

}  // namespace vocalith_tool
