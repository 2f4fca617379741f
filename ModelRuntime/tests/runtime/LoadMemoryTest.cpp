// What a model holds while it loads: weights stored in half precision and
// widened at load (the published mixed-precision form) are held once, as
// the packed halves the products read, and widened one at a time while
// they are packed, not all at once; float weights read in place from the
// file are not held twice.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mlrt/Model.hpp"
#include "mlrt/Threads.hpp"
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

// The input "x" of [1, n] ones.
DictionaryFeatureProvider ones(std::int64_t n) {
  return DictionaryFeatureProvider(
      {{"x", testing::floatArray({1, n}, std::vector<float>(static_cast<std::size_t>(n), 1.0f))}});
}

TEST(LoadMemoryTest, WeightsStoredInHalfPrecisionAreHeldOnceWhileTheModelLoads) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer holds freed memory back";
  constexpr std::int64_t kIn = 2048, kOut = 2048, kLayers = 4;
  TempDir dir;
  {
    BundleWriter w;
    w.setInlineLimit(16);
    Var x = w.input("x", ScalarType::fp32, {1, kIn});
    for (std::int64_t l = 0; l < kLayers; ++l) {
      const std::string n = std::to_string(l);
      auto stored =
          w.constant("w" + n + "_fp16", Tensor::floats(testing::randomValues(kOut * kIn, 3 + static_cast<unsigned>(l)),
                                                       {kOut, kIn}, ScalarType::fp16));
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
  EXPECT_EQ(model->prediction(ones(kIn))->multiArray("y3")->count(), kOut);
}

// Float weights read in place from the weights file are packed panel by
// panel, and each panel's pages of the file are let go of as soon as it is
// packed: the load holds the packed copy and a few panels of the file, not
// the whole weight twice.
TEST(LoadMemoryTest, WeightsReadInPlaceAreLetGoOfPanelByPanel) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer holds freed memory back";
  constexpr std::int64_t kIn = 2048, kOut = 4096;
  TempDir dir;
  {
    BundleWriter w;
    w.setInlineLimit(16);
    Var x = w.input("x", ScalarType::fp32, {1, kIn});
    auto weight = w.constant("w", Tensor::floats(testing::randomValues(kOut * kIn, 100), {kOut, kIn}));
    w.output(w.op("linear", {{"x", x}, {"weight", weight}}, "y"));
    w.write(dir.path() / "Floats.mlmodelc");
  }
  const std::int64_t weightBytes = kOut * kIn * 4;
  if (!resetPeak() || peakResident() < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  // Each thread packing at once holds its panels' pages of the file: on
  // eight threads the figure wandered up to the bound. Two keep it steady on
  // any machine.
  const int threads = mlrt::threadCount();
  mlrt::setThreadCount(2);
  const std::int64_t before = peakResident();
  const auto model = Model::load(dir.path() / "Floats.mlmodelc");
  const std::int64_t grown = peakResident() - before;
  mlrt::setThreadCount(threads);
  // The packed copy and a little: with the file's pages held until the
  // whole weight was packed, it came to twice the weight.
  EXPECT_LT(grown, weightBytes * 3 / 2) << grown / 1e6 << " MB for " << weightBytes / 1e6 << " MB of weights";
  EXPECT_EQ(model->prediction(ones(kIn))->multiArray("y")->count(), kOut);
}

// Makes every mapping of a file whose path ends in `suffix` unreadable.
void protectMappings(const std::string& suffix) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2)
      ::mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_NONE);
  }
}

// Once loaded, a model reads nothing of its weights file while it predicts:
// the weights were packed, and small values (a bias, a norm's scale) were
// copied rather than read where they lie, which would map the file's pages
// around them (a whole large page on some file systems).
TEST(LoadMemoryTest, APredictionReadsNothingFromTheWeightsFile) {
  constexpr std::int64_t kIn = 1024, kOut = 1024;
  TempDir dir;
  {
    BundleWriter w;
    w.setInlineLimit(16);
    Var x = w.input("x", ScalarType::fp32, {1, kIn});
    std::vector<float> values(static_cast<std::size_t>(kOut * kIn), 0.01f);
    auto weight = w.constant("w", Tensor::floats(std::move(values), {kOut, kIn}));
    auto bias = w.constant("b", Tensor::floats(std::vector<float>(static_cast<std::size_t>(kOut), 0.5f), {kOut}));
    auto gamma = w.constant("g", Tensor::floats(std::vector<float>(static_cast<std::size_t>(kOut), 2.0f), {kOut}));
    auto y = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "y");
    w.output(w.op("layer_norm", {{"x", y}, {"axes", std::vector<std::int64_t>{-1}}, {"gamma", gamma}}, "z"));
    w.write(dir.path() / "Small.mlmodelc");
  }
  const auto model = Model::load(dir.path() / "Small.mlmodelc");
  const auto predict = [&] { return model->prediction(ones(kIn)); };
  EXPECT_EQ(predict()->multiArray("z")->count(), kOut);
  // With the file unreadable, a prediction that read any of it would stop.
  // The child starts afresh: a forked one would lack the worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        protectMappings("Small.mlmodelc/weights/weight.bin");
        const bool whole = predict()->multiArray("z")->count() == kOut;
        // exit() skips the folder's destructor.
        std::filesystem::remove_all(dir.path());
        std::exit(whole ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mlrt
