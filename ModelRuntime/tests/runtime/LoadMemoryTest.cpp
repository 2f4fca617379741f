// What a model holds while it loads: weights stored in half precision and
// widened at load (the published mixed-precision form) are held once, as
// the packed halves the products read, and widened one at a time while
// they are packed, not all at once.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// The process's peak resident size since the last reset, in bytes.
std::int64_t peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory is held back (quarantine, history)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(LoadMemoryTest, WeightsStoredInHalfPrecisionAreHeldOnceWhileTheModelLoads) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer holds freed memory back";
  constexpr std::int64_t kIn = 2048, kOut = 2048, kLayers = 4;
  TempDir dir;
  {
    BundleWriter w;
    w.setInlineLimit(16);
    Var x = w.input("x", ScalarType::fp32, {1, kIn});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-0.02f, 0.02f);
    for (std::int64_t l = 0; l < kLayers; ++l) {
      std::vector<float> values(static_cast<std::size_t>(kOut * kIn));
      for (float& v : values) v = uniform(random);
      const std::string n = std::to_string(l);
      auto stored = w.constant("w" + n + "_fp16", Tensor::floats(std::move(values), {kOut, kIn}, ScalarType::fp16));
      auto weight = w.op("constexpr_cast", {{"source_val", stored}, {"output_dtype", "fp32"}}, "w" + n);
      x = w.op("linear", {{"x", x}, {"weight", weight}}, "y" + n);
    }
    w.output(x);
    w.write(dir.path() / "Half.mlmodelc");
  }
  const std::int64_t widened = kLayers * kOut * kIn * 4;
  if (!resetPeak() || peakResident() < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::int64_t before = peakResident();
  const auto model = Model::load(dir.path() / "Half.mlmodelc");
  const std::int64_t grown = peakResident() - before;
  // The packed halves and one weight widened while it is packed: less than
  // the widened size (with every weight widened when the program was read
  // and packed as floats, it came to more than that).
  EXPECT_LT(grown, widened) << grown / 1e6 << " MB for " << widened / 1e6 << " MB of weights";
  const auto out = model->prediction(DictionaryFeatureProvider(
      {{"x", testing::floatArray({1, kIn}, std::vector<float>(static_cast<std::size_t>(kIn), 1.0f))}}));
  EXPECT_EQ(out->multiArray("y3")->count(), kOut);
}

}  // namespace
}  // namespace mlrt
