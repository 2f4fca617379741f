// A conversation's event path and its resumption.
//
// EventsEndToEnd: one turn of a mock provider streaming N events (an assistant message, N-2 text
// deltas, the finish) through a real session: numbering, snapshot, append to the conversation
// file, the listener's batcher, and a listener that writes each event as JSON into a fresh
// buffer and hands it to a C callback, as the exported interface does. Reports provider events
// per second; the goal is at least 100,000 per second. Run with the default batch window (16 ms,
// deltas merged for the listener) and with none (every event reaches the callback).
//
// Resume: replays a conversation file of 100,000 events into a snapshot and the next number, as
// resuming a conversation does. The goal is under one second.
//
// ResumeManyMessages: the same for a conversation of N messages, each appended and then given
// its text. Every update looks its message up by id, so the time must grow with N, not with N².
//
// AppendAfterBlankTail: the first append to a conversation file that ends in N MB of blank
// lines, as a resumed session makes it: the writer looks back past them for the last number, so
// the time must grow with the blank bytes, not with their lines times a read each.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BenchMain.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/provider/mock.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/session/session.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace fs = std::filesystem;
using events::TurnEvent;

namespace {

struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t calls = 0;
  std::size_t bytes = 0;
  bool finished = false;
};

// Stands for the program's on_event: takes the buffer and frees it.
extern "C" void bench_on_event(void* context, unsigned char* data, std::size_t length) {
  auto* d = static_cast<Delivered*>(context);
  d->calls += 1;
  d->bytes += length;
  std::free(data);
}

// What the exported listener sink does with each event, minus the table lookup.
class CallbackSink final : public core::turn::TurnSink {
 public:
  explicit CallbackSink(Delivered& d) : d_(d) {}
  core::rt::Task<void> emit(TurnEvent event) override {
    std::string json;
    json.reserve(128);
    event.to_json(json);
    auto* data = static_cast<unsigned char*>(std::malloc(json.size()));
    std::memcpy(data, json.data(), json.size());
    const bool last = std::holds_alternative<TurnEvent::TurnFinished>(event.value);
    {
      std::lock_guard lock(d_.mutex);
      bench_on_event(&d_, data, json.size());
      d_.finished = last;
    }
    if (last) d_.cv.notify_all();
    co_return;
  }

 private:
  Delivered& d_;
};

std::vector<core::provider::mock::ScriptedTurnEvent> streaming_script(std::size_t n) {
  const auto id = events::MessageId::create();
  std::vector<core::provider::mock::ScriptedTurnEvent> script;
  script.reserve(n);
  script.push_back(
      {TurnEvent{TurnEvent::MessageAppended{1, id, events::Role::Assistant, events::MessageKind::AssistantText}}, {}});
  for (std::size_t i = 1; i + 1 < n; ++i) {
    script.push_back(
        {TurnEvent{TurnEvent::MessageUpdated{i + 1, id,
                                             events::MessageDelta{events::MessageDelta::Text{
                                                 "Refactor the recorder, part " + std::to_string(i) + ". "}}}},
         {}});
  }
  script.push_back({TurnEvent{TurnEvent::TurnFinished{n, events::TurnResult::ok()}}, {}});
  return script;
}

fs::path scratch(const char* name) {
  return fs::temp_directory_path() /
         ("garrul-bench-" + std::string(name) + "-" + events::SessionId::create().to_string());
}

void EventsEndToEnd(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::chrono::milliseconds window(state.range(1));
  const auto dir = scratch("events");
  auto provider = std::make_shared<core::provider::mock::MockProvider>(streaming_script(n));
  std::size_t callbacks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::session::SessionConfig config;
    config.store_dir = dir;
    config.batch_window = window;
    auto session = core::session::Session::create(provider, config);
    Delivered delivered;
    auto sink = std::make_shared<CallbackSink>(delivered);
    state.ResumeTiming();

    (void)core::rt::block_on(session->send(core::input::SessionInput::text("go"), sink));
    std::unique_lock lock(delivered.mutex);
    delivered.cv.wait(lock, [&] { return delivered.finished; });
    callbacks += delivered.calls;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["callbacks_per_turn"] = static_cast<double>(callbacks) / static_cast<double>(state.iterations());
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(EventsEndToEnd)->Args({20000, 16})->Args({20000, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes a conversation file as a session does: its opening line, then the numbered events.
// Returns the file's size in bytes.
std::size_t write_conversation(const fs::path& dir, const events::SessionId& id, const std::vector<TurnEvent>& events) {
  fs::create_directories(dir);
  core::session::SessionSnapshot snapshot;
  snapshot.id = id;
  snapshot.cwd = "/home/dev/project";
  snapshot.title = "Untitled";
  std::string text;
  core::persistence::PersistedEvent line;
  line.ts = "1767225600.123Z";
  line.event = TurnEvent{TurnEvent::SessionOpened{id, snapshot}};
  line.serialize(text);
  text += '\n';
  for (const auto& event : events) {
    line.seq = *event.seq();
    line.event = event;
    line.serialize(text);
    text += '\n';
  }
  std::FILE* f = std::fopen((dir / core::persistence::conversation_file_name(id)).c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return text.size();
}

void replay(benchmark::State& state, const char* name, const std::vector<TurnEvent>& events) {
  const auto dir = scratch(name);
  const auto id = events::SessionId::create();
  state.counters["file_mb"] = static_cast<double>(write_conversation(dir, id, events)) / 1e6;
  core::persistence::ConversationHistoryLoader loader(dir);
  for (auto _ : state) {
    auto loaded = loader.load_state(id);
    if (!loaded || loaded->next_seq != events.size() + 1) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void Resume(benchmark::State& state) {
  std::vector<TurnEvent> events;
  for (auto& step : streaming_script(static_cast<std::size_t>(state.range(0)))) events.push_back(std::move(step.event));
  replay(state, "resume", events);
}
BENCHMARK(Resume)->Arg(100000)->Unit(benchmark::kMillisecond);

void ResumeManyMessages(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<TurnEvent> events;
  events.reserve(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto id = events::MessageId::create();
    events.push_back(TurnEvent{
        TurnEvent::MessageAppended{2 * i + 1, id, events::Role::Assistant, events::MessageKind::AssistantText}});
    events.push_back(TurnEvent{TurnEvent::MessageUpdated{
        2 * i + 2, id, events::MessageDelta{events::MessageDelta::Text{"Message " + std::to_string(i) + "."}}}});
  }
  replay(state, "resume-messages", events);
}
BENCHMARK(ResumeManyMessages)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

void AppendAfterBlankTail(benchmark::State& state) {
  const auto dir = scratch("blank-tail");
  const auto id = events::SessionId::create();
  const auto path = dir / core::persistence::conversation_file_name(id);
  const auto message = events::MessageId::create();
  const std::vector<TurnEvent> events{
      TurnEvent{TurnEvent::MessageAppended{1, message, events::Role::Assistant, events::MessageKind::AssistantText}}};
  const std::string blank(static_cast<std::size_t>(state.range(0)) << 20, '\n');
  for (auto _ : state) {
    state.PauseTiming();
    write_conversation(dir, id, events);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    std::fwrite(blank.data(), 1, blank.size(), f);
    std::fclose(f);
    state.ResumeTiming();

    core::persistence::JsonlStore store(path);
    TurnEvent next{TurnEvent::TurnFinished{1, events::TurnResult::ok()}};
    if (!store.append_next(next) || next.seq() != 2u) state.SkipWithError("append failed or misnumbered");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(AppendAfterBlankTail)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

MURMELO_BENCHMARK_MAIN();
