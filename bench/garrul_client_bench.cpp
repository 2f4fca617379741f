// The program's conversation client against the library's own C test client, reading the same
// events three ways in one run: the C client (a listener registry behind the callback table, the
// way a foreign program reads), the client's raw stream, and its typed stream.
//
// AgentTurn: one turn of 100,000 text deltas from mock-claude's "many_lines" scenario, run by the
// library's Claude ephemeral manager as a real child process. Reports deltas per second. (The
// library merges consecutive text deltas before they reach a listener, so few events cross.)
// MockTurns: turns of the library's mock manager (new_mock_manager) in one conversation, 3,000
// events per iteration, every one of them delivered separately. Reports events per second.
//
// Goals: the raw stream within 1.2x of the C client's time, the typed stream within 2x.
//
// The library keeps one callback table per process: the C client's benchmarks run first, before
// the client's binding layer registers its own table for good.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchMain.hpp"
#include "murmelo/garrul/ConversationManager.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/ffi_client.hpp"

namespace fs = std::filesystem;
namespace client = murmelo::garrul;
namespace harness = ::garrul::ffi::testing;

namespace {

constexpr int kDeltas = 100000;
constexpr int kMockTurns = 1000;  // 3 events each

bool g_clientUsed = false;

fs::path binDir() {
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return fs::path(self).parent_path();
}

fs::path mockClaude() { return binDir() / "mock-claude"; }

fs::path scratch(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("garrul-client-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::create_directories(dir);
  return dir;
}

void setUpAgent() {
  ::setenv("MOCK_CLAUDE_LINES", std::to_string(kDeltas).c_str(), 1);
  ::setenv("MOCK_CLAUDE_SCENARIO", "many_lines", 1);
}

std::string executableJSON() { return client::ClaudeExecutable::path(mockClaude()).jsonString(); }

// --- the C client ----------------------------------------------------------------------------------

bool cClientMayRun(benchmark::State& state) {
  if (g_clientUsed) {
    state.SkipWithError("the client's binding layer owns the callback table: run the C client benchmarks first");
    return false;
  }
  harness::register_table();
  return true;
}

void AgentTurn_CClient(benchmark::State& state) {
  if (!cClientMayRun(state)) return;
  setUpAgent();
  harness::Status s;
  harness::Ephemeral manager{
      garrul_ffi_fn_func_new_claude_ephemeral_manager(harness::buf(executableJSON()), harness::buf("{}"), &s)};
  if (!s.ok()) {
    state.SkipWithError(s.text().c_str());
    return;
  }
  for (auto _ : state) {
    auto [handle, listener] = harness::listener();
    harness::Turn turn{
        garrul_ffi_fn_method_nativeephemeralmanager_send(manager.self(), harness::buf("count"), handle, &s)};
    if (!listener->wait_for("\"type\":\"turn_finished\"", std::chrono::minutes(2))) state.SkipWithError("no end");
    state.counters["events"] = static_cast<double>(listener->count());
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

void MockTurns_CClient(benchmark::State& state) {
  if (!cClientMayRun(state)) return;
  const auto store = scratch("c");
  harness::Status s;
  harness::Manager manager{garrul_ffi_fn_func_new_mock_manager(harness::buf(store.string()), &s)};
  for (auto _ : state) {
    harness::Session session{
        garrul_ffi_fn_method_nativeconversationmanager_create(manager.self(), harness::buf("/work"), &s)};
    for (int i = 0; i < kMockTurns; ++i) {
      auto [handle, listener] = harness::listener();
      harness::Turn turn{garrul_ffi_fn_method_nativesession_send(session.self(), harness::buf("hello"), handle, &s)};
      listener->wait_for("\"type\":\"turn_finished\"");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMockTurns * 3);
  fs::remove_all(store);
}

// --- the program's client ----------------------------------------------------------------------------

template <class Stream>
std::size_t drain(Stream&& stream) {
  std::size_t n = 0;
  while (stream.next()) ++n;
  return n;
}

template <bool Typed>
void AgentTurn_Client(benchmark::State& state) {
  g_clientUsed = true;
  setUpAgent();
  auto manager = client::EphemeralManager::create(client::ClaudeExecutable::path(mockClaude()));
  for (auto _ : state) {
    const auto events = Typed ? drain(manager->sendEvents("count")) : drain(manager->send("count"));
    state.counters["events"] = static_cast<double>(events);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

template <bool Typed>
void MockTurns_Client(benchmark::State& state) {
  g_clientUsed = true;
  const auto store = scratch(Typed ? "typed" : "raw");
  client::ConversationManager manager(client::MockStorageDirectory{store});
  for (auto _ : state) {
    auto session = manager.createSession("/work");
    for (int i = 0; i < kMockTurns; ++i) {
      if (Typed) {
        drain(session->sendEvents("hello"));
      } else {
        drain(session->send("hello"));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kMockTurns * 3);
  fs::remove_all(store);
}

void AgentTurn_RawStream(benchmark::State& state) { AgentTurn_Client<false>(state); }
void AgentTurn_TypedStream(benchmark::State& state) { AgentTurn_Client<true>(state); }
void MockTurns_RawStream(benchmark::State& state) { MockTurns_Client<false>(state); }
void MockTurns_TypedStream(benchmark::State& state) { MockTurns_Client<true>(state); }

}  // namespace

// In this order: the C client first.
BENCHMARK(AgentTurn_CClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(MockTurns_CClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgentTurn_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(AgentTurn_TypedStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(MockTurns_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MockTurns_TypedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

MURMELO_BENCHMARK_MAIN();
