// The small files of a compiled bundle besides the program and the weights.
#pragma once

#include <filesystem>

namespace mlrt::detail {

// coremldata.bin: a short header naming the runtime's bundle format.
void writeBundleData(const std::filesystem::path& file);

}  // namespace mlrt::detail
