/*
 * Gives tests a folder that lives as long as its TempDir object, arrays filled from vectors, and a
 * route from a BundleWriter through disk to a loaded model.
 */
#include "support/TestSupport.hpp"

namespace mlrt::testing {

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("mlrt-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

MultiArrayPtr floatArray(const Shape& shape, const std::vector<float>& values) {
  auto array = MultiArray::make(shape, DataType::float32);
  array->assign(values);
  return array;
}

MultiArrayPtr intArray(const Shape& shape, const std::vector<std::int32_t>& values) {
  auto array = MultiArray::make(shape, DataType::int32);
  array->assign(values);
  return array;
}

std::shared_ptr<Model> writeAndLoad(const BundleWriter& writer, const TempDir& dir, const std::string& name) {
  const auto bundle = dir / (name + ".mlmodelc");
  writer.write(bundle);
  return Model::load(bundle);
}

std::vector<float> randomValues(std::size_t count, unsigned seed) {
  // The generator is seeded only from the argument, so equal seeds and counts repeat the same
  // values.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (auto& v : values) v = uniform(generator);
  return values;
}

}  // namespace mlrt::testing
