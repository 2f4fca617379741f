// The exported interface, driven the way a foreign client drives it: only garrul_ffi.h.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "garrul_ffi.h"
#include "support/ffi_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

using namespace garrul::ffi::testing;

// Whether `holds` becomes true within a deadline long enough for a loaded machine.
template <class P>
bool eventually(P holds) {
  // The deadline is fixed once, on the steady clock, so a change of the wall clock can neither
  // stretch nor cut the 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The condition is asked before the clock, so one that already holds returns without a sleep,
  // and one that comes true during the last sleep still counts. It runs about every 10 ms on the
  // calling thread, so it must be cheap and repeatable.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The helpers below check with EXPECT, which does not stop a test: after a failed create or send
// the test goes on with whatever handle came back, so the first failure reported is the one to
// read.
class FfiTest : public ::testing::Test {
 protected:
  // The callback table is set for the whole process, so it is registered anew before each test,
  // whatever table an earlier test put in its place.
  void SetUp() override {
    register_table();
    // The process id and the test's name keep the stores of tests in parallel processes apart, for
    // example garrul-ffi-test-4711-FreedHandlesAreRefused. Only the path is made here: a test that
    // needs the folder before the library has made it creates it itself.
    store_ = fs::temp_directory_path() / ("garrul-ffi-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ec;
    // The test's body has returned by now, so handles held in its locals are gone before their
    // folder is. The overload with an error code does not throw, and a store that was never made
    // is no error.
    fs::remove_all(store_, ec);
  }

  Manager mock_manager() {
    Status s;
    Manager m{garrul_ffi_fn_func_new_mock_manager(buf(store_.string()), &s)};
    EXPECT_TRUE(s.ok());
    return m;
  }
  Session session(Manager& m) {
    Status s;
    // The call uses up the reference that self() gives it, so the wrapper `m` still owns its own
    // handle afterwards and can serve further calls.
    Session session{garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("/work"), &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return session;
  }
  Turn send(Session& session, const std::string& text, uint64_t l) {
    Status s;
    Turn t{garrul_ffi_fn_method_nativesession_send(session.self(), buf(text), l, &s)};
    EXPECT_TRUE(s.ok()) << s.text();
    return t;
  }
  std::string snapshot(Session& session) {
    Status s;
    // The result is taken on failure too: a refused snapshot gives a buffer that reads as the
    // empty text, as FreedHandlesAreRefused relies on.
    auto out = garrul_ffi_fn_method_nativesession_snapshot_json(session.self(), &s);
    EXPECT_TRUE(s.ok());
    return take(out);
  }

  fs::path store_;
};

// --- the contract ---------------------------------------------------------------------------------

#define ADD_NAME(checksum_name, checksum, result, name, params) names.insert(#name);
// Both macros take the five parameters with which the header's lists call them, and use only one.
// Here the neighbouring literals join into a single name: a checksum_name of foo inserts
// "garrul_ffi_checksum_foo".
#define ADD_CHECKSUM_NAME(checksum_name, checksum, result, name, params) \
  names.insert("garrul_ffi_checksum_" #checksum_name);

// The expected names come from the header's own lists plus the few functions those lists do not
// hold. Comparing whole sets catches both a declared function that the library lacks and a symbol
// that it exports by accident.
TEST(FfiContract, ExportsExactlyTheInterface) {
  std::set<std::string> names;
  // The operations give a function name and a checksum name each. The callbacks give a checksum
  // only, because the host implements them and the library has no function of that name to export.
  GARRUL_FFI_OPERATIONS(ADD_NAME)
  GARRUL_FFI_OPERATIONS(ADD_CHECKSUM_NAME)
  GARRUL_FFI_CALLBACKS(ADD_CHECKSUM_NAME)
  for (const char* object :
       {"nativeconversationmanager", "nativesession", "nativeephemeralmanager", "nativeturnhandle"}) {
    // Four kinds of object with a clone and a free each make the 8 in the sum below.
    names.insert(std::string("garrul_ffi_fn_clone_") + object);
    names.insert(std::string("garrul_ffi_fn_free_") + object);
  }
  for (const char* other : {"garrul_ffi_fn_init_callback_vtable_nativesessionlistener", "garrul_ffi_contract_version",
                            "garrul_ffi_buffer_from_bytes", "garrul_ffi_buffer_free", "garrul_ffi_buffer_alloc",
                            "garrul_ffi_buffer_reserve"}) {
    names.insert(other);
  }
  // 17 operations, 18 checksums (those 17 and one callback), 8 clones and frees and 6 others make
  // 49. A set drops duplicates, so two entries with the same name would show here too. A new
  // operation adds one to each of the first two numbers.
  EXPECT_EQ(names.size(), 17u + 18u + 8u + 6u);

  // -D reads the dynamic symbols, which are what a client can link to, and --defined-only leaves
  // out those the library itself imports. GARRUL_FFI_LIBRARY must be a string literal, as it is
  // joined to the command at compile time.
  std::FILE* nm = ::popen("nm -D --defined-only " GARRUL_FFI_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, nm)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    auto space = l.rfind(' ');
    // A line such as "0000000000012340 T garrul_ffi_buffer_free" is cut after its last space,
    // which leaves the name. Without a space, rfind gives npos, npos + 1 wraps to 0, and the whole
    // line is kept.
    exported.insert(l.substr(space + 1));
  }
  // A failed nm stops the test here, so its empty or partial list is not reported as missing
  // exports.
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_EQ(exported, names);
}

// The header's constant is compared with what the loaded library returns. The name is added to the
// message because the two numbers alone would not tell which operation has changed.
#define EXPECT_CHECKSUM(checksum_name, checksum, result, name, params) \
  EXPECT_EQ(garrul_ffi_checksum_##checksum_name(), GARRUL_FFI_CHECKSUM_##checksum_name) << #checksum_name;

TEST(FfiContract, VersionAndChecksumsMatchTheHeader) {
  // The version is compared with a literal and not with the header's macro: a header and a library
  // that move to a new contract together still need a change here.
  EXPECT_EQ(garrul_ffi_contract_version(), 29u);
  GARRUL_FFI_OPERATIONS(EXPECT_CHECKSUM)
  GARRUL_FFI_CALLBACKS(EXPECT_CHECKSUM)
  // Distinct operations have distinct checksums.
  std::set<uint16_t> values;
// This collects the header's constants without calling the library; the lines above have just
// shown that the two agree. 18 values go in, so a set smaller than 18 means that two operations
// share a checksum and a client could take one for the other.
#define COLLECT(checksum_name, checksum, result, name, params) values.insert(checksum);
  GARRUL_FFI_OPERATIONS(COLLECT)
  GARRUL_FFI_CALLBACKS(COLLECT)
#undef COLLECT
  EXPECT_EQ(values.size(), 18u);
}

// --- buffers and arguments --------------------------------------------------------------------------

TEST(FfiBuffers, RefuseMalformedInput) {
  Status s;
  GarrulFfiBorrowedBytes negative{-1, reinterpret_cast<const uint8_t*>("x")};
  auto b = garrul_ffi_buffer_from_bytes(negative, &s);
  EXPECT_EQ(s.code(), 2);
  EXPECT_EQ(s.text(), "negative length in borrowed bytes: -1");
  EXPECT_EQ(b.data, nullptr);

  // A null pointer is refused only when bytes are claimed behind it: length 3 fails here, while
  // length 0 with the same null pointer gives a good empty buffer below.
  GarrulFfiBorrowedBytes null_data{3, nullptr};
  (void)garrul_ffi_buffer_from_bytes(null_data, &s);
  EXPECT_EQ(s.code(), 2);

  GarrulFfiBorrowedBytes empty{0, nullptr};
  auto e = garrul_ffi_buffer_from_bytes(empty, &s);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(e.length, 0u);
  // An empty buffer is given back like any other, and its free must succeed.
  garrul_ffi_buffer_free(e, &s);
  EXPECT_TRUE(s.ok());

  uint8_t bytes[4] = {1, 2, 3, 4};
  // The fields are capacity, length and data, so this claims 4 bytes in a room of 2. The data is
  // an array on the stack: the refusal must come before any attempt to free it.
  garrul_ffi_buffer_free(GarrulFfiByteBuffer{2, 4, bytes}, &s);
  EXPECT_EQ(s.code(), 2);
  EXPECT_EQ(s.text(), "invalid buffer: length exceeds capacity");
  // The opposite case: a capacity of 8 with nothing behind it. Both sizes must be zero for null
  // data to pass.
  garrul_ffi_buffer_free(GarrulFfiByteBuffer{8, 0, nullptr}, &s);
  EXPECT_EQ(s.text(), "invalid buffer: null data with a non-zero size");

  // The second argument is room to add and not a total: 3 bytes held plus 100 asked for give a
  // capacity of at least 103. The call takes over the buffer it is given, so only the returned one
  // is freed, here by take.
  auto grown = garrul_ffi_buffer_reserve(buf("abc"), 100, &s);
  ASSERT_TRUE(s.ok());
  EXPECT_GE(grown.capacity, 103u);
  EXPECT_EQ(take(grown), "abc");
  auto fresh = garrul_ffi_buffer_alloc(16, &s);
  EXPECT_EQ(fresh.capacity, 16u);
  EXPECT_EQ(fresh.length, 0u);
  garrul_ffi_buffer_free(fresh, &s);
  EXPECT_TRUE(s.ok());
}

TEST_F(FfiTest, InvalidTextArgumentsFailAndReleaseEverything) {
  auto m = mock_manager();
  auto sess = session(m);
  // Neither text is valid UTF-8: the bytes ff and fe occur in no valid text, and e2 82 is the
  // start of a three-byte character whose last byte is missing, as when a client cuts a text at a
  // byte count.
  struct Case {
    GarrulFfiByteBuffer input;
    const char* error;
  } cases[] = {
      {buf("\xff\xfe"), "invalid UTF-8 in argument input"},
      {buf("a\xe2\x82"), "invalid UTF-8 in argument input"},
  };
  for (auto& c : cases) {
    auto [h, l] = listener();
    Status s;
    // The input and the session reference belong to the call even when it fails, so nothing is
    // freed here afterwards; a client that freed them on an error would free them twice.
    auto* t = garrul_ffi_fn_method_nativesession_send(sess.self(), c.input, h, &s);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s.code(), 2);
    EXPECT_EQ(s.text(), c.error);
    EXPECT_EQ(frees(h), 1) << "the listener is released before the call returns";
  }
  // A malformed buffer is refused without being freed.
  uint8_t bytes[2] = {'h', 'i'};
  // Capacity 1 with length 2, again over an array on the stack. The listener is still released,
  // although the buffer itself is left to its owner.
  auto [h, l] = listener();
  Status s;
  garrul_ffi_fn_method_nativesession_send(sess.self(), GarrulFfiByteBuffer{1, 2, bytes}, h, &s);
  EXPECT_EQ(s.text(), "invalid buffer for argument input: length exceeds capacity");
  EXPECT_EQ(frees(h), 1);
}

TEST_F(FfiTest, NullAndForeignHandlesAreRefused) {
  Status s;
  // A null handle is reported through the status and does not crash, also for a free, so unlike
  // C's free(NULL) it counts as an error.
  garrul_ffi_fn_free_nativesession(nullptr, &s);
  EXPECT_EQ(s.code(), 2);
  EXPECT_EQ(s.text(), "null NativeSession handle");
  EXPECT_EQ(garrul_ffi_fn_clone_nativeturnhandle(nullptr, &s), nullptr);
  EXPECT_EQ(s.code(), 2);

  auto m = mock_manager();
  auto [h, l] = listener();
  garrul_ffi_fn_method_nativesession_send(nullptr, buf("hi"), h, &s);
  EXPECT_EQ(s.text(), "null NativeSession handle");
  EXPECT_EQ(frees(h), 1);
  // A manager handle where a session is expected.
  auto* wrong = reinterpret_cast<GarrulFfiNativeSession*>(m.self());
  auto [h2, l2] = listener();
  garrul_ffi_fn_method_nativesession_send(wrong, buf("hi"), h2, &s);
  EXPECT_EQ(s.text(), "invalid NativeSession handle");
  // The refused call did not use up the mistyped reference. It is cast back and freed as what it
  // is, and this succeeds only if the refusal left its count alone.
  garrul_ffi_fn_free_nativeconversationmanager(reinterpret_cast<GarrulFfiNativeConversationManager*>(wrong), &s);
  EXPECT_TRUE(s.ok());
}

// A handle used after its last free points at memory the library gave back: it is refused
// without being read (the sanitizer build catches a read).
TEST_F(FfiTest, FreedHandlesAreRefused) {
  auto m = mock_manager();
  Status s;
  // Raw handles are kept here in place of the owning wrappers, because the test has to use the
  // pointers again after their last free.
  auto* sess = garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("/work"), &s);
  ASSERT_TRUE(s.ok());
  auto [h, l] = listener();
  Status cloned;
  // The send uses up this clone, so `sess` stays valid until the explicit free below, which is
  // then the last one for the session.
  auto* self = garrul_ffi_fn_clone_nativesession(sess, &cloned);
  // A local command is answered before the call returns, so no agent's work still holds the
  // session when its handles are freed.
  auto* turn = garrul_ffi_fn_method_nativesession_send(self, buf("/model sonnet"), h, &s);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(l->wait_for("turn_finished"));
  garrul_ffi_fn_free_nativesession(sess, &s);
  garrul_ffi_fn_free_nativeturnhandle(turn, &s);
  ASSERT_TRUE(s.ok());

  // Each use of a dead handle must fail in its own way of returning: a null pointer, an empty
  // text, or only the status where there is no result. The send gets a new listener, since a
  // failed call releases the one it is given.
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"free session", [&] { garrul_ffi_fn_free_nativesession(sess, &s); }},
      {"clone session", [&] { EXPECT_EQ(garrul_ffi_fn_clone_nativesession(sess, &s), nullptr); }},
      {"snapshot", [&] { EXPECT_EQ(take(garrul_ffi_fn_method_nativesession_snapshot_json(sess, &s)), ""); }},
      {"send",
       [&] { EXPECT_EQ(garrul_ffi_fn_method_nativesession_send(sess, buf("hi"), listener().first, &s), nullptr); }},
      {"free turn", [&] { garrul_ffi_fn_free_nativeturnhandle(turn, &s); }},
      {"cancel", [&] { garrul_ffi_fn_method_nativeturnhandle_cancel(turn, &s); }},
  };
  for (const auto& [what, use] : uses) {
    use();
    EXPECT_EQ(s.code(), 2) << what;
    const std::string text = s.text();
    // Both texts are accepted because the list mixes session and turn handles; `what` tells which
    // use failed.
    EXPECT_TRUE(text == "invalid NativeSession handle" || text == "invalid NativeTurnHandle handle")
        << what << ": " << text;
  }
  // The manager, never freed, still serves.
  Session again{garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("/work"), &s)};
  EXPECT_TRUE(s.ok());
}

TEST_F(FfiTest, MethodsReleaseTheReferenceTheyAreGiven) {
  auto m = mock_manager();
  auto sess = session(m);
  // Three clones passed into calls, each released by its call; the object still works through
  // the program's own handle and goes with its last free.
  for (int i = 0; i < 3; ++i) snapshot(sess);
  Status s;
  // A clone is a reference to the same object and not a copy. Freeing it must leave the session
  // working through `sess`, which the snapshot below shows.
  auto* extra = garrul_ffi_fn_clone_nativesession(sess.h, &s);
  garrul_ffi_fn_free_nativesession(extra, &s);
  EXPECT_TRUE(s.ok());
  EXPECT_NE(snapshot(sess).find("\"cwd\":\"/work\""), std::string::npos);
}

// --- configuration texts -----------------------------------------------------------------------------

TEST_F(FfiTest, PermissionConfigAndExecutableTexts) {
  auto m = mock_manager();
  // An empty or blank text counts as the default configuration. The fourth text surrounds {} with
  // U+3000 and U+00A0, which are not JSON white space: the library has to trim Unicode spaces
  // itself before parsing.
  for (const char* text :
       {"", "   ", "{}", "\u3000\t{}\n\u00a0", "{ }", R"({"tools":["Read"],"permission_mode":"plan"})"}) {
    Status s;
    Session sess{garrul_ffi_fn_method_nativeconversationmanager_create_with_config(m.self(), buf("."), buf(text), &s)};
    EXPECT_TRUE(s.ok()) << "[" << text << "] " << s.text();
  }
  // Only the start of each message is compared, so its details may change. In "{} x" the braces
  // are columns 1 and 2 and the space is 3, hence the stray x at column 4.
  struct Bad {
    const char* text;
    const char* prefix;
  } bad[] = {
      {"[1]", "valid permission config JSON: Error(\""},
      {"{} x", "valid permission config JSON: Error(\"trailing characters\", line: 1, column: 4)"},
      {R"({"permission_mode":"sometimes"})", "valid permission config JSON: Error(\"unknown variant `sometimes`"},
  };
  for (const auto& b : bad) {
    Status s;
    auto* sess = garrul_ffi_fn_method_nativeconversationmanager_create_with_config(m.self(), buf("."), buf(b.text), &s);
    EXPECT_EQ(sess, nullptr);
    const std::string text = s.text();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the prefix. The other tests use the same idiom.
    EXPECT_EQ(text.rfind(b.prefix, 0), 0u) << text;
  }

  Status s;
  // The executable comes first and the configuration second. Both are plain texts, so the compiler
  // would not notice a swap; the two refusals below tell them apart by the JSON named in the
  // error.
  Ephemeral e{garrul_ffi_fn_func_new_claude_ephemeral_manager(buf(" {} "), buf(""), &s)};
  EXPECT_TRUE(s.ok()) << s.text();
  Ephemeral named{
      garrul_ffi_fn_func_new_claude_ephemeral_manager(buf(R"({"type":"named","name":"claude-dev"})"), buf("{}"), &s)};
  EXPECT_TRUE(s.ok()) << s.text();
  auto* none = garrul_ffi_fn_func_new_claude_ephemeral_manager(buf(R"({"type":"other"})"), buf("{}"), &s);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s.text().rfind("valid Claude executable JSON: Error(\"unknown variant `other`", 0), 0u);
  auto* bad_config = garrul_ffi_fn_func_new_mock_ephemeral_manager(buf("nope"), &s);
  EXPECT_EQ(bad_config, nullptr);
  EXPECT_EQ(s.text().rfind("valid permission config JSON: ", 0), 0u);
}

// --- sessions of the demo manager ------------------------------------------------------------------

TEST_F(FfiTest, ATurnStreamsEventsToTheListenerOnWorkerThreads) {
  auto m = mock_manager();
  auto sess = session(m);
  auto [h, l] = listener();
  auto turn = send(sess, "What is 1 + 2?", h);
  ASSERT_TRUE(l->wait_for("turn_finished"));
  // turn_finished is the last event of a turn, so once it has come the recorded events can be
  // compared as a whole and indexed.
  EXPECT_EQ(l->types(), (std::vector<std::string>{"message_appended", "message_updated", "turn_finished"}));
  EXPECT_NE(l->events[1].find("\"text\":\"3\""), std::string::npos);
  for (auto id : l->threads) EXPECT_NE(id, std::this_thread::get_id());
  // The release follows the last event on the library's own thread and may still be under way
  // here, so it is waited for. In the next test all happens on the calling thread and the count is
  // checked at once.
  EXPECT_TRUE(wait_freed(h));
  const std::string snap = snapshot(sess);
  // Other tests cut the id out of a snapshot by position, which holds only as long as the id is
  // its first field.
  EXPECT_EQ(snap.rfind("{\"id\":\"", 0), 0u);
  EXPECT_NE(snap.find("\"content\":\"3\""), std::string::npos);
  // Cancelling a finished turn, twice, changes nothing.
  EXPECT_EQ(turn.cancel(), 0);
  EXPECT_EQ(turn.cancel(), 0);
}

TEST_F(FfiTest, LocalCommandsAnswerOnTheCallingThreadBeforeReturning) {
  auto m = mock_manager();
  auto sess = session(m);
  auto [h, l] = listener();
  auto turn = send(sess, "/model sonnet", h);
  // There is no wait before this check: both events must have been delivered by the time the send
  // returned.
  EXPECT_EQ(l->types(), (std::vector<std::string>{"model_changed", "turn_finished"}));
  for (auto id : l->threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(frees(h), 1);
  EXPECT_NE(snapshot(sess).find("\"model\":{\"provider\":\"claude\",\"model\":\"sonnet\"}"), std::string::npos);

  // A command the parser rejects goes out as text: the demo back end greets it.
  auto [h2, l2] = listener();
  // The same command with an unknown model is not handled locally, so its events come later from a
  // worker and have to be waited for.
  auto t2 = send(sess, "/model gpt", h2);
  ASSERT_TRUE(l2->wait_for("turn_finished"));
  EXPECT_TRUE(l2->wait_for("hello from "));
}

TEST_F(FfiTest, CreateAndCreateWithEmptyConfigAgree) {
  auto m = mock_manager();
  Status s;
  Session a{garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("/a"), &s)};
  Session b{garrul_ffi_fn_method_nativeconversationmanager_create_with_config(m.self(), buf("/a"), buf("{}"), &s)};
  // The two conversations differ in their ids, so the comparison starts at the cwd field. If that
  // field were missing, find would give npos and substr would throw, which fails the test.
  auto strip_id = [](std::string snap) { return snap.substr(snap.find(",\"cwd\"")); };
  EXPECT_EQ(strip_id(snapshot(a)), strip_id(snapshot(b)));
}

TEST_F(FfiTest, AnswerTextsAreCheckedBeforeAnythingHappens) {
  auto m = mock_manager();
  auto sess = session(m);
  // Each case has a single thing wrong: the bad id comes with valid answers, and the bad answers
  // with a well-formed UUID. The prefix therefore shows which argument was refused.
  struct Case {
    std::string id;
    std::string answers;
    std::string prefix;
  } cases[] = {
      {"not-a-uuid", "{}", "valid question UUID: "},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", "[\"a\"]", "valid answers JSON object: Error(\"invalid type: sequence"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", R"({"q":1})",
       "valid answers JSON object: Error(\"invalid type: integer"},
  };
  for (const auto& c : cases) {
    auto [h, l] = listener();
    Status s;
    // No question was ever asked in this session. The error is still about the text, so the
    // arguments are parsed before the session is looked at.
    auto* t = garrul_ffi_fn_method_nativesession_answer_question(sess.self(), buf(c.id), buf(c.answers), h, &s);
    EXPECT_EQ(t, nullptr);
    const std::string text = s.text();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(frees(h), 1);
    EXPECT_TRUE(l->events.empty());
  }
  auto [h, l] = listener();
  Status s;
  garrul_ffi_fn_method_nativesession_answer_permission(sess.self(), buf("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                                       buf(R"({"type":"maybe"})"), h, &s);
  EXPECT_EQ(s.text().rfind("valid permission decision JSON: Error(", 0), 0u);
  // A malformed id is what the error names here, whatever the decision text holds, as the id is
  // parsed first.
  garrul_ffi_fn_method_nativesession_answer_permission(sess.self(), buf("x"), buf("{}"), h, &s);
  EXPECT_EQ(s.text().rfind("valid request UUID: ", 0), 0u);
}

TEST_F(FfiTest, ResumeFailuresNameTheirCause) {
  auto m = mock_manager();
  Status s;
  // A well-formed id without a file fails when the store is read. The message carries the system's
  // error and the full path, which is the id with .jsonl in the storage folder.
  auto* none =
      garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf("67e55044-10b1-426f-9247-bb680e5fe0c8"), &s);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s.text(), "resume session: Persistence(\"io error: No such file or directory (os error 2): " +
                          (store_ / "67e55044-10b1-426f-9247-bb680e5fe0c8.jsonl").string() + "\")");
  // Something other than a file in its place is named, with what it is.
  fs::create_directories(store_ / "67e55044-10b1-426f-9247-bb680e5fe0c9.jsonl");
  garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf("67e55044-10b1-426f-9247-bb680e5fe0c9"), &s);
  EXPECT_EQ(s.text(), "resume session: Persistence(\"io error: not a regular file: " +
                          (store_ / "67e55044-10b1-426f-9247-bb680e5fe0c9.jsonl").string() + " (a directory)\")");
  garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf("123"), &s);
  EXPECT_EQ(s.text().rfind("valid session UUID: ", 0), 0u);

  // A stored conversation comes back under its own id.
  auto sess = session(m);
  const std::string snap = snapshot(sess);
  // {"id":" is 7 characters long, so the id starts at index 7. A UUID's text has 36 characters: 32
  // hex digits and 4 hyphens.
  const std::string id = snap.substr(7, 36);
  Session again{garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf(id), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  // The first handle is still open, so this also covers resuming a conversation that is live: both
  // handles must show the same state.
  EXPECT_EQ(snapshot(again), snap);
}

TEST_F(FfiTest, ListenerFailuresOnTheCallingThreadFailTheCall) {
  auto m = mock_manager();
  auto sess = session(m);
  struct Case {
    int8_t code;
    const char* text;
    const char* error;
  } cases[] = {
      {1, "", "Callback interface method returned unexpected error"},
      {2, "boom", "Callback interface failure: boom"},
  };
  for (const auto& c : cases) {
    auto [h, l] = listener();
    // The hook fills in the status as a foreign client's callback does and hands the error buffer
    // over without freeing it. Capturing `c` by reference is fine, because the command runs and
    // the listener is released before this pass of the loop ends.
    l->hook = [&c](const std::string&, GarrulFfiCallStatus* status) {
      status->code = c.code;
      status->error_buf = buf(c.text);
    };
    Status s;
    // A local command is used because its callbacks run inside this call. A listener that fails on
    // a worker thread has no caller to tell, as a later test shows.
    auto* t = garrul_ffi_fn_method_nativesession_send(sess.self(), buf("/effort low"), h, &s);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s.text(), c.error);
    EXPECT_EQ(frees(h), 1);
  }
}

TEST_F(FfiTest, BlockingCallsFromInsideOnEventAreRefused) {
  auto m = mock_manager();
  auto sess = session(m);
  auto [h, l] = listener();
  std::vector<int> codes;
  l->hook = [&](const std::string&, GarrulFfiCallStatus*) {
    Status s;
    // Waiting for the session's state from inside its own callback could wait forever, so the
    // library answers with an error at once.
    auto out = garrul_ffi_fn_method_nativesession_snapshot_json(sess.self(), &s);
    codes.push_back(s.code());
    if (s.ok()) take(out);
  };
  auto turn = send(sess, "hello", h);
  ASSERT_TRUE(l->wait_for("turn_finished"));
  // One refusal for each of the turn's three events: message_appended, message_updated and
  // turn_finished. A shorter list would mean that the hook was not called for one of them.
  EXPECT_EQ(codes, (std::vector<int>{2, 2, 2}));
}

// A table with a null slot is refused: the operation that takes the next listener fails with the
// reason (the registration has no status), the listener goes back through the table it would
// have replaced, and nothing calls address 0.
TEST_F(FfiTest, ACallbackTableWithANullSlotIsRefused) {
  auto m = mock_manager();
  auto sess = session(m);
  // A lambda without captures converts to a plain function pointer, which is what the table's slot
  // needs. It frees the event as any listener has to.
  static const auto ignore = [](uint64_t, GarrulFfiByteBuffer b, void*, GarrulFfiCallStatus*) {
    GarrulFfiCallStatus s{};
    garrul_ffi_buffer_free(b, &s);
  };
  // Each table has just one null slot beside a working one, so the error must name that very slot.
  // They are static so that the pointers given to the library stay good after the test.
  static const GarrulFfiNativeSessionListenerVTable no_event{nullptr, [](uint64_t) {}};
  static const GarrulFfiNativeSessionListenerVTable no_free{ignore, nullptr};
  const struct {
    const GarrulFfiNativeSessionListenerVTable* table;
    const char* error;
  } cases[] = {
      {&no_event, "the foreign callback table was refused: its on_event slot is null"},
      {&no_free, "the foreign callback table was refused: its free slot is null"},
      {nullptr, "the foreign callback table was refused: it is null"},
  };
  for (const auto& c : cases) {
    // A refused table must not stay in use: each pass hands over a bad one, sees the next send
    // fail, and puts the good one back, so the cases do not depend on each other.
    garrul_ffi_fn_init_callback_vtable_nativesessionlistener(c.table);
    auto [h, l] = listener();
    Status s;
    EXPECT_EQ(garrul_ffi_fn_method_nativesession_send(sess.self(), buf("/model sonnet"), h, &s), nullptr);
    EXPECT_EQ(s.code(), 2);
    EXPECT_EQ(s.text(), c.error);
    EXPECT_TRUE(l->events.empty());
    EXPECT_EQ(frees(h), 1);
    // A whole table is taken again.
    register_table();
    auto [h2, l2] = listener();
    auto t = send(sess, "/effort low", h2);
    EXPECT_EQ(l2->types(), (std::vector<std::string>{"effort_changed", "turn_finished"}));
  }
}

// A folder name that the system would cut short at a NUL byte is refused, not taken for its prefix.
TEST_F(FfiTest, FolderNamesWithANulByteAreRefused) {
  // The length is given because a constructor from a plain literal would stop at the NUL: 4
  // characters, the NUL and 3 more make 8. The s suffix on the literal further down serves the
  // same end.
  const std::string nul("with\0nul", 8);
  const auto dir = (store_ / nul).string();
  Status s;
  auto m = mock_manager();
  const std::vector<std::pair<std::function<void()>, std::string>> calls = {
      {[&] { Manager bad{garrul_ffi_fn_func_new_mock_manager(buf(dir), &s)}; }, "NUL byte in argument storage_dir"},
      {[&] { Manager bad{garrul_ffi_fn_func_new_claude_manager(buf(dir), buf("claude"), &s)}; },
       "NUL byte in argument storage_dir"},
      {[&] { Manager bad{garrul_ffi_fn_func_new_claude_manager(buf(store_.string()), buf("claude\0x"s), &s)}; },
       "NUL byte in argument executable"},
      {[&] { Session bad{garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf(nul), &s)}; },
       "NUL byte in argument cwd"},
      {[&] {
         Session bad{
             garrul_ffi_fn_method_nativeconversationmanager_create_with_config(m.self(), buf(nul), buf(""), &s)};
       },
       "NUL byte in argument cwd"},
      {[&] {
         Ephemeral bad{garrul_ffi_fn_func_new_claude_ephemeral_manager(
             buf(R"({"type":"path","path":"/usr/bin/claude\u0000x"})"), buf(""), &s)};
       },
       "valid Claude executable JSON: NUL byte in the program's name"},
  };
  for (const auto& [call, error] : calls) {
    call();
    EXPECT_EQ(s.code(), 2) << error;
    EXPECT_EQ(s.text(), error);
  }
  // "with" is the folder the system would have made from the name cut at its NUL.
  EXPECT_FALSE(fs::exists(store_ / "with"));
}

// A storage folder that cannot hold a conversation fails the create with the store's error.
TEST_F(FfiTest, AStoreThatCannotHoldTheConversationFailsTheCreate) {
  fs::create_directories(store_);
  const auto file = store_ / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  // The error names the folder that could not be made.
  const struct {
    // A regular file cannot serve as the folder nor have anything below it, which gives error 20.
    // A name of 300 characters is beyond the 255 bytes that Linux file systems commonly allow,
    // which gives error 36.
    fs::path dir;
    const char* error;
  } cases[] = {
      {file, "Not a directory (os error 20)"},
      {file / "below", "Not a directory (os error 20)"},
      {store_ / std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    Status s;
    // Making the manager succeeds even with an impossible folder. The storage is first needed when
    // a conversation is created, so that is where a client has to expect the error.
    Manager m{garrul_ffi_fn_func_new_mock_manager(buf(c.dir.string()), &s)};
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("."), &s), nullptr);
    EXPECT_EQ(s.text(),
              "create session: Persistence(\"io error: " + std::string(c.error) + ": " + c.dir.string() + "\")");
  }
}

// The handles a program frees give their conversations' slots back.
TEST_F(FfiTest, FreedSessionsGiveTheirSlotBack) {
  auto m = mock_manager();
  std::vector<Session> live;
  std::vector<std::string> ids;
  // Eight live conversations fill the manager, and the ninth create below is refused. The ids are
  // kept because the handles will be released and the conversations looked up again.
  for (int i = 0; i < 8; ++i) {
    live.push_back(session(m));
    ids.push_back(snapshot(live.back()).substr(7, 36));
  }
  Status s;
  EXPECT_EQ(garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("."), &s), nullptr);
  EXPECT_EQ(s.text(), "create session: Capacity");
  // Two handles of one conversation: it stays live until both are freed.
  Session twin{garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf(ids[0]), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  live[0].release();
  // Still refused: `twin` keeps conversation 0 live after its first handle is gone.
  EXPECT_EQ(garrul_ffi_fn_method_nativeconversationmanager_create(m.self(), buf("."), &s), nullptr);
  EXPECT_EQ(s.text(), "create session: Capacity");
  twin.release();
  for (auto& session : live) session.release();
  // All eight creates succeed only if each of the eight earlier conversations gave its slot back;
  // one left over would make the last create fail.
  for (int i = 0; i < 8; ++i) live[i] = session(m);
  // A freed conversation comes back from its file.
  live.pop_back();
  // ids[7] belongs to the first eight conversations, not to those now in `live`. The handle just
  // dropped makes the room that this resume needs.
  Session back{garrul_ffi_fn_method_nativeconversationmanager_resume(m.self(), buf(ids[7]), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(snapshot(back).substr(7, 36), ids[7]);
}

// Whether this process has `file` open.
bool open_here(const fs::path& file) {
  // The links under /proc/self/fd hold resolved paths, so the wanted path is resolved too;
  // otherwise a temporary folder reached through a symbolic link would never match.
  const auto wanted = fs::weakly_canonical(file);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this read. The error code keeps that from
    // throwing, and the empty path that results matches nothing.
    if (fs::read_symlink(fd.path(), ec) == wanted) return true;
  }
  return false;
}

// A conversation whose handles are all freed leaves its manager by itself once its turn has
// ended: its file is closed without waiting for another create or resume.
TEST_F(FfiTest, AFreedSessionLetsGoOfItsFileAtOnce) {
  auto m = mock_manager();
  auto sess = session(m);
  const auto file = store_ / (snapshot(sess).substr(7, 36) + ".jsonl");
  auto [h, l] = listener();
  Turn t = send(sess, "1 + 2", h);
  ASSERT_TRUE(l->wait_for("turn_finished"));
  // Without this check the last one could pass for a file that was never held open.
  EXPECT_TRUE(open_here(file));
  t.release();
  sess.release();
  // The manager is still held, so its end cannot be what closes the file. The closing may come
  // shortly after the release returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return !open_here(file); }));
}

// A conversation whose file stops taking events goes on, and each turn's end says what was not stored.
TEST_F(FfiTest, ATurnTheStoreCannotHoldEndsWithTheStoresError) {
  auto m = mock_manager();
  auto sess = session(m);
  const auto file = store_ / (snapshot(sess).substr(7, 36) + ".jsonl");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills a process that writes past its file size limit. Ignored, it lets the
  // write fail with error 27, which the store can report.
  auto handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = old;
  // The limit is the file's present size, so even one more byte is refused, while what is stored
  // already stays as it is.
  full.rlim_cur = fs::file_size(file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  auto [h, l] = listener();
  auto turn = send(sess, "/model sonnet", h);
  // The limit holds for the whole process, so it is lifted before the checks, one of which could
  // leave the test early. The local command has done its writing inside the send, so nothing of
  // this turn is missed.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, handler);
  ASSERT_EQ(l->events.size(), 2u);
  EXPECT_NE(
      l->events[1].find(
          R"j("result":{"type":"error","error":{"type":"provider","message":"persistence error: io error: File too large (os error 27): )j" +
          file.string() + R"j("}})j"),
      std::string::npos)
      << l->events[1];
}

// --- the demo ephemeral manager ----------------------------------------------------------------------

TEST_F(FfiTest, EphemeralQuestionAndPermissionRoundTrips) {
  Status s;
  Ephemeral e{garrul_ffi_fn_func_new_mock_ephemeral_manager(buf(""), &s)};
  ASSERT_TRUE(s.ok()) << s.text();

  auto [h, l] = listener();
  Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("a Multiple Choice please"), h, &s)};
  ASSERT_TRUE(l->wait_for("turn_finished"));
  const std::string asked = l->events.at(0);
  // "id":" is 6 characters long, so the UUID begins 6 after the match. It has to be read from the
  // event because the manager makes it up for each question.
  const auto at = asked.find("\"id\":\"") + 6;
  const std::string question = asked.substr(at, 36);

  auto [ha, la] = listener();
  Turn answer{garrul_ffi_fn_method_nativeephemeralmanager_answer_question(
      e.self(), buf(question), buf(R"({"Pick the result of 1 + 2.":"3"})"), ha, &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  // The answer has a listener of its own, which gets the events that the answer causes. They are
  // compared without a wait, so they must have arrived before the call returned.
  EXPECT_EQ(la->types(), (std::vector<std::string>{"question_answered", "state_changed", "turn_finished"}));

  auto [hp, lp] = listener();
  Turn perm{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("PERMISSION"), hp, &s)};
  ASSERT_TRUE(lp->wait_for("turn_finished"));
  const std::string requested = lp->events.at(0);
  // "request":{"id":" is 17 characters long. Searching with the request's name makes sure that the
  // id is the request's own and not that of another object in the event.
  const auto rid = requested.find("\"request\":{\"id\":\"") + 17;
  auto [hd, ld] = listener();
  Turn deny{garrul_ffi_fn_method_nativeephemeralmanager_answer_permission(
      e.self(), buf(requested.substr(rid, 36)), buf(R"({"type":"deny","message":"not now"})"), hd, &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(ld->types(), (std::vector<std::string>{"permission_responded", "state_changed", "turn_finished"}));
  EXPECT_NE(ld->events[0].find(R"("decision":{"type":"deny","message":"not now"})"), std::string::npos);

  auto snap_out = garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json(e.self(), &s);
  const std::string snap = take(snap_out);
  EXPECT_NE(snap.find("\"state\":\"idle\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"title\":\"Ephemeral\""), std::string::npos);
}

TEST_F(FfiTest, AWaitingEphemeralSendCancelledEndsAlone) {
  Status s;
  Ephemeral e{garrul_ffi_fn_func_new_mock_ephemeral_manager(buf("{}"), &s)};
  auto [h1, l1] = listener();
  auto [h2, l2] = listener();
  Turn t1{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("first"), h1, &s)};
  Turn t2{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("second"), h2, &s)};
  // The second send waits behind the first on the same manager, so its cancel may or may not come
  // in time. Both outcomes must give each listener its turn_finished.
  EXPECT_EQ(t2.cancel(), 0);
  ASSERT_TRUE(l1->wait_for("turn_finished"));
  ASSERT_TRUE(l2->wait_for("turn_finished"));
  // Either the cancellation won (one synthetic finish) or the request had already run.
  if (l2->events.size() == 1) {
    EXPECT_EQ(l2->events[0], R"({"type":"turn_finished","seq":0,"result":{"type":"user_interrupted"}})");
  }
  EXPECT_TRUE(wait_freed(h1));
  EXPECT_TRUE(wait_freed(h2));
}

TEST_F(FfiTest, AListenerThatFailsOnAWorkerThreadDoesNotStopTheManager) {
  Status s;
  Ephemeral e{garrul_ffi_fn_func_new_mock_ephemeral_manager(buf(""), &s)};
  auto [h1, l1] = listener();
  // The failure is returned for every event, the first included. The turn must still deliver the
  // rest up to its end, and the second send must still be answered with 3.
  l1->hook = [](const std::string&, GarrulFfiCallStatus* status) {
    status->code = 2;
    status->error_buf = buf("listener broke");
  };
  auto [h2, l2] = listener();
  Turn t1{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("first"), h1, &s)};
  Turn t2{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("1 + 2"), h2, &s)};
  ASSERT_TRUE(l1->wait_for("turn_finished"));
  ASSERT_TRUE(l2->wait_for("turn_finished"));
  EXPECT_TRUE(l2->wait_for(R"("text":"3")"));
}

TEST_F(FfiTest, TheLastFreeOfAnEphemeralManagerRemovesItsFolders) {
  // A temporary folder of its own, so that other tests' managers do not count.
  fs::create_directories(store_);
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the setenv below may make the pointer from getenv invalid. `saved`
  // is used afterwards only to tell an unset variable from an empty one.
  const std::string old_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", store_.c_str(), 1);
  const auto folders = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(store_)) names.insert(e.path().filename().string());
    return names;
  };
  Status s;
  // TMPDIR is changed for this one call, in which the manager makes its folders, and is put back
  // before the first check that could leave the test.
  Ephemeral e{garrul_ffi_fn_func_new_mock_ephemeral_manager(buf(""), &s)};
  if (saved)
    ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(s.ok());
  const auto made = folders();
  ASSERT_EQ(made.size(), 2u);
  // A set is sorted, so the cwd folder comes before the store folder, and the two positions are
  // fixed whatever the random ends of the names are.
  EXPECT_EQ(made.begin()->rfind("garrul-ephemeral-cwd-", 0), 0u);
  EXPECT_EQ(std::next(made.begin())->rfind("garrul-ephemeral-store-", 0), 0u);

  // Released while a request still runs: the folders go when the request is done.
  auto [h, l] = listener();
  Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("hi"), h, &s)};
  // The turn's handle stays held to the end of the test, so the check below also shows that a turn
  // handle alone does not keep the folders.
  e.release();
  ASSERT_TRUE(l->wait_for("turn_finished"));
  EXPECT_TRUE(eventually([&] { return folders().empty(); }));
}

// --- the end of a family: no callback after the last free ---------------------------------------

std::string mock_agent_json() {
  return std::string(R"({"type":"path","path":")") + MURMELO_BINARY_DIR + R"(/bin/mock-claude"})";
}

// The last object of a family released while its request runs: the request goes on to its end,
// and the free returns only once the listener has had it and been released.
TEST_F(FfiTest, TheLastFreeReturnsOnceTheFamilysListenersHadTheirTurns) {
  // `start` begins a request and adds the releases in the order in which they are to run; the last
  // one added is the family's last free. A shared_ptr holds each object, because a std::function
  // must be copyable and the object has to outlive `start`.
  struct Case {
    const char* name;
    std::function<Turn(uint64_t, std::vector<std::function<void()>>&)> start;
  };
  const Case cases[] = {
      {"ephemeral manager",
       [](uint64_t h, std::vector<std::function<void()>>& frees) {
         Status s;
         auto e = std::make_shared<Ephemeral>(garrul_ffi_fn_func_new_mock_ephemeral_manager(buf(""), &s));
         Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(e->self(), buf("1 + 2"), h, &s)};
         EXPECT_TRUE(s.ok()) << s.text();
         frees.push_back([e] { e->release(); });
         return t;
       }},
      {"conversation manager and its session, the session last",
       [this](uint64_t h, std::vector<std::function<void()>>& frees) {
         auto m = std::make_shared<Manager>(mock_manager());
         auto sess = std::make_shared<Session>(session(*m));
         Turn t = send(*sess, "1 + 2", h);
         // The manager goes first while its session still lives, so this release is not the last
         // of the family. The waiting falls to the session's.
         frees.push_back([m] { m->release(); });
         frees.push_back([sess] { sess->release(); });
         return t;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, l] = listener();
    std::vector<std::function<void()>> frees_in_order;
    // The turn's handle is still held while the releases run, so the last free does not depend on
    // it being gone.
    Turn t = c.start(h, frees_in_order);
    for (auto& release : frees_in_order) release();
    // No waiting here: all of it happened before the last free returned.
    EXPECT_EQ(l->types().back(), "turn_finished");
    EXPECT_NE(l->events.back().find(R"("result":{"type":"ok"})"), std::string::npos) << l->events.back();
    EXPECT_EQ(frees(h), 1);
  }
}

// A turn that does not end by itself after the grace is cancelled; the agent is interrupted, and
// the free returns once the listener had the turn's end.
TEST_F(FfiTest, TheLastFreeCancelsATurnThatGoesOnAfterTheGrace) {
  Status s;
  Ephemeral e{garrul_ffi_fn_func_new_claude_ephemeral_manager(buf(mock_agent_json()), buf(""), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  auto [h, l] = listener();
  Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(e.self(), buf("@slow tick along"), h, &s)};
  // The agent has to be in the middle of its answer before the release; otherwise the test could
  // pass without a running turn to cancel.
  ASSERT_TRUE(l->wait_for("\"kind\":\"assistant_text\"")) << "the slow turn did not start";
  e.release();
  EXPECT_EQ(l->types().back(), "turn_finished");
  EXPECT_EQ(frees(h), 1);
}

// A turn cancelled as its host lets go of the conversation is stored with the idle state before its
// end, whether the agent answers the interrupt or ends without a result: resumed, the conversation
// claims no turn.
TEST_F(FfiTest, ACancelledTurnIsStoredIdleWhateverTheAgentDoes) {
  // @slow stands for an agent that answers the interrupt, @dies_on_interrupt for one that ends
  // without a result. Both must leave the same stored state.
  for (const char* scenario : {"@slow", "@dies_on_interrupt"}) {
    SCOPED_TRACE(scenario);
    Status s;
    std::string id;
    {
      // The inner scope ends the first manager before the second one opens the same store, so what
      // is resumed comes from the file and not from a live conversation.
      Manager m{
          garrul_ffi_fn_func_new_claude_manager(buf(store_.string()), buf(MURMELO_BINARY_DIR "/bin/mock-claude"), &s)};
      ASSERT_TRUE(s.ok()) << s.text();
      Session sess = session(m);
      id = snapshot(sess).substr(7, 36);
      auto [h, l] = listener();
      Turn t = send(sess, std::string(scenario) + " tick along", h);
      ASSERT_TRUE(l->wait_for("\"kind\":\"assistant_text\"")) << "the slow turn did not start";
      EXPECT_EQ(t.cancel(), 0);
      sess.release();
      m.release();
      // No wait is needed: the manager's release is the family's last and returns once the
      // listener has had the turn's end.
      const auto types = l->types();
      ASSERT_GE(types.size(), 2u);
      // How many events came before the cancel depends on timing, so only the last two are
      // compared. The order matters: the idle state has to be stored before the end is told.
      EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
                (std::vector<std::string>{"state_changed", "turn_finished"}));
      EXPECT_NE(l->events.back().find(R"("result":{"type":"user_interrupted"})"), std::string::npos)
          << l->events.back();
    }
    // The second manager only resumes and takes a snapshot; no turn is sent through it.
    Manager again{garrul_ffi_fn_func_new_claude_manager(buf(store_.string()), buf("claude"), &s)};
    Session resumed{garrul_ffi_fn_method_nativeconversationmanager_resume(again.self(), buf(id), &s)};
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_NE(snapshot(resumed).find(R"("state":"idle")"), std::string::npos) << snapshot(resumed);
  }
}

// A free made inside a callback cannot wait for that callback: it returns, and the callbacks still
// due come afterwards.
TEST_F(FfiTest, TheLastFreeInsideACallbackDoesNotWait) {
  Status s;
  // The handle is kept raw because the hook frees it; an owning wrapper would free it a second
  // time at the end of the test.
  auto* manager = garrul_ffi_fn_func_new_mock_ephemeral_manager(buf(""), &s);
  ASSERT_TRUE(s.ok()) << s.text();
  auto [h, l] = listener();
  // -1 means that the hook never made its free. It is atomic because the hook runs on a library
  // thread and the test reads it on its own.
  std::atomic<int> freed_inside{-1};
  l->hook = [&, manager](const std::string& event, GarrulFfiCallStatus*) {
    // Only the turn's last event leads to the free, so it happens once.
    if (event.find("turn_finished") == std::string::npos) return;
    GarrulFfiCallStatus status{};
    garrul_ffi_fn_free_nativeephemeralmanager(manager, &status);
    freed_inside = status.code;
  };
  // The send uses up a clone, so the reference in `manager` is still there for the hook to free.
  Turn t{garrul_ffi_fn_method_nativeephemeralmanager_send(garrul_ffi_fn_clone_nativeephemeralmanager(manager, &s),
                                                          buf("1 + 2"), h, &s)};
  ASSERT_TRUE(l->wait_for("turn_finished"));
  // The listener is released after its callback has returned, so by then `freed_inside` is set and
  // the hook no longer touches this test's locals.
  EXPECT_TRUE(wait_freed(h));
  EXPECT_EQ(freed_inside, 0);
}

// An answer carried by a running turn reaches the listeners on the answering thread: one that
// fails there fails the call, after the answer has gone to the agent, and the call keeps no
// listener.
TEST_F(FfiTest, AnAnswerWhoseListenerFailsOnTheCallingThreadFailsTheCall) {
  Status s;
  Manager m{
      garrul_ffi_fn_func_new_claude_manager(buf(store_.string()), buf(MURMELO_BINARY_DIR "/bin/mock-claude"), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  Session sess{garrul_ffi_fn_method_nativeconversationmanager_create_with_config(
      m.self(), buf("/work"), buf(R"({"permission_mode":"default"})"), &s)};
  ASSERT_TRUE(s.ok()) << s.text();
  auto [h, l] = listener();
  Turn t = send(sess, "@question", h);
  ASSERT_TRUE(l->wait_for("question_asked"));
  std::string asked;
  {
    // The turn is still running and may add events from another thread, so the list is read under
    // its lock, unlike in tests that look after the turn has ended.
    std::lock_guard lock(l->mutex);
    for (const auto& e : l->events) {
      if (e.find("question_asked") != std::string::npos) asked = e;
    }
  }
  const auto at = asked.find("\"id\":\"") + 6;

  auto [ha, la] = listener();
  la->hook = [](const std::string&, GarrulFfiCallStatus* status) {
    status->code = 2;
    status->error_buf = buf("boom");
  };
  // The question is answered while the turn that asked it still runs, so two listeners are
  // involved: `ha` for this call, which fails, and `h` for the turn, which must go on unharmed.
  auto* answer = garrul_ffi_fn_method_nativesession_answer_question(sess.self(), buf(asked.substr(at, 36)),
                                                                    buf(R"({"Which colour?":"Red"})"), ha, &s);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(s.code(), 2);
  EXPECT_EQ(s.text(), "Callback interface failure: boom");
  EXPECT_EQ(frees(ha), 1);
  // The agent had the answer: the turn ends with it.
  ASSERT_TRUE(l->wait_for("turn_finished"));
  EXPECT_TRUE(l->wait_for("Red"));
  EXPECT_NE(l->events.back().find(R"("result":{"type":"ok"})"), std::string::npos) << l->events.back();
}

// Runs in a process of its own, where no callback table was ever registered.
TEST(FfiNoTable, AListenerWithoutACallbackTableIsRefused) {
  // In this style the child process starts the test program again and runs this test alone. A
  // plain fork would inherit the table that earlier tests registered, and the refusal could not be
  // seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 only if the send failed with code 2 and a message
  // that begins with the expected text. The listener handle 7 is arbitrary, as there is no table
  // through which it could be called or released.
  EXPECT_EXIT(
      {
        GarrulFfiCallStatus s{};
        const fs::path store = fs::temp_directory_path() / ("garrul-ffi-no-table-" + std::to_string(::getpid()));
        auto* m = garrul_ffi_fn_func_new_mock_manager(buf(store), &s);
        auto* sess = garrul_ffi_fn_method_nativeconversationmanager_create(
            garrul_ffi_fn_clone_nativeconversationmanager(m, &s), buf("."), &s);
        GarrulFfiCallStatus status{};
        garrul_ffi_fn_method_nativesession_send(sess, buf("hi"), 7, &status);
        const std::string text(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.length);
        std::error_code ignored;
        fs::remove_all(store, ignored);
        std::exit(status.code == 2 && text.find("the foreign callback table is not set") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
