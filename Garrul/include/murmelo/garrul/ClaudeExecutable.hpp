// Which `claude` program the conversation core starts.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace murmelo::garrul {

class ClaudeExecutable {
 public:
  // A command name, found on the search path.
  struct Named {
    std::string name;
  };
  // The program at a file-system path.
  struct Path {
    std::filesystem::path path;
  };
  // The core's default command, "claude".
  struct Default {};

  ClaudeExecutable() = default;
  static ClaudeExecutable named(std::string name) { return ClaudeExecutable(Named{std::move(name)}); }
  static ClaudeExecutable path(std::filesystem::path path) { return ClaudeExecutable(Path{std::move(path)}); }
  static ClaudeExecutable defaultExecutable() { return ClaudeExecutable(); }

  const std::variant<Named, Path, Default>& value() const { return value_; }

  // The description the ephemeral manager's constructor reads: {"type":"named","name":...},
  // {"type":"path","path":...} or {"type":"default"}; {"type":"default"} when it cannot be written
  // (a path that is not UTF-8).
  std::string jsonString() const;
  // The plain program text the conversation manager's constructor takes: the name, the path, or
  // "claude".
  std::string commandText() const;

 private:
  explicit ClaudeExecutable(std::variant<Named, Path, Default> value) : value_(std::move(value)) {}
  std::variant<Named, Path, Default> value_ = Default{};
};

}  // namespace murmelo::garrul
