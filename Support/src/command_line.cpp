#include "support/command_line.hpp"

#include <cstdio>

namespace support {

namespace {

void put(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

bool is_help_option(std::string_view argument) { return argument == "--help" || argument == "-h"; }

int print_help(std::string_view usage) {
  put(usage, stdout);
  std::fflush(stdout);
  return 0;
}

int usage_error(std::string_view program, std::string_view problem, std::string_view usage) {
  put(program, stderr);
  put(": ", stderr);
  put(problem, stderr);
  put("\n", stderr);
  put(usage, stderr);
  return 2;
}

std::string unknown_argument(std::string_view argument) {
  const bool option = argument.size() > 1 && argument.front() == '-';
  return std::string(option ? "unknown option '" : "unexpected argument '") + std::string(argument) + "'";
}

std::string missing_value(std::string_view option) { return "option '" + std::string(option) + "' needs a value"; }

}  // namespace support
