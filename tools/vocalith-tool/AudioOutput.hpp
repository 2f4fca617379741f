// Writing raw float32 output of the audio commands ("-" is standard output).
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace vocalith_tool {

// Writes the values; on failure returns the reason.
inline std::string writeFloats(const std::string& path, std::span<const float> values) {
  std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (!out) return "cannot write " + path;
  const bool ok = std::fwrite(values.data(), sizeof(float), values.size(), out) == values.size();
  const bool closed = path == "-" ? std::fflush(out) == 0 : std::fclose(out) == 0;
  return ok && closed ? std::string() : "cannot write " + path;
}

}  // namespace vocalith_tool
