// garrul-lines: reads agent output lines on standard input and prints one line for each: the
// line's "type" and the variant it decoded to, or "error" and the reader's error text.
// A bad line never stops it.
//
//   claude -p --output-format stream-json ... | garrul-lines
//   garrul-lines < captured.jsonl

#include <cstdio>
#include <iostream>
#include <string>

#include "garrul/core/json/value.hpp"
#include "garrul/core/parser/stream_event.hpp"

namespace parser = garrul::core::parser;

namespace {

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
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s < lines.jsonl\n", argv[0]);
    return 2;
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
      out += event.error().message;
    } else {
      if (std::holds_alternative<parser::StreamEvent::Unknown>(event->value)) {
        out += unknown_tag(*event);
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
