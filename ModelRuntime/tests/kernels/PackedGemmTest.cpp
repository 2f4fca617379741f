// The product kernel in every version the processor runs, and the products
// on its tile unit where it has one, against a float64 reference, on shapes
// that leave partial tiles and panels, single rows and steps, depths past
// one block, and the operand layouts the runtime passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "GemmAmx.hpp"
#include "GemmKernels.hpp"
#include "PackedGemm.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Threads.hpp"

namespace mlrt::detail {
namespace {

std::vector<const GemmKernels*> runnableKernels() {
  std::vector<const GemmKernels*> all = {&gemmKernelsBaseline()};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (gemmKernelsAvx2() && cpuRunsAvx2Kernels()) all.push_back(gemmKernelsAvx2());
  if (gemmKernelsAvx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    all.push_back(gemmKernelsAvx512());
#endif
  return all;
}

// Products on the float kernels only while it lives (tests of their own
// layouts and bits, or of them beside the tile unit's).
struct FloatKernelsOnly {
  bool before = useAmxProducts(false);
  ~FloatKernelsOnly() { useAmxProducts(before); }
};

// Products on the tile unit wherever it takes them while it lives.
struct TileUnitOn {
  bool before = useAmxProducts(true);
  ~TileUnitOn() { useAmxProducts(before); }
};

bool tileUnitHere() {
  const TileUnitOn on;
  return amxProducts();
}

// The settings to run a test of products under: the float kernels, and the
// tile unit where the processor has one.
std::vector<bool> tileUnitSettings() {
  if (tileUnitHere()) return {false, true};
  return {false};
}

std::vector<float> randomValues(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = uniform(random);
  return v;
}

struct Case {
  std::int64_t m, n, k;
  bool aTransposed;  // A stored as Aᵀ (column steps of 1)
  bool bTransposed;  // B stored as Bᵀ, as a linear's weight is
  bool cTransposed;  // C written as Cᵀ, as a convolution's result is
  float alpha, beta;
  bool bias = false;    // one value added per column
  bool finish = false;  // each row of C then goes through v -> 2v + 1
  bool silu = false;    // each value through silu first
};

std::string describe(const GemmKernels& kernels, const Case& c) {
  return std::string(kernels.name) + " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
         " k=" + std::to_string(c.k) + (c.aTransposed ? " Aᵀ" : "") + (c.bTransposed ? " Bᵀ" : "") +
         (c.cTransposed ? " Cᵀ" : "") + " alpha=" + std::to_string(c.alpha) + " beta=" + std::to_string(c.beta) +
         (c.bias ? " bias" : "") + (c.finish ? " finished" : "") + (c.silu ? " silu" : "");
}

// Runs one case with `kernels` (packed B; `halves`: B's values all halves,
// packed as such) and checks every value of C.
void check(const GemmKernels& kernels, const Case& c, bool packPerCall, bool halves = false) {
  SCOPED_TRACE(describe(kernels, c) + (packPerCall ? " (packed per call)" : "") + (halves ? " (halves)" : "") +
               (amxProducts() ? " (tile unit)" : ""));
  const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), 1);
  auto b = randomValues(static_cast<std::size_t>(c.k * c.n), 2);
  if (halves)
    for (float& x : b) x = roundToHalf(x);
  const auto start = randomValues(static_cast<std::size_t>(c.m * c.n), 3);
  const auto bias = randomValues(static_cast<std::size_t>(c.n), 4);
  const std::int64_t aRow = c.aTransposed ? 1 : c.k, aCol = c.aTransposed ? c.m : 1;
  const std::int64_t bRow = c.bTransposed ? 1 : c.n, bCol = c.bTransposed ? c.k : 1;
  const std::int64_t cRow = c.cTransposed ? 1 : c.n, cCol = c.cTransposed ? c.m : 1;
  // With beta 0 the kernel must not read C: NaN there would show.
  std::vector<float> out(start);
  if (c.beta == 0.0f) out.assign(out.size(), std::numeric_limits<float>::quiet_NaN());
  if (packPerCall) {
    packingGemm(c.m, c.n, c.k, c.alpha, a.data(), aRow, aCol, b.data(), bRow, bCol, c.beta, out.data(), cRow, cCol);
  } else {
    const PackedMatrix packed(kernels, b.data(), c.k, c.n, bRow, bCol, {.halfWhereExact = halves});
    // Run once per value, after its sums are complete: twice, or too early,
    // gives another value.
    const auto twicePlusOne = [](float* row, std::int64_t n) {
      for (std::int64_t j = 0; j < n; ++j) row[j] = 2.0f * row[j] + 1.0f;
    };
    const RowsDone finish(twicePlusOne);
    packedGemm(c.m, c.alpha, a.data(), aRow, aCol, packed, c.beta, out.data(), cRow, cCol,
               c.bias ? bias.data() : nullptr, c.finish ? &finish : nullptr, c.silu);
  }
  int failures = 0;
  for (std::int64_t i = 0; i < c.m && failures < 5; ++i)
    for (std::int64_t j = 0; j < c.n && failures < 5; ++j) {
      double sum = 0, magnitude = 0;
      for (std::int64_t p = 0; p < c.k; ++p) {
        const double term = static_cast<double>(a[static_cast<std::size_t>(i * aRow + p * aCol)]) *
                            b[static_cast<std::size_t>(p * bRow + j * bCol)];
        sum += term;
        magnitude += std::fabs(term);
      }
      const std::size_t at = static_cast<std::size_t>(i * cRow + j * cCol);
      const double added = c.bias ? bias[static_cast<std::size_t>(j)] : 0.0;
      double expected = c.alpha * sum + added + c.beta * static_cast<double>(start[at]);
      double tolerance = 1e-6 * (std::fabs(c.alpha) * magnitude + std::fabs(added) + std::fabs(c.beta * start[at])) *
                             std::max(1.0, std::sqrt(static_cast<double>(c.k))) +
                         1e-30;
      if (c.silu) {
        // silu's slope stays below 1.1; its own rounding adds a few units.
        expected = expected / (1.0 + std::exp(-expected));
        tolerance = 1.1 * tolerance + 4e-7 * std::fabs(expected) + 1e-30;
      }
      if (c.finish) {
        expected = 2.0 * expected + 1.0;
        tolerance = 2.0 * tolerance + 1e-7;
      }
      if (!(std::fabs(out[at] - expected) <= tolerance)) {
        ADD_FAILURE() << "C(" << i << ", " << j << ") = " << out[at] << ", expected " << expected;
        ++failures;
      }
    }
}

TEST(PackedGemm, AgreesWithFloat64OnOddShapesAndLayouts) {
  const std::vector<Case> cases = {
      // A single value; a single row (a decoder step) and a single column.
      {1, 1, 1, false, false, false, 1.0f, 0.0f},
      {1, 77, 45, false, true, false, 1.0f, 0.0f},
      {1, 77, 45, true, true, false, 1.0f, 1.0f},
      {19, 1, 45, false, false, false, 1.0f, 0.0f},
      // k = 1: an outer product.
      {9, 40, 1, false, false, false, 1.0f, 0.0f},
      {9, 40, 1, true, true, true, 2.0f, 1.0f},
      // Rows, columns and depth all past a tile, a panel and a depth block.
      {13, 70, 300, false, false, false, 1.0f, 0.0f},
      {13, 70, 300, true, false, false, 1.0f, 0.0f},
      {13, 70, 300, false, true, false, 0.5f, 1.0f},
      {13, 70, 300, true, true, true, 1.0f, 1.0f},
      // A bias per column, stored with the sums (partial panels and Cᵀ too).
      {13, 70, 300, false, true, false, 0.5f, 0.0f, true},
      {13, 70, 300, true, true, true, 1.0f, 1.0f, true},
      {1, 77, 45, false, true, false, 1.0f, 0.0f, true},
      {47, 33, 513, false, true, false, 0.125f, 0.0f},
      {3, 129, 257, false, true, true, 1.0f, 0.0f},
      // Exact multiples of every tile size the versions use.
      {48, 64, 256, false, true, false, 1.0f, 0.0f},
      // Large enough to be split over the runtime's threads.
      {70, 300, 600, false, true, false, 1.0f, 1.0f},
      {188, 96, 640, true, false, true, 1.0f, 0.0f},
      // More rows than columns: split by rows, each part copying its own (a
      // short last tile), with a bias; and C written transposed, split by panels.
      {190, 70, 300, false, true, false, 1.0f, 1.0f, true},
      {190, 70, 300, false, true, true, 1.0f, 1.0f, true},
      // A grid of groups of rows times groups of panels over one shared copy of A.
      {188, 300, 600, false, true, false, 1.0f, 0.0f, true},
      // Each finished row run through a function once, on a single row, over
      // two depth blocks, split by rows and in a grid, and over many groups
      // of panels.
      {1, 77, 45, false, true, false, 1.0f, 0.0f, true, true},
      {13, 70, 300, false, true, false, 0.5f, 1.0f, false, true},
      {190, 70, 300, false, true, false, 1.0f, 1.0f, true, true},
      {188, 300, 600, false, true, false, 1.0f, 0.0f, true, true},
      {5, 1000, 1100, false, true, false, 1.0f, 1.0f, false, true},
      // Several groups of panels, each over several depth blocks whose sums
      // so far are kept apart from C: C added to, a bias, and C transposed.
      {600, 300, 600, false, true, false, 1.0f, 1.0f, true},
      {600, 300, 600, false, true, true, 0.5f, 1.0f, true},
      // Operands past what a thread keeps for packing per call: B packed a
      // group of columns at a time; A read where it lies when one or two
      // panels read it, else a band of rows at a time, each copied into
      // tiles (with a bias and finished rows, and A and C transposed).
      {5, 1000, 1100, false, true, false, 1.0f, 1.0f},
      {1100, 40, 1000, false, true, false, 1.0f, 0.0f},
      {1100, 100, 1000, false, true, false, 1.0f, 1.0f, true, true},
      {1100, 100, 1000, true, true, true, 0.5f, 1.0f, true},
  };
  {
    const FloatKernelsOnly floats;
    for (const GemmKernels* kernels : runnableKernels())
      for (const Case& c : cases) check(*kernels, c, false);
    for (const Case& c : cases)
      if (!c.bias && !c.finish && !c.silu) check(gemmKernels(), c, true);
  }
  if (!tileUnitHere()) return;
  // On the tile unit: the products of enough rows, the others as above; B
  // as floats and as halves (split into three parts or two).
  const TileUnitOn on;
  const auto b = randomValues(64 * 40, 2);
  EXPECT_TRUE(amxTakes(188, PackedMatrix(gemmKernels(), b.data(), 40, 64, 64, 1)));
  EXPECT_FALSE(amxTakes(13, PackedMatrix(gemmKernels(), b.data(), 40, 64, 64, 1)));
  for (const Case& c : cases) {
    check(gemmKernels(), c, false);
    check(gemmKernels(), c, false, true);
    if (!c.bias && !c.finish && !c.silu) check(gemmKernels(), c, true);
  }
}

TEST(PackedGemm, SiluAsTheSumsAreStored) {
  // {m, n, k, Aᵀ, Bᵀ, Cᵀ, alpha, beta, bias, finish, silu}
  const std::vector<Case> cases = {
      // Partial tiles and a partial last panel, over several depth blocks.
      {13, 70, 300, false, true, false, 0.5f, 0.0f, true, false, true},
      // One row; one depth block; no depth at all (the bias alone).
      {1, 77, 45, false, true, false, 1.0f, 0.0f, true, false, true},
      {4, 40, 0, false, true, false, 1.0f, 0.0f, true, false, true},
      // Onto C (a residual) over whole panels, then each row finished.
      {48, 64, 600, false, true, false, 1.0f, 1.0f, true, true, true},
      // Split over threads in a grid.
      {188, 300, 600, true, true, false, 1.0f, 0.0f, true, false, true},
  };
  {
    const FloatKernelsOnly floats;
    for (const GemmKernels* kernels : runnableKernels())
      for (const Case& c : cases) check(*kernels, c, false);
  }
  if (tileUnitHere()) {
    const TileUnitOn on;
    for (const Case& c : cases) check(gemmKernels(), c, false, true);
  }
  // Onto C with a partial last panel, C's share would come after the silu.
  const auto b = randomValues(70 * 30, 2);
  const PackedMatrix packed(gemmKernels(), b.data(), 30, 70, 70, 1);
  std::vector<float> a(13 * 30, 0.5f), out(13 * 70, 0.0f);
  EXPECT_THROW(packedGemm(13, 1.0f, a.data(), 30, 1, packed, 1.0f, out.data(), 70, 1, nullptr, nullptr, true),
               std::logic_error);
}

// The split decides which thread computes which values, never a value:
// every thread count gives the same bits, on grids, splits by rows and
// long operands that go a band of rows at a time, on the float kernels and
// on the tile unit.
TEST(PackedGemm, EveryThreadCountGivesTheSameBits) {
  struct Shape {
    std::int64_t m, n, k;
  };
  const int before = mlrt::threadCount();
  for (const bool tileUnit : tileUnitSettings())
    for (const Shape s : {Shape{188, 1024, 1024}, Shape{47, 2048, 300}, Shape{190, 70, 300}, Shape{600, 160, 1800},
                          Shape{1100, 100, 1000}, Shape{600, 2048, 512}}) {
      SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
                   (tileUnit ? " on the tile unit" : ""));
      const bool wasOn = useAmxProducts(tileUnit);
      const auto a = randomValues(static_cast<std::size_t>(s.m * s.k), 5);
      const auto b = randomValues(static_cast<std::size_t>(s.k * s.n), 6);
      const auto bias = randomValues(static_cast<std::size_t>(s.n), 7);
      const PackedMatrix packed(gemmKernels(), b.data(), s.k, s.n, 1, s.k);
      std::vector<float> first;
      for (const int threads : {1, 2, 3, 8}) {
        mlrt::setThreadCount(threads);
        std::vector<float> c(static_cast<std::size_t>(s.m * s.n), 1.0f);
        packedGemm(s.m, 1.0f, a.data(), s.k, 1, packed, 0.5f, c.data(), s.n, 1, bias.data());
        if (first.empty())
          first = c;
        else
          EXPECT_EQ(c, first) << threads << " threads";
      }
      useAmxProducts(wasOn);
    }
  mlrt::setThreadCount(before);
}

// A product's result written in the kernel's tiles of rows, and a product
// that reads its A from them, give the bits of the same products over rows:
// partial tiles, panels and depth blocks, one row, a grid over threads, and
// an A long enough to go a band of rows at a time. The tiles hold each row's
// values where tiledIndex says, and turn back into the rows they came from.
TEST(PackedGemm, TilesOfRowsGiveTheBitsOfRows) {
  struct Shape {
    std::int64_t m, n, k;
  };
  // Tiles go between the float kernels' products only.
  const FloatKernelsOnly floats;
  EXPECT_TRUE(handsOverInTiles(188, 1024));
  const int before = mlrt::threadCount();
  for (const Shape s : {Shape{29, 100, 300}, Shape{1, 40, 30}, Shape{188, 256, 1030}, Shape{300, 96, 4000}}) {
    const auto a = randomValues(static_cast<std::size_t>(s.m * s.k), 11);
    const auto b = randomValues(static_cast<std::size_t>(s.k * s.n), 12);
    const auto bias = randomValues(static_cast<std::size_t>(s.n), 13);
    const auto start = randomValues(static_cast<std::size_t>(s.m * s.n), 14);
    const PackedMatrix packed(gemmKernels(), b.data(), s.k, s.n, 1, s.k);
    std::vector<float> tiledA(a.size()), back(a.size());
    toTiledRows(a.data(), s.m, s.k, s.k, tiledA.data());
    for (const std::int64_t i : {std::int64_t{0}, s.m / 2, s.m - 1})
      for (const std::int64_t p : {std::int64_t{0}, s.k - 1})
        ASSERT_EQ(tiledA[static_cast<std::size_t>(tiledIndex(i, p, s.m, s.k))],
                  a[static_cast<std::size_t>(i * s.k + p)]);
    fromTiledRows(tiledA.data(), s.m, s.k, back.data());
    ASSERT_EQ(back, a);
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) + " on " +
                   std::to_string(threads) + " threads, tiles of " + std::to_string(tiledRowsHeight()));
      mlrt::setThreadCount(threads);
      // Through silu, as a feed-forward layer's first product, or not.
      for (const bool silu : {true, false}) {
        std::vector<float> rows(start), fromA(start), tiledC(start), fromC(start.size());
        packedGemm(s.m, 1.0f, a.data(), s.k, 1, packed, 0.0f, rows.data(), s.n, 1, bias.data(), nullptr, silu);
        packedGemm(s.m, 1.0f, tiledA.data(), 0, 0, packed, 0.0f, fromA.data(), s.n, 1, bias.data(), nullptr, silu,
                   {.a = true});
        EXPECT_EQ(fromA, rows) << "A in tiles" << (silu ? ", silu" : "");
        packedGemm(s.m, 1.0f, a.data(), s.k, 1, packed, 0.0f, tiledC.data(), 0, 0, bias.data(), nullptr, silu,
                   {.c = true});
        fromTiledRows(tiledC.data(), s.m, s.n, fromC.data());
        EXPECT_EQ(fromC, rows) << "C in tiles" << (silu ? ", silu" : "");
      }
    }
  }
  mlrt::setThreadCount(before);
  // Tiles of C are written whole: no rows to finish, nothing of C to add.
  const auto b = randomValues(64 * 30, 2);
  const PackedMatrix packed(gemmKernels(), b.data(), 30, 64, 64, 1);
  std::vector<float> a(13 * 30, 0.5f), out(13 * 64, 0.0f);
  const auto nothing = [](float*, std::int64_t) {};
  const RowsDone done(nothing);
  EXPECT_THROW(
      packedGemm(13, 1.0f, a.data(), 30, 1, packed, 0.0f, out.data(), 0, 0, nullptr, &done, false, {.c = true}),
      std::logic_error);
  EXPECT_THROW(
      packedGemm(13, 1.0f, a.data(), 30, 1, packed, 1.0f, out.data(), 0, 0, nullptr, nullptr, false, {.c = true}),
      std::logic_error);
}

// A long product goes a band of rows at a time, the bands' parts in one job
// over the threads: a failure in one row's finishing step reaches the caller
// once every part has ended, and the next product runs as before.
TEST(PackedGemm, AFailureInALongProductReachesTheCaller) {
  const int before = mlrt::threadCount();
  for (const bool tileUnit : tileUnitSettings()) {
    SCOPED_TRACE(tileUnit ? "on the tile unit" : "on the float kernels");
    const bool wasOn = useAmxProducts(tileUnit);
    mlrt::setThreadCount(8);
    const std::int64_t m = 1100, n = 100, k = 1000;
    const auto a = randomValues(static_cast<std::size_t>(m * k), 5);
    const auto b = randomValues(static_cast<std::size_t>(k * n), 6);
    const PackedMatrix packed(gemmKernels(), b.data(), k, n, 1, k);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    // In the second of five bands: the fourth takes over its storage.
    const auto failing = [&](float* row, std::int64_t) {
      if ((row - c.data()) / n == 300) throw std::runtime_error("row 300");
    };
    const RowsDone done(failing);
    EXPECT_THROW(packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, c.data(), n, 1, nullptr, &done), std::runtime_error);
    packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, c.data(), n, 1);
    mlrt::setThreadCount(1);
    std::vector<float> alone(c.size());
    packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, alone.data(), n, 1);
    EXPECT_EQ(c, alone);
    useAmxProducts(wasOn);
  }
  mlrt::setThreadCount(before);
}

std::vector<float> halfValues(std::size_t count, unsigned seed) {
  auto v = randomValues(count, seed);
  for (float& x : v) x = roundToHalf(x);
  return v;
}

// Weights that are all halves (stored as fp16) are held as halves, in any
// layout, and give the bits that the same values held as floats give; one
// value that is no half keeps them all floats.
TEST(PackedGemm, HalfPanelsAndOtherLayoutsGiveTheSameBits) {
  struct Shape {
    std::int64_t m, n, k;
  };
  // The tile unit splits halves into fewer parts than floats.
  const FloatKernelsOnly floats;
  for (const GemmKernels* kernels : runnableKernels()) {
    const std::int64_t width = kernels->panelWidth;
    // Partial tiles over several depth blocks; the last panel partial; one
    // row; large enough to be split over threads (in whole parts of two
    // panels when interleaved). With the processor's own kernel, also an A
    // long enough that the halves (half the bytes to read again) go a band
    // of rows at a time where the floats do not.
    std::vector<Shape> shapes = {Shape{13, 4 * width, 300}, Shape{1, 3 * width + 5, 45}, Shape{190, 8 * width, 600}};
    if (kernels == &gemmKernels()) shapes.push_back(Shape{25 * kernels->tileRows, 64 * width, 1024});
    for (const Shape s : shapes) {
      SCOPED_TRACE(std::string(kernels->name) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                   std::to_string(s.k));
      const auto a = randomValues(static_cast<std::size_t>(s.m * s.k), 8);
      auto b = halfValues(static_cast<std::size_t>(s.k * s.n), 9);
      const auto bias = randomValues(static_cast<std::size_t>(s.n), 10);
      const auto product = [&](const PackedMatrix& packed) {
        std::vector<float> c(static_cast<std::size_t>(s.m * s.n), 0.5f);
        packedGemm(s.m, 1.0f, a.data(), s.k, 1, packed, 1.0f, c.data(), s.n, 1, bias.data());
        return c;
      };
      // Bᵀ stored, as a linear's weight is.
      const PackedMatrix floats(*kernels, b.data(), s.k, s.n, 1, s.k);
      const auto expected = product(floats);
      const PackedMatrix halves(*kernels, b.data(), s.k, s.n, 1, s.k, {.halfWhereExact = true});
      EXPECT_TRUE(halves.half());
      EXPECT_EQ(halves.bytes(), floats.bytes() / 2);
      EXPECT_EQ(product(halves), expected);
      const PackedMatrix whole(*kernels, b.data(), s.k, s.n, 1, s.k, {.halfWhereExact = true, .wholePanels = true});
      EXPECT_EQ(product(whole), expected);
      if (s.n % (2 * width) == 0) {
        const PackedMatrix paired(*kernels, b.data(), s.k, s.n, 1, s.k, {.interleavedParts = 2});
        EXPECT_EQ(paired.column(1), s.n / 2);
        EXPECT_EQ(product(paired), expected);
      }
      b[static_cast<std::size_t>(s.k * s.n / 2)] += 1e-4f;
      const PackedMatrix mixed(*kernels, b.data(), s.k, s.n, 1, s.k, {.halfWhereExact = true});
      EXPECT_FALSE(mixed.half());
    }
  }
}

// An infinity or NaN in A or B gives on the tile unit what the float
// kernels give (split into parts, an infinity would meet a zero part of the
// other operand and give NaN), and values far below 1 keep their bits.
TEST(PackedGemm, TheTileUnitKeepsInfinitiesNaNAndSmallValues) {
  if (!tileUnitHere()) GTEST_SKIP() << "no tile unit here";
  const std::int64_t m = 100, n = 640, k = 70;
  const int before = mlrt::threadCount();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  auto a = randomValues(static_cast<std::size_t>(m * k), 21);
  a[3 * k + 5] = inf;
  a[7 * k + 9] = nan;
  a[11 * k + 2] = -inf;
  // A row of tiny values: their parts stay normal floats down to 2^-110.
  for (std::int64_t p = 0; p < k; ++p) a[static_cast<std::size_t>(20 * k + p)] *= 0x1p-100f;
  // One thread, which finds it as it splits A; two, whose parts split A
  // together first; eight, whose parts split their own rows after A was
  // looked through.
  for (const int threads : {1, 2, 8})
    for (const bool halves : {false, true}) {
      SCOPED_TRACE(std::string(halves ? "B as halves" : "B as floats") + " on " + std::to_string(threads) + " threads");
      mlrt::setThreadCount(threads);
      auto b = randomValues(static_cast<std::size_t>(k * n), 22);
      for (float& x : b) x = roundToHalf(x);
      b[static_cast<std::size_t>(30 * n + 4)] = inf;
      if (!halves) b[static_cast<std::size_t>(31 * n + 6)] = 1.0f + 0x1p-20f;  // not a half
      const PackedMatrix packed(gemmKernels(), b.data(), k, n, n, 1, {.halfWhereExact = true});
      ASSERT_EQ(packed.half(), halves);
      std::vector<float> floats(static_cast<std::size_t>(m * n)), tiles(floats.size());
      {
        const FloatKernelsOnly only;
        packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, floats.data(), n, 1);
      }
      {
        const TileUnitOn on;
        packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, tiles.data(), n, 1);
      }
      int failures = 0;
      for (std::size_t i = 0; i < floats.size() && failures < 5; ++i) {
        const float x = floats[i], y = tiles[i];
        const bool same = std::isnan(x)   ? std::isnan(y)
                          : std::isinf(x) ? x == y
                                          : std::fabs(x - y) <= 1e-5f * std::max(1.0f, std::fabs(x)) &&
                                                (i / n != 20 || std::fabs(x - y) <= 1e-5f * std::fabs(x));
        if (!same) {
          ADD_FAILURE() << "C(" << i / n << ", " << i % n << ") = " << y << ", the float kernels give " << x;
          ++failures;
        }
      }
      // The infinities reach their rows and column.
      EXPECT_TRUE(std::isinf(tiles[3 * n]));
      EXPECT_TRUE(std::isnan(tiles[7 * n]));
      EXPECT_TRUE(std::isinf(tiles[1 * n + 4]) || std::isnan(tiles[1 * n + 4]));
    }
  mlrt::setThreadCount(before);
}

// Packing hands over the stretches of B it has read, together all of B once:
// B stored transposed (a linear's weight) a panel at a time, B stored by rows
// (a matmul's) a stripe of rows at a time across all panels, in floats and
// in halves, with interleaved parts. Packed that way, B gives the same
// products.
TEST(PackedGemm, PackingHandsOverTheStretchesOfBItHasRead) {
  const GemmKernels& kernels = gemmKernels();
  const std::int64_t width = kernels.panelWidth, k = 300, m = 5;
  const auto a = randomValues(static_cast<std::size_t>(m * k), 15);
  for (const std::int64_t n : {8 * width, 3 * width + 5}) {
    const auto floats = randomValues(static_cast<std::size_t>(k * n), 13);
    const auto halves = halfValues(static_cast<std::size_t>(k * n), 14);
    for (const PackLayout& base :
         {PackLayout{}, PackLayout{.halfWhereExact = true}, PackLayout{.wholePanels = true, .interleavedParts = 4}}) {
      if (base.interleavedParts > 1 && n % (base.interleavedParts * width) != 0) continue;
      for (const auto* b : {&floats, &halves}) {
        // Bᵀ stored (element (p, j) at j * k + p), then B by rows.
        for (const bool transposed : {true, false}) {
          SCOPED_TRACE(std::to_string(n) + (b == &halves ? " halves" : " floats") +
                       (transposed ? " transposed" : " by rows"));
          const std::int64_t rowStride = transposed ? 1 : n, colStride = transposed ? k : 1;
          std::mutex mutex;
          std::vector<int> covered(static_cast<std::size_t>(k * n), 0);
          PackLayout layout = base;
          layout.panelPacked = [&](const float* first, std::int64_t count) {
            std::lock_guard lock(mutex);
            for (std::int64_t i = first - b->data(); i < first - b->data() + count; ++i) ++covered[i];
          };
          const PackedMatrix handing(kernels, b->data(), k, n, rowStride, colStride, layout);
          EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), k * n);
          const PackedMatrix plain(kernels, b->data(), k, n, rowStride, colStride, base);
          EXPECT_EQ(handing.half(), plain.half());
          const auto product = [&](const PackedMatrix& packed) {
            std::vector<float> c(static_cast<std::size_t>(m * n));
            packedGemm(m, 1.0f, a.data(), k, 1, packed, 0.0f, c.data(), n, 1);
            return c;
          };
          EXPECT_EQ(product(handing), product(plain));
        }
      }
    }
  }
}

// Every finite half, subnormals and infinities included, as the one row of
// B times 1: each version widens it to the float it is.
TEST(PackedGemm, EveryHalfIsWidenedExactly) {
  std::vector<float> b;
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits)
    if ((bits & 0x7c00) != 0x7c00 || (bits & 0x3ff) == 0) b.push_back(halfToFloat(static_cast<std::uint16_t>(bits)));
  const auto n = static_cast<std::int64_t>(b.size());
  for (const GemmKernels* kernels : runnableKernels()) {
    SCOPED_TRACE(kernels->name);
    const PackedMatrix packed(*kernels, b.data(), 1, n, n, 1, {.halfWhereExact = true});
    ASSERT_TRUE(packed.half());
    const float one = 1.0f;
    std::vector<float> c(b.size());
    packedGemm(1, 1.0f, &one, 1, 1, packed, 0.0f, c.data(), n, 1);
    for (std::size_t j = 0; j < b.size(); ++j) ASSERT_EQ(c[j], b[j]) << "value " << j;
  }
}

// A matrix-vector product over a range of whole panels laid out one after
// another, of halves, of interleaved parts: each panel's values in its own
// columns.
TEST(PackedGemm, MatrixVectorProductsOverARangeOfPanels) {
  for (const GemmKernels* kernels : runnableKernels()) {
    SCOPED_TRACE(kernels->name);
    const std::int64_t width = kernels->panelWidth, k = 600, n = 8 * width;
    const auto x = randomValues(static_cast<std::size_t>(k), 11);
    const auto b = halfValues(static_cast<std::size_t>(k * n), 12);
    for (const PackLayout& layout : {PackLayout{}, PackLayout{.halfWhereExact = true, .wholePanels = true},
                                     PackLayout{.wholePanels = true, .interleavedParts = 4}}) {
      const PackedMatrix packed(*kernels, b.data(), k, n, n, 1, layout);
      std::vector<float> y(static_cast<std::size_t>(3 * width), 1.0f);
      packedGemvAdd(x.data(), packed, 2, 5, y.data());
      for (std::int64_t j = 2; j < 5; ++j)
        for (std::int64_t q = 0; q < width; ++q) {
          double sum = 1.0, magnitude = 1.0;
          for (std::int64_t p = 0; p < k; ++p) {
            const double term =
                double{x[static_cast<std::size_t>(p)]} * b[static_cast<std::size_t>(p * n + packed.column(j) + q)];
            sum += term;
            magnitude += std::fabs(term);
          }
          EXPECT_NEAR(y[static_cast<std::size_t>((j - 2) * width + q)], sum, 1e-6 * magnitude * std::sqrt(double(k)))
              << "panel " << j << " column " << q;
        }
    }
  }
}

TEST(PackedGemm, PackedPanelsArePaddedWithZeros) {
  for (const GemmKernels* kernels : runnableKernels()) {
    SCOPED_TRACE(kernels->name);
    const std::int64_t k = 3, n = kernels->panelWidth + 1;
    const auto b = randomValues(static_cast<std::size_t>(k * n), 4);
    const PackedMatrix packed(*kernels, b.data(), k, n, n, 1);
    ASSERT_EQ(packed.panels(), 2);
    EXPECT_EQ(packed.bytes(), static_cast<std::size_t>(2 * kernels->panelWidth * k) * sizeof(float));
    for (std::int64_t p = 0; p < k; ++p) {
      EXPECT_EQ(packed.block(1, 0)[p * kernels->panelWidth], b[static_cast<std::size_t>(p * n + n - 1)]);
      for (int q = 1; q < kernels->panelWidth; ++q) EXPECT_EQ(packed.block(1, 0)[p * kernels->panelWidth + q], 0.0f);
    }
  }
}

}  // namespace
}  // namespace mlrt::detail
