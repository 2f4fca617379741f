// murmelo-defaults: the app's user defaults ($XDG_CONFIG_HOME/murmelo/defaults.json)
// from the command line.
//   murmelo-defaults read KEY [TYPE]          prints the value (data as base64)
//   murmelo-defaults write KEY [TYPE] VALUE   TYPE: --bool --int --double --text (default) --data
//   murmelo-defaults delete KEY
//   murmelo-defaults list                     every key with its value
// --data takes base64, or @FILE for a file's bytes (a regular file of at most
// 16 MiB). Exit status: 0 done, 1 not set, refused or the settings file
// cannot be read, 2 usage.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/foundation/Base64.hpp"
#include "support/command_line.hpp"
#include "support/whole_file.hpp"

using namespace murmelo;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo-defaults read KEY [--bool|--int|--double|--text|--data]\n"
    "       murmelo-defaults write KEY [--bool|--int|--double|--text|--data] VALUE\n"
    "       murmelo-defaults delete KEY\n"
    "       murmelo-defaults list\n"
    "  --data VALUE: base64, or @FILE for the bytes of a file (a regular file of at most 16 MiB)\n";

// The settings file holds at most 16 MiB, so a larger value could never be
// stored; a pipe or a device is not read at all.
constexpr std::uint64_t kMaxDataFileBytes = std::uint64_t{16} << 20;

enum class Type { boolean, integer, real, text, data };

std::optional<Type> typeFlag(std::string_view flag) {
  if (flag == "--bool") return Type::boolean;
  if (flag == "--int") return Type::integer;
  if (flag == "--double") return Type::real;
  if (flag == "--text") return Type::text;
  if (flag == "--data") return Type::data;
  return std::nullopt;
}

const char* typeName(Type type) {
  switch (type) {
    case Type::boolean: return "Boolean";
    case Type::integer: return "integer";
    case Type::real: return "double";
    case Type::text: return "text";
    case Type::data: return "data";
  }
  return "";
}

Type typeOf(const DefaultsValue& value) {
  switch (value.index()) {
    case 0: return Type::boolean;
    case 1: return Type::integer;
    case 2: return Type::real;
    case 3: return Type::text;
    default: return Type::data;
  }
}

std::string format(const DefaultsValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return base64Encode(std::get<Bytes>(value));
}

// The value, or the reason it is refused.
std::optional<DefaultsValue> parse(Type type, const std::string& text, std::string& problem) {
  switch (type) {
    case Type::boolean:
      if (text == "true" || text == "yes" || text == "1") return true;
      if (text == "false" || text == "no" || text == "0") return false;
      problem = "not a Boolean (true, false, yes, no, 1 or 0)";
      return std::nullopt;
    case Type::integer: {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) return value;
      problem = "not a whole number within 64 bits";
      return std::nullopt;
    }
    case Type::real: {
      double value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(value)) return value;
      problem = "not a finite number";
      return std::nullopt;
    }
    case Type::text: return text;
    case Type::data: {
      if (text.starts_with("@")) {
        const std::string file = text.substr(1);
        const support::whole_file read = support::read_whole_file(file, kMaxDataFileBytes);
        if (!read) {
          problem = "cannot read " + file + ": " + read.reason();
          return std::nullopt;
        }
        return Bytes(read.bytes.begin(), read.bytes.end());
      }
      if (auto bytes = base64Decode(text)) return std::move(*bytes);
      problem = "not base64 (or @FILE)";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A file that cannot be read is no empty one: say so rather than "not set".
bool readable(const FileUserDefaults& defaults) {
  const auto failure = defaults.readFailure();
  if (failure) fmt::print(stderr, "error: {}\n", *failure);
  return !failure;
}

int usage(const std::string& problem) { return support::usage_error("murmelo-defaults", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Where a command or a key goes; a value may be anything.
  for (std::size_t i = 0; i < std::min<std::size_t>(args.size(), 2); ++i) {
    if (support::is_help_option(args[i])) return support::print_help(kUsage);
  }
  if (args.empty()) return usage("a command is needed");
  const std::string& command = args[0];
  // The first argument past those the command takes.
  const auto extra = [&](std::size_t taken) { return usage(support::unknown_argument(args[taken])); };
  try {
    if (command == "list") {
      if (args.size() > 1) return extra(1);
      FileUserDefaults defaults;
      if (!readable(defaults)) return 1;
      for (const std::string& key : defaults.keys()) {
        const auto value = defaults.value(key);
        fmt::print("{} = {}\n", key, value ? format(*value) : std::string("(not a typed value)"));
      }
      return 0;
    }
    if (command != "read" && command != "write" && command != "delete") {
      return usage(command.starts_with("-") ? support::unknown_argument(command) : "unknown command '" + command + "'");
    }
    if (args.size() < 2) return usage("KEY is needed");
    const std::string& key = args[1];
    if (command == "read") {
      std::optional<Type> wanted;
      if (args.size() >= 3 && !(wanted = typeFlag(args[2]))) return extra(2);
      if (args.size() > 3) return extra(3);
      FileUserDefaults defaults;
      if (!readable(defaults)) return 1;
      const auto value = defaults.value(key);
      if (!value) {
        fmt::print(stderr, "{} is not set\n", key);
        return 1;
      }
      if (wanted && typeOf(*value) != *wanted) {
        fmt::print(stderr, "{} holds a {} value, not a {} one\n", key, typeName(typeOf(*value)), typeName(*wanted));
        return 1;
      }
      fmt::print("{}\n", format(*value));
      return 0;
    }
    if (command == "write") {
      Type type = Type::text;
      if (args.size() == 4) {
        const auto flag = typeFlag(args[2]);
        if (!flag) return extra(2);
        type = *flag;
      } else if (args.size() > 4) {
        return extra(4);
      } else if (args.size() < 3 || typeFlag(args[2])) {
        return usage("VALUE is needed");
      }
      std::string problem;
      const auto value = parse(type, args.back(), problem);
      if (!value) {
        fmt::print(stderr, "error: {}: {}\n", args.back(), problem);
        return 1;
      }
      FileUserDefaults defaults;
      defaults.set(key, *value);
      return 0;
    }
    if (args.size() > 2) return extra(2);
    FileUserDefaults defaults;
    defaults.remove(key);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
