// What may stand where a file is read whole, each to be refused at once with
// an error that names the file: a FIFO without a writer (a plain open waits
// for one), a link to /dev/zero (a read never ends) and a sparse file one
// byte over the reader's limit (nothing is written to make it).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vocalith::ttstest {

enum class Unreadable { fifo, linkToZero, overLimit };

inline constexpr Unreadable kUnreadables[] = {Unreadable::fifo, Unreadable::linkToZero, Unreadable::overLimit};

inline const char* describe(Unreadable kind) {
  switch (kind) {
    case Unreadable::fifo: return "a FIFO";
    case Unreadable::linkToZero: return "a link to /dev/zero";
    case Unreadable::overLimit: return "one byte over the limit";
  }
  return "";
}

// Puts `kind` at `file`, in place of what was there; `limit` is the reader's.
inline void placeUnreadable(const std::filesystem::path& file, Unreadable kind, std::uint64_t limit) {
  std::filesystem::remove(file);
  std::filesystem::create_directories(file.parent_path());
  switch (kind) {
    case Unreadable::fifo:
      if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      break;
    case Unreadable::linkToZero: std::filesystem::create_symlink("/dev/zero", file); break;
    case Unreadable::overLimit:
      std::ofstream(file, std::ios::binary).put('[');
      std::filesystem::resize_file(file, limit + 1);
      break;
  }
}

}  // namespace vocalith::ttstest
