#include "support/FlacHeader.hpp"

#include <array>
#include <fstream>
#include <stdexcept>

namespace vocalith::testsupport {

void setFlacTotalSamples(const std::filesystem::path& file, std::uint64_t samples) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  std::array<unsigned char, 26> head{};
  if (!io.read(reinterpret_cast<char*>(head.data()), head.size()) || head[0] != 'f' || head[1] != 'L' ||
      head[2] != 'a' || head[3] != 'C' || (head[4] & 0x7F) != 0) {
    throw std::runtime_error("not a FLAC file with its stream header first: " + file.string());
  }
  // The count is the last 36 bits of bytes 18 to 25 (big-endian), after the
  // rate, channels and bits per sample.
  head[21] = static_cast<unsigned char>((head[21] & 0xF0) | ((samples >> 32) & 0x0F));
  for (int k = 0; k < 4; ++k) head[22 + k] = static_cast<unsigned char>(samples >> (24 - 8 * k));
  io.seekp(21);
  io.write(reinterpret_cast<const char*>(head.data() + 21), 5);
  if (!io) throw std::runtime_error("cannot rewrite " + file.string());
}

}  // namespace vocalith::testsupport
