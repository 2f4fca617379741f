// Reading the agent's output: parse every line of a generated file of agent output lines
// (50 MB by default; GARRUL_BENCH_MB changes it) into records, and parse and write each line
// back as compact JSON. Reports lines per second; the goal is 200,000 lines per second on one
// core.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "BenchMain.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/parser/stream_event.hpp"

namespace json = garrul::core::json;
namespace parser = garrul::core::parser;

namespace {

// A turn's worth of output: mostly text deltas, as a streaming reply is.
std::vector<std::string> turn(int n) {
  // Holds the last members of an object without its closing brace, so a line ends with `session +
  // "}"` and the JSON before it must end in a comma.
  const std::string session = R"("session_id":"6f1c2e4a-0b7d-4e59-9a43-2c8d1f0e7b35","parent_tool_use_id":null)";
  // The turn number makes the message id differ from turn to turn, while message_start and the
  // assistant line of one turn share it.
  std::string id = "msg_01A7dk2Lq9" + std::to_string(n);
  std::vector<std::string> lines;
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + id +
      R"(","type":"message","role":"assistant","model":"claude-opus-4-7","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":2}}},)" +
      session + "}");
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}},)" +
      session + "}");
  for (int i = 0; i < 3; ++i) {
    lines.push_back(
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Considering the request, step )" +
        std::to_string(i) + R"(."}},)" + session + "}");
  }
  lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_stop","index":0},)" + session + "}");
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}},)" +
      session + "}");
  // With these 24 text deltas and the 3 thinking deltas, 27 of a turn's 38 lines are deltas.
  for (int i = 0; i < 24; ++i) {
    lines.push_back(
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Refactor the recorder \u2014 part )" +
        std::to_string(i) + R"( of the \"reply\" "}},)" + session + "}");
  }
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01Hq8XvR3mN","name":"Read","input":{}}},)" +
      session + "}");
  // The tool's input is JSON inside a JSON string, hence the escaped quotes around file_path.
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\": \"/home/dev/src/Recorder.cpp\"}"}},)" +
      session + "}");
  lines.push_back(
      R"({"type":"assistant","message":{"id":")" + id +
      R"(","role":"assistant","content":[{"type":"text","text":"Refactor the recorder so that it reopens the device."},{"type":"tool_use","id":"toolu_01Hq8XvR3mN","name":"Read","input":{"file_path":"/home/dev/src/Recorder.cpp"}}]},)" +
      session + "}");
  lines.push_back(
      R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":118}},)" +
      session + "}");
  lines.push_back(R"({"type":"stream_event","event":{"type":"message_stop"},)" + session + "}");
  lines.push_back(
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01Hq8XvR3mN","type":"tool_result","content":"     1\t#include \"Recorder.hpp\"\n     2\tvoid Recorder::start() {}\n"}]},)" +
      session + "}");
  // Spells out its own session_id because `session` would also add parent_tool_use_id.
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":9214,"num_turns":3,"result":"Done.","session_id":"6f1c2e4a-0b7d-4e59-9a43-2c8d1f0e7b35","total_cost_usd":0.0412875,"usage":{"input_tokens":24,"output_tokens":179},"permission_denials":[]})");
  return lines;
}

// `bytes` counts one newline per line on top of the text, as the lines would take in a file.
struct Corpus {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
};

// Built on the first call and then shared by both benchmarks. Each calls it before its timed loop,
// so generating the lines is not measured.
const Corpus& corpus() {
  static const Corpus c = [] {
    std::size_t megabytes = 50;
    // Text that is not a number reads as 0, which leaves the corpus empty.
    if (const char* env = std::getenv("GARRUL_BENCH_MB")) megabytes = std::strtoul(env, nullptr, 10);
    Corpus out;
    // The size is checked between turns only, so the corpus ends on a whole turn and may pass the
    // limit by part of one: 50 gives at least 52,428,800 bytes.
    for (int n = 0; out.bytes < megabytes * 1024 * 1024; ++n) {
      for (auto& line : turn(n)) {
        // The size has to be read before the line is moved from.
        out.bytes += line.size() + 1;
        out.lines.push_back(std::move(line));
      }
    }
    return out;
  }();
  return c;
}

// One iteration is a pass over the whole corpus.
void BM_ParseLines(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::size_t unknown = 0;
    for (const auto& line : c.lines) {
      auto event = parser::parse_line(line);
      // A failed parse and an event of the Unknown kind both count; the empty result is tested
      // first, so `event->value` is read only when there is an event.
      if (!event || std::holds_alternative<parser::StreamEvent::Unknown>(event->value)) ++unknown;
    }
    if (unknown != 0) state.SkipWithError("a generated line did not decode");
    benchmark::DoNotOptimize(unknown);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  // The counter is given the lines of one pass, and the library multiplies by the iterations and
  // divides by the time: 100,000 lines, 10 passes and 2 seconds give 500,000.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Each line's text is parsed once: the resulting value is first written back as JSON, then decoded
// into an event.
void BM_ParseAndRewrite(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  for (auto _ : state) {
    std::size_t written = 0;
    for (const auto& line : c.lines) {
      auto value = json::parse(line);
      if (!value) continue;
      // Clearing keeps the string's buffer for the next line, so the loop does not pay for a new
      // allocation each time.
      out.clear();
      json::write(out, *value);
      written += out.size();
      // Decoding comes after the write because it takes the value by move.
      auto event = parser::decode_value(std::move(*value));
      benchmark::DoNotOptimize(event);
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.lines.size()));
  // Bytes are those of the input lines, not of the rewritten JSON summed in `written`.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseAndRewrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

MURMELO_BENCHMARK_MAIN();
