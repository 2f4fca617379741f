// The linkage routine and the cut against python3-fastcluster and scipy on
// random unit vectors: the same merge heights, and on trees without
// inversions the same partitions as fcluster at the cut distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <unistd.h>

#include "support/PythonPeer.hpp"
#include "vocalith/offline_diarization/AHCClustering.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Reads a whole binary file as native-endian values of T. The element count is the file size
// divided by sizeof(T), so trailing bytes too few for one more value are dropped. T must match the
// type the file was written with. file_size throws when the file does not exist, which fails the
// test.
template <typename T>
std::vector<T> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<T> values(static_cast<std::size_t>(fs::file_size(path)) / sizeof(T));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

// Two labelings describe the same partition.
bool samePartition(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  if (a.size() != b.size()) return false;
  // One map per direction is needed. With a = 0,0,1 and b = 5,5,5, ab accepts every pair, and only
  // ba sees at the third item that 5 already stands for 0.
  std::map<std::int64_t, std::int64_t> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // emplace leaves an existing entry alone and returns it, so the comparison is with the first
    // label paired with a[i].
    if (ab.emplace(a[i], b[i]).first->second != b[i]) return false;
    if (ba.emplace(b[i], a[i]).first->second != a[i]) return false;
  }
  return true;
}

}  // namespace

TEST(FastclusterAgreement, HeightsAndCuts) {
  const testsupport::PythonPeer python = testsupport::findPython({"numpy", "scipy", "fastcluster"});
  if (!python.program) GTEST_SKIP() << python.missing;
  const fs::path folder = fs::temp_directory_path() / ("vocalith-fastcluster-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::vector<std::size_t> sizes = {2, 3, 7, 40, 150, 400};
  constexpr std::size_t kDims = 256;
  const std::vector<double> thresholds = {0.3, 0.6, 0.9};

  // A set's index here is also the number in its file name, and the second half finds the .heights
  // and .labels files by it.
  std::vector<std::vector<std::vector<double>>> sets;
  std::vector<std::string> arguments = {
      python.program->string(),
      std::string(MURMELO_SOURCE_DIR) + "/Vocalith/tests/offline_diarization/fastcluster_reference.py"};
  std::mt19937 random(2024);
  std::normal_distribution<double> normal;
  for (unsigned seed = 0; seed < 3; ++seed) {
    for (std::size_t n : sizes) {
      // Random directions, a few of them near each other so that clusters form.
      std::vector<std::vector<double>> points;
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> v(kDims);
        // Every third point is a slightly disturbed copy of its predecessor; i is at least 2 here,
        // so points[i - 1] exists.
        if (i % 3 == 2) {
          v = points[i - 1];
          for (double& x : v) x += 0.05 * normal(random);
        } else {
          for (double& x : v) x = normal(random);
        }
        double s = 0;
        for (double x : v) s += x * x;
        for (double& x : v) x /= std::sqrt(s);
        points.push_back(std::move(v));
      }
      const fs::path file = folder / ("set-" + std::to_string(sets.size()));
      // The stream closes at the end of each loop pass, so every file is fully written before the
      // Python program starts.
      std::ofstream out(file, std::ios::binary);
      const std::int64_t header[2] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(kDims)};
      out.write(reinterpret_cast<const char*>(header), sizeof header);
      for (const auto& v : points) out.write(reinterpret_cast<const char*>(v.data()), kDims * sizeof(double));
      arguments.push_back(file.string());
      sets.push_back(std::move(points));
    }
  }
  arguments.push_back("--");
  // std::to_string keeps six decimals, enough for 0.3, 0.6 and 0.9; a finer threshold would reach
  // Python rounded and the two cuts would differ.
  for (double t : thresholds) arguments.push_back(std::to_string(t));
  testsupport::runProgram(arguments);

  const AHCClustering ahc;
  std::size_t compared = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto& points = sets[s];
    const std::size_t n = points.size();
    std::vector<double> flat;
    for (const auto& v : points) flat.insert(flat.end(), v.begin(), v.end());
    // n points give n - 1 merges of four numbers each, with the height at index 2 of each row.
    std::vector<double> linkage(4 * (n - 1));
    ASSERT_EQ(centroidLinkageCluster(flat.data(), n, kDims, linkage.data(), linkage.size()), 0);
    std::vector<double> ours;
    for (std::size_t r = 0; r + 1 < n; ++r) ours.push_back(linkage[4 * r + 2]);
    // This must be asked before the sort below, which would make every tree look monotone.
    const bool monotone = std::is_sorted(ours.begin(), ours.end());
    std::vector<double> theirs = readAll<double>(folder / ("set-" + std::to_string(s) + ".heights"));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs[i], 1e-9) << "set " << s;

    if (!monotone) continue;
    const std::vector<std::int64_t> labels = readAll<std::int64_t>(folder / ("set-" + std::to_string(s) + ".labels"));
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
      // The labels file holds n labels for each threshold, one block after the other in the order
      // of the arguments.
      const std::vector<std::int64_t> reference(labels.begin() + static_cast<std::ptrdiff_t>(t * n),
                                                labels.begin() + static_cast<std::ptrdiff_t>((t + 1) * n));
      EXPECT_TRUE(samePartition(ahc.cluster(points, thresholds[t]), reference))
          << "set " << s << " at " << thresholds[t];
      ++compared;
    }
  }
  // Guards against a run that skips nearly every cut. The three two-point sets have a single merge
  // and give 9 comparisons; 12 requires a fourth monotone tree.
  EXPECT_GE(compared, 12u);  // small trees have no inversions
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
