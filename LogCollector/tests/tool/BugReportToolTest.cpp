/*
 * Runs the built bug-report program as a child process and checks its exit code, its two output
 * streams and the request that the shared BugServer recorded. SetUp resets that server before each
 * test, or skips the test when it cannot be had.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/BugServer.hpp"
#include "support/Commands.hpp"

using namespace logcollector::testing;
namespace fs = std::filesystem;

namespace {

const std::string kTool = MURMELO_BINARY_DIR "/bin/bug-report";

class BugReportToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = BugServer::shared(whyNot);
    if (!server_) GTEST_SKIP() << whyNot;
    server_->reset();
  }
  BugServer* server_ = nullptr;
};

}  // namespace

TEST_F(BugReportToolTest, PrintsTheReceipt) {
  // The process id keeps the path apart from that of another test run at the same time.
  const fs::path file = fs::temp_directory_path() / ("bug-report-tool-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << "{}";
  const auto run = runCommand({kTool, "--endpoint", server_->url("/api"), "--title", "It broke", "--description",
                               "twice", "--attach", file.string(), "--no-logs"});
  fs::remove(file);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "id=report-1 created_at=2024-05-01T09:15:02.345Z\n");
  const auto r = server_->requests().at(0);
  EXPECT_EQ(r.path, "/api/v1/bugs");
  EXPECT_EQ(r.part("title")->data, "It broke");
  EXPECT_EQ(r.part("attachments")->contentType, "application/json");
  EXPECT_EQ(r.header("x-bundle-id"), "murmelo");
  // Without logs the logs file holds the header alone.
  const std::string logs = r.part("logs")->data;
  // The 29 characters are a line feed, 27 equals signs and a line feed, so no log line follows the
  // header's closing rule.
  EXPECT_EQ(logs.substr(logs.size() - 29), "\n===========================\n");
}

TEST_F(BugReportToolTest, ErrorsExitWithOne) {
  server_->setReply(404, "no such project");
  auto run = runCommand({kTool, "--endpoint", server_->url(), "--title", "t"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_EQ(run->output, "");
  EXPECT_EQ(run->errorOutput, "LogCollector backend error (404): no such project\n");

  // /dev/null can be opened, so the refusal rests on the file's type, not on a failed open.
  run = runCommand({kTool, "--endpoint", server_->url(), "--title", "t", "--attach", "/dev/null"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_EQ(run->errorOutput, "/dev/null: not a regular file\n");

  // Without an endpoint the exit code is 2, which sets it apart from a failed send.
  run = runCommand({kTool, "--title", "t"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 2);
}
