// vocalith-tool download REPO against the loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/FixtureBundles.hpp"
#include "download/HubFixture.hpp"
#include "support/RunProcess.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::HasSubstr;

namespace {

using RunResult = ProcessResult;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class VocalithToolTest : public HubFixture {
 protected:
  void SetUp() override {
#ifndef VOCALITH_TOOL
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

  // Runs the tool with the hub's address (or another) and private folders.
  RunResult run(const std::vector<std::string>& arguments, const std::string& registry) {
    RunResult result;
#ifdef VOCALITH_TOOL
    ScopedEnvironment url("REGISTRY_URL", registry);
    ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
    ScopedEnvironment state("XDG_STATE_HOME", (root_ / "state").string());
    ScopedEnvironment journal("MURMELO_LOG_JOURNAL", "0");
    std::vector<std::string> args = {VOCALITH_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    result = runProcess(args, root_ / "run");
#else
    (void)arguments;
    (void)registry;
#endif
    return result;
  }
};

}  // namespace

TEST_F(VocalithToolTest, DownloadFetchesAndLoadsTheRequiredBundles) {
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
