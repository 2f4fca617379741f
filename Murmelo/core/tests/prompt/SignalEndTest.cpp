// The app ended by a signal while it holds a sample file of a file
// transcription and a prompt rewrite's agent at once: the speech package and
// the conversation library each catch the signal, and both must have their
// say, whichever of them came first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentProcesses.hpp"
#include "app/Scratch.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"
#include "vocalith/foundation/AudioWAV.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The death test's process runs the test again; it takes the folder from here.
constexpr const char* kFolderVariable = "MURMELO_SIGNAL_END_TEST_DIR";

// An agent that ignores every polite signal, as a hung one does, and starts a
// helper that stays in its process group.
constexpr const char* kStubbornAgent = R"(#!/bin/sh
trap '' INT TERM HUP
read frame
sleep 300 &
echo $! > "$AGENT_DIR/helper.pid"
echo $$ > "$AGENT_DIR/agent.pid"
while :; do sleep 1; done
)";

std::optional<pid_t> readPid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

std::vector<fs::path> sampleFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("vocalith-streaming-")) found.push_back(entry.path());
  }
  return found;
}

// Waits for `done` up to a bound that only something that never happens misses.
template <typename Done>
bool eventually(Done done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

enum class Order { sampleFileFirst, agentFirst };

// In the death test's process: takes both, in `order`, then SIGTERM.
[[noreturn]] void holdBothThenEnd(const fs::path& folder, Order order) {
  // Whatever the test was started with, the app's own start: no handler of its own.
  ::signal(SIGTERM, SIG_DFL);
  // The test framework learns of this process's end when its pipe closes: the agent's group must
  // not hold it open.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  std::optional<std::pair<vocalith::DiskBackedAudioSampleSource, double>> source;
  const auto takeSampleFile = [&] {
    source.emplace(vocalith::AudioSourceFactory().makeDiskBackedSource(folder / "tone.wav", 16000));
    if (!fs::exists(source->first.fileURL())) std::_Exit(3);
  };
  std::shared_ptr<murmelo::garrul::EphemeralManager> manager;
  std::optional<murmelo::garrul::TurnEventStream> turn;
  const auto startAgent = [&] {
    manager = murmelo::garrul::EphemeralManager::create(murmelo::garrul::ClaudeExecutable::path(folder / "agent"),
                                                        murmelo::garrul::PermissionConfig{});
    turn.emplace(manager->sendEvents("fix it"));
    if (!eventually([&] { return readPid(folder / "agent.pid") && readPid(folder / "helper.pid"); }, 60s)) {
      std::_Exit(4);
    }
  };
  if (order == Order::sampleFileFirst) {
    takeSampleFile();
    startAgent();
  } else {
    startAgent();
    takeSampleFile();
  }
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(60s);
  std::_Exit(5);
}

void endWhileHoldingBoth(Order order) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv(kFolderVariable);
  std::optional<murmelo::testing::Scratch> scratch;
  if (!inherited) scratch.emplace();
  const fs::path folder = inherited ? fs::path(inherited) : scratch->path();
  if (!inherited) {
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.17f * static_cast<float>(i));
    const auto wav = vocalith::AudioWAV::data(tone, 16000);
    std::ofstream(folder / "tone.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    std::ofstream(folder / "agent") << kStubbornAgent;
    fs::permissions(folder / "agent", fs::perms::owner_all);
    ::setenv(kFolderVariable, folder.c_str(), 1);
  }
  // Both keep their files in the test's folder; the agent finds it here.
  ::setenv("TMPDIR", folder.c_str(), 1);
  ::setenv("AGENT_DIR", folder.c_str(), 1);

  EXPECT_EXIT(holdBothThenEnd(folder, order), ::testing::KilledBySignal(SIGTERM), "");
  ::unsetenv(kFolderVariable);
  ::unsetenv("AGENT_DIR");
  ::unsetenv("TMPDIR");

  EXPECT_EQ(sampleFiles(folder), std::vector<fs::path>{}) << "the sample file outlived the app";
  const auto agent = readPid(folder / "agent.pid");
  const auto helper = readPid(folder / "helper.pid");
  ASSERT_TRUE(agent && helper);
  EXPECT_TRUE(eventually([&] { return !murmelo::testing::running(*agent); }, 30s)) << "the agent outlived the app";
  EXPECT_TRUE(eventually([&] { return !murmelo::testing::running(*helper); }, 30s))
      << "the agent's helper outlived the app";
  for (pid_t pid : {*agent, *helper}) {
    if (murmelo::testing::running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(SignalEnd, TheSampleFileAndTheAgentsGroupGoWhenTheFileCameFirst) { endWhileHoldingBoth(Order::sampleFileFirst); }

TEST(SignalEnd, TheSampleFileAndTheAgentsGroupGoWhenTheAgentCameFirst) { endWhileHoldingBoth(Order::agentFirst); }

}  // namespace
