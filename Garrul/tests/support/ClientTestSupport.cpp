/*
 * Turns asynchronous client behaviour into plain values that a test can compare. Streams are read
 * to their end into vectors, from which types() picks the event types, through field() for raw
 * texts. Waiting is polling: waitForListenerReleases() hands its condition to eventually().
 */
#include "support/ClientTestSupport.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "binding/ListenerTable.hpp"

namespace murmelo::garrul::testing {

std::vector<std::string> drain(RawEventStream& stream) {
  std::vector<std::string> out;
  while (auto text = stream.next()) out.push_back(std::move(*text));
  return out;
}
// The named parameter is an lvalue, so this calls the overload above and not itself.
std::vector<std::string> drain(RawEventStream&& stream) { return drain(stream); }

std::vector<TurnEvent> drain(TurnEventStream& stream) {
  std::vector<TurnEvent> out;
  while (auto event = stream.next()) out.push_back(std::move(*event));
  return out;
}
std::vector<TurnEvent> drain(TurnEventStream&& stream) { return drain(stream); }

std::string field(const std::string& text, const std::string& key) {
  // For the key "type" this is "type":" with the quotes included, so only compact text matches,
  // with no space after the colon.
  const std::string needle = "\"" + key + "\":\"";
  const auto start = text.find(needle);
  // An absent key gives the same empty text as an empty value.
  if (start == std::string::npos) return {};
  const auto from = start + needle.size();
  return text.substr(from, text.find('"', from) - from);
}

std::vector<std::string> types(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(field(t, "type"));
  return out;
}

std::vector<std::string> types(const std::vector<TurnEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

std::filesystem::path mockClaude() { return std::filesystem::path(MURMELO_BINARY_DIR) / "bin" / "mock-claude"; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Tested only after done() has failed, so even a zero timeout checks the condition once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool waitForListenerReleases(std::chrono::milliseconds timeout) {
  return eventually([] { return binding::ListenerTable::shared().size() == 0; }, timeout);
}

TemporaryFolder::TemporaryFolder(const std::string& name) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once, the counter the folders within one
  // process.
  path_ = std::filesystem::path(GARRUL_TEST_TMP) /
          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void useBuildTemporaryFolder() { ::setenv("TMPDIR", GARRUL_TEST_TMP, 1); }

}  // namespace murmelo::garrul::testing
