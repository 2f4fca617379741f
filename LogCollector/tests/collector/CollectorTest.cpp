/*
 * Drives a LogCollector against the loopback BugServer and checks its configuration, its
 * foreground and background submits, and where a failed background submit is reported. Jobs takes
 * the place of the thread that a background submit runs on, and ManualQueue that of the main
 * thread, so a test decides when a job and its error callback run. Launcher and poster are
 * therefore set on the collector before submitInBackground is called. The server and the unilog
 * configuration belong to the whole process, so the fixture resets both before a test and gives
 * the log a folder of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "logcollector/Error.hpp"
#include "logcollector/LogCollector.hpp"
#include "support/BugServer.hpp"
#include "unilog/Log.hpp"

using namespace logcollector;
using namespace logcollector::testing;
namespace fs = std::filesystem;

namespace {

// The main queue of these tests: posted tasks run when the test thread asks.
class ManualQueue {
 public:
  // Called from a job's thread while the test thread may be waiting in runOne, so the mutex covers
  // the push.
  void post(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_all();
  }
  // Runs the next task on the calling thread; false when none came in time.
  bool runOne(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so a task posted earlier runs at once, and a
    // spurious wakeup does not end the wait.
    if (!ready_.wait_for(lock, deadline, [&] { return !tasks_.empty(); })) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released before the call, so a task may itself post here; the mutex is not recursive and
    // would deadlock.
    lock.unlock();
    task();
    return true;
  }
  std::size_t pending() {
    std::lock_guard guard(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// Runs jobs on threads the test joins, or keeps them until the test runs them.
class Jobs {
 public:
  // A std::thread destroyed while joinable ends the program, so a test that leaves early through a
  // fatal assertion still has to join.
  ~Jobs() { join(); }
  LogCollector::JobLauncher onThreads() {
    // The launcher captures this object and appends without a lock: call it on the thread that
    // also joins, and while the Jobs object lives.
    return [this](std::function<void()> job) { threads_.emplace_back(std::move(job)); };
  }
  LogCollector::JobLauncher held() {
    return [this](std::function<void()> job) { held_.push_back(std::move(job)); };
  }
  void join() {
    for (auto& t : threads_) t.join();
    // Emptied so that the destructor finds nothing left after an explicit join; joining a thread
    // twice throws.
    threads_.clear();
  }
  std::vector<std::function<void()>>& heldJobs() { return held_; }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> held_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = BugServer::shared(whyNot);
    // GTEST_SKIP returns from SetUp, so a machine without the server skips the test body instead
    // of failing it.
    if (!server_) GTEST_SKIP() << whyNot;
    server_->reset();
    // The process id keeps test programs running side by side apart. Tests of one process share
    // the folder, hence the removal before use.
    dir_ = fs::temp_directory_path() / ("logcollector-collector-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    unilog::Config config;
    config.directory = dir_;
    config.journal = false;
    unilog::configure(config);
  }
  void TearDown() override {
    // The configuration outlives the fixture, so later tests must not inherit a folder that is
    // about to go.
    unilog::configure(unilog::defaultConfig());
    fs::remove_all(dir_);
  }

  // Needs the server that SetUp found. The path becomes a prefix of the request's path: "/second"
  // leads to a request for "/second/v1/bugs".
  Configuration config(const std::string& path = "") const {
    Configuration c;
    c.endpoint = server_->url(path);
    c.bundleId = "com.example.reporter";
    c.maxLogBytes = 4096;
    return c;
  }

  std::vector<std::string> failureLinesInTheLog() {
    std::vector<std::string> lines;
    // Reading from the earliest time point leaves out nothing for its age. The rfind with position
    // 0 below is a prefix test: it matches only at the start of the message.
    for (const auto& e : unilog::readProcessEntries(unilog::Clock::time_point::min())) {
      if (e.message.rfind("[LogCollector]", 0) == 0) lines.push_back(e.message);
    }
    return lines;
  }

  BugServer* server_ = nullptr;
  fs::path dir_;
};

}  // namespace

TEST(CollectorConfiguration, DefaultsUntilConfigured) {
  auto collector = LogCollector::make();
  EXPECT_FALSE(collector->isConfigured());
  Configuration defaults = collector->configuration();
  EXPECT_EQ(defaults.endpoint, Configuration::defaultEndpoint());
  EXPECT_FALSE(defaults.bundleId || defaults.appName || defaults.apiKey || defaults.reporter);
  EXPECT_EQ(defaults.logLookback, 3600);
  EXPECT_EQ(defaults.maxLogBytes, 4'194'304);
  EXPECT_FALSE(defaults.onError);

  // Nothing is submitted here, so no listener is needed at this address.
  collector->configure(Configuration{.endpoint = "http://127.0.0.1:9/", .appName = "Murmelo", .logLookback = 60});
  EXPECT_TRUE(collector->isConfigured());
  EXPECT_EQ(collector->configuration().endpoint, "http://127.0.0.1:9/");
  EXPECT_EQ(collector->configuration().appName, "Murmelo");
  EXPECT_EQ(LogCollector::shared(), LogCollector::shared());
}

TEST(CollectorConfiguration, EndpointFromTheEnvironmentReadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing has read it yet
  // The block runs in a child process, so its setenv calls do not reach the other tests. Exit code
  // 0 needs both halves: the first read takes the variable's value, and changing the variable
  // afterwards has no effect on a new collector.
  EXPECT_EXIT(
      {
        ::setenv("MURMELO_BUG_REPORT_ENDPOINT", "http://127.0.0.1:8123/api", 1);
        const bool first = Configuration::defaultEndpoint() == "http://127.0.0.1:8123/api";
        ::setenv("MURMELO_BUG_REPORT_ENDPOINT", "http://127.0.0.1:1/other", 1);
        const bool kept = LogCollector::make()->configuration().endpoint == "http://127.0.0.1:8123/api";
        std::_Exit(first && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CollectorErrors, Descriptions) {
  EXPECT_STREQ(LogCollectorError::server(503, "down").what(), "LogCollector backend error (503): down");
  EXPECT_EQ(LogCollectorError::server(503, "").description(), "LogCollector backend error (503): ");
  // The case form quotes the body and escapes it: the inner quotes and the line feed each come out
  // with a backslash, which keeps the form on one line.
  EXPECT_EQ(LogCollectorError::server(503, "say \"no\"\n").caseForm(), R"(server(status: 503, body: "say \"no\"\n"))");
  EXPECT_EQ(LogCollectorError::missingIdentity().caseForm(), "missingIdentity");
  EXPECT_EQ(LogCollectorError::invalidResponse().description(), "Invalid response from LogCollector backend.");
}

TEST_F(CollectorTest, SubmitSendsTheTitleAsItIsWithTheHeaderAndLogs) {
  auto collector = LogCollector::make();
  collector->configure(config());
  unilog::write("LogCollector", "test", unilog::Level::Info, "a line for the report");
  const auto result = collector->submit("  \n", "d", true, {}, {});
  EXPECT_EQ(result.id, "report-1");
  const auto r = server_->requests().at(0);
  // A foreground submit passes even a blank title through untouched, unlike submitInBackground,
  // which trims it.
  EXPECT_EQ(r.part("title")->data, "  \n");
  const std::string logs = r.part("logs")->data;
  EXPECT_EQ(logs.rfind("=== LogCollector report ===\n", 0), 0u);
  EXPECT_NE(logs.find("[INFO] LogCollector:test a line for the report\n"), std::string::npos) << logs;
}

TEST_F(CollectorTest, BackgroundSubmitTrimsTheTitleOrStartsNothing) {
  auto collector = LogCollector::make();
  collector->configure(config());
  Jobs jobs;
  collector->setJobLauncher(jobs.held());
  for (const char* blank : {"", "   ", " \n\t ", "\n\n", "\xC2\xA0\xE2\x80\xA8"}) {  // NBSP, line separator
    collector->submitInBackground(blank, "d", true, {}, {});
  }
  // The held launcher would have kept any job handed to it, so an empty list proves that a blank
  // title stops before launching, with no need to wait for a request that should not come.
  EXPECT_TRUE(jobs.heldJobs().empty());

  // A real background job on its own detached thread.
  collector->setJobLauncher(nullptr);
  collector->submitInBackground("  \tword \n", "", false, {{"a.txt", "text/plain", {'x'}}}, {});
  // There is no handle to join the detached thread by, so its arrival at the server is the only
  // sign that it ran. Exactly one request also confirms that the blank titles sent nothing.
  const auto requests = server_->waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].part("title")->data, "word");
  EXPECT_EQ(requests[0].part("description")->data, "");
  EXPECT_EQ(requests[0].part("attachments")->data, "x");
}

TEST_F(CollectorTest, AFailureGoesToOnErrorOnceOnTheMainQueue) {
  server_->setReply(503, "down");
  auto collector = LogCollector::make();
  ManualQueue mainQueue;
  collector->setMainThreadPoster([&](std::function<void()> task) { mainQueue.post(std::move(task)); });
  int calls = 0;
  std::thread::id calledOn;
  std::string caseForm;
  Configuration c = config();
  c.onError = [&](const std::exception& e) {
    ++calls;
    calledOn = std::this_thread::get_id();
    caseForm = caseFormOf(e);
  };
  collector->configure(c);
  // Declared after the queue and the captured locals, so on an early exit it is destroyed first
  // and its threads are joined while those still exist.
  Jobs jobs;
  collector->setJobLauncher(jobs.onThreads());
  ::testing::internal::CaptureStderr();
  collector->submitInBackground("title", "d", true, {}, {});
  jobs.join();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  // The job has been joined, so a count of 0 shows that it only posted the callback; runOne then
  // calls it on this thread.
  EXPECT_EQ(calls, 0);  // not on the job's thread
  ASSERT_TRUE(mainQueue.runOne());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(calledOn, std::this_thread::get_id());
  EXPECT_EQ(caseForm, R"(server(status: 503, body: "down"))");
  EXPECT_EQ(mainQueue.pending(), 0u);
  // A failure delivered to onError is not reported a second time, neither on stderr nor in the
  // log.
  EXPECT_EQ(stderrText.find("[LogCollector]"), std::string::npos);
  EXPECT_TRUE(failureLinesInTheLog().empty());
}

TEST_F(CollectorTest, AFailureNobodyHearsOfLeavesOneLine) {
  server_->setReply(503, "down");
  const std::string line = R"([LogCollector] background submit failed: server(status: 503, body: "down"))";
  // No onError; and an onError without a main-thread poster to reach it by.
  for (const bool withOnError : {false, true}) {
    SCOPED_TRACE(withOnError);
    // Clears the line that the previous round logged; otherwise the second round would find two.
    fs::remove_all(dir_);
    auto collector = LogCollector::make();
    Configuration c = config();
    if (withOnError) c.onError = [](const std::exception&) { ADD_FAILURE() << "called off the main thread"; };
    collector->configure(c);
    Jobs jobs;
    collector->setJobLauncher(jobs.onThreads());
    ::testing::internal::CaptureStderr();
    collector->submitInBackground("title", "d", true, {}, {});
    jobs.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");
    EXPECT_EQ(failureLinesInTheLog(), std::vector<std::string>{line});
  }
}

TEST_F(CollectorTest, ConfigureBeforeTheJobRunsChangesTheEndpointNotTheOnError) {
  // Only the second endpoint fails. A job that still used "/first" would get the default receipt,
  // and no error would be heard.
  server_->setReply(500, "second endpoint", {}, "/second/v1/bugs");
  auto collector = LogCollector::make();
  ManualQueue mainQueue;
  collector->setMainThreadPoster([&](std::function<void()> task) { mainQueue.post(std::move(task)); });
  std::vector<std::string> heard;
  Configuration first = config("/first");
  first.onError = [&](const std::exception& e) { heard.push_back("first: " + std::string(e.what())); };
  collector->configure(first);
  Jobs jobs;
  collector->setJobLauncher(jobs.held());
  collector->submitInBackground("title", "d", false, {}, {});
  ASSERT_EQ(jobs.heldJobs().size(), 1u);

  Configuration second = config("/second");
  second.onError = [&](const std::exception& e) { heard.push_back("second: " + std::string(e.what())); };
  collector->configure(second);
  // Run after the second configure: the endpoint is read when the job runs, while onError is the
  // one in force at the time of the submit.
  jobs.heldJobs()[0]();
  ASSERT_TRUE(mainQueue.runOne());
  EXPECT_EQ(heard, std::vector<std::string>{"first: LogCollector backend error (500): second endpoint"});
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/second/v1/bugs");
}

TEST_F(CollectorTest, AJobWhoseCollectorIsGoneDoesNothing) {
  auto collector = LogCollector::make();
  collector->configure(config());
  Jobs jobs;
  collector->setJobLauncher(jobs.held());
  collector->submitInBackground("title", "d", false, {}, {});
  auto job = jobs.heldJobs().at(0);
  // Leaves the local copy as the only job held by the test. If that job owned the collector, the
  // reset below would not destroy it and a request would reach the server.
  jobs.heldJobs().clear();
  collector.reset();
  job();
  EXPECT_TRUE(server_->requests().empty());
}
