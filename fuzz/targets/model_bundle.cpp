// The model runtime's bundle loader over all three files it reads: the input
// holds model.mil, then optionally the sections "weights/weight.bin" and
// "metadata.json" (see FuzzSupport.hpp for the markers). Loading either fails
// with ModelError or gives a model.
#include <cstdint>
#include <filesystem>

#include "FuzzSupport.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"

namespace fs = std::filesystem;

namespace {

// A bundle folder whose coremldata.bin (never read) stays as the writer made it.
const fs::path& bundle() {
  static const fs::path folder = [] {
    const fs::path path = murmelo::fuzz::scratchFolder() / "Bundle.mlmodelc";
    mlrt::BundleWriter w;
    w.output(w.op("relu", {{"x", w.input("x", mlrt::ScalarType::fp32, {1, 4})}}, "y"));
    w.write(path);
    fs::create_directories(path / "weights");
    return path;
  }();
  return folder;
}

void place(const fs::path& file, const auto& parts, std::string_view name) {
  if (auto it = parts.find(name); it != parts.end()) {
    murmelo::fuzz::writeFile(file, it->second);
  } else {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = murmelo::fuzz::sections(murmelo::fuzz::text(data, size));
  place(bundle() / "model.mil", parts, "");
  place(bundle() / "weights" / "weight.bin", parts, "weights/weight.bin");
  place(bundle() / "metadata.json", parts, "metadata.json");
  try {
    (void)mlrt::Model::load(bundle());
  } catch (const mlrt::ModelError&) {
  }
  return 0;
}
