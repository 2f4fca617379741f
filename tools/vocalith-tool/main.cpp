// vocalith-tool: a command-line probe of the speech package.
#include <fmt/core.h>

#include <string_view>

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "info";
  if (command == "info") {
    fmt::print("vocalith-tool\n");
    return 0;
  }
  fmt::print(stderr, "usage: vocalith-tool [info]\n");
  return 1;
}
