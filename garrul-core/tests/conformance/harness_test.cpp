/*
 * Checks the conformance scripts, the helpers that turn JSON into comparable lines, and the
 * harness that plays scripts through a session. The script tests only look at data. The harness
 * tests hand a provider to Scratch, which makes a session on a temporary folder, and
 * collect_from_session then runs one turn and gives back its events or an error text. rt::block_on
 * drives the coroutines to a result, so the test bodies stay synchronous. The last test changes
 * TMPDIR for the whole process and must not share that process with tests running at the same
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "garrul/core/conformance/conformance.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/rt/task.hpp"

namespace core = garrul::core;
namespace conformance = garrul::core::conformance;
namespace events = garrul::core::events;
namespace rt = garrul::core::rt;
using events::TurnEvent;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint64_t> seqs(const conformance::Script& s) {
  std::vector<std::uint64_t> out;
  // An event without a number is listed as 0, so it shows up in the comparison.
  for (const auto& step : s) out.push_back(step.event.seq().value_or(0));
  return out;
}

std::vector<std::string> tags(const conformance::Script& s) {
  std::vector<std::string> out;
  // The tags are copied into strings, so the list stays valid after a temporary script passed in
  // is gone.
  for (const auto& step : s) out.emplace_back(step.event.tag());
  return out;
}

// A listener-less session over `provider` in a folder that goes with the test.
struct Scratch {
  // This only picks a path; the folder is not created here. Declare a Scratch before the session
  // it makes: locals are destroyed in reverse order, so the test lets go of its session before the
  // folder is removed.
  std::filesystem::path dir = conformance::temp_store_dir("harness-test");
  ~Scratch() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor. A folder that was never created is no error either.
    std::filesystem::remove_all(dir, ec);
  }
  std::shared_ptr<core::session::Session> session(std::shared_ptr<core::provider::Provider> provider) {
    core::session::SessionConfig config;
    config.store_dir = dir;
    config.batch_window = 0ms;
    return core::session::Session::create(std::move(provider), config);
  }
};

}  // namespace

TEST(ConformanceScripts, HaveTheirEventsNumbersAndDelays) {
  struct Case {
    const char* name;
    conformance::Script script;
    std::size_t count;
  } cases[] = {
      {"plain", conformance::plain_script(1), 5},
      {"cancel", conformance::cancel_script(1), 7},
      {"error", conformance::error_script(1), 3},
      {"batch", conformance::batch_script(1), 52},
      {"unknown", conformance::unknown_script(1), 4},
      {"tool use", conformance::tool_use_script(1), 6},
      {"multi", conformance::multi_message_script(1), 5},
      {"claude equivalent", conformance::claude_plain_equivalent_script(1), 9},
  };
  for (const auto& c : cases) {
    // This has to stop the test on a mismatch, because the loop below indexes up to the expected
    // count.
    ASSERT_EQ(c.script.size(), c.count) << c.name;
    // Numbers start at 1 and have no gaps. An event without a number fails too, since an empty
    // optional equals no value.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(c.script[i].event.seq(), i + 1) << c.name;
    EXPECT_EQ(c.script.back().event.tag(), "turn_finished") << c.name;
  }
  auto cancel = conformance::cancel_script(1);
  EXPECT_EQ(cancel.front().delay, 0ms);
  // Only the second event is held back here; the first and the closing one come without delay.
  EXPECT_EQ(cancel[1].delay, 25ms);
  EXPECT_EQ(cancel.back().delay, 0ms);

  auto batch = conformance::batch_script(1);
  // The texts are two digits wide and one behind their index: index 1 holds "00" and index 50
  // holds "49". With one event before them and "turn_finished" at index 51, that fits the count of
  // 52.
  EXPECT_EQ(batch[50].event.to_json().find(R"("text":"49")") != std::string::npos, true);
  EXPECT_EQ(batch[1].event.to_json().find(R"("text":"00")") != std::string::npos, true);

  auto unknown = conformance::unknown_script(1);
  // std::get throws if the first event is of another kind, which fails the test.
  const auto& raw = std::get<TurnEvent::UnknownStreamEvent>(unknown[0].event.value).raw;
  EXPECT_EQ(raw, R"({"type":"future_event","payload":{"ok":true}})");
  EXPECT_EQ(raw.size(), 45u);

  EXPECT_EQ(tags(conformance::claude_plain_equivalent_script(1)),
            (std::vector<std::string>{"state_changed", "provider_session_updated", "message_appended",
                                      "message_updated", "message_updated", "message_updated",
                                      "provider_session_updated", "state_changed", "turn_finished"}));
  // The first argument is the number of the first event. One text adds one event between the
  // append and the finish, so starting at 4 gives 4, 5, 6; without texts just those two remain.
  EXPECT_EQ(seqs(conformance::simple_text_script(4, {"a"}, std::nullopt)), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(tags(conformance::simple_text_script(1, {}, std::nullopt)),
            (std::vector<std::string>{"message_appended", "turn_finished"}));
  // Every call makes new ids.
  EXPECT_NE(conformance::plain_script(1)[0].event.to_json(), conformance::plain_script(1)[0].event.to_json());
}

TEST(ConformanceLines, NormalizeIdsAndSortedSummaries) {
  auto value = core::json::parse(
                   R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":3,"text":"x",
                       "more":["{67E55044-10B1-426F-9247-BB680E5FE0C8}","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                               "67e5504410b1426f9247bb680e5fe0c8","id 67e55044-10b1-426f-9247-bb680e5fe0c8"]})")
                   .value();
  // Works in place and replaces a string only if all of it is an id: upper case in braces, the urn
  // form and the form without hyphens count, but the text starting with "id " stays. The keys come
  // out sorted, so "more" moves ahead of "seq".
  conformance::normalize_ids(value);
  EXPECT_EQ(
      core::json::to_string(value),
      R"({"id":"uuid","more":["uuid","uuid","uuid","id 67e55044-10b1-426f-9247-bb680e5fe0c8"],"seq":3,"text":"x"})");

  core::json::Value summary(core::json::Object{{"type", core::json::Value("persist_reload")},
                                               {"matches", core::json::Value(true)},
                                               {"message_count", core::json::Value(2)}});
  EXPECT_EQ(conformance::json_line(summary), R"({"matches":true,"message_count":2,"type":"persist_reload"})");
}

TEST(ConformanceLines, TempStoreFoldersAreFreshAndNotMade) {
  const auto a = conformance::temp_store_dir("conformance");
  const auto b = conformance::temp_store_dir("conformance");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_EQ(a.filename().string().rfind("garrul-conformance-", 0), 0u);
  // 36 is the length of a UUID written with hyphens.
  EXPECT_EQ(a.filename().string().size(), std::string("garrul-conformance-").size() + 36);
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(ConformanceHarness, SequencedProviderPlaysOneScriptPerTurn) {
  Scratch scratch;
  std::vector<conformance::Script> scripts{conformance::plain_script(1), conformance::multi_message_script(1)};
  auto session = scratch.session(std::make_shared<conformance::SequencedProvider>(std::move(scripts)));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto events = rt::block_on(conformance::collect_from_session(std::nullopt, session, "go"));
    ASSERT_TRUE(events) << events.error();
    sizes.push_back(events->size());
  }
  // Two scripts of five events serve the first two turns. The third turn has no script left and
  // still ends, with a single event.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 1}));
}

TEST(ConformanceHarness, RecordingSinkCancelsOnceWhenItKnowsTheHandle) {
  const auto ev = [](std::uint64_t seq) {
    return TurnEvent{TurnEvent::StateChanged{seq, events::SessionState::Streaming}};
  };
  auto sink = conformance::RecordingSink::create(1);
  core::turn::TurnHandle handle;
  // The coroutine gets what it needs as parameters, which are copied into its frame. Captures
  // would live only in the lambda object.
  rt::block_on(
      [](std::shared_ptr<conformance::RecordingSink> s, core::turn::TurnHandle h, decltype(ev) make) -> rt::Task<void> {
        auto first = make(1);
        co_await s->emit(std::move(first));  // count reached, but no handle yet
        co_await s->set_handle(h);
        EXPECT_FALSE(h.is_cancelled());
        auto second = make(2);
        co_await s->emit(std::move(second));
        // Setting the handle did not cancel by itself, though the count was already reached; the
        // next event did.
        EXPECT_TRUE(h.is_cancelled());
      }(sink, handle, ev));

  // A "turn_finished" never cancels, even when it reaches the count.
  auto finishing = conformance::RecordingSink::create(1);
  core::turn::TurnHandle other;
  rt::block_on([](std::shared_ptr<conformance::RecordingSink> s, core::turn::TurnHandle h) -> rt::Task<void> {
    co_await s->set_handle(h);
    TurnEvent done{TurnEvent::TurnFinished{1, events::TurnResult::ok()}};
    co_await s->emit(std::move(done));
  }(finishing, other));
  EXPECT_FALSE(other.is_cancelled());
  // Already finished: the wait ends at once.
  EXPECT_TRUE(rt::block_on(finishing->wait_finished()));
}

TEST(ConformanceHarness, CancelAfterTwoInterruptsTheCancelScript) {
  Scratch scratch;
  auto session = scratch.session(std::make_shared<core::provider::mock::MockProvider>(conformance::cancel_script(1)));
  auto events = rt::block_on(conformance::collect_from_session(2, session, "cancel"));
  ASSERT_TRUE(events) << events.error();
  // The full script has 7 events. Cancelling at the second leaves those two and a "turn_finished"
  // numbered 3 that reports the interruption.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[2].to_json(), R"({"type":"turn_finished","seq":3,"result":{"type":"user_interrupted"}})");
}

TEST(ConformanceHarness, ATurnThatNeverEndsTimesOut) {
  Scratch scratch;
  // One step that waits far longer than the harness does.
  conformance::Script script{{TurnEvent{TurnEvent::StateChanged{1, events::SessionState::Streaming}}, 60s}};
  auto session = scratch.session(std::make_shared<core::provider::mock::MockProvider>(std::move(script)));
  const auto start = std::chrono::steady_clock::now();
  auto events = rt::block_on(conformance::collect_from_session(std::nullopt, session, "wait"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "timed out waiting for turn_finished");
  // The lower bound, with 100ms of slack, shows that the harness used up its waiting time and did
  // not fail early for another reason.
  EXPECT_GE(waited, conformance::kTurnWait - 100ms);
  EXPECT_LT(waited, conformance::kTurnWait + 20s);  // still far from the step's end
}

TEST(ConformanceScenarios, UnknownNamesAreRefusedUnchanged) {
  // Near misses of a valid name: lower case, a missing zero, one past S15, empty, and a leading
  // space. The error repeats the name exactly, so nothing is trimmed or folded.
  for (const std::string name : {"s01", "S1", "S16", "", " S01"}) {
    auto r = rt::block_on(conformance::run_scenario_jsonl(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown conformance scenario: " + name);
  }
}

TEST(ConformanceScenarios, LeaveNoStoreFolderBehind) {
  // mkdtemp writes over the XXXXXX in place, so the path must be a string that can be modified. It
  // is built before TMPDIR changes.
  std::string tmp = (std::filesystem::temp_directory_path() / "scenario-stores-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  const char* before = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. After that, the pointer only
  // tells whether the variable was set.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The checks in this loop do not stop the test, so TMPDIR is restored even after a failure.
  for (int n = 1; n <= 15; ++n) {
    const std::string name = n < 10 ? "S0" + std::to_string(n) : "S" + std::to_string(n);
    auto r = rt::block_on(conformance::run_scenario_jsonl(name));
    EXPECT_TRUE(r) << name << ": " << r.error();
    // The text after << is evaluated only on failure, when the folder has an entry to name.
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << name << " left " << std::filesystem::directory_iterator(tmp)->path();
  }
  // An unset variable is unset again, which is not the same as setting it to an empty value.
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
}
