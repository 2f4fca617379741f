// What the client tests share: reading streams to their end, the mock agent's location, waiting
// for the library to release listeners, and folders of the build tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "murmelo/garrul/EventStreams.hpp"

namespace murmelo::garrul::testing {

// Every text up to the stream's end.
std::vector<std::string> drain(RawEventStream& stream);
std::vector<std::string> drain(RawEventStream&& stream);
std::vector<TurnEvent> drain(TurnEventStream& stream);
std::vector<TurnEvent> drain(TurnEventStream&& stream);

// The "type" of each event text.
std::vector<std::string> types(const std::vector<std::string>& texts);
std::vector<std::string> types(const std::vector<TurnEvent>& events);

// The value of "key" (a text) in an event text.
std::string field(const std::string& text, const std::string& key);

// build/bin/mock-claude.
std::filesystem::path mockClaude();

// Waits until `done()` holds; false when the deadline passed first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until the binding layer's listener table is empty: the library released every listener
// it was given. True when it did before the deadline.
bool waitForListenerReleases(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh folder under the build tree's temporary folder, removed with the object.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& name);
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at the build tree, where the managers' temporary folders go.
void useBuildTemporaryFolder();

}  // namespace murmelo::garrul::testing
