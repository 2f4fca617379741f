/*
 * Maps element types to their names and back, the lookup comparing against the names the switch
 * gives.
 */
#include "mlrt/DataType.hpp"

namespace mlrt {

std::string_view dataTypeName(DataType type) {
  switch (type) {
    case DataType::float16: return "float16";
    case DataType::float32: return "float32";
    case DataType::float64: return "float64";
    case DataType::int32: return "int32";
  }
  return "float32";
}

std::optional<DataType> dataTypeFromName(std::string_view name) {
  // A type left out of this list is not found by name.
  for (DataType t : {DataType::float16, DataType::float32, DataType::float64, DataType::int32}) {
    if (dataTypeName(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace mlrt
