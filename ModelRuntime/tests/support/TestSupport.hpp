// Helpers of the runtime tests: temporary folders and one-call model runs.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"

namespace mlrt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A float32 array of the given shape and row-major values.
MultiArrayPtr floatArray(const Shape& shape, const std::vector<float>& values);
MultiArrayPtr intArray(const Shape& shape, const std::vector<std::int32_t>& values);

// Writes the bundle into a temporary folder, loads it and returns the model.
std::shared_ptr<Model> writeAndLoad(const BundleWriter& writer, const TempDir& dir, const std::string& name = "Test");

// Random values in [-1, 1].
std::vector<float> randomValues(std::size_t count, unsigned seed);

}  // namespace mlrt::testing
