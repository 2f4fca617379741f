// vocalith-tool say-as KIND CONTENT [--format F]
#include <fmt/core.h>

#include <optional>

#include "CommandLine.hpp"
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
  std::optional<std::string> kind, content, format;
  CommandLine line{std::string(kUsage)};
  // The content is taken as it is, even when it starts with "--".
  line.value("--format", format).positional(kind).positional(content, true);
  if (!line.read(args)) return line.status();
  if (!kind || !content) return line.usage();
  fmt::print("{}\n", vocalith::SayAsInterpreter::interpret(*content, *kind, format));
  return 0;
}

}  // namespace vocalith_tool
