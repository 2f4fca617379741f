// Runs a program with its output captured, for tests of the tools.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vocalith::testsupport {

struct ProcessResult {
  int status = -1;  // the exit status, -1 when the program could not start or was killed
  std::string out;
  std::string err;
};

// A program started with the current environment; standard output and
// standard error go through files in `scratch`. wait() collects the result.
class StartedProcess {
 public:
  StartedProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch);
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();  // kills and reaps a program still running

  void kill(int signal);
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
  std::filesystem::path scratch_;
};

// Starts arguments[0] and waits for its end.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch);

}  // namespace vocalith::testsupport
