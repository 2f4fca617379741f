/*
 * Gives tests a scratch folder of their own and a model that reports impossible lengths. The model
 * is written to a bundle on disk and loaded back, so it takes the same path as a real one.
 */
#include "recognizers/RecognizerTestSupport.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "mlrt/BundleWriter.hpp"
#include "support/RunProcess.hpp"

namespace fs = std::filesystem;

namespace vocalith::recognizertest {

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter the folders within one.
  // Leftovers under a reused id are removed first.
  path_ = fs::temp_directory_path() /
          ("vocalith-recognizers-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::shared_ptr<mlrt::Model> negativeLengthModel(const fs::path& bundle,
                                                 const std::vector<std::pair<std::string, mlrt::Shape>>& inputs,
                                                 const std::string& valuesName, const mlrt::Shape& valuesShape,
                                                 const std::string& lengthName) {
  mlrt::BundleWriter w;
  std::optional<mlrt::Var> length;
  for (const auto& [name, shape] : inputs) {
    const bool isLength = name.find("length") != std::string::npos;
    auto v = w.input(name, isLength ? mlrt::ScalarType::int32 : mlrt::ScalarType::fp32, shape);
    if (isLength && !length) length = v;
  }
  std::int64_t count = 1;
  for (const std::int64_t d : valuesShape) count *= d;
  auto zeros = w.constant(valuesName + "_zeros",
                          mlrt::Tensor::floats(std::vector<float>(static_cast<std::size_t>(count), 0.0f), valuesShape));
  w.output(w.op("identity", {{"x", zeros}}, valuesName));
  // At least one input name must contain "length", or the optional is empty here. An input of
  // 240000 comes out as -240000.
  w.output(w.op("mul", {{"x", *length}, {"y", -1}}, lengthName));
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

}  // namespace vocalith::recognizertest
