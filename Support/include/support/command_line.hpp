// What every program of the build keeps on its command line: --help or -h
// prints its usage on standard output and ends with status 0; a wrong call
// names what is wrong ("murmelo: unknown option '--x'"), then prints the usage
// on standard error and ends with status 2.
#pragma once

#include <string>
#include <string_view>

namespace support {

// "--help" or "-h".
bool is_help_option(std::string_view argument);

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

}  // namespace support
