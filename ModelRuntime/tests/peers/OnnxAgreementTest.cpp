// Two real networks, converted from ONNX by onnx2mlrt, give what onnxruntime
// gives: a conformer-style block at the recognizers' width (D=1024, T=188)
// within 1e-4 relative, and the Silero voice-activity network (its 16 kHz
// branch) within 1e-4 absolute, step by step over 100 chunks of speech and
// silence. Skipped, with the reason, where the peers are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Npy.hpp"
#include "OnnxPeer.hpp"
#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each value is widened to double before the comparison; an empty vector gives 0.
double maxAbs(const std::vector<float>& v) {
  double m = 0;
  for (float e : v) m = std::max(m, std::fabs(static_cast<double>(e)));
  return m;
}

// Compares the common prefix only, so a difference in length does not show in the result. The
// conformer test therefore asserts equal shapes before it calls this.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  return m;
}

TEST(OnnxAgreementTest, ConformerBlockWithinOneInTenThousand) {
  if (const std::string missing = peers::missingOnnxPeers(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  peers::writeConformerBlock(dir.path(), 1024, 188);
  const fs::path onnx = dir / "conformer_block.onnx", bundle = dir / "ConformerBlock.mlmodelc";
  peers::convert(onnx, bundle);
  // The same x.npy goes to onnxruntime here and to the converted model below, so any difference
  // comes from the conversion or the runtime and not from the input.
  peers::runOnnx(onnx, {0, {{"x", dir / "x.npy"}}, dir / "onnxruntime", {}, {}});
  const auto expected = npy::read(dir / "onnxruntime" / "y.npy");

  auto model = Model::load(bundle);
  const auto x = npy::read(dir / "x.npy");
  const auto y = model->prediction(DictionaryFeatureProvider({{"x", x}}))->multiArray("y");
  ASSERT_TRUE(y);
  ASSERT_EQ(y->shape(), expected->shape());
  const auto got = y->toFloats(), want = expected->toFloats();
  const double scale = maxAbs(want);
  // The tolerance is proportional to this peak. The floor keeps an almost flat reference from
  // passing as agreement, and keeps the division below away from zero.
  ASSERT_GT(scale, 0.5);
  RecordProperty("relative_difference", std::to_string(maxDifference(got, want) / scale));
  // The bound is relative to the largest expected value, not to each element: with a peak of 2.0,
  // every element may differ by up to 2e-4, small ones included.
  EXPECT_LE(maxDifference(got, want), 1e-4 * scale) << "largest value " << scale;
}

// 16 kHz mono float samples of `text` spoken by espeak-ng.
std::vector<float> speech(const TempDir& dir, const std::string& text) {
  const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
  std::string output;
  // sox runs only when espeak-ng returned 0, since it reads the wav written there. A failure of
  // either gives an empty vector, which the caller turns into a skip.
  if (peers::run({"espeak-ng", "-w", wav.string(), text}, &output) != 0 ||
      peers::run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw",
                  raw.string()},
                 &output) != 0)
    return {};
  // The raw file has no header, so its bytes are read directly as floats. The loop ends at the
  // first incomplete read, and a partial last sample is dropped.
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  return samples;
}

// onnxruntime first runs all the chunks with its stateN fed back as state. The converted model
// then takes the same chunks one at a time with its own state fed back, and each step is compared
// with the reference of the same index.
TEST(OnnxAgreementTest, SileroVoiceActivityStepByStep) {
  if (const std::string missing = peers::missingSilero(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const auto spoken = speech(dir, "The quick brown fox jumps over the lazy dog, and the dog sleeps on.");
  if (spoken.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for the speech (scripts/setup installs them)";
  // 100 chunks of 512 samples: silence, the speech, silence. Each step sees
  // the last 64 samples of the chunk before it, as the package feeds it.
  constexpr int kChunks = 100, kChunk = 512, kContext = 64;
  std::vector<float> audio(static_cast<std::size_t>(kChunks * kChunk), 0.0f);
  const std::size_t at = 20 * kChunk;
  // Speech starts at sample 10240 and is cut at 51200 - 5120 = 46080, so at most 35840 samples
  // (2.24 s) are kept and the last ten chunks stay silent.
  for (std::size_t i = 0; i < spoken.size() && at + i < audio.size() - 10 * kChunk; ++i) audio[at + i] = spoken[i];
  auto chunks = MultiArray::make({kChunks, 1, kChunk + kContext}, DataType::float32);
  for (int c = 0; c < kChunks; ++c)
    for (int i = 0; i < kChunk + kContext; ++i) {
      // Chunk 0 covers samples -64 to 511, where the negative ones become zeros; chunk 1 covers
      // 448 to 1023, repeating the last 64 of chunk 0.
      const int source = c * kChunk - kContext + i;
      chunks->setValue(static_cast<std::int64_t>(c) * (kChunk + kContext) + i,
                       source < 0 ? 0.0 : audio[static_cast<std::size_t>(source)]);
    }
  npy::write(dir / "input.npy", *chunks);
  npy::write(dir / "state.npy", *MultiArray::make({2, 1, 128}, DataType::float32));
  {
    // sr as onnxruntime wants it: an int64 scalar.
    std::ofstream sr(dir / "sr.npy", std::ios::binary);
    std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (), }";
    // Pads with spaces so that the 10 bytes before the header, the header and its newline fill a
    // multiple of 64. Here the text has 55 characters: 129 / 64 * 64 = 128, so 62 spaces are
    // added.
    header.append((10 + header.size() + 1 + 63) / 64 * 64 - 10 - header.size() - 1, ' ');
    header += '\n';
    // The length is given explicitly because the version bytes end in a zero, which would end a C
    // string early.
    sr.write("\x93NUMPY\x01\x00", 8);
    const std::uint16_t length = static_cast<std::uint16_t>(header.size());
    sr.write(reinterpret_cast<const char*>(&length), 2);
    sr << header;
    const std::int64_t rate = 16000;
    sr.write(reinterpret_cast<const char*>(&rate), 8);
  }
  peers::runOnnx(peers::sileroModel(),
                 {1,
                  {{"input", dir / "input.npy"}, {"state", dir / "state.npy"}, {"sr", dir / "sr.npy"}},
                  dir / "onnxruntime",
                  "input",
                  {{"stateN", "state"}}});
  const auto probabilities = npy::read(dir / "onnxruntime" / "output.npy")->toFloats();
  const auto states = npy::read(dir / "onnxruntime" / "stateN.npy")->toFloats();
  // Guards the indexing by chunk in the loop below.
  ASSERT_EQ(probabilities.size(), static_cast<std::size_t>(kChunks));

  const fs::path bundle = dir / "SileroVad.mlmodelc";
  // The shapes are fixed to one step, and sr becomes a constant, so predictions below pass only
  // input and state.
  peers::convert(peers::sileroModel(), bundle,
                 {"--shape", "input=1," + std::to_string(kChunk + kContext), "--shape", "state=2,1,128", "--constant",
                  "sr=16000"});
  auto model = Model::load(bundle);
  MultiArrayPtr state = MultiArray::make({2, 1, 128}, DataType::float32);
  const auto all = chunks->toFloats();
  double worstProbability = 0, worstState = 0, loudest = 0, quietest = 1;
  for (int c = 0; c < kChunks; ++c) {
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(c) * (kChunk + kContext);
    auto input = testing::floatArray({1, kChunk + kContext}, std::vector<float>(first, first + kChunk + kContext));
    const auto out = model->prediction(DictionaryFeatureProvider({{"input", input}, {"state", state}}));
    const double p = out->multiArray("output")->value(0);
    worstProbability = std::max(worstProbability, std::fabs(p - probabilities[static_cast<std::size_t>(c)]));
    // The model's own state is carried on, not the reference's, so errors can build up over the
    // 100 steps and still have to stay within the bound.
    state = out->multiArray("stateN");
    const auto s = state->toFloats();
    // A state holds 2 * 1 * 128 = 256 values, so step 2 is compared with the reference values 512
    // to 767.
    worstState = std::max(
        worstState, maxDifference(s, std::vector<float>(states.begin() + c * 256, states.begin() + (c + 1) * 256)));
    loudest = std::max(loudest, p);
    // Chunks 0 to 14 lie before the speech, which starts in chunk 20. The minimum of 1 - p over
    // them exceeds 0.9 only if every one of their probabilities is below 0.1.
    if (c < 15) quietest = std::min(quietest, 1.0 - p);
  }
  RecordProperty("worst_probability_difference", std::to_string(worstProbability));
  RecordProperty("worst_state_difference", std::to_string(worstState));
  EXPECT_LE(worstProbability, 1e-4);
  EXPECT_LE(worstState, 1e-4);
  // The network heard the speech and the silence: the comparison is not of two flat lines.
  EXPECT_GT(loudest, 0.5);
  EXPECT_GT(quietest, 0.9);
}

}  // namespace
}  // namespace mlrt
