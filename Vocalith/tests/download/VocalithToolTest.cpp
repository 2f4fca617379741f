// vocalith-tool download REPO against the loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/FixtureBundles.hpp"
#include "download/HubFixture.hpp"
#include "support/RunProcess.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::HasSubstr;

namespace {

using RunResult = ProcessResult;

// Runs vocalith-tool as a child process and judges it from outside: by exit status, standard
// output, standard error, and what it leaves in the models and temporary folders. run() sets a
// private environment, starts the tool and waits for it; the test that kills a download starts the
// process itself, since it has to act while the tool is working. Standard error is cut into lines
// here so that a test can check how it ends. Hub faults are set before a run and cleared before
// the healthy run that follows.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A newline at the end adds no empty last line, so back() gives the last line that was written.
  // Empty text gives no lines, which the tests rule out before they call back().
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Without this stop, end + 1 would wrap from npos to 0 and the text would be split again from
    // its start.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class VocalithToolTest : public HubFixture {
 protected:
  void SetUp() override {
#ifndef VOCALITH_TOOL
    // A skip in SetUp keeps the test body from running, so hub_ and root_ may stay unset.
    GTEST_SKIP() << "built without vocalith-tool";
#else
    HubFixture::SetUp();
    if (!fs::exists(VOCALITH_TOOL)) GTEST_SKIP() << "vocalith-tool is not built";
    for (const char* b : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
      writeScaleBundle(hubRepo(Repo::parakeet) / (std::string(b) + ".mlmodelc"), 1.0f);
    }
    writeFile(hubRepo(Repo::parakeet) / "parakeet_vocab.json", "{}");
#endif
  }

  // The tool's environment: the hub's address (or another) and private folders.
  struct ToolEnvironment {
    // Holds the variables while it lives, so that a process started meanwhile inherits them. The
    // data folder is the one the fixture uses too, which is why cache paths agree on both sides.
    ToolEnvironment(const fs::path& root, const std::string& registry)
        : url("REGISTRY_URL", registry),
          data("XDG_DATA_HOME", (root / "data").string()),
          state("XDG_STATE_HOME", (root / "state").string()),
          tmp("TMPDIR", (root / "tmp").string()),
          journal("MURMELO_LOG_JOURNAL", "0") {
      // Needed before the tool starts: the test that kills a download walks this folder with a
      // directory_iterator, which throws when the folder is absent.
      fs::create_directories(root / "tmp");
    }
    ScopedEnvironment url, data, state, tmp, journal;
  };

  RunResult run(const std::vector<std::string>& arguments, const std::string& registry) {
    RunResult result;
#ifdef VOCALITH_TOOL
    ToolEnvironment environment(root_, registry);
    std::vector<std::string> args = {VOCALITH_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    result = runProcess(args, root_ / "run");
#else
    (void)arguments;
    (void)registry;
#endif
    return result;
  }

  fs::path modelsFolder() const { return root_ / "data" / "Vocalith" / "Models"; }
  fs::path temporaryFolder() const { return root_ / "tmp"; }
  // Entries of a folder (none when it does not exist).
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Iteration order is unspecified; sorting also puts a name that starts with a dot before the
    // repository folder's.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(VocalithToolTest, DownloadFetchesAndLoadsTheRequiredBundles) {
  // A short name and a full repository name must lead to the same folder. The second pass starts
  // with what the first one downloaded.
  for (const char* name : {"parakeet", "Vocalithlabs/parakeet-tdt-0.6b-v3-coreml"}) {
    SCOPED_TRACE(name);
    const RunResult r = run({"download", name}, hub_->baseURL());
    const fs::path folder = root_ / "data" / "Vocalith" / "Models" / "parakeet-tdt-0.6b-v3";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, folder.string() + "\n");
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_THAT(r.err, HasSubstr("Compiling model\u2026 100%"));
  }
}

TEST_F(VocalithToolTest, FailuresEndWithOneErrorLineAndAFailingStatus) {
  int closedPort;
  {
    // Takes a port and gives it up at the end of the block, so that connecting to it is refused.
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    closedPort = server.port();
  }
  writeFile(hubRepo(Repo::parakeet) / "Decoder.mlmodelc" / "model.mil", "not a program");
  struct Case {
    std::vector<std::string> arguments;
    std::string registry;
    std::string message;
    int status;
  };
  // Status 1 stands for a download or load that failed, 2 for an unknown name. The damaged Decoder
  // matters to the second case alone: the first does not reach the hub, and the third names no
  // repository.
  const Case cases[] = {
      {{"download", "parakeet"},
       "http://127.0.0.1:" + std::to_string(closedPort),
       "Could not connect to the server.",
       1},
      {{"download", "parakeet"}, hub_->baseURL(), "Cannot parse the model program", 1},
      {{"download", "nonsense"}, hub_->baseURL(), "unknown repository: nonsense", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = run(c.arguments, c.registry);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const auto errLines = lines(r.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_THAT(errLines.back(), HasSubstr(c.message));
    EXPECT_EQ(std::count_if(errLines.begin(), errLines.end(), [](const auto& l) { return l.starts_with("error: "); }),
              1)
        << r.err;
  }
}

// A hub that cuts a file short, lies about its size, sends a body without end
// or nests folders without end: the download ends with one clear error and
// leaves nothing in the cache or the temporary folder, and the next run
// against the healthy hub succeeds.
TEST_F(VocalithToolTest, HostileHubLeavesNothingBehind) {
  const std::string weight = "Encoder.mlmodelc/weights/weight.bin";
  const auto size = static_cast<std::int64_t>(fs::file_size(hubRepo(Repo::parakeet) / weight));
  std::string lyingListing = LoopbackHub::listingJSON(hubRepo(Repo::parakeet), "Encoder.mlmodelc/weights");
  const std::string realSize = "\"size\":" + std::to_string(size);
  // Adds 7 to the announced size, so 100 would become 107, while the file stays as it is. If the
  // text were not found, find() would give npos and replace() would throw.
  lyingListing.replace(lyingListing.find(realSize), realSize.size(), "\"size\":" + std::to_string(size + 7));
  std::string deep = "Encoder.mlmodelc";
  // 40 nested folders exceed the limit of 32 that the expected message names.
  for (int level = 0; level < 40; ++level) deep += "/d";

  struct Case {
    const char* name;
    std::string path;
    HubFault fault;
    std::string message;
  };
  const std::string failed = "error: Failed to download " + weight + ": ";
  // The messages set received against announced bytes: 10 against size for the short file, size
  // against size + 7 for the false listing. An empty path marks the case that is made with files
  // on the hub; its fault value is not used.
  const Case cases[] = {
      {"cut short", filePath(Repo::parakeet, weight), HubFault::unannouncedAfter(10),
       failed + "the hub sent 10 bytes where its listing announced " + std::to_string(size)},
      {"lies about sizes", listingPath(Repo::parakeet, "Encoder.mlmodelc/weights"), HubFault::withBody(lyingListing),
       failed + "the hub sent " + std::to_string(size) + " bytes where its listing announced " +
           std::to_string(size + 7)},
      {"endless body", filePath(Repo::parakeet, weight), HubFault::endlessBody(),
       failed + "the hub sent more than the " + std::to_string(size) + " bytes its listing announced"},
      {"deep listing", "", HubFault::withStatus(200), "the listing nests folders more than 32 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    if (c.path.empty()) {
      writeFile(hubRepo(Repo::parakeet) / deep / "x.bin", "x");
    } else {
      hub_->addFault(c.path, c.fault);
    }
    const RunResult r = run({"download", "parakeet"}, hub_->baseURL());
    EXPECT_EQ(r.status, 1);
    const auto errLines = lines(r.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_THAT(errLines.back(), HasSubstr(c.message));
    EXPECT_EQ(std::count_if(errLines.begin(), errLines.end(), [](const auto& l) { return l.starts_with("error: "); }),
              1)
        << r.err;
    // The iteration lists names with a leading dot too, so neither the repository folder nor files
    // waiting beside it may remain.
    EXPECT_THAT(entries(modelsFolder()), ::testing::IsEmpty());
    EXPECT_THAT(entries(temporaryFolder()), ::testing::IsEmpty());
    fs::remove_all(hubRepo(Repo::parakeet) / "Encoder.mlmodelc" / "d");
  }

  hub_->clearFaults();
  const RunResult r = run({"download", "parakeet"}, hub_->baseURL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(modelsFolder() / "parakeet-tdt-0.6b-v3" / weight)), size);
  EXPECT_THAT(entries(temporaryFolder()), ::testing::IsEmpty());
}

// A download killed in the middle leaves its temporary file and its waiting
// files behind; the next run sweeps them and completes.
TEST_F(VocalithToolTest, KilledDownloadIsSweptByTheNextRun) {
#ifdef VOCALITH_TOOL
  hub_->addFault(filePath(Repo::parakeet, "Encoder.mlmodelc/weights/weight.bin"),
                 HubFault::slowBody(1, std::chrono::milliseconds(200)));
  {
    // run() would wait for the tool to end, so the process is started directly. The block ends
    // this environment before run() sets its own.
    ToolEnvironment environment(root_, hub_->baseURL());
    StartedProcess tool({VOCALITH_TOOL, "download", "parakeet"}, root_ / "run");
    // Killed once its download of the slow file has begun: a temporary file
    // that is still there a while later (the quick files' ones are renamed
    // away at once; the slow one gains a byte every 200 ms).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The error_code form does not throw when a file is renamed away between listing and size
    // query. It then returns the largest value, so a vanished file can still become a candidate;
    // the exists() check after the wait drops it.
    const auto downloading = [&]() -> std::optional<fs::path> {
      for (const auto& e : fs::directory_iterator(temporaryFolder())) {
        std::error_code ec;
        if (e.path().filename().string().starts_with("vocalith-download-") && fs::file_size(e.path(), ec) > 0) {
          return e.path();
        }
      }
      return std::nullopt;
    };
    // When the deadline passes, the tool is killed all the same and the counts below decide.
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto candidate = downloading()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (fs::exists(*candidate)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be handled, so the tool gets no chance to tidy up. Waiting for its end makes
    // sure that the folders no longer change while they are checked.
    tool.kill(SIGKILL);
    tool.wait();
  }
  const auto left = entries(temporaryFolder());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("vocalith-download-")) << left[0];
  const auto waiting = entries(modelsFolder());
  ASSERT_EQ(waiting.size(), 2u);  // the repository folder, and the files waiting beside it
  EXPECT_TRUE(waiting[0].starts_with(".parakeet-tdt-0.6b-v3.partial-")) << waiting[0];

  hub_->clearFaults();
  const RunResult r = run({"download", "parakeet"}, hub_->baseURL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(entries(temporaryFolder()), ::testing::IsEmpty());
  EXPECT_THAT(entries(modelsFolder()), ::testing::ElementsAre("parakeet-tdt-0.6b-v3"));
#endif
}
