// The Qwen3 front end: frame counts, silence, the dynamic-range floor, and
// the filter bank and frames against python3-torch and python3-torchaudio.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "recognizers/RecognizerTestSupport.hpp"
#include "vocalith/recognizers/WhisperMelSpectrogram.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace fs = std::filesystem;

namespace {

// The file holds the raw floats with no header, in the host's byte order. The script reads them
// back with numpy as little-endian four-byte floats, so both sides agree on a little-endian
// machine.
void writeFloats(const fs::path& file, const std::vector<float>& values) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> readFloats(const fs::path& file) {
  // Opening at the end makes tellg the file size in bytes, which fixes the element count before
  // the seek back to the start.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::vector<float> values(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// Two tones of 220 Hz and 1870 Hz under a slow swell, plus weak noise, so that low and high bands
// and loud and faint frames all take part. The caller's seed fixes the noise, and a rerun gives
// the same samples.
std::vector<float> speechLike(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The swell runs between 0 and 1 three times a second.
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
    samples[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                                0.1 * std::sin(2 * std::numbers::pi * 1870.0 * t))) +
                 noise(generator);
  }
  return samples;
}

TEST(WhisperMelSpectrogramTest, FrameCounts) {
  WhisperMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    std::size_t frames;  // 0: an empty result
  };
  // A frame needs a full hop of 160 samples and a shorter remainder is dropped: 16159 samples are
  // 100 hops and 159 left over, hence 100 frames, while one sample more makes 101.
  for (const Case c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{16000, 100}, Case{16159, 100}, Case{16160, 101}}) {
    const auto rows = mel.compute(std::vector<float>(c.samples, 0.1f));
    if (c.frames == 0) {
      EXPECT_TRUE(rows.empty()) << c.samples;
      continue;
    }
    ASSERT_EQ(rows.size(), 128u) << c.samples;
    for (const auto& row : rows) EXPECT_EQ(row.size(), c.frames) << c.samples;
  }
}

TEST(WhisperMelSpectrogramTest, SilenceAndTheFloor) {
  WhisperMelSpectrogram mel;
  // Zero power is clamped to 1e-10, whose log10 is -10. That is also the maximum, so the floor at
  // -18 does nothing and (-10 + 4) / 4 gives -1.5.
  for (const auto& row : mel.compute(std::vector<float>(4000, 0.0f)))
    for (const float v : row) EXPECT_EQ(v, -1.5f);

  // One loud frame beside silent ones: nothing is below (M - 8 + 4) / 4.
  std::vector<float> samples(1600, 0.0f);
  // The 400 loud samples fill one analysis window exactly, the one starting at 5 * 160 = 800.
  // Windows further away see nothing but zeros and must be lifted to the floor.
  for (std::size_t i = 800; i < 1200; ++i) samples[i] = std::sin(static_cast<float>(i) * 0.3f);
  const auto rows = mel.compute(samples);
  float peak = -1e9f, lowest = 1e9f;
  for (const auto& row : rows)
    for (const float v : row) {
      peak = std::max(peak, v);
      lowest = std::min(lowest, v);
    }
  // peak = (M + 4) / 4, so the floor (M - 8 + 4) / 4 is peak - 2.
  EXPECT_FLOAT_EQ(lowest, peak - 2.0f);
  EXPECT_GT(peak, 0.0f);
  EXPECT_EQ(mel.melFilterbankFlat()[0], 0.0f);  // bin 0 (0 Hz) in the first band
  EXPECT_EQ(mel.hannWindow()[0], 0.0f);
  // A periodic window of 400 peaks at index 200 exactly. A symmetric one would give about 0.999985
  // there, outside the tolerance.
  EXPECT_NEAR(mel.hannWindow()[200], 1.0f, 1e-6);
}

// Skipping in SetUp keeps the test body from running, so python_ is set whenever run is called.
// The scratch folder carries the audio to the script and the references back.
class TorchReference : public ::testing::Test {
 protected:
  void SetUp() override {
    const PythonPeer python = findPython({"torch", "torchaudio"});
    if (!python.program) GTEST_SKIP() << python.missing;
    python_ = *python.program;
  }
  std::string run(const std::string& script, const std::vector<std::string>& arguments) {
    // With -c the script sees the extra arguments from sys.argv[1] onwards.
    std::vector<std::string> command = {python_.string(), "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command);
  }
  ScratchFolder folder_;
  fs::path python_;
};

// One python run (importing torch takes seconds) writes the three references.
TEST_F(TorchReference, MatchesTorchaudioAndTorchStft) {
  // 17234 samples are 107 hops and 114 samples over, so the comparison also covers a tail that
  // fills no frame.
  const std::vector<float> samples = speechLike(16000 + 1234, 3);
  writeFloats(folder_ / "audio.f32", samples);
  writeFloats(folder_ / "silence.f32", std::vector<float>(3200, 0.0f));
  run(R"(
import sys, numpy, torch, torchaudio
folder = sys.argv[1]
fb = torchaudio.functional.melscale_fbanks(n_freqs=201, f_min=0.0, f_max=8000.0, n_mels=128,
                                           sample_rate=16000, norm="slaney", mel_scale="htk")
fb.t().contiguous().numpy().astype("<f4").tofile(folder + "/fbank.f32")
def log_mel(name):
    x = torch.from_numpy(numpy.fromfile(folder + "/" + name + ".f32", dtype="<f4"))
    x = torch.cat([x, torch.zeros(240)])
    stft = torch.stft(x, n_fft=400, hop_length=160, win_length=400,
                      window=torch.hann_window(400, periodic=True), center=False, return_complex=True)
    mel = torch.clamp(fb.t() @ (stft.abs() ** 2), min=1e-10).log10()
    mel = (torch.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    mel.contiguous().numpy().astype("<f4").tofile(folder + "/" + name + ".mel.f32")
log_mel("audio")
log_mel("silence")
)",
      {folder_.path().string()});
  WhisperMelSpectrogram mel;

  // The filter bank: melscale_fbanks(201, 0, 8000, 128, 16000, "slaney", "htk").
  const std::vector<float> bank = readFloats(folder_ / "fbank.f32");  // [128][201]
  ASSERT_EQ(bank.size(), mel.melFilterbankFlat().size());
  for (std::size_t i = 0; i < bank.size(); ++i) {
    // The absolute part carries the zero weights outside each band, and the relative part scales
    // with the weight.
    ASSERT_NEAR(mel.melFilterbankFlat()[i], bank[i], 1e-6f + 1e-5f * std::fabs(bank[i]))
        << "band " << i / 201 << " bin " << i % 201;
  }

  // The frames: torch.stft with a periodic Hann window of 400, hop 160, not
  // centred, 240 zeros appended.
  const std::vector<float> reference = readFloats(folder_ / "audio.mel.f32");
  const auto rows = mel.compute(samples);
  ASSERT_EQ(rows.size(), 128u);
  const std::size_t frames = rows[0].size();
  ASSERT_EQ(frames, samples.size() / 160);
  ASSERT_EQ(reference.size(), 128 * frames);
  float worst = 0;
  // The reference is flat with one band after another, so band m at frame t sits at m * frames +
  // t.
  for (std::size_t m = 0; m < 128; ++m)
    for (std::size_t t = 0; t < frames; ++t) worst = std::max(worst, std::fabs(rows[m][t] - reference[m * frames + t]));
  EXPECT_LT(worst, 1e-4f);

  // Silence: -1.5 on both sides.
  for (const float v : readFloats(folder_ / "silence.mel.f32")) ASSERT_EQ(v, -1.5f);
  for (const auto& row : mel.compute(std::vector<float>(3200, 0.0f)))
    for (const float v : row) ASSERT_EQ(v, -1.5f);
}

}  // namespace
