// Files a reader must refuse at once, with an error that names them: a FIFO
// without a writer (opening it for reading would wait for one), a link to
// /dev/zero (it never ends) and a file one byte over the reader's limit
// (sparse, so it costs no disk).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace vocalith::testsupport {

enum class HostileFile { fifo, endless, oversized };

struct HostileCase {
  const char* name;
  HostileFile kind;
};

inline constexpr HostileCase kHostileFiles[] = {
    {"a FIFO without a writer", HostileFile::fifo},
    {"a link to /dev/zero", HostileFile::endless},
    {"one byte over the limit", HostileFile::oversized},
};

// Puts the hostile kind of file at `file`, replacing what is there; `limit`
// is the reader's limit (oversized only).
void placeHostileFile(const std::filesystem::path& file, HostileFile kind, std::uint64_t limit = 0);

// A reader of one file, and the limit it states.
struct HostileReader {
  const char* name;
  std::filesystem::path file;
  std::uint64_t limit;
  std::function<void()> read;
};

// Puts each hostile kind of file at each reader's file in turn and expects
// what the reader throws to name that file. The file is removed afterwards.
void expectEachRefusesHostileFilesNamingThem(std::span<const HostileReader> readers);

// The text of what `load` threw; "no error" when it returned.
template <typename F>
std::string failureOf(F&& load) {
  try {
    load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace vocalith::testsupport
