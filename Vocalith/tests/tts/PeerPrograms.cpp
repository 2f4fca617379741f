/*
 * Finds a program on PATH and runs it with its output captured in this process's scratch folder. A
 * failed run becomes both a test failure and an exception, so the calling test cannot go on with
 * missing output. The folder is made on first use and deleted by a googletest environment once the
 * tests are over.
 */
#include "tts/PeerPrograms.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/RunProcess.hpp"

namespace vocalith::ttstest {
namespace {

class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir(), ignored);
  }
};

// Registration happens while statics are initialised, before the tests run. Googletest owns the
// environment from then on, so it must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

std::optional<std::filesystem::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    // An empty entry, as in "/a::/b", is passed over and not read as the current folder.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    auto made = std::filesystem::temp_directory_path() / ("vocalith-tts-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

std::string runProgram(const std::vector<std::string>& arguments) {
  const testsupport::ProcessResult result = testsupport::runProcess(arguments, scratchDir() / "run");
  // Status -1, for a program that did not start or was killed, ends up here as well.
  if (result.status != 0) {
    ADD_FAILURE() << arguments.front() << " failed (" << result.status << "): " << result.err;
    throw std::runtime_error(arguments.front() + " failed");
  }
  return result.out;
}

}  // namespace vocalith::ttstest
