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
    "  --data VALUE: base64, or @FILE for the bytes of a file (a regular file of at most 16 MiB)\n"
    "  a VALUE after its type is taken as it is; -- ends the options, for a KEY or a VALUE\n"
    "  without a type that begins with \"-\"\n";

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
  // The command, the key and a value without a type, in their order.
  std::vector<std::string> operands;
  std::optional<Type> type;
  std::string typeGiven;
  // A write's value after its type.
  std::optional<std::string> typedValue;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    const bool writing = !operands.empty() && operands[0] == "write";
    std::optional<Type> flag;
    for (const std::string_view name : {"--bool", "--int", "--double", "--text", "--data"}) {
      if (writing ? args.is_with_value(name) : args.is(name)) flag = typeFlag(name);
    }
    if (flag && !type) {
      type = flag;
      typeGiven = args.current();
      // A value may be anything: the one after its type is taken as it is.
      if (writing) {
        const std::optional<std::string_view> value = args.value();
        if (!value) return usage("VALUE is needed");
        typedValue = std::string(*value);
      }
    } else if (args.is_operand()) {
      operands.emplace_back(args.current());
    } else {
      return usage(args.unknown());
    }
  }
  if (operands.empty()) return usage("a command is needed");
  const std::string& command = operands[0];
  // The first operand past those the command takes.
  const auto extra = [&](std::size_t taken) { return usage("unexpected argument '" + operands[taken] + "'"); };
  try {
    if (command == "list") {
      if (type) return usage(support::unknown_argument(typeGiven));
      if (operands.size() > 1) return extra(1);
      FileUserDefaults defaults;
      if (!readable(defaults)) return 1;
      for (const std::string& key : defaults.keys()) {
        const auto value = defaults.value(key);
        fmt::print("{} = {}\n", key, value ? format(*value) : std::string("(not a typed value)"));
      }
      return 0;
    }
    if (command != "read" && command != "write" && command != "delete") {
      return usage("unknown command '" + command + "'");
    }
    if (operands.size() < 2) return usage("KEY is needed");
    const std::string& key = operands[1];
    if (command == "read") {
      if (operands.size() > 2) return extra(2);
      FileUserDefaults defaults;
      if (!readable(defaults)) return 1;
      const auto value = defaults.value(key);
      if (!value) {
        fmt::print(stderr, "{} is not set\n", key);
        return 1;
      }
      if (type && typeOf(*value) != *type) {
        fmt::print(stderr, "{} holds a {} value, not a {} one\n", key, typeName(typeOf(*value)), typeName(*type));
        return 1;
      }
      fmt::print("{}\n", format(*value));
      return 0;
    }
    if (command == "write") {
      if (operands.size() > (typedValue ? 2 : 3)) return extra(typedValue ? 2 : 3);
      if (!typedValue && operands.size() < 3) return usage("VALUE is needed");
      const std::string& given = typedValue ? *typedValue : operands[2];
      std::string problem;
      const auto value = parse(type.value_or(Type::text), given, problem);
      if (!value) {
        fmt::print(stderr, "error: {}: {}\n", given, problem);
        return 1;
      }
      FileUserDefaults defaults;
      defaults.set(key, *value);
      return 0;
    }
    if (type) return usage(support::unknown_argument(typeGiven));
    if (operands.size() > 2) return extra(2);
    FileUserDefaults defaults;
    defaults.remove(key);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
