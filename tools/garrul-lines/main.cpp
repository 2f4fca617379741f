// garrul-lines: reads agent output lines on standard input and prints one line for each: the
// line's "type" and the variant it decoded to, or "error" and the reader's error text.
// A bad line never stops it. Control characters in what it prints are escaped, so that each
// input line gives exactly one output line of two tab-separated fields.
//
//   claude -p --output-format stream-json ... | garrul-lines
//   garrul-lines < captured.jsonl

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "garrul/core/json/value.hpp"
#include "garrul/core/parser/stream_event.hpp"
#include "support/command_line.hpp"

namespace parser = garrul::core::parser;

namespace {

// Appends `text` with control characters written as the error texts write them ("\\n", "\\t",
// "\\u{1b}"), and with backslashes doubled when `backslashes` is set; everything else, UTF-8
// included, as it is. Error texts already quote what they show, so only a tag taken from the
// input needs its backslashes doubled.
void append_escaped(std::string& out, std::string_view text, bool backslashes) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += backslashes ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
}

// The "type" member as written, for lines that decode to Unknown; "-" when there is none.
std::string unknown_tag(const parser::StreamEvent& event) {
  const auto& raw = std::get<parser::StreamEvent::Unknown>(event.value).raw;
  if (const auto* type = raw.find("type")) {
    if (const auto* text = type->as_string()) return *text;
  }
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: garrul-lines < lines.jsonl\n"
      "  prints, for each line of the agent's output on standard input, its \"type\" and the\n"
      "  variant it decodes to, or \"error\" and the reader's error text\n";
  support::Arguments args(argc, argv);
  if (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    return support::usage_error("garrul-lines", args.unknown(), kUsage);
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto event = parser::parse_line(line);
    out.clear();
    if (!event) {
      out += "error\t";
      append_escaped(out, event.error().message, false);
    } else {
      if (std::holds_alternative<parser::StreamEvent::Unknown>(event->value)) {
        append_escaped(out, unknown_tag(*event), true);
      } else {
        out += event->tag();
      }
      out += '\t';
      out += parser::describe(*event);
    }
    out += '\n';
    std::cout << out;
  }
  return 0;
}
