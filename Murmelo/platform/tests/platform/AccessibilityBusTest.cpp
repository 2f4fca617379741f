// The accessibility bus's questions without a desktop: a private bus daemon
// with a stand-in application on it (accessible_standin.py). What the
// application tells is found; an application that never answers, one whose
// menu bar holds 20,000 items, and a bus daemon that takes the connection
// and never answers, cost the question's budget and no more; and once the
// bus answers again, a later question gets through.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "paste/AccessibilityBus.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// One question, waited for; and how long it took.
struct Asked {
  AccessibleFindings findings;
  std::chrono::steady_clock::duration took;
};
Asked ask(AccessibilityBus& bus, std::int64_t pid, std::chrono::milliseconds budget) {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<AccessibleFindings> findings;
  const auto asked = std::chrono::steady_clock::now();
  bus.ask(AccessibleQuestion{pid, false, budget}, [&](AccessibleFindings f) {
    std::lock_guard lock(mutex);
    findings = std::move(f);
    answered.notify_one();
  });
  std::unique_lock lock(mutex);
  // Far beyond any budget: a question that never comes back is the fault.
  EXPECT_TRUE(answered.wait_for(lock, 60s, [&] { return findings.has_value(); }));
  return Asked{findings.value_or(AccessibleFindings{}), std::chrono::steady_clock::now() - asked};
}

bool waitForFile(const std::filesystem::path& path, const std::string& text) {
  return waitFor(
      [&] {
        std::ifstream in(path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return content.find(text) != std::string::npos;
      },
      30s);
}

// The stand-in application on a bus daemon of its own at `socket`.
std::unique_ptr<Child> startStandIn(const TempFolder& folder, const std::filesystem::path& socket,
                                    std::vector<std::string> options = {}) {
  const auto report = folder / (socket.filename().string() + ".report");
  std::vector<std::string> argv{kPython, scriptPath("accessible_standin.py"), socket.string(), "--report",
                                report.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto standIn = std::make_unique<Child>(argv);
  EXPECT_TRUE(waitForFile(report, "ready"));
  return standIn;
}

std::optional<std::string> missing() {
  if (::access(kPython, X_OK) != 0) return std::string("python3 is missing (scripts/setup installs it)");
  if (!run("command -v dbus-daemon >/dev/null")) return std::string("dbus-daemon is missing");
  return std::nullopt;
}

}  // namespace

TEST(AccessibilityBus, FindsWhatTheApplicationTellsAndGivesUpOnOneThatNeverAnswers) {
  if (auto why = missing()) GTEST_SKIP() << *why;
  TempFolder folder;
  {
    const auto socket = folder / "bus";
    auto standIn = startStandIn(folder, socket);
    ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    AccessibilityBus bus;
    const Asked asked = ask(bus, standIn->pid(), 10s);
    const AccessibleFindings& found = asked.findings;
    EXPECT_TRUE(found.onBus);
    EXPECT_TRUE(found.answered);
    EXPECT_TRUE(found.focusedFound);
    EXPECT_TRUE(found.focusedCanTakeText);
    EXPECT_EQ(found.role, "entry");
    EXPECT_EQ(found.focusFoundBy, "collection");
    EXPECT_EQ(found.focusedExtents, (std::array<int, 4>{10, 20, 300, 24}));
    EXPECT_EQ(found.pasteItemEnabled, true);

    // Not on the bus: answered, with nothing found.
    const Asked absent = ask(bus, ::getpid(), 10s);
    EXPECT_TRUE(absent.findings.answered);
    EXPECT_FALSE(absent.findings.onBus);
  }
  {
    const auto socket = folder / "silent-bus";
    auto silent = startStandIn(folder, socket, {"--silent"});
    ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    AccessibilityBus bus;
    const Asked asked = ask(bus, silent->pid(), 500ms);
    EXPECT_TRUE(asked.findings.onBus);
    EXPECT_FALSE(asked.findings.answered);
    EXPECT_FALSE(asked.findings.focusedFound);
    EXPECT_GE(asked.took, 500ms);
    // The budget, with room for a loaded machine.
    EXPECT_LT(asked.took, 10s);
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}

// More items than can be asked about within the budget: the question ends
// at its budget with what it found before (the focused field), and sends no
// call that it could not wait for.
TEST(AccessibilityBus, AMenuBarOf20000ItemsCostsTheBudgetAndNoMore) {
  if (auto why = missing()) GTEST_SKIP() << *why;
  TempFolder folder;
  const auto socket = folder / "bus";
  auto standIn = startStandIn(folder, socket, {"--menu-items", "20000"});
  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  AccessibilityBus bus;
  // Room for a loaded machine to find the focused field first; the stand-in
  // answers a few thousand calls in it, far from all of them.
  const Asked asked = ask(bus, standIn->pid(), 3s);
  EXPECT_TRUE(asked.findings.focusedCanTakeText);
  EXPECT_FALSE(asked.findings.answered);
  EXPECT_EQ(asked.findings.pasteItemEnabled, std::nullopt);
  // The budget, with room for a loaded machine.
  EXPECT_LT(asked.took, 15s);
  // Not a call for every item and its children (40,015 in all): no more go
  // out than were answered within the budget, and a few hundred waiting.
  EXPECT_LT(asked.findings.calls, 20000);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}

TEST(AccessibilityBus, ABusThatNeverAnswersCostsTheBudgetAndIsTriedAgainLater) {
  if (auto why = missing()) GTEST_SKIP() << *why;
  TempFolder folder;
  // A daemon that has stopped: the connection is taken (into the backlog)
  // and nothing ever comes back.
  const auto socket = folder / "bus";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

  AccessibilityBus bus;
  const Asked hung = ask(bus, ::getpid(), 300ms);
  EXPECT_FALSE(hung.findings.answered);
  EXPECT_FALSE(hung.findings.onBus);
  EXPECT_LT(hung.took, 10s);

  // The bus answers again at the same address; the hung connection stays hung.
  const auto live = folder / "live";
  auto standIn = startStandIn(folder, live);
  ASSERT_EQ(::rename(live.c_str(), socket.c_str()), 0);
  bool reached = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!reached && std::chrono::steady_clock::now() < until) {
    const Asked again = ask(bus, standIn->pid(), 1s);
    reached = again.findings.answered && again.findings.onBus;
    if (reached) {
      EXPECT_TRUE(again.findings.focusedCanTakeText);
    }
  }
  EXPECT_TRUE(reached) << "the worker did not try the bus again";
  ::close(silent);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}
