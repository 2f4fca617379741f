// Reading and writing numpy .npy files (format 1.0 to 3.0, little-endian,
// C order): float16, float32, float64, int32 and int64 (read as int32),
// int8, uint8 and bool arrays.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "mlrt/MultiArray.hpp"

namespace mlrt::npy {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A new contiguous array of the file's shape: float16, float32, float64 keep
// their type, integer and Boolean arrays become int32. Throws npy::Error.
MultiArrayPtr read(const std::filesystem::path& file);

// Writes the array's logical elements (any strides) in its element type.
void write(const std::filesystem::path& file, const MultiArray& array);

}  // namespace mlrt::npy
