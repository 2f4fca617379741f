// scripts/test-desktop itself, with a part that is slow, ends at once or
// never comes up (a stand-in "openbox" or "Xvfb" first on PATH): a slow one
// is waited for, and one that fails is named with its log, before the
// command runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/DesktopTesting.hpp"

using namespace murmelo::platform::testing;

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TestDesktopStartTest : public ::testing::Test {
 protected:
  void SetUp() override { MURMELO_REQUIRE_DESKTOP("Xvfb", "openbox", "dbus-daemon", "pulseaudio", "xprop"); }

  // Puts a `program` with `body` first on PATH, alone.
  void fakeProgram(const std::string& program, const std::string& body) {
    std::filesystem::remove_all(folder_ / "bin");
    std::filesystem::create_directories(folder_ / "bin");
    const auto script = folder_ / "bin" / program;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Runs scripts/test-desktop with a command that leaves a mark.
  Outcome runDesktop(const std::string& environment = "") {
    const std::string line = "PATH='" + (folder_ / "bin").string() + "':\"$PATH\" " + environment + " '" +
                             MURMELO_SOURCE_DIR + "/scripts/test-desktop' touch '" + mark().string() + "' 2>'" +
                             (folder_ / "err").string() + "'";
    Outcome outcome;
    const int status = std::system(line.c_str());
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = slurp(folder_ / "err");
    return outcome;
  }

  std::filesystem::path mark() const { return folder_ / "ran"; }

  TempFolder folder_;
};

TEST_F(TestDesktopStartTest, ASlowWindowManagerIsWaitedFor) {
  // Longer than the old fixed wait of about ten seconds.
  fakeProgram("openbox", "sleep 25\nexec /usr/bin/openbox \"$@\"");
  const Outcome outcome = runDesktop();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(std::filesystem::exists(mark())) << outcome.err;
}

TEST_F(TestDesktopStartTest, APartThatFailsIsNamedWithItsLog) {
  struct Case {
    const char* name;
    const char* program;
    std::string body;
    std::string environment;
    std::string says;
  };
  const Case cases[] = {
      {"ends at once", "openbox", "echo 'openbox: cannot take the display' >&2\nexit 3", "",
       "test-desktop: openbox did not come up: it ended with status 3; its log:\n"
       "  | openbox: cannot take the display\n"},
      // The first part, so that the short bound is no other's.
      {"never comes up", "Xvfb",
       "echo $$ >'" + (folder_ / "pid").string() + "'\necho 'Xvfb: waiting' >&2\nexec sleep 600",
       "MURMELO_DESKTOP_START_SECONDS=2",
       "test-desktop: Xvfb did not come up within 2 s; its log:\n"
       "  | Xvfb: waiting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProgram(c.program, c.body);
    const Outcome outcome = runDesktop(c.environment);
    EXPECT_NE(outcome.status, 0);
    EXPECT_EQ(outcome.err, c.says);
    EXPECT_FALSE(std::filesystem::exists(mark()));
  }
  // The part that hung was stopped with the rest.
  const pid_t hung = std::atoi(slurp(folder_ / "pid").c_str());
  ASSERT_GT(hung, 0);
  EXPECT_NE(::kill(hung, 0), 0);
}

}  // namespace
