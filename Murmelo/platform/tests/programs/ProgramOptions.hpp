// How the programs the desktop tests drive read their options, before
// anything starts. Each option takes a fixed number of values, each the
// argument after it as it is (one that takes a single value also as
// --name=VALUE). --help prints the usage; an operand, an option the program
// does not know, or one short of its values is named, with the usage.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command_line.hpp"

namespace murmelo::platform::testing {

struct GivenOption {
  std::string_view name;
  std::vector<std::string_view> values;  // the arguments, viewed
};

// Reads the options of `program`, which takes each of `valuesTaken` with its
// number of values, into `given` in their order. None: go on; else the status
// to end with.
inline std::optional<int> readOptions(int argc, const char* const* argv, std::string_view program,
                                      std::string_view usage, const std::map<std::string_view, int>& valuesTaken,
                                      std::vector<GivenOption>& given) {
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(usage);
    auto option = valuesTaken.begin();
    for (; option != valuesTaken.end(); ++option) {
      const auto& [name, count] = *option;
      if (count == 1 ? args.is_with_value(name) : args.is(name)) break;
    }
    if (option == valuesTaken.end()) return support::usage_error(program, args.unknown(), usage);
    GivenOption read{option->first, {}};
    for (int i = 0; i < option->second; ++i) {
      const std::optional<std::string_view> value = args.value();
      if (!value) return support::usage_error(program, support::missing_value(option->first), usage);
      read.values.push_back(*value);
    }
    given.push_back(std::move(read));
  }
  return std::nullopt;
}

}  // namespace murmelo::platform::testing
