// The developer tools murmelo-defaults, murmelo-dictate and asr-fixture, run as programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AsrFixture.hpp"
#include "Scratch.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using vocalith::testsupport::ProcessResult;
using vocalith::testsupport::runProcess;
using vocalith::testsupport::ScopedEnvironment;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::HasSubstr;

namespace {

// Runs the tools as child processes, which inherit the variables set here, so their settings, data
// and state stay in the scratch folder. scratch_ is declared first because the values of the
// variables are built from it.
class ToolsTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> arguments) { return runProcess(arguments, scratch_ / "run"); }
  // Has to agree with the value of XDG_CONFIG_HOME below. The tests use it to look at the file the
  // tools write and to prepare it for them.
  fs::path defaultsFile() const { return scratch_ / "config/murmelo/defaults.json"; }

  Scratch scratch_;
  ScopedEnvironment config_{"XDG_CONFIG_HOME", (scratch_ / "config").string()};
  ScopedEnvironment data_{"XDG_DATA_HOME", (scratch_ / "data").string()};
  ScopedEnvironment state_{"XDG_STATE_HOME", (scratch_ / "state").string()};
  ScopedEnvironment journal_{"MURMELO_LOG_JOURNAL", "0"};
};

#ifdef MURMELO_DEFAULTS_TOOL
// The steps build on each other: the keys written in the first loop are read, refused and deleted
// further down, and the settings file itself is spoiled only at the end.
TEST_F(ToolsTest, DefaultsAreWrittenReadAndDeletedByType) {
  const std::string tool = MURMELO_DEFAULTS_TOOL;
  struct Case {
    std::string flag;
    std::string value;
    // What a read prints can differ from what was written: "yes" is stored as a Boolean and comes
    // back as "true".
    std::string printed;
  };
  const Case cases[] = {
      {"--bool", "yes", "true"},          {"--int", "-12", "-12"},
      {"--double", "0.25", "0.25"},       {"--text", "caf\u00e9", "caf\u00e9"},
      {"--data", "AAEC/w==", "AAEC/w=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // Gives keys such as "Key--int", which the later steps use by name. The dashes are not at the
    // start, so the key is not taken for an option.
    const std::string key = "Key" + c.flag;
    EXPECT_EQ(run({tool, "write", key, c.flag, c.value}).status, 0);
    const ProcessResult read = run({tool, "read", key});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, c.printed + "\n");
    // Reading with the flag it was written with succeeds; the mismatch further down shows the
    // opposite.
    EXPECT_EQ(run({tool, "read", key, c.flag}).status, 0);
  }
  // The program's own store reads the same values with their types.
  FileUserDefaults defaults(defaultsFile());
  EXPECT_EQ(defaults.value("Key--double"), DefaultsValue(0.25));
  // The base64 text was stored as the four bytes it stands for, and the next check shows that it
  // cannot be read as a string.
  EXPECT_EQ(defaults.dataValue("Key--data"), (Bytes{0, 1, 2, 0xFF}));
  EXPECT_EQ(defaults.stringValue("Key--data"), std::nullopt);

  Scratch::write(scratch_ / "entries.json", "[]");
  EXPECT_EQ(
      run({tool, "write", "Murmelo.Glossary.Entries", "--data", "@" + (scratch_ / "entries.json").string()}).status, 0);
  // The "@" made the tool store the content of the file, not its name: "W10=" is base64 for the
  // two characters "[]".
  EXPECT_EQ(run({tool, "read", "Murmelo.Glossary.Entries"}).out, "W10=\n");
  EXPECT_EQ(run({tool, "write", "plain", "text without a flag"}).status, 0);
  // A value written without a flag is stored as text, since reading it with --text succeeds.
  EXPECT_EQ(run({tool, "read", "plain", "--text"}).out, "text without a flag\n");
  // A value after its type is taken as it is; after "--", a KEY or a VALUE may begin with "-".
  EXPECT_EQ(run({tool, "write", "flagged", "--text", "--int"}).status, 0);
  // Here "--int" is the value, because it directly follows the flag that names the type.
  EXPECT_EQ(run({tool, "read", "flagged"}).out, "--int\n");
  EXPECT_EQ(run({tool, "write", "--", "-dashed", "-5"}).status, 0);
  EXPECT_EQ(run({tool, "read", "--text", "--", "-dashed"}).out, "-5\n");

  const ProcessResult mismatch = run({tool, "read", "Key--int", "--bool"});
  // Status 1 means that the command was understood but could not be carried out; wrong usage gives
  // 2.
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_THAT(mismatch.err, HasSubstr("holds a integer value, not a Boolean one"));
  EXPECT_EQ(run({tool, "delete", "Key--int"}).status, 0);
  const ProcessResult gone = run({tool, "read", "Key--int"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "Key--int is not set\n");

  // Each value does not fit its flag. The command line itself is well formed, so the status is 1
  // and not 2.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--int", "1.5"}, {"--bool", "maybe"}, {"--double", "nan"}, {"--data", "not base64!"}}) {
    const ProcessResult r = run({tool, "write", "bad", bad[0], bad[1]});
    EXPECT_EQ(r.status, 1) << bad[0];
    EXPECT_THAT(r.err, HasSubstr("error: "));
  }
  // One check covers all four, since they were written to the same key.
  EXPECT_EQ(FileUserDefaults(defaultsFile()).value("bad"), std::nullopt);
  // Two of these are less plain: "-5" without "--" before it is read as an option, and after "--"
  // the "--int" is one operand too many for a read.
  for (const auto& usage : std::vector<std::vector<std::string>>{{},
                                                                 {"read"},
                                                                 {"write", "k", "--bool"},
                                                                 {"write", "k", "--float", "1"},
                                                                 {"frobnicate", "k"},
                                                                 {"write", "k", "-5"},
                                                                 {"read", "--", "k", "--int"}}) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), usage.begin(), usage.end());
    const ProcessResult r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("usage: murmelo-defaults"));
  }

  // A settings file that cannot be read is said to be so, and kept.
  fs::remove(defaultsFile());
  // The link's target is its own name, so following it never ends and the system reports an error
  // for every user, even one whom file permissions would not stop.
  fs::create_symlink(defaultsFile().filename(), defaultsFile());
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"read", "plain"}, {"list"}, {"write", "plain", "over"}, {"delete", "plain"}}) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), command.begin(), command.end());
    const ProcessResult r = run(argv);
    EXPECT_EQ(r.status, 1) << command[0];
    EXPECT_THAT(r.err, HasSubstr(defaultsFile().string() + " cannot be examined: ")) << command[0];
  }
  // Neither the write nor the delete replaced or removed what stands at the path.
  EXPECT_TRUE(fs::is_symlink(defaultsFile()));
}
#endif

#ifdef MURMELO_DEFAULTS_TOOL
// --data @FILE reads only a regular file, and no more than a settings file
// may hold: a pipe or a device is refused at once, never waited on or read
// without end.
TEST_F(ToolsTest, DefaultsDataFromAFileThatIsNoSettingsValueIsRefusedAtOnce) {
  const std::string tool = MURMELO_DEFAULTS_TOOL;
  // Nobody writes to this pipe, so a tool that simply opened it for reading would wait for good.
  ASSERT_EQ(::mkfifo((scratch_ / "pipe").c_str(), 0600), 0);
  // A device that never comes to an end, reached through a link, so the kind of file has to be
  // judged after following the link.
  fs::create_symlink("/dev/zero", scratch_ / "zero");
  Scratch::write(scratch_ / "huge", "x");
  // 16 MiB is 16777216 bytes, and the file is one byte larger, the smallest size that is refused.
  fs::resize_file(scratch_ / "huge", (std::uintmax_t{16} << 20) + 1);  // sparse: takes no disk
  const std::pair<const char*, const char*> cases[] = {
      {"pipe", "not a regular file"},
      {"zero", "not a regular file"},
      {"huge", "larger than 16 MiB, the most it may hold"},
      {"missing", "No such file or directory"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const std::string file = (scratch_ / name).string();
    // Bounded in time and memory, so that the old fault fails rather than hangs.
    const ProcessResult r = run({"/bin/sh", "-c", "ulimit -v 2097152; exec timeout 10 \"$0\" \"$@\"", tool, "write",
                                 "Murmelo.Glossary.Entries", "--data", "@" + file});
    // timeout would end with 124, so a 1 shows that the tool gave up by itself.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("cannot read " + file + ": " + reason));
  }
  // The settings file need not exist at all, and the store is only opened if it does.
  EXPECT_FALSE(fs::exists(defaultsFile()) && FileUserDefaults(defaultsFile()).value("Murmelo.Glossary.Entries"));
}
#endif

#ifdef MURMELO_DICTATE_TOOL
TEST_F(ToolsTest, DictateRunsOneDictationThroughTheHub) {
  const std::string tool = MURMELO_DICTATE_TOOL;
  const fs::path models = scratch_ / "models" / "parakeet-tdt-0.6b-v3";
  fx::writeModelSet(models);
  const fs::path wav = scratch_ / "hello.wav";
  fx::writeWav(wav, fx::speak({{9}, {10}, {11}}).samples);
  {
    // The store is gone at the end of this block, before a tool run reads the same file.
    FileUserDefaults defaults(defaultsFile());
    // Turns "world" into "there", so "hello there." in the output shows that the tool applied the
    // stored glossary.
    const std::string glossary = R"([{"id":"0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"world","correct":"there"}])";
    defaults.set("Murmelo.Glossary.Entries", Bytes(glossary.begin(), glossary.end()));
    // The group names one app and asks for one word at least, so a dictation of two words into
    // that app qualifies for a rewrite.
    const std::string groups =
        R"([{"id":"1F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","name":"Coding Agent","bundleIDs":["org.gnome.Terminal"],)"
        R"("prompt":"p","model":"opus","effort":"high","minWordCount":1}])";
    defaults.set("Murmelo.PromptMode.Groups", Bytes(groups.begin(), groups.end()));
  }

  // This target is in no group, so the text is pasted as it is. The next two runs change only the
  // target: without one the text becomes a note, and with the group's app it goes to the rewrite.
  const ProcessResult pasted = run({tool, wav.string(), "--models", models.string(), "--target", "org.gnome.gedit"});
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  // A folder as it is: compiled, never downloaded.
  EXPECT_THAT(pasted.out, HasSubstr("Starting up...\nCompiling model\u2026 0%\n"));
  EXPECT_THAT(pasted.out, ::testing::Not(HasSubstr("Downloading")));
  // The lines are matched as one block, so another status between them would fail the check.
  EXPECT_THAT(pasted.out, HasSubstr("\nReady\nRecording...\nTranscribing...\n"));
  EXPECT_THAT(pasted.out, HasSubstr("\npaste: hello there.\nReady\n"));

  const ProcessResult noted = run({tool, wav.string(), "--models", models.string()});
  EXPECT_EQ(noted.status, 0) << noted.err;
  EXPECT_THAT(noted.out, HasSubstr("\nnote: hello there.\n"));

  const ProcessResult rewritten =
      run({tool, wav.string(), "--models", models.string(), "--target", "org.gnome.Terminal"});
  EXPECT_EQ(rewritten.status, 0) << rewritten.err;
  // The glossary has been applied already when the text is handed to the rewrite.
  EXPECT_THAT(rewritten.out, HasSubstr("\nrewrite: hello there.\n"));

  // A FILE that begins with "-" comes after "--"; an option's value is the
  // next argument as it is, even one that begins with "-".
  fs::copy_file(wav, scratch_ / "-take.wav");
  // The shell changes to the scratch folder, drops that argument with shift and then becomes the
  // tool. The file can so be given as the bare "-take.wav", which a full path would not allow.
  const ProcessResult dashed =
      run({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", scratch_.path().string(), tool, "--models",
           models.string(), "--target", "-org.example.App", "--", "-take.wav"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_THAT(dashed.out, HasSubstr("\npaste: hello there.\n"));
}

TEST_F(ToolsTest, DictateWithoutModelOrHubPrintsTheErrorStatus) {
  const std::string tool = MURMELO_DICTATE_TOOL;
  int port;
  {
    vocalith::testsupport::LoopbackHttpServer server([](const auto&, auto&) {});
    port = server.port();
  }
  // The data folder is empty and no models folder is given, so the tool has to ask the hub, and
  // nothing listens at this address any more.
  ScopedEnvironment hub("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(port));
  const fs::path wav = scratch_ / "hello.wav";
  fx::writeWav(wav, fx::speak({{9}}).samples);
  const ProcessResult r = run({tool, wav.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\nError: "));
  EXPECT_THAT(r.out, HasSubstr("Could not connect to the server."));
  // After a failed load no dictation may be delivered.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("paste:")));

  // Without a file there is nothing to do, so the usage goes to standard error with status 2.
  const ProcessResult usage = run({tool});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("usage: murmelo-dictate [--models DIR] [--target APPID] [--] FILE\n"));
}

// A log file that cannot be written (a FIFO that no one reads) holds no
// program up: the dictation starts and ends as without it, and standard error
// says once that the log is not written.
TEST_F(ToolsTest, DictateGoesOnWhenTheLogFileIsAFifo) {
  const std::string tool = MURMELO_DICTATE_TOOL;
  // Follows the value of XDG_STATE_HOME set in the fixture; at another path the FIFO would not be
  // met.
  const fs::path log = scratch_ / "state/murmelo/log/murmelo.jsonl";
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  int port;
  {
    vocalith::testsupport::LoopbackHttpServer server([](const auto&, auto&) {});
    port = server.port();
  }
  // The closed hub ends the load with an error soon after the start, so the run is short and its
  // result is known: status 1, as in the test above.
  ScopedEnvironment hub("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(port));
  const fs::path wav = scratch_ / "hello.wav";
  fx::writeWav(wav, fx::speak({{9}}).samples);
  // Bounded: a program that waits for the FIFO's reader would wait for good.
  const ProcessResult r = run({"/usr/bin/timeout", "60", tool, wav.string()});
  // The message explains the number a reader would see if timeout had to stop the tool.
  EXPECT_EQ(r.status, 1) << "124: still running after 60 s";
  EXPECT_THAT(r.out, ::testing::StartsWith("Starting up...\n"));
  EXPECT_THAT(r.out, HasSubstr("\nError: "));
  const std::string givenUp =
      "unilog: the log file " + log.string() + " is not written for the rest of this process: not a regular file\n";
  const auto at = r.err.find(givenUp);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Looks for a second copy of the line, starting one character after the first. If there was no
  // first, at + 1 wraps round to 0, the search finds nothing again, and only the check above
  // fails.
  EXPECT_EQ(r.err.find(givenUp, at + 1), std::string::npos) << r.err;
  // The tool must not have put a regular file in place of the FIFO.
  EXPECT_EQ(fs::status(log).type(), fs::file_type::fifo);
}

// The folder given with --models is the person's: a damaged model in it ends
// the load with that model's error, and every file of the folder stays.
TEST_F(ToolsTest, DictateReportsADamagedModelAndKeepsTheGivenFolder) {
  const std::string tool = MURMELO_DICTATE_TOOL;
  const fs::path models = scratch_ / "models";
  fx::writeModelSet(models / "parakeet-tdt-0.6b-v3");
  // The file stays where it is and only its content is spoiled, so the set looks complete and the
  // error comes from reading the model.
  Scratch::write(models / "parakeet-tdt-0.6b-v3" / "JointDecision.mlmodelc" / "model.mil", "program(1.0) { damaged");
  // Taken after the damage, so that the comparison at the end shows only what the tool did.
  const auto before = vocalith::testsupport::snapshotFolder(models);
  int port;
  {
    vocalith::testsupport::LoopbackHttpServer server([](const auto&, auto&) {});
    port = server.port();
  }
  // With no hub to reach, the tool cannot answer the damage by fetching the model anew.
  ScopedEnvironment hub("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(port));
  const fs::path wav = scratch_ / "hello.wav";
  fx::writeWav(wav, fx::speak({{9}}).samples);

  // Given is the parent folder, not the set's own, so this run also relies on the set being found
  // one level down.
  const ProcessResult r = run({tool, wav.string(), "--models", models.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\nError: "));
  // The message has to name the damaged model, so that the person knows which part to replace.
  EXPECT_THAT(r.out, HasSubstr("JointDecision.mlmodelc"));
  EXPECT_EQ(vocalith::testsupport::snapshotFolder(models), before);
}
#endif

#if defined(MURMELO_ASR_FIXTURE_TOOL) && defined(MURMELO_DICTATE_TOOL)
// `asr-fixture speak FILE N` prints a text of N words ("jumps" and "world."
// are one word each, though two fixture words), and the app hears that text
// in FILE.
TEST_F(ToolsTest, AsrFixtureSpeaksTheWordsAskedForAndTheAppHearsThem) {
  const std::string tool = MURMELO_ASR_FIXTURE_TOOL;
  const fs::path models = scratch_ / "models" / "parakeet-tdt-0.6b-v3";
  // The models come from the same tool that speaks the text below, so the two have to agree on the
  // fixture's words.
  const ProcessResult written = run({tool, "models", models.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  // The text repeats after ten words: 15 gives one full round and five words more, and 20 gives
  // two rounds.
  const struct {
    const char* count;
    std::string text;
  } cases[] = {
      {"0", ""},
      {"1", "the"},
      {"5", "the quick brown fox jumps"},
      {"8", "the quick brown fox jumps over lazy dog"},
      {"10", "the quick brown fox jumps over lazy dog hello world."},
      {"15", "the quick brown fox jumps over lazy dog hello world. the quick brown fox jumps"},
      {"20",
       "the quick brown fox jumps over lazy dog hello world. the quick brown fox jumps over lazy dog hello world."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const fs::path wav = scratch_ / (std::string(c.count) + ".wav");
    const ProcessResult spoken = run({tool, "speak", wav.string(), c.count});
    EXPECT_EQ(spoken.status, 0) << spoken.err;
    EXPECT_EQ(spoken.out, c.text + "\n");
    // With no words there is nothing to hear, so only the printed empty line is checked.
    if (c.text.empty()) continue;
    const ProcessResult heard = run({MURMELO_DICTATE_TOOL, wav.string(), "--models", models.string()});
    EXPECT_EQ(heard.status, 0) << heard.err;
    // The line break on each side makes this a match of the whole note, so a word too many at
    // either end fails.
    EXPECT_THAT(heard.out, HasSubstr("\nnote: " + c.text + "\n"));
  }
  // "3x" begins with a number, so the argument has to be checked to its end; the empty one must
  // not count as 0.
  for (const char* count : {"ten", "3x", ""}) {
    const ProcessResult refused = run({tool, "speak", (scratch_ / "refused.wav").string(), count});
    EXPECT_EQ(refused.status, 2) << count;
    EXPECT_THAT(refused.err, HasSubstr("WORDS is a count, not '" + std::string(count) + "'"));
    // The count is refused before the file is created.
    EXPECT_FALSE(fs::exists(scratch_ / "refused.wav"));
  }
}
#endif

}  // namespace
