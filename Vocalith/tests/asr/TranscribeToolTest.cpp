// vocalith-tool transcribe on the fixture set: from a models folder, from the
// cache filled by the loopback hub, and without either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "asr/FixtureModels.hpp"
#include "download/HubFixture.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/foundation/ASRResult.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::HasSubstr;

namespace {

using RunResult = ProcessResult;

// Runs the tool as a child process and judges it by exit status, output and files left behind. Its
// data and state folders lie under the test's own root, so a run neither finds nor changes the
// models of the person running the tests.
class TranscribeToolTest : public HubFixture {
 protected:
  void SetUp() override {
#ifndef VOCALITH_TOOL
    // A skip in SetUp also keeps the test body from running, so the bodies need no check of their
    // own before calling run.
    GTEST_SKIP() << "built without vocalith-tool";
#else
    HubFixture::SetUp();
    // The path is fixed at build time, but the program behind it may not have been built, so its
    // presence is checked at run time as well.
    if (!fs::exists(VOCALITH_TOOL)) GTEST_SKIP() << "vocalith-tool is not built";
#endif
  }

  // The registry is a required argument, so each test states which hub the tool may reach. The
  // environment objects live until the return and so cover the whole child run.
  RunResult run(const std::vector<std::string>& arguments, const std::string& registry) {
    RunResult result;
#ifdef VOCALITH_TOOL
    ScopedEnvironment url("REGISTRY_URL", registry);
    ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
    ScopedEnvironment state("XDG_STATE_HOME", (root_ / "state").string());
    ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
    // The caller's arguments follow the subcommand, so an empty list runs transcribe with no file,
    // which the usage check relies on.
    std::vector<std::string> args = {VOCALITH_TOOL, "transcribe"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    result = runProcess(args, root_ / "run");
#else
    (void)arguments;
    (void)registry;
#endif
    return result;
  }

  fs::path audio(const fx::Utterance& u, const std::string& name) {
    const fs::path file = root_ / name;
    fx::writeWav(file, u.samples);
    return file;
  }

  // Gives the address of a port where nothing listens any more. A server takes a free port and is
  // destroyed at the end of the inner scope, before the address is used, so a connection attempt
  // fails at once and needs no outside network.
  std::string closedHub() {
    int port;
    {
      LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
      port = server.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace

TEST_F(TranscribeToolTest, PrintsTheTextOrTheJsonForm) {
  const fx::Utterance u = fx::speak({{9}, {10}, {11}});
  const fs::path file = audio(u, "hello.wav");
  const std::string models = FixtureModels::shared().modelsFolder().string();
  // With an unreachable hub, success shows that the models came from the given folder.
  const RunResult text = run({file.string(), "--models", models}, closedHub());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "hello world.\n");

  // The family folder itself will do as well.
  const RunResult json =
      run({"--json", file.string(), "--models", FixtureModels::shared().familyFolder().string()}, closedHub());
  EXPECT_EQ(json.status, 0) << json.err;
  const ASRResult result = ASRResult::fromJson(json.out);
  EXPECT_EQ(result.text, "hello world.");
  ASSERT_TRUE(result.tokenTimings);
  EXPECT_EQ(result.tokenTimings->size(), 3u);
  EXPECT_NEAR(result.confidence, 0.9f, 0.002f);
}

TEST_F(TranscribeToolTest, LongFilesShowProgressAndModelsComeFromTheHub) {
  // The hub must hold the files before the tool starts. The run below names no models folder, so
  // the tool has to fetch them.
  copyFamily(FixtureModels::shared().familyFolder(), hubRepo(Repo::parakeet));
  const fx::Utterance u = fx::speak(fx::words(70), 2, 560000);
  const RunResult r = run({audio(u, "long.wav").string()}, hub_->baseURL());
  EXPECT_EQ(r.status, 0) << r.err;
  // The progress lines are expected on the error stream; standard output holds the text and one
  // newline, so it can be piped on.
  EXPECT_EQ(r.out, u.text + "\n");
  EXPECT_THAT(r.err, HasSubstr("Downloading model\u2026"));
  EXPECT_THAT(r.err, HasSubstr("Transcribing\u2026 "));
  // The download lands below XDG_DATA_HOME, which run points into the test's root.
  EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "Models" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));
}

TEST_F(TranscribeToolTest, FailsWithOneLineWithoutModelsOrHub) {
  const fs::path file = audio(fx::speak({{1}}), "one.wav");
  const RunResult r = run({file.string()}, closedHub());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> errorLines;
  std::istringstream lines(r.err);
  // The error stream may carry other lines too, such as progress, so just those that begin with
  // the error prefix are collected and exactly one is expected.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("error: ")) errorLines.push_back(line);
  }
  ASSERT_EQ(errorLines.size(), 1u) << r.err;
  EXPECT_THAT(errorLines[0], HasSubstr("Could not connect to the server."));

  const RunResult usage = run({}, closedHub());
  // Wrong usage exits with 2, while a run that was asked for correctly but failed exits with 1.
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("usage: vocalith-tool transcribe FILE"));
  // The models are complete here, so the absent audio file is what makes the run fail.
  const RunResult missing =
      run({(root_ / "absent.wav").string(), "--models", FixtureModels::shared().modelsFolder().string()}, closedHub());
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("error: "));
  // The root has no family folder in it. This run gets the live hub, so a fallback to downloading
  // would be possible and would show up in the request list checked below.
  const RunResult empty = run({file.string(), "--models", root_.string()}, hub_->baseURL());
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err,
              HasSubstr("error: no complete set of v3 models in " + (root_ / "parakeet-tdt-0.6b-v3").string()));
  EXPECT_TRUE(hub_->requests().empty());
}

// A folder the person names is theirs: a model in it that does not load is
// reported as it is, and nothing in the folder is deleted, replaced or added,
// even with a hub at hand that holds a good copy.
TEST_F(TranscribeToolTest, ADamagedModelInAGivenFolderIsReportedAndTheFolderKept) {
  copyFamily(FixtureModels::shared().familyFolder(), hubRepo(Repo::parakeet));
  const fs::path given = root_ / "given";
  copyFamily(FixtureModels::shared().familyFolder(), given / "parakeet-tdt-0.6b-v3");
  // Just the contents of one file change. The folder keeps the same set of files as a complete
  // one, so the damage shows in what the file says and not in a missing name.
  writeFile(given / "parakeet-tdt-0.6b-v3" / "Encoder.mlmodelc" / "model.mil", "program(1.0) { damaged");
  // Taken after the damage is done, so the comparison below also fails if the tool repairs the
  // file.
  const auto before = snapshotFolder(given);

  const RunResult r = run({audio(fx::speak({{9}}), "one.wav").string(), "--models", given.string()}, hub_->baseURL());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("error: "));
  // The message has to name the model at fault, so that the person can tell which part of the
  // folder to replace.
  EXPECT_THAT(r.err, HasSubstr("Encoder.mlmodelc"));
  EXPECT_EQ(snapshotFolder(given), before);
  EXPECT_TRUE(hub_->requests().empty());
}

// Ctrl-C (or SIGTERM) during a long transcription ends the tool without
// leaving its temporary sample file behind.
TEST_F(TranscribeToolTest, AnInterruptedTranscriptionLeavesNoSampleFile) {
#ifdef VOCALITH_TOOL
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // The variables are set here and not through run, which returns only once the child has ended:
  // this test must act while the tool is still working. The private temporary folder keeps files
  // of other processes out of the count.
  ScopedEnvironment tmpdir("TMPDIR", tmp.string());
  ScopedEnvironment url("REGISTRY_URL", closedHub());
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnvironment state("XDG_STATE_HOME", (root_ / "state").string());
  ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
  const fs::path file = root_ / "long.wav";
  // 16000 samples per second for 600 seconds makes 9.6 million samples, enough work that the tool
  // should still be busy when the signal arrives.
  fx::writeWav(file, std::vector<float>(static_cast<std::size_t>(16000 * 600), 0.0f));  // ten minutes
  const auto sampleFiles = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("vocalith-streaming-")) found.push_back(entry.path());
    }
    return found;
  };
  // Both rounds share one temporary folder, so the second starts from a clean count only if the
  // first left nothing behind.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    StartedProcess tool(
        {VOCALITH_TOOL, "transcribe", file.string(), "--models", FixtureModels::shared().modelsFolder().string()},
        root_ / "run");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the sample file exists, since a signal sent earlier would prove nothing about
    // its removal. The deadline keeps a tool that never makes the file from hanging the test; the
    // assertion below then reports it.
    while (sampleFiles().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(sampleFiles().size(), 1u) << "the transcription made its sample file";
    tool.kill(signal);
    const RunResult r = tool.wait();
    // The expected status is -1 and not an exit code: the tool removes its file and still ends by
    // the signal, so a calling shell can see that it was interrupted.
    EXPECT_EQ(r.status, -1) << "ended by the signal: " << r.err;
    EXPECT_TRUE(sampleFiles().empty());
  }
#endif
}
