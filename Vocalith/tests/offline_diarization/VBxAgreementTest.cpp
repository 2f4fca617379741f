// The VBx iteration against a numpy transcription of its equations on
// random features: the same responsibilities, weights and ELBO history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/PythonPeer.hpp"
#include "vocalith/offline_diarization/VBxClustering.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// The bytes are raw doubles with no header or length, so the reader has to know the shapes. The
// stream is a temporary, so it is closed by the end of the statement and the data is on disk
// before the Python process starts.
void write(const fs::path& path, const std::vector<double>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
}

// The element count comes from the file size, so a result of the wrong length shows up in the size
// check of expectClose.
std::vector<double> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<double> values(static_cast<std::size_t>(fs::file_size(path)) / 8);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
  return values;
}

// The tolerance is relative above magnitude 1 and absolute below it: for a reference of -5000 it
// is 5e-6, for 0.01 it is 1e-9. The first mismatch leaves this helper only; the test goes on to
// its next comparison.
void expectClose(const std::vector<double>& ours, const std::vector<double>& theirs, const char* what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_NEAR(ours[i], theirs[i], 1e-9 * std::max(1.0, std::fabs(theirs[i]))) << what << " " << i;
  }
}

}  // namespace

TEST(VBxAgreement, MatchesNumpy) {
  const testsupport::PythonPeer python = testsupport::findPython({"numpy"});
  if (!python.program) GTEST_SKIP() << python.missing;
  constexpr std::int64_t n = 200, d = 128, k = 4, iterations = 20;
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.1, 3.0);
  std::vector<double> x(n * d), psi(d), gamma(n * k, 0.0);
  for (std::int64_t t = 0; t < n; ++t) {
    // Frame t gets 1.5 added in the dimensions where j % 4 equals t % 4, which gives four
    // separable kinds of frame.
    for (std::int64_t j = 0; j < d; ++j) x[t * d + j] = normal(random) + (t % k == j % k ? 1.5 : 0.0);
    // Each row starts one-hot in a random column, unrelated to the frame's kind, so the iterations
    // have real work to do.
    gamma[t * k + static_cast<std::int64_t>(random() % k)] = 1.0;
  }
  for (double& p : psi) p = uniform(random);
  // The process id keeps parallel test runs out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("vocalith-vbx-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  write(folder / "x.f64", x);
  write(folder / "psi.f64", psi);
  write(folder / "gamma.f64", gamma);
  // A tolerance below any change: all twenty iterations run.
  testsupport::runProgram({python.program->string(),
                           std::string(MURMELO_SOURCE_DIR) + "/Vocalith/tests/offline_diarization/vbx_reference.py",
                           folder.string(), std::to_string(n), std::to_string(d), std::to_string(k),
                           std::to_string(iterations), "1e-300", "0.07", "0.8", "7"});
  // These arguments must stay equal to those passed to the script, or the two sides compute
  // different problems.
  const auto ours = VBxClustering::iterate(x, n, d, psi, gamma, k, iterations, 1e-300, 0.07, 0.8, 7.0);
  EXPECT_EQ(ours.elbos.size(), 20u);
  expectClose(ours.gamma, read(folder / "gamma.out.f64"), "gamma");
  expectClose(ours.pi, read(folder / "pi.out.f64"), "pi");
  expectClose(ours.elbos, read(folder / "elbos.out.f64"), "elbo");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
