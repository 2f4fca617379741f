// What every program of the build keeps on its command line: --help or -h
// prints its usage on standard output and ends with status 0; a wrong call
// names what is wrong ("murmelo: unknown option '--x'"), then prints the usage
// on standard error and ends with status 2. "--" ends the options: every
// argument after it is an operand, even "-x" or "--help". An option that
// takes a value takes the next argument as it is, even "-x" or "--"; a long
// one also takes it joined by "=" ("--models=DIR").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The answer to --help: the usage on standard output. Returns 0.
int print_help(std::string_view usage);

// A wrong call: "<program>: <problem>" and the usage, on standard error.
// Returns 2.
int usage_error(std::string_view program, std::string_view problem, std::string_view usage);

// The problem with an argument no place takes: "unknown option '--x'" for
// one that starts with "-", "unexpected argument 'x'" for any other.
std::string unknown_argument(std::string_view argument);

// "option '--models' needs a value".
std::string missing_value(std::string_view option);

// A program's arguments, read in order by the program's own loop:
//
//   support::Arguments args(argc, argv);
//   while (args.next()) {
//     if (args.is_help()) return support::print_help(kUsage);
//     if (args.is_with_value("--models")) {
//       const auto folder = args.value();
//       if (!folder) return wrong(support::missing_value("--models"));
//       ...
//     } else if (args.is_operand() && !file) {
//       file = args.current();
//     } else {
//       return wrong(args.unknown());
//     }
//   }
//
// The arguments are viewed, not copied: they must outlive the reader.
class Arguments {
 public:
  // argv[1] to argv[argc - 1].
  Arguments(int argc, const char* const* argv);
  // Every element of `arguments` (no program name first).
  explicit Arguments(std::span<const std::string_view> arguments);

  // Moves to the next argument; false once none is left. The first "--" is
  // passed over: it only ends the options.
  bool next();
  // The argument moved to, as given; empty once none is left.
  std::string_view current() const { return at_ < arguments_.size() ? arguments_[at_] : std::string_view(); }
  // Whether the argument moved to is an operand: any after "--", "-" alone,
  // and any other that does not start with "-".
  bool is_operand() const;
  // Whether it is the option `name` (as written: "--mock", "-v").
  bool is(std::string_view name) const;
  // Whether it is --help or -h.
  bool is_help() const { return is("--help") || is("-h"); }
  // Whether it is the option `name` that takes a value: `name` itself, or
  // for a long option `name=VALUE`. value() then reads the value.
  bool is_with_value(std::string_view name) const;
  // The value of the option moved to: after its "=", else the next argument
  // as it is, which it moves over. None when no argument follows. Called
  // again, for an option of several values, the argument after that.
  std::optional<std::string_view> value();
  // The problem with the argument moved to when no place takes it: "unknown
  // option '-x'" for an option, "unexpected argument '-x'" for an operand.
  std::string unknown() const;
  // The arguments after the one moved to, as given ("--" included), for a
  // program that hands them to a command of its own; led by a "--" when the
  // options ended before them, so that they stay operands there too.
  std::vector<std::string_view> rest() const;

 private:
  std::vector<std::string_view> arguments_;
  // The argument moved to, one past the end once read through.
  std::size_t at_ = 0;
  bool started_ = false;
  bool value_read_ = false;  // of the option moved to
  bool options_ended_ = false;
};

}  // namespace support
