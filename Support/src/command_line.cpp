/*
 * Steps through a program's arguments one at a time and words the help and usage error output. A
 * caller runs next() before each look at an argument; while it returns true, the tests read the
 * argument at at_, and value() may move at_ on to the argument that follows. Once next() has
 * passed a "--", options_ended_ stays set and the arguments after it are operands.
 */
#include "support/command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace support {

namespace {

void put(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

// A lone "-" is too short to count, so it is an operand; "-5" counts as an option.
bool looks_like_option(std::string_view argument) { return argument.size() > 1 && argument.front() == '-'; }

}  // namespace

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
  return std::string(looks_like_option(argument) ? "unknown option '" : "unexpected argument '") +
         std::string(argument) + "'";
}

std::string missing_value(std::string_view option) { return "option '" + std::string(option) + "' needs a value"; }

Arguments::Arguments(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
}

Arguments::Arguments(std::span<const std::string_view> arguments) : arguments_(arguments.begin(), arguments.end()) {}

bool Arguments::next() {
  // The first call stays at index 0. Later ones step past the current argument, which is the
  // option's value if value() moved on to it.
  if (started_ && at_ < arguments_.size()) ++at_;
  started_ = true;
  value_read_ = false;
  // Just the first "--" is swallowed; a second finds options_ended_ set and comes out as an
  // operand.
  if (at_ < arguments_.size() && !options_ended_ && arguments_[at_] == "--") {
    options_ended_ = true;
    ++at_;
  }
  return at_ < arguments_.size();
}

bool Arguments::is_operand() const { return options_ended_ || !looks_like_option(current()); }

bool Arguments::is(std::string_view name) const { return !options_ended_ && current() == name; }

bool Arguments::is_with_value(std::string_view name) const {
  if (options_ended_) return false;
  const std::string_view argument = current();
  // The "=" must follow the name directly: for "--out", "--out=x" matches and "--output=x" does
  // not.
  return argument == name || (name.starts_with("--") && argument.starts_with(name) && argument.size() > name.size() &&
                              argument[name.size()] == '=');
}

std::optional<std::string_view> Arguments::value() {
  const std::string_view argument = current();
  // Only the option's own "=": a value read before may hold one too.
  const bool first = !std::exchange(value_read_, true);
  // "--out=" gives an empty value, not nullopt. A second call for the same option skips this
  // branch and takes the next argument.
  if (const std::size_t equals = argument.find('=');
      first && argument.starts_with("--") && equals != std::string_view::npos) {
    return argument.substr(equals + 1);
  }
  if (at_ + 1 >= arguments_.size()) return std::nullopt;
  return arguments_[++at_];
}

std::string Arguments::unknown() const {
  return is_operand() ? "unexpected argument '" + std::string(current()) + "'" : unknown_argument(current());
}

std::vector<std::string_view> Arguments::rest() const {
  std::vector<std::string_view> rest;
  // Put back so that whoever parses the rest again still sees operands as operands.
  if (options_ended_) rest.emplace_back("--");
  const auto from = arguments_.begin() + static_cast<std::ptrdiff_t>(std::min(at_ + 1, arguments_.size()));
  rest.insert(rest.end(), from, arguments_.end());
  return rest;
}

}  // namespace support
