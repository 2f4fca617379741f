// The LS-EEND feature extraction: row counts of the offline and streaming
// extractors, pieces of any size, the end of a stream, and the base frames
// against python3-torch and python3-torchaudio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "diarization/LSEENDFixtures.hpp"
#include "support/PythonPeer.hpp"
#include "vocalith/diarization/LSEENDFeatures.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
namespace fs = std::filesystem;

namespace {

// Parsed once, on first use, and then shared by the tests as a constant.
const LSEENDModelMetadata& metadata() {
  static const LSEENDModelMetadata m = LSEENDModelMetadata::fromJson(lfx::metadataJson());
  return m;
}

// The fixed seed repeats the same samples on each run, so a failure can be reproduced.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> v(count);
  for (float& x : v) x = normal(random);
  return v;
}

// Starts from a matrix of no rows but the full width of 345, so that rows can be appended to it.
// It does not call finish(); the caller has to do that to end the stream.
LSEENDMatrix pushAll(LSEENDStreamingFeatureExtractor& extractor, const std::vector<float>& samples, std::size_t piece) {
  LSEENDMatrix rows = LSEENDMatrix::empty(345);
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const auto part = std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at));
    rows = rows.appendingRows(extractor.push(part));
  }
  return rows;
}

}  // namespace

TEST(LSEENDFeatures, OfflineRows) {
  const LSEENDOfflineFeatureExtractor extractor(metadata());
  EXPECT_EQ(extractor.config().samplesPerModelFrame(), 800);
  // One sample short of a row gives no rows, but the width stays 345, so the result can still be
  // joined to others.
  const LSEENDMatrix none = extractor.extract(noise(799, 1));
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.columns(), 345);
  const LSEENDMatrix one = extractor.extract(noise(800, 1));
  ASSERT_EQ(one.rows(), 1);
  EXPECT_EQ(one.columns(), 345);
  // Frames −7 … −1 are zeros; frame 0 normalises to 0 in every band.
  for (int i = 0; i < 8 * 23; ++i) EXPECT_EQ(one.values()[static_cast<std::size_t>(i)], 0.0f) << i;
  // Index 8 × 23 = 184 is the first band of frame 1, the first value in the row that is not zero
  // by construction.
  EXPECT_NE(one.values()[8 * 23], 0.0f);
  const std::vector<float> audio = noise(1650, 2);
  EXPECT_EQ(extractor.extract(audio).rows(), 2);
  // The 50 samples after the second full row (2 × 800 = 1600) must not affect the result.
  EXPECT_EQ(extractor.extract(audio), extractor.extract(std::span<const float>(audio).first(1600)));
}

TEST(LSEENDFeatures, StreamingRowsArriveWithTheirRightContext) {
  LSEENDStreamingFeatureExtractor extractor(metadata());
  EXPECT_EQ(extractor.push({}).rows(), 0);
  const std::vector<float> audio = noise(4000, 3);
  EXPECT_EQ(extractor.push(std::span<const float>(audio).first(128)).rows(), 0);
  EXPECT_EQ(extractor.nextSTFTFrame(), 0);
  EXPECT_EQ(extractor.push(std::span<const float>(audio).subspan(128, 1)).rows(), 0);
  EXPECT_EQ(extractor.nextSTFTFrame(), 1);
  // Row 0 reaches up to frame 7, which is centred at 7 × 80 = 560 and needs 128 samples beyond
  // that, 688 in all. Each further row lies ten frames later, so row 1 needs 688 + 800 = 1488.
  EXPECT_EQ(extractor.push(std::span<const float>(audio).subspan(129, 558)).rows(), 0);  // 687 samples
  EXPECT_EQ(extractor.push(std::span<const float>(audio).subspan(687, 1)).rows(), 1);    // 688: row 0
  EXPECT_EQ(extractor.push(std::span<const float>(audio).subspan(688, 799)).rows(), 0);  // 1487
  EXPECT_EQ(extractor.push(std::span<const float>(audio).subspan(1487, 1)).rows(), 1);   // 1488: row 1
  // Only what later rows need is held.
  EXPECT_LE(extractor.heldSamples(), 256);
  // 15 frames are the context of one row, and the 256 samples above are one transform length, so
  // memory does not grow with the stream.
  EXPECT_LE(extractor.heldFrames(), 15);

  LSEENDStreamingFeatureExtractor short_(metadata());
  // 700 samples are past the 688 that row 0 needs, so it is delivered before a full 800 samples
  // have arrived.
  EXPECT_EQ(short_.push(noise(700, 4)).rows(), 1);
  EXPECT_EQ(short_.finish().rows(), 0);  // fewer than 800 samples: no more rows
  EXPECT_EQ(short_.finish().rows(), 0);
  EXPECT_EQ(short_.finish().columns(), 345);
}

TEST(LSEENDFeatures, PiecesOfAnySizeGiveTheOfflineRows) {
  // With a whole number of rows, no partial row is left at the end on which the two extractors
  // could differ.
  const std::vector<float> audio = noise(8000, 5);  // a multiple of 800
  const LSEENDMatrix offline = LSEENDOfflineFeatureExtractor(metadata()).extract(audio);
  ASSERT_EQ(offline.rows(), 10);
  for (std::size_t piece : {std::size_t{1}, std::size_t{17}, std::size_t{800}, audio.size()}) {
    LSEENDStreamingFeatureExtractor extractor(metadata());
    // Row 9 is complete at 9 × 800 + 688 = 7888 samples, so the pushes already deliver all ten
    // rows and finish() must not add another.
    const LSEENDMatrix rows = pushAll(extractor, audio, piece).appendingRows(extractor.finish());
    ASSERT_EQ(rows.rows(), offline.rows()) << piece;
    ASSERT_EQ(rows.columns(), 345);
    for (std::size_t i = 0; i < rows.values().size(); ++i) {
      ASSERT_NEAR(rows.values()[i], offline.values()[i], 1e-5f) << piece << " at " << i;
    }
  }
}

TEST(LSEENDFeatures, BaseFramesMatchTorch) {
  const testsupport::PythonPeer python = testsupport::findPython({"torch", "torchaudio"});
  if (!python.program) GTEST_SKIP() << python.missing;
  const fs::path folder = scratchRoot() / "lseend-torch";
  fs::create_directories(folder);
  const std::vector<float> audio = lfx::speak({{0, 0.1, 0.6}, {2, 0.4, 1.1}}, 1.3);
  std::vector<float> mixed = audio;
  const std::vector<float> n = noise(audio.size(), 6);
  // Noise with a deviation of about 0.05 × 0.1 = 0.005 gives the silent stretches some energy, so
  // the comparison there does not rest on the 1e-10 floor alone.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += 0.05f * n[i];
  // Written as raw 4-byte floats, which the script reads as little-endian. The temporary stream
  // closes with this statement, before Python opens the file.
  std::ofstream(folder / "audio.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(mixed.data()), static_cast<std::streamsize>(mixed.size() * 4));
  // The script transposes its result before writing, so the file holds frame after frame of 23
  // bands, the same order as computeFrameMajor().
  testsupport::runProgram({python.program->string(), "-c", R"(
import sys, numpy, torch, torchaudio
folder = sys.argv[1]
x = torch.from_numpy(numpy.fromfile(folder + "/audio.f32", dtype="<f4"))
power = torch.stft(x, n_fft=256, hop_length=80, win_length=200, window=torch.hann_window(200, periodic=True),
                   center=True, pad_mode="constant", return_complex=True).abs() ** 2
fb = torchaudio.functional.melscale_fbanks(n_freqs=129, f_min=0.0, f_max=4000.0, n_mels=23, sample_rate=8000,
                                           norm="slaney", mel_scale="slaney")
mel = torch.clamp(fb.t() @ power, min=1e-10).log()
mel.t().contiguous().numpy().astype("<f4").tofile(folder + "/mel.f32")
)",
                           folder.string()});
  std::ifstream in(folder / "mel.f32", std::ios::binary);
  std::vector<float> reference(static_cast<std::size_t>(fs::file_size(folder / "mel.f32")) / 4);
  in.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * 4));

  const auto spectrogram = LSEENDFeatureConfig(metadata()).makeSpectrogram();
  // Centre padding matches center=True in the script. The 10400 samples give 1 + 10400 / 80 = 131
  // frames, 3013 values.
  const auto mel = spectrogram->computeFrameMajor(mixed, AudioMelSpectrogram::PaddingMode::center);
  // An ASSERT, because the loop below indexes both arrays by the reference's length.
  ASSERT_EQ(static_cast<std::size_t>(mel.frameCount) * 23, reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_NEAR(mel.features[i], reference[i], 1e-4f) << "frame " << i / 23;
  }
}
