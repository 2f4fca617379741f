// Element types of multi-arrays and their sizes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mlrt {

enum class DataType { float16, float32, float64, int32 };

// 2 for float16, 8 for float64, 4 otherwise.
constexpr std::size_t elementSize(DataType type) {
  switch (type) {
    case DataType::float16: return 2;
    case DataType::float64: return 8;
    default: return 4;
  }
}

// "float16", "float32", "float64", "int32".
std::string_view dataTypeName(DataType type);
std::optional<DataType> dataTypeFromName(std::string_view name);

}  // namespace mlrt
