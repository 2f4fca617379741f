// The model runtime's program text: the input is model.mil of a bundle whose
// other files stay fixed (a weights file with one stored constant of each
// type, see ReferenceWeights.hpp). Loading either fails with ModelError or
// gives a model, which then runs once on small inputs (RuntimePrediction.hpp):
// that fails with ModelError or gives outputs.
#include <cstdint>
#include <filesystem>

#include "FuzzSupport.hpp"
#include "ReferenceWeights.hpp"
#include "RuntimePrediction.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& bundle() {
  static const fs::path folder = [] {
    const fs::path path = murmelo::fuzz::scratchFolder() / "Program.mlmodelc";
    mlrt::BundleWriter w;
    const auto constants = murmelo::fuzz::addReferenceConstants(w);
    const auto x = w.input("x", mlrt::ScalarType::fp32, {1, 4});
    w.output(w.op("linear", {{"x", x}, {"weight", constants.fp32}}, "y"));
    w.write(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  murmelo::fuzz::writeFile(bundle() / "model.mil", murmelo::fuzz::text(data, size));
  try {
    murmelo::fuzz::predictOnce(*mlrt::Model::load(bundle()));
  } catch (const mlrt::ModelError&) {
  }
  return 0;
}
