// The core's log: records go to the process log under the subsystem
// "dev.garrul.core", with the record's target (or module path) as category.
// Until `init_logging` has run, records are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace unilog {
class Message;
}

namespace garrul::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kSubsystem = "dev.garrul.core";

// Installs the logger on the first call; later calls do nothing. Error
// records become faults, warnings errors and info records defaults, kept as
// the process log keeps those levels. Debug records become debug entries,
// kept only when the person asked for debug (MURMELO_LOG_LEVEL=debug, see
// unilog::isLevelRequested): they hold every line the agent prints. Trace
// records are dropped.
void init_logging();
bool logging_initialised();

// Whether a record of this level would be written now.
bool enabled(Level level);

void write(Level level, std::string_view category, std::string_view message);
// A message with private values (what the person dictated, the agent's
// answers): the process log keeps where they are.
void write(Level level, std::string_view category, const unilog::Message& message);

// Sees every record that is written (after the level filter), on the thread
// that writes it, with its whole text. For tests; pass an empty function to
// remove it.
using Observer = std::function<void(Level, std::string_view category, std::string_view message)>;
void set_observer(Observer observer);

}  // namespace garrul::core::log
