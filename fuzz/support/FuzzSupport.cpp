#include "FuzzSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace murmelo::fuzz {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "murmelo-fuzz-";
constexpr std::string_view kMarker = "--8<-- ";

fs::path scratchParent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

// Folders of processes that no longer run (a crash skips the exit handler).
void sweepAbandoned(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    const std::string pid = name.substr(kFolderPrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::exists(fs::path("/proc") / pid, ec)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

fs::path makeScratchFolder() {
  const fs::path parent = scratchParent();
  sweepAbandoned(parent);
  fs::path folder = parent / (std::string(kFolderPrefix) + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(scratchFolder(), ignored);
  });
  return folder;
}

}  // namespace

const fs::path& scratchFolder() {
  static const fs::path folder = makeScratchFolder();
  return folder;
}

// Every target starts here (libFuzzer and the replay program call it first):
// the logs stay quiet and every folder the code under test writes to lies
// inside the scratch folder.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer's own options start with one "-" ("-help=1" lists them); --help
  // and -h, which it would pass over and go on fuzzing, say so and end ("--"
  // ends the options, as everywhere).
  for (int i = 1; argc && argv && i < *argc && std::string_view((*argv)[i]) != "--"; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s [LIBFUZZER-OPTION...] [CORPUS-FOLDER...]\n  -help=1 lists libFuzzer's options\n",
                  (*argv)[0]);
      std::exit(0);
    }
  }
  const fs::path& scratch = scratchFolder();
  for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
    const fs::path folder = scratch / name;
    fs::create_directories(folder);
    ::setenv(name, folder.c_str(), 1);
  }
  ::setenv("MURMELO_LOG_LEVEL", "fault", 1);
  ::setenv("MURMELO_LOG_JOURNAL", "0", 1);
  return 0;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::map<std::string, std::string_view, std::less<>> sections(std::string_view input) {
  std::map<std::string, std::string_view, std::less<>> parts;
  std::string name;
  std::size_t start = 0;
  std::size_t at = 0;
  while (true) {
    // A marker stands at the start of the input or right after a line feed.
    std::size_t marker = input.find(kMarker, at);
    while (marker != std::string_view::npos && marker != 0 && input[marker - 1] != '\n')
      marker = input.find(kMarker, marker + 1);
    if (marker == std::string_view::npos) break;
    // The line feed before a marker belongs to the marker.
    const std::size_t end = marker == 0 ? 0 : marker - 1;
    parts.emplace(name, input.substr(start, end > start ? end - start : 0));
    const std::size_t lineEnd = input.find('\n', marker);
    const std::size_t nameStart = marker + kMarker.size();
    name = std::string(
        input.substr(nameStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - nameStart));
    if (lineEnd == std::string_view::npos) {
      start = at = input.size();
      break;
    }
    start = at = lineEnd + 1;
  }
  parts.emplace(name, input.substr(start));
  return parts;
}

std::string sectionMarker(std::string_view name) { return "\n" + std::string(kMarker) + std::string(name) + "\n"; }

}  // namespace murmelo::fuzz
