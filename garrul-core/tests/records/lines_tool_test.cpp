#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the developer tool over `input` on its standard input; gives its standard output.
std::string run_lines_tool(const std::string& input, int& status) {
  std::string path = (std::filesystem::temp_directory_path() / "garrul-lines-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << input;
  const std::string cmd = std::string(MURMELO_BINARY_DIR) + "/bin/garrul-lines < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  ::unlink(path.c_str());
  return out;
}

// One output line per input line, bad lines included; a bad line never stops the tool.
TEST(LinesTool, OneLineOfOutputPerLineOfInput) {
  int status = -1;
  const std::string out = run_lines_tool(
      "{\"type\":\"system\",\"subtype\":\"init\"}\n"
      "{\"type\":\"assistant\"}\n"
      "not json\n"
      "\n"
      "\xff\n"
      "{\"type\":\"ping\"}\n"
      "[1]\n"
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_"
      "delta\",\"text\":\"hi\"}}}\r\n"
      "{\"type\":\"result\",\"is_error\":true}",
      status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "system\tSystem\n"
            "error\tmissing field `message`\n"
            "error\texpected ident at line 1 column 2\n"
            "error\tEOF while parsing a value at line 1 column 0\n"
            "error\texpected value at line 1 column 1\n"
            "ping\tUnknown\n"
            "-\tUnknown\n"
            "stream_event\tStreamEvent(ContentBlockDelta(TextDelta))\n"
            "result\tResult\n");
}

// A tag holding line breaks, tabs or other control characters is printed escaped, so it cannot
// break the line or its two fields apart; backslashes are doubled to keep the escapes readable.
TEST(LinesTool, EscapesTheTagOfAnUnknownLine) {
  int status = -1;
  const std::string out = run_lines_tool(
      "{\"type\":\"a\\nb\\tc\\r\\\\d\\u001b\\u00e9\"}\n"
      "{\"type\":\"assistant\",\"message\":\"x\\ny\"}\n",
      status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "a\\nb\\tc\\r\\\\d\\u{1b}\u00e9\tUnknown\n"
            "error\tinvalid type: string \"x\\ny\", expected struct AssistantMessage\n");
}

}  // namespace
