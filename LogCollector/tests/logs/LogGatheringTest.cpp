/*
 * Checks how LogCollector turns unilog's files into report text: which lines it picks, how it
 * words them, where the byte budget cuts, and what the header says about app and system. The
 * fixture's tests write log files by hand into a private folder, then call collectLogs for the
 * lines alone or gatherLogs for the header followed by the lines. Most entries carry fixed dates,
 * so the expected text can be spelled out exactly, with kSince2010 as the lookback that reaches
 * them. The header tests need no log files; they replace the app identity or the environment
 * instead.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "logcollector/AppFacts.hpp"
#include "logcollector/LogCollector.hpp"
#include "support/Commands.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestIdentity.hpp"
#include "unilog/Log.hpp"

using namespace logcollector;
using namespace logcollector::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The odd milliseconds show up in the expected text as 09:15:02.345Z, so a lost or rounded
// fraction would fail the tests.
const Clock::time_point kMay1 = time_point_cast<Clock::duration>(sys_days(2024y / May / 1) + 9h + 15min + 2s + 345ms);
const Clock::time_point kLongAgo = time_point_cast<Clock::duration>(sys_days(2001y / January / 1));
// Reaches back to 2010: kMay1 is inside, kLongAgo outside.
const double kSince2010 = duration<double>(Clock::now() - sys_days(2010y / January / 1)).count();

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What follows the header's closing line.
std::string afterHeader(const std::string& payload) {
  const std::string closing = "\n===========================\n";
  const auto at = payload.find(closing);
  // The marker differs from an empty string, so a payload without a header cannot pass for one
  // without lines.
  return at == std::string::npos ? "<no header>" : payload.substr(at + closing.size());
}

class LogGatheringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, even when several run at
    // once in separate processes.
    dir_ = fs::temp_directory_path() / ("logcollector-logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    unilog::Config config;
    config.directory = dir_;
    config.journal = false;
    unilog::configure(config);
  }
  void TearDown() override {
    unilog::configure(unilog::defaultConfig());
    fs::remove_all(dir_);
  }

  // Appends entries to one of the log files as a writer would have.
  void writeFile(const std::string& name, const std::vector<unilog::Entry>& entries, const std::string& tail = "") {
    // Created here and not in SetUp, because one test needs the folder to be missing.
    fs::create_directories(dir_);
    // Append mode lets repeated calls add to one file. The tail gets no line feed, so it can stand
    // for a write that was cut off.
    std::ofstream out(dir_ / name, std::ios::app | std::ios::binary);
    for (const auto& e : entries) out << unilog::formatLine(e) << "\n";
    out << tail;
  }

  static unilog::Entry entry(Clock::time_point time, std::string message, unilog::Level level = unilog::Level::Info,
                             std::int64_t pid = ::getpid()) {
    // The process id defaults to this process because the collector leaves out the lines of
    // others.
    return {time, pid, "sub", "cat", level, std::move(message)};
  }

  fs::path dir_;
};

}  // namespace

// Three of the six records must drop out: one is older than the lookback, one has another process
// id, and one is torn and does not parse. The rest come in file order .2, .1, live, which is
// oldest first; the gap at 09:15:04 minus one second is the other process's line.
TEST_F(LogGatheringTest, ThisProcessesLinesOfTheLookbackOldestFirst) {
  writeFile("murmelo.2.jsonl", {entry(kLongAgo, "before the lookback"), entry(kMay1, "rotated twice")});
  writeFile("murmelo.1.jsonl", {entry(kMay1 + 1s, "another process", unilog::Level::Error, ::getpid() + 1),
                                entry(kMay1 + 2s, "rotated once")});
  writeFile("murmelo.jsonl", {entry(kMay1 + 3s, "live")}, "{\"time\":\"2024-05-01T09:15:09");  // torn
  // A budget of 1 MiB is far above these few lines, so only the filters decide what appears.
  EXPECT_EQ(text(LogCollector::collectLogs(kSince2010, 1 << 20)),
            "2024-05-01T09:15:02.345Z [INFO] sub:cat rotated twice\n"
            "2024-05-01T09:15:04.345Z [INFO] sub:cat rotated once\n"
            "2024-05-01T09:15:05.345Z [INFO] sub:cat live\n");

  // What the process writes now is inside the default hour; the old lines are not.
  unilog::write("LogCollector", "test", unilog::Level::Info, "written now");
  // The time of writing is not known in advance, so the pattern fixes the shape of the stamp.
  // Matching the whole text also proves that the 2024 lines stayed out.
  const std::string lastHour = text(LogCollector::collectLogs(3600, 1 << 20));
  EXPECT_TRUE(std::regex_match(lastHour, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[INFO\] )"
                                                    R"(LogCollector:test written now\n)")))
      << lastHour;
}

TEST_F(LogGatheringTest, LevelWords) {
  // Equal time stamps keep their order in the file. Default is the one level whose word differs
  // from its name: it prints as NOTICE.
  writeFile("murmelo.jsonl", {entry(kMay1, "d", unilog::Level::Debug), entry(kMay1, "i", unilog::Level::Info),
                              entry(kMay1, "n", unilog::Level::Default), entry(kMay1, "e", unilog::Level::Error),
                              entry(kMay1, "f", unilog::Level::Fault),
                              unilog::Entry{kMay1, ::getpid(), "", "", unilog::Level::Default, "bare"}});
  EXPECT_EQ(text(LogCollector::collectLogs(kSince2010, 1 << 20)),
            "2024-05-01T09:15:02.345Z [DEBUG] sub:cat d\n"
            "2024-05-01T09:15:02.345Z [INFO] sub:cat i\n"
            "2024-05-01T09:15:02.345Z [NOTICE] sub:cat n\n"
            "2024-05-01T09:15:02.345Z [ERROR] sub:cat e\n"
            "2024-05-01T09:15:02.345Z [FAULT] sub:cat f\n"
            "2024-05-01T09:15:02.345Z [NOTICE] : bare\n");
}

TEST_F(LogGatheringTest, WholeLinesWithinTheBudget) {
  writeFile("murmelo.jsonl", {entry(kMay1, "first line"), entry(kMay1, "a second, longer line"), entry(kMay1, "x")});
  const std::string first = "2024-05-01T09:15:02.345Z [INFO] sub:cat first line\n";
  const std::string second = "2024-05-01T09:15:02.345Z [INFO] sub:cat a second, longer line\n";
  // Line feeds count too. The lines take 51, 62 and 42 bytes, so the budget is 113. With 112, 61
  // bytes remain after the first line: too few for the second, though enough for the third.
  const auto budget = static_cast<std::int64_t>(first.size() + second.size());
  // One byte short of the second line: it and every later line stay out,
  // even the short third one that would fit.
  EXPECT_EQ(text(LogCollector::collectLogs(kSince2010, budget - 1)), first);
  // A line that fills the budget exactly is taken.
  EXPECT_EQ(text(LogCollector::collectLogs(kSince2010, budget)), first + second);
  EXPECT_EQ(text(LogCollector::collectLogs(kSince2010, 0)), "");
}

TEST_F(LogGatheringTest, PayloadIsTheHeaderThenTheLines) {
  writeFile("murmelo.jsonl", {entry(kMay1, "kept")});
  const std::string header = LogCollector::reportHeader();
  const std::string line = "2024-05-01T09:15:02.345Z [INFO] sub:cat kept\n";
  // gatherLogs charges the header to the budget as well. This sum leaves exactly the 45 bytes of
  // the line; one byte less leaves 44, and the line is dropped whole.
  const auto withRoom = static_cast<std::int64_t>(header.size() + line.size());
  // The header's size does not change with its time stamp.
  EXPECT_EQ(afterHeader(text(LogCollector::gatherLogs(withRoom, true, kSince2010))), line);
  EXPECT_EQ(afterHeader(text(LogCollector::gatherLogs(withRoom - 1, true, kSince2010))), "");
}

TEST_F(LogGatheringTest, NoLogsAndATinyBudgetLeaveTheStoreClosed) {
  // A log the reader cannot read would show up as a failure line if opened.
  fs::create_directories(dir_ / "murmelo.jsonl");
  const std::string header = LogCollector::reportHeader();
  // The three cases are: no logs wanted, a budget smaller than the header, and a budget that the
  // header uses up. The header must come out whole in each, even with 10 bytes allowed, since
  // afterHeader would otherwise return its marker.
  for (const auto& [includeLogs, budget] : {std::pair{false, std::int64_t{1} << 22}, std::pair{true, std::int64_t{10}},
                                            std::pair{true, static_cast<std::int64_t>(header.size())}}) {
    EXPECT_EQ(afterHeader(text(LogCollector::gatherLogs(budget, includeLogs, 3600))), "");
  }
}

TEST_F(LogGatheringTest, AnUnreadableLogGivesOneFailureLine) {
  // This line could be read, yet it must not appear: a failure in the live file replaces
  // everything gathered so far with the single failure line.
  writeFile("murmelo.1.jsonl", {entry(kMay1, "readable but dropped")});
  fs::create_directories(dir_ / "murmelo.jsonl");  // opens, but cannot be read
  EXPECT_EQ(afterHeader(text(LogCollector::gatherLogs(1 << 22, true, kSince2010))),
            "Failed to read OSLogStore: " + (dir_ / "murmelo.jsonl").string() + ": Is a directory\n");
}

TEST_F(LogGatheringTest, AMissingLogFolderMeansNoLines) {
  // A missing folder counts as an empty log, not as a failure, so no failure line follows the
  // header.
  EXPECT_EQ(afterHeader(text(LogCollector::gatherLogs(1 << 22, true, 3600))), "");
}

TEST(ReportHeader, LinesAgainstTheSystem) {
  ScopedAppIdentity identity(AppIdentity{});
  const std::string header = LogCollector::reportHeader();
  std::vector<std::string> lines;
  // Splits at line feeds and would drop text after the last one, which is why the final character
  // is checked separately. The condition assigns end before the body uses it.
  for (std::size_t at = 0, end; (end = header.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(header.substr(at, end - at));
  }
  // Fatal, because the checks below index the lines directly. The locale is counted from the end,
  // so the number of lines between it and the host does not matter.
  ASSERT_GE(lines.size(), 9u) << header;
  EXPECT_EQ(header.back(), '\n');
  EXPECT_EQ(lines.front(), "=== LogCollector report ===");
  EXPECT_EQ(lines.back(), std::string(27, '='));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(timestamp: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << lines[1];
  EXPECT_EQ(lines[2], "bundle_id: unknown");
  EXPECT_EQ(lines[3], "app_version: unknown");
  EXPECT_EQ(lines[4], "build: unknown");

  const auto release = firstLineOf({"uname", "-r"});
  ASSERT_TRUE(release);
  std::smatch m;
  // The match keeps iterators into the release string, which therefore has to stay alive in its
  // own variable. Missing parts become 0: a release of "6.8-rc1" is expected as "6.8.0".
  ASSERT_TRUE(std::regex_search(*release, m, std::regex(R"(^(\d+)(?:\.(\d+))?(?:\.(\d+))?)")));
  const auto number = [&](int i) { return m[i].matched ? m[i].str() : std::string("0"); };
  EXPECT_EQ(lines[5], "os: Linux " + number(1) + "." + number(2) + "." + number(3));
  EXPECT_EQ(lines[6].rfind("device: ", 0), 0u);
  // The label "device: " is 8 characters long, so anything longer has a value.
  EXPECT_GT(lines[6].size(), 8u);

  std::ifstream machineInfo("/etc/machine-info");
  const std::string info((std::istreambuf_iterator<char>(machineInfo)), std::istreambuf_iterator<char>());
  const auto host = firstLineOf({"hostname"});
  // A pretty host name set on the machine may differ from what the command prints, so the two are
  // compared only without one. An absent file reads as empty text and lets the comparison go
  // ahead.
  if (host && !host->empty() && info.find("PRETTY_HOSTNAME=") == std::string::npos) {
    EXPECT_EQ(lines[7], "host: " + *host);
  }
  EXPECT_EQ(lines[lines.size() - 2], "locale: " + localeIdentifier());
}

TEST(ReportHeader, IdentityFacts) {
  ScopedAppIdentity identity(
      AppIdentity{.identifier = "murmelo", .displayName = "Murmelo", .version = "0.1.0", .build = "42"});
  const std::string header = LogCollector::reportHeader();
  // One search covers the values and their order; the neighbouring labels on both sides make sure
  // that each value is matched whole.
  EXPECT_NE(header.find("\nbundle_id: murmelo\napp_version: 0.1.0\nbuild: 42\nos: "), std::string::npos) << header;
}

TEST(ReportHeader, LocaleFromTheEnvironment) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    std::string expected;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG. Codeset and modifier are cut off:
  // "de_DE.UTF-8@euro" gives "de_DE". A C or POSIX locale settles the answer as en_US_POSIX and
  // does not fall through to LANG.
  const std::vector<Case> cases = {
      {"de_DE.UTF-8@euro", "fr_FR.UTF-8", "en_GB.UTF-8", "de_DE"},
      {std::nullopt, "fr_CA.UTF-8", "en_GB.UTF-8", "fr_CA"},
      {"", "", "pt_BR", "pt_BR"},
      {std::nullopt, std::nullopt, "sr_RS@latin", "sr_RS"},
      {"C", std::nullopt, "de_DE.UTF-8", "en_US_POSIX"},
      {"POSIX", std::nullopt, std::nullopt, "en_US_POSIX"},
      {"C.UTF-8", std::nullopt, std::nullopt, "en_US_POSIX"},
      {std::nullopt, std::nullopt, std::nullopt, "en_US_POSIX"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    // All three variables are set for each case, so nothing of the machine's own locale settings
    // gets in.
    env.set("LC_ALL", c.all);
    env.set("LC_MESSAGES", c.messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(localeIdentifier(), c.expected) << c.all.value_or("-") << " " << c.lang.value_or("-");
    const std::string header = LogCollector::reportHeader();
    EXPECT_NE(header.find("\nlocale: " + c.expected + "\n"), std::string::npos);
  }
}
