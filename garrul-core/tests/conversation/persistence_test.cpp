#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversation/owner_only.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/session/session.hpp"

namespace core = garrul::core;
namespace events = garrul::core::events;
namespace fs = std::filesystem;
using events::TurnEvent;
using garrul::core::persistence::ConversationHistoryLoader;
using garrul::core::persistence::JsonlStore;
using garrul::core::persistence::PersistedEvent;
using garrul::core::persistence::timestamp_text;

namespace {

class PersistenceDir {
 public:
  PersistenceDir() {
    path_ = fs::temp_directory_path() / ("garrul-persist-test-" + events::SessionId::create().to_string());
  }
  ~PersistenceDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TurnEvent appendedEvent(std::uint64_t seq, events::MessageId id) {
  return TurnEvent{TurnEvent::MessageAppended{seq, id, events::Role::Assistant, events::MessageKind::AssistantText}};
}
TurnEvent delta(std::uint64_t seq, events::MessageId id, std::string text) {
  return TurnEvent{
      TurnEvent::MessageUpdated{seq, id, events::MessageDelta{events::MessageDelta::Text{std::move(text)}}}};
}
TurnEvent finishedEvent(std::uint64_t seq) { return TurnEvent{TurnEvent::TurnFinished{seq, events::TurnResult::ok()}}; }

// An expected error text: "{}" stands for the file it names.
std::string naming(std::string text, const fs::path& file) {
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, file.string());
  return text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string line_of(std::uint64_t seq, const TurnEvent& e) {
  PersistedEvent p;
  p.ts = "1.000Z";
  p.seq = seq;
  p.event = e;
  std::string out;
  p.serialize(out);
  return out + "\n";
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(Persistence, TimestampText) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_text(epoch + seconds(12) + microseconds(7900)), "12.007Z");
  EXPECT_EQ(timestamp_text(epoch + seconds(12) + milliseconds(45)), "12.045Z");
  EXPECT_EQ(timestamp_text(epoch + milliseconds(999) + microseconds(900)), "0.999Z");
  EXPECT_EQ(timestamp_text(epoch - seconds(5)), "0.000Z");
}

TEST(Persistence, AppendWritesOneCompactLinePerEventIntoANewFolder) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / "nested" / (id.to_string() + ".jsonl");
  JsonlStore store(file);
  const auto m = events::MessageId::create();
  ASSERT_TRUE(store.append(appendedEvent(3, m)));
  ASSERT_TRUE(store.append(finishedEvent(4)));

  const std::string text = read_file(file);
  ASSERT_EQ(count_lines(text), 2u);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.rfind(R"({"v":1,"ts":")", 0), 0u) << first;
  const std::string tail = R"(","seq":3,"event":{"type":"message_appended","seq":3,"id":")" + m.to_string() +
                           R"(","role":"assistant","kind":"assistant_text"}})";
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  EXPECT_NE(text.find(R"("seq":4,"event":{"type":"turn_finished","seq":4,"result":{"type":"ok"}}})"),
            std::string::npos);

  // "session_opened" has no number of its own and is written with seq 0.
  core::session::SessionSnapshot snap;
  snap.id = id;
  ASSERT_TRUE(store.append(TurnEvent{TurnEvent::SessionOpened{id, snap}}));
  EXPECT_NE(read_file(file).find(R"(,"seq":0,"event":{"type":"session_opened")"), std::string::npos);
}

TEST(Persistence, LoadReplaysLinesAndFindsTheNextNumber) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  ConversationHistoryLoader loader(dir.path());

  struct Case {
    const char* name;
    std::string text;
    std::uint64_t next_seq;
    std::string content;
  } cases[] = {
      {"empty file", "", 1, ""},
      {"blank lines between events",
       "\n  \n" + line_of(1, appendedEvent(1, m)) + "\n\t\n" + line_of(2, delta(2, m, "Hi")) + "\n", 3, "Hi"},
      {"lines of Unicode white space",
       line_of(1, appendedEvent(1, m)) + "\u3000\u00A0 \n" + line_of(2, delta(2, m, "Hi")), 3, "Hi"},
      {"largest seq 41", line_of(41, appendedEvent(41, m)) + line_of(7, delta(7, m, "x")), 42, "x"},
      {"event seq above line seq", line_of(0, appendedEvent(9, m)), 10, ""},
      {"the number before the largest", line_of(UINT64_MAX - 1, finishedEvent(UINT64_MAX - 1)), UINT64_MAX, ""},
      {"line without its final line feed",
       line_of(1, appendedEvent(1, m)) +
           line_of(2, delta(2, m, "ok")).substr(0, line_of(2, delta(2, m, "ok")).size() - 1),
       3, "ok"},
      {"torn last line is skipped",
       line_of(1, appendedEvent(1, m)) + line_of(2, delta(2, m, "kept")) +
           line_of(3, delta(3, m, "lost")).substr(0, 40),
       3, "kept"},
      {"torn last line cut inside a character",
       line_of(1, appendedEvent(1, m)) + std::string("{\"v\":1,\"ts\":\"\xE2\x82"), 2, ""},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto state = loader.load_state(id);
    ASSERT_TRUE(state) << c.name << ": " << state.error().to_string();
    EXPECT_EQ(state->next_seq, c.next_seq) << c.name;
    EXPECT_EQ(state->snapshot.id, id) << c.name;
    if (c.content.empty() && c.next_seq == 1) {
      // The starting snapshot.
      EXPECT_EQ(state->snapshot.title, "Untitled");
      EXPECT_EQ(state->snapshot.cwd, "");
      EXPECT_FALSE(state->snapshot.provider_session_id);
      EXPECT_EQ(state->snapshot.state, events::SessionState::Idle);
      EXPECT_TRUE(state->snapshot.messages.empty());
    }
    if (!c.content.empty()) {
      ASSERT_EQ(state->snapshot.messages.size(), 1u) << c.name;
      EXPECT_EQ(state->snapshot.messages[0].content, c.content) << c.name;
    }
  }
}

TEST(Persistence, BadLinesFailTheLoad) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  ConversationHistoryLoader loader(dir.path());
  const std::string good = line_of(1, appendedEvent(1, m));

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"not JSON", good + "garbage\n" + good, "json error: expected value at line 2 column 1"},
      {"cut line followed by others", good.substr(0, 30) + "\n" + good,
       "json error: EOF while parsing a string at line 1 column 30"},
      {"missing member",
       R"({"v":1,"seq":1,"event":{"type":"turn_finished","seq":1,"result":{"type":"ok"}}})"
       "\n",
       "json error: missing field `ts` at line 1 column 79"},
      {"version out of range",
       R"({"v":256,"ts":"","seq":1,"event":{"type":"turn_finished","seq":1,"result":{"type":"ok"}}})"
       "\n",
       "json error: invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"unknown event type",
       R"({"v":1,"ts":"","seq":1,"event":{"type":"later","seq":1}})"
       "\n",
       "json error: unknown variant `later`"},
      {"invalid UTF-8 in a complete line", good + "\n\"\xFF\"\n",
       "io error: stream did not contain valid UTF-8 at line 3: " + file.string()},
      // Every later event would get the same number.
      {"the largest number", good + line_of(UINT64_MAX, finishedEvent(UINT64_MAX)),
       "json error: sequence number 18446744073709551615 leaves no number for the next event at line 2"},
      {"the largest number in the event", good + line_of(2, finishedEvent(UINT64_MAX)),
       "json error: sequence number 18446744073709551615 leaves no number for the next event at line 2"},
      {"the largest number on an unterminated last line",
       [] {
         auto line = line_of(UINT64_MAX, finishedEvent(1));
         line.pop_back();
         return line;
       }(),
       "json error: sequence number 18446744073709551615 leaves no number for the next event at line 1"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto state = loader.load_state(id);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().to_string().substr(0, c.error.size()), c.error)
        << c.name << ": " << state.error().to_string();
  }

  const auto absent = events::SessionId::create();
  auto missing = loader.load_state(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2): " +
                                             (dir.path() / (absent.to_string() + ".jsonl")).string());
}

TEST(Persistence, DeeplyNestedInputThatWasAcceptedStillResumes) {
  // A tool input nested as deep as an incoming text may be: the file line wraps it two levels
  // deeper than the limit for incoming texts.
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const int levels = garrul::core::json::kMaxDepth - 1;
  auto input = garrul::core::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  ASSERT_TRUE(input);
  {
    JsonlStore store(file);
    ASSERT_TRUE(store.append(TurnEvent{
        TurnEvent::ToolUseAppended{1, events::ToolUseId::create(), events::MessageId::create(), "Bash", *input}}));
  }
  auto state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->next_seq, 2u);
}

TEST(Persistence, PersistedEventReadsMembersInAnyOrderAndTheArrayForm) {
  const std::string event = R"({"type":"turn_finished","seq":5,"result":{"type":"ok"}})";
  for (const std::string& text :
       {R"({"event":)" + event + R"(,"extra":[1,2],"seq":5,"ts":"x","v":3})", R"([1,"x",5,)" + event + "]"}) {
    auto p = PersistedEvent::from_json(text);
    ASSERT_TRUE(p) << text << ": " << p.error().to_string();
    EXPECT_EQ(p->seq, 5u);
    EXPECT_EQ(p->event.tag(), "turn_finished");
  }
  auto dup = PersistedEvent::from_json(R"({"v":1,"v":1,"ts":"","seq":1,"event":)" + event + "}");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("duplicate field `v`"), std::string::npos);
}

TEST(Persistence, AppendAfterATornLineRemovesItFirst) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  write_file(file, line_of(1, appendedEvent(1, m)) + line_of(2, delta(2, m, "lost")).substr(0, 50));
  {
    JsonlStore store(file);
    ASSERT_TRUE(store.append(delta(2, m, "after")));
  }
  auto state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->snapshot.messages.at(0).content, "after");
  EXPECT_EQ(count_lines(read_file(file)), 2u);

  // A complete last line without its line feed is kept and ended instead.
  write_file(file, line_of(1, appendedEvent(1, m)) +
                       line_of(2, delta(2, m, "kept")).substr(0, line_of(2, delta(2, m, "kept")).size() - 1));
  {
    JsonlStore store(file);
    ASSERT_TRUE(store.append(delta(3, m, "+more")));
  }
  state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->snapshot.messages.at(0).content, "kept+more");
  EXPECT_EQ(count_lines(read_file(file)), 3u);
}

TEST(Persistence, FailedAppendCutsTheFileBack) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  JsonlStore store(file);
  ASSERT_TRUE(store.append(appendedEvent(1, m)));
  const auto size = fs::file_size(file);

  // A file-size limit makes the write stop part way through the line.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = size + 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  auto failed = store.append(delta(2, m, std::string(4096, 'x')));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "io error: File too large (os error 27): " + file.string());
  EXPECT_EQ(fs::file_size(file), size);
  ASSERT_TRUE(store.append(delta(3, m, "fine")));
  auto state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->snapshot.messages.at(0).content, "fine");
}

TEST(Persistence, ConcurrentAppendsNeverInterleave) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  ASSERT_TRUE(JsonlStore(file).append(appendedEvent(1, m)));
  constexpr int kThreads = 6;
  constexpr int kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a store of its own over the same file, as two sessions of one
      // conversation would.
      JsonlStore store(file);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(store.append(delta(2, m, std::string(20000 + i, static_cast<char>('a' + t)))));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(count_lines(read_file(file)), 1u + kThreads * kEach);
}

// A writer killed at a random moment, possibly in the middle of a line, leaves a conversation
// that loads with every complete event and takes further events.
TEST(Persistence, KilledWriterLeavesAResumableConversation) {
  PersistenceDir dir;
  constexpr std::size_t kPiece = 256 << 10;
  std::mt19937 rng(12345);
  int torn = 0;
  for (int round = 0; round < 12; ++round) {
    const auto id = events::SessionId::create();
    const fs::path file = dir.path() / (id.to_string() + ".jsonl");
    const auto m = events::MessageId::create();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      JsonlStore store(file);
      if (!store.append(appendedEvent(1, m))) _exit(2);
      const std::string piece(kPiece, 'z');
      for (std::uint64_t seq = 2;; ++seq) {
        if (!store.append(delta(seq, m, piece))) _exit(3);
      }
    }
    // Let the first event in, then kill at a random moment of the stream of large lines.
    for (int i = 0; i < 5000; ++i) {
      std::error_code ec;
      if (fs::file_size(file, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;

    const std::string text = read_file(file);
    const std::size_t complete = count_lines(text);
    ASSERT_GE(complete, 1u) << "round " << round;
    ConversationHistoryLoader loader(dir.path());
    auto state = loader.load_state(id);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().to_string();
    EXPECT_EQ(state->next_seq, complete + 1) << "round " << round;
    EXPECT_EQ(state->snapshot.messages.at(0).content.size(), (complete - 1) * kPiece);
    if (text.back() != '\n') ++torn;

    // Resuming appends after the last complete event.
    JsonlStore resumed(file);
    ASSERT_TRUE(resumed.append(finishedEvent(state->next_seq)));
    auto again = loader.load_state(id);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->next_seq, complete + 2);
  }
  // How many rounds cut a line; depends on timing, so only reported.
  RecordProperty("torn_rounds", torn);
}

// Processes that append numbered events to one file under the file lock: every number is
// written once, in the order of the lines.
TEST(Persistence, WritersInSeveralProcessesNumberAfterEachOther) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  ASSERT_TRUE(JsonlStore(file).append(appendedEvent(1, m)));
  constexpr int kWriters = 4;
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each counts on its own from the number the file had when it started.
      JsonlStore store(file);
      std::uint64_t next = 2;
      for (int i = 0; i < kEach; ++i) {
        TurnEvent e = delta(next, m, std::string(1000 + i, static_cast<char>('a' + w)));
        if (!store.append_next(e)) _exit(2);
        next = *e.seq() + 1;
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::istringstream in(read_file(file));
  std::string line;
  std::uint64_t expected = 1;
  while (std::getline(in, line)) {
    auto p = PersistedEvent::from_json(line);
    ASSERT_TRUE(p) << line.substr(0, 80);
    ASSERT_EQ(p->seq, expected) << "line " << expected;
    ASSERT_EQ(p->event.seq(), expected);
    ++expected;
  }
  EXPECT_EQ(expected, 2u + kWriters * kEach);
  auto state = ConversationHistoryLoader(dir.path()).load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->next_seq, 2u + kWriters * kEach);
}

// "v" is an unsigned 8-bit number: every refusal names u8.
TEST(Persistence, TheVersionIsReadAsU8) {
  const std::string rest = R"(,"ts":"x","seq":1,"event":{"type":"turn_finished","seq":1,"result":{"type":"ok"}}})";
  const struct {
    std::string v;
    std::string error;
  } cases[] = {
      {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto p = PersistedEvent::from_json(R"({"v":)" + c.v + rest);
    ASSERT_FALSE(p) << c.v;
    EXPECT_EQ(p.error().to_string(), c.error) << c.v;
  }
  auto top = PersistedEvent::from_json(R"({"v":255)" + rest);
  ASSERT_TRUE(top) << top.error().to_string();
  EXPECT_EQ(top->v, 255);
}

// One damaged line in the middle: the error names its place in the file, and nothing of the file
// is changed, by the load or by appends, so the conversation comes back once the line is mended.
TEST(Persistence, ADamagedLineInTheMiddleIsNamedAndNothingIsLost) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  const std::string mended = line_of(4, delta(4, m, "c"));
  std::string damaged = mended;
  damaged.replace(damaged.find("\"seq\":4,\"event\""), 8, "\"seq\":4;");
  const std::string before = line_of(1, appendedEvent(1, m)) + "\n" + line_of(2, delta(2, m, "a")) +
                             line_of(3, delta(3, m, "b"));  // lines 1 to 4, line 2 blank
  const std::string after = line_of(5, delta(5, m, "d")) + line_of(6, finishedEvent(6));
  write_file(file, before + damaged + after);

  ConversationHistoryLoader loader(dir.path());
  auto state = loader.load_state(id);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().to_string(), "json error: expected `,` or `}` at line 5 column 29");
  EXPECT_EQ(read_file(file), before + damaged + after);
  {
    JsonlStore store(file);
    TurnEvent next = finishedEvent(7);
    ASSERT_TRUE(store.append_next(next));
  }
  const std::string text = read_file(file);
  EXPECT_EQ(text.substr(0, before.size() + damaged.size() + after.size()), before + damaged + after);

  write_file(file, before + mended + text.substr(before.size() + damaged.size()));
  state = loader.load_state(id);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->snapshot.messages.at(0).content, "abcd");
  EXPECT_EQ(state->next_seq, 8u);
}

// Only regular files are conversation files: a FIFO would hold the load (or an append) for ever,
// a device would feed it without end, and a link would let whoever can write the folder send the
// conversation to a file of their choice.
TEST(Persistence, OnlyRegularFilesAreReadOrWritten) {
  PersistenceDir dir;
  fs::create_directories(dir.path());
  const fs::path elsewhere = dir.path() / "elsewhere.jsonl";
  write_file(elsewhere, line_of(1, finishedEvent(1)));
  // Each error names the file, and what it is instead.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* load_error;
    const char* append_error;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "io error: not a regular file: {} (a FIFO)", "io error: not a regular file: {} (a FIFO)"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "io error: not a regular file: {} (a symbolic link)", "io error: not a regular file: {} (a symbolic link)"},
      {"link to a conversation file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       "io error: not a regular file: {} (a symbolic link)", "io error: not a regular file: {} (a symbolic link)"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "io error: not a regular file: {} (a directory)",
       "io error: Is a directory (os error 21): {}"},
  };
  for (const auto& c : cases) {
    const auto id = events::SessionId::create();
    const fs::path file = dir.path() / (id.to_string() + ".jsonl");
    c.make(file);
    auto state = ConversationHistoryLoader(dir.path()).load_state(id);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().to_string(), naming(c.load_error, file)) << c.name;
    JsonlStore store(file);
    auto appended_ = store.append(finishedEvent(1));
    ASSERT_FALSE(appended_) << c.name;
    EXPECT_EQ(appended_.error().to_string(), naming(c.append_error, file)) << c.name;
  }
  EXPECT_EQ(read_file(elsewhere), line_of(1, finishedEvent(1)));
}

// What the store makes holds the person's words: the folders it makes are theirs alone, and so
// is every conversation file, whatever the umask.
TEST(Persistence, WhatTheStoreMakesIsTheOwnersAlone) {
  using namespace owner_only_test;
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 002");
    const ScopedUmask umask(mask);
    PersistenceDir dir;
    const fs::path file = dir.path() / "a" / "b" / (events::SessionId::create().to_string() + ".jsonl");
    ASSERT_TRUE(JsonlStore(file).append(finishedEvent(1)));
    for (const fs::path& folder : {dir.path(), dir.path() / "a", dir.path() / "a" / "b"}) {
      EXPECT_EQ(mode_of(folder), "0700") << folder;
    }
    EXPECT_EQ(mode_of(file), "0600");
  }
}

// A store that an older version made (folder 0755, files 0644) holds every old conversation open
// to others, not only the one appended to: the store folder is narrowed to 0700 as soon as a file
// in it is opened, to append or to load, so that none of them stays in reach. A link to a folder,
// and a folder of another user's, lead where their makers chose and keep their mode; so do the
// folders above the store.
TEST(Persistence, AnOlderStoreFolderIsNarrowedWhenOpened) {
  using namespace owner_only_test;
  const ScopedUmask umask(022);
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool needs_root;
    bool load;     // opened to load a conversation, else to append to a new one
    bool linked;   // the store is a link to the older folder
    bool another;  // the older folder is another user's
    const char* folder_after;
  } cases[] = {
      {"appended to", false, false, false, false, "0700"},
      {"loaded", false, true, false, false, "0700"},
      {"a link to it", false, false, true, false, "0755"},
      {"another user's", true, false, false, true, "0777"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    PersistenceDir dir;
    const fs::path older = dir.path() / "conversations";
    fs::create_directories(older);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(older, fs::perms(c.another ? 0777 : 0755));
    const auto old_id = events::SessionId::create();
    const fs::path old_file = older / (old_id.to_string() + ".jsonl");
    write_file(old_file, line_of(1, finishedEvent(1)));
    fs::permissions(old_file, fs::perms(0644));
    if (c.another) {
      ASSERT_EQ(::chown(older.c_str(), kOtherUser, kOtherUser), 0);
    }
    fs::path store = older;
    if (c.linked) {
      store = dir.path() / "linked";
      fs::create_symlink(older, store);
    }

    if (c.load) {
      ASSERT_TRUE(ConversationHistoryLoader(store).load_state(old_id));
    } else {
      auto appended_ =
          JsonlStore(store / (events::SessionId::create().to_string() + ".jsonl")).append(finishedEvent(1));
      ASSERT_TRUE(appended_) << appended_.error().to_string();
    }
    EXPECT_EQ(mode_of(older), c.folder_after);
    EXPECT_EQ(mode_of(dir.path()), "0755");
    if (root && !c.another && !c.linked) {
      EXPECT_EQ(read_as(old_file, kOtherUser, kOtherUser), EACCES);
    }
  }
}

// A conversation file left readable by others (by an older version, or by hand) is narrowed when
// the store opens it to append.
TEST(Persistence, AWiderFileIsNarrowedWhenAppendedTo) {
  PersistenceDir dir;
  const fs::path file = dir.path() / "wide.jsonl";
  const std::string first = line_of(1, finishedEvent(1));
  write_file(file, first);
  fs::permissions(file, fs::perms(0666));
  ASSERT_TRUE(JsonlStore(file).append(finishedEvent(2)));
  EXPECT_EQ(owner_only_test::mode_of(file), "0600");
  const std::string text = read_file(file);
  EXPECT_EQ(text.substr(0, first.size()), first);
  EXPECT_EQ(count_lines(text), 2u);
}

// Another local user cannot read a stored conversation: not under umask 022, nor under 002 as a
// member of the owner's group.
TEST(Persistence, AnotherUserCannotReadAConversation) {
  using namespace owner_only_test;
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const struct {
    const char* name;
    mode_t mask;
    gid_t group;
  } cases[] = {
      {"another user, umask 022", 022, kOtherUser},
      {"a member of the owner's group, umask 002", 002, ::getegid()},
  };
  for (const auto& c : cases) {
    const ScopedUmask umask(c.mask);
    PersistenceDir dir;
    const fs::path file = dir.path() / "store" / (events::SessionId::create().to_string() + ".jsonl");
    ASSERT_TRUE(JsonlStore(file).append(finishedEvent(1))) << c.name;
    EXPECT_EQ(read_as(file, kOtherUser, c.group), EACCES) << c.name;
  }
}

// "garrul" in the temporary folder, the store of a manager given none, is the library's own: made
// for its owner alone, narrowed when an older version left it wider, and refused when it (or the
// folder a link there leads to) belongs to another user, who could read or redirect what goes in.
TEST(Persistence, TheDefaultStoreFolderIsTheOwnersAlone) {
  using namespace owner_only_test;
  PersistenceDir tmp;
  fs::create_directories(tmp.path());
  const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const fs::path store = tmp.path() / "garrul";
  ASSERT_EQ(core::session::default_store_dir(), store);
  const fs::path theirs = tmp.path() / "theirs";
  const auto as_other_user = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0); };
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool needs_root;
    std::function<void()> make;
    const char* error;  // none: the append succeeds and the folder ends 0700
  } cases[] = {
      {"missing", false, [] {}, nullptr},
      {"left wider", false,
       [&] {
         fs::create_directory(store);
         fs::permissions(store, fs::perms(0755));
       },
       nullptr},
      {"another user's", true,
       [&] {
         fs::create_directory(store);
         fs::permissions(store, fs::perms(0777));
         as_other_user(store);
       },
       "io error: not a folder of this user's own: {} (user 65534 owns it)"},
      {"a link to another user's folder", true,
       [&] {
         fs::create_directory(theirs);
         fs::permissions(theirs, fs::perms(0777));
         as_other_user(theirs);
         fs::create_symlink(theirs, store);
       },
       "io error: not a folder of this user's own: {} (user 65534 owns it)"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::remove_all(theirs);
    c.make();
    const fs::path file = store / (events::SessionId::create().to_string() + ".jsonl");
    auto appended_ = JsonlStore(file).append(finishedEvent(1));
    if (!c.error) {
      ASSERT_TRUE(appended_) << appended_.error().to_string();
      EXPECT_EQ(mode_of(store), "0700");
      EXPECT_EQ(mode_of(file), "0600");
    } else {
      ASSERT_FALSE(appended_);
      EXPECT_EQ(appended_.error().to_string(), naming(c.error, store));
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// A name with a NUL byte would name another file to the system: refused, and named with the byte
// shown.
TEST(Persistence, ANameWithANulByteIsRefused) {
  PersistenceDir dir;
  const fs::path folder = dir.path() / std::string("a\0b", 3);
  const std::string shown = (dir.path() / "a\\0b").string();
  JsonlStore store(folder / "c.jsonl");
  auto appended_ = store.append(finishedEvent(1));
  ASSERT_FALSE(appended_);
  EXPECT_EQ(appended_.error().to_string(), "io error: Invalid argument (os error 22): " + shown + "/c.jsonl");
  const auto id = events::SessionId::create();
  auto state = ConversationHistoryLoader(folder).load_state(id);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().to_string(),
            "io error: Invalid argument (os error 22): " + shown + "/" + id.to_string() + ".jsonl");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

// Files and lines beyond the stated bounds are refused by both sides without being held in memory
// whole (sparse files: no disk space is used).
TEST(Persistence, FilesAndLinesHaveABound) {
  using garrul::core::persistence::kMaxFileBytes;
  using garrul::core::persistence::kMaxLineBytes;
  PersistenceDir dir;
  const auto m = events::MessageId::create();
  const std::string good = line_of(1, appendedEvent(1, m));
  const struct {
    const char* name;
    std::uint64_t size;  // zero bytes after the good line
    std::string load_error;
    std::string append_error;
  } cases[] = {
      {"file", kMaxFileBytes, "io error: file larger than 1073741824 bytes: {}",
       "io error: file larger than 1073741824 bytes: {}"},
      {"line", kMaxLineBytes + 1, "json error: line longer than 134217728 bytes at line 2",
       "json error: line longer than 134217728 bytes at the end of the file"},
  };
  for (const auto& c : cases) {
    const auto id = events::SessionId::create();
    const fs::path file = dir.path() / (id.to_string() + ".jsonl");
    write_file(file, good);
    fs::resize_file(file, good.size() + c.size);
    auto state = ConversationHistoryLoader(dir.path()).load_state(id);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().to_string(), naming(c.load_error, file)) << c.name;
    JsonlStore store(file);
    auto appended_ = store.append(finishedEvent(2));
    ASSERT_FALSE(appended_) << c.name;
    EXPECT_EQ(appended_.error().to_string(), naming(c.append_error, file)) << c.name;
    EXPECT_EQ(fs::file_size(file), good.size() + c.size) << c.name;
  }
}

namespace {

// Bytes this process has read so far, through any read call.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace

// Blank lines at the end of a file are looked through once by the first append, not once per line.
TEST(Persistence, AppendLooksThroughABlankTailOnce) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  const auto m = events::MessageId::create();
  const std::string blank = std::string(1 << 20, '\n') + std::string(1 << 19, ' ') + "\n\t\r\n";
  write_file(file, line_of(1, appendedEvent(1, m)) + blank);
  const auto size = fs::file_size(file);

  const auto read_before = bytes_read();
  JsonlStore store(file);
  TurnEvent next = finishedEvent(1);
  ASSERT_TRUE(store.append_next(next));
  EXPECT_EQ(next.seq(), 2u);
  EXPECT_LT(bytes_read() - read_before, 2 * size);
}

// The largest sequence number is never written: once it is reached no event can be told apart.
TEST(Persistence, TheLargestNumberIsNeverWritten) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  write_file(file, line_of(UINT64_MAX - 1, finishedEvent(UINT64_MAX - 1)));
  JsonlStore store(file);
  TurnEvent next = finishedEvent(1);
  auto numbered = store.append_next(next);
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error().to_string(), "json error: no sequence number left for the event");
  auto given = store.append(finishedEvent(UINT64_MAX));
  ASSERT_FALSE(given);
  EXPECT_EQ(read_file(file), line_of(UINT64_MAX - 1, finishedEvent(UINT64_MAX - 1)));
}

// A restart leaves one line, the event's: the earlier lines' words are gone, and the numbers of
// later appends still come after every number the file held (also one another store wrote).
TEST(Persistence, ARestartLeavesOneLineAndTheNumbersGoOn) {
  PersistenceDir dir;
  const auto id = events::SessionId::create();
  const fs::path file = dir.path() / (id.to_string() + ".jsonl");
  JsonlStore store(file);
  const auto m = events::MessageId::create();
  ASSERT_TRUE(store.append(appendedEvent(1, m)));
  ASSERT_TRUE(store.append(delta(2, m, "the dictated words")));
  ASSERT_TRUE(JsonlStore(file).append(finishedEvent(7)));
  core::session::SessionSnapshot snap;
  snap.id = id;
  ASSERT_TRUE(store.restart(TurnEvent{TurnEvent::SessionOpened{id, snap}}));
  std::string text = read_file(file);
  EXPECT_EQ(count_lines(text), 1u) << text;
  EXPECT_EQ(text.find("dictated"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"seq":0,"event":{"type":"session_opened")"), std::string::npos) << text;

  TurnEvent next = delta(3, m, "later");
  ASSERT_TRUE(store.append_next(next));
  EXPECT_EQ(next.seq(), 8u);
  text = read_file(file);
  EXPECT_EQ(count_lines(text), 2u) << text;
  EXPECT_NE(text.find(R"("seq":8,"event":{"type":"message_updated","seq":8)"), std::string::npos) << text;
}

// A store whose folder someone else makes and removes (a temporary folder gone at the process's
// end) does not make it again: its appends fail, and nothing is left.
TEST(Persistence, AStoreThatMakesNoFolderLeavesAGoneOneGone) {
  PersistenceDir dir;
  fs::create_directories(dir.path());
  const fs::path file = dir.path() / (events::SessionId::create().to_string() + ".jsonl");
  JsonlStore store(file, false);
  const auto m = events::MessageId::create();
  ASSERT_TRUE(store.append(appendedEvent(1, m)));
  fs::remove_all(dir.path());
  // The descriptor kept open writes on into the removed file until the turn's end lets go of it.
  (void)store.append(finishedEvent(2));
  const auto after = store.append(appendedEvent(3, m));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), core::persistence::PersistenceError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir.path()));
}
