// The encoder frame view, the decoder step preparation and the joint input provider.
#include <gtest/gtest.h>

#include "asr/ScriptedModels.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/EncoderFrameView.hpp"
#include "vocalith/asr/ReusableJointInputProvider.hpp"
#include "vocalith/asr/TdtModelInference.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;

namespace {

// Turns any outcome into text, so a table of refusals needs just one comparison per case. ASRError
// is caught first to compare its own message; other exceptions get a prefix, and a body that
// returns normally yields "(no error)", so neither can pass for an expected refusal.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "(no error)";
}

mlrt::MultiArrayPtr filled(const mlrt::Shape& shape, mlrt::DataType type = mlrt::DataType::float32) {
  auto a = mlrt::MultiArray::make(shape, type);
  // Values stay below 1000, which float16 and float32 both hold exactly. In a 640-element array
  // they are all different, so a copy in the wrong order shows.
  for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(i, static_cast<double>(i % 1000));
  return a;
}

}  // namespace

TEST(EncoderFrameView, BothLayoutsGiveTheSameFrames) {
  // The same values laid out hidden-major and time-major.
  auto hiddenMajor = mlrt::MultiArray::make({1, 1024, 188}, mlrt::DataType::float32);
  auto timeMajor = mlrt::MultiArray::make({1, 188, 1024}, mlrt::DataType::float32);
  for (std::int64_t t = 0; t < 188; ++t) {
    for (std::int64_t h = 0; h < 1024; ++h) {
      // Within one frame every value differs, and the largest, 187 * 1000 + 1023 = 188023, is
      // still exact in float32.
      const double v = static_cast<double>(t * 1000 + h);
      hiddenMajor->setValue({0, h, t}, v);
      timeMajor->setValue({0, t, h}, v);
    }
  }
  const EncoderFrameView a(hiddenMajor, 188, 1024), b(timeMajor, 188, 1024);
  EXPECT_EQ(a.count, 188);
  // The hidden axis is recognised by its size of 1024, since 188 frames can sit on either side of
  // it.
  EXPECT_EQ(a.hiddenAxis, 1);
  EXPECT_EQ(b.hiddenAxis, 2);
  auto destination = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, mlrt::DataType::float32, true);
  std::vector<float> fromA(1024), fromB(1024);
  // Frame 187 is the last valid one. The step passed is the destination's own stride along its
  // hidden axis, so the copy lands correctly whatever spacing the aligned array uses; toFloats
  // then reads it back for comparison with the packed copy below.
  a.copyFrame(187, destination->dataAs<float>(), destination->strides()[1]);
  fromA = destination->toFloats();
  b.copyFrame(187, fromB.data(), 1);
  EXPECT_EQ(fromA, fromB);
  // Pins an absolute value (frame 187, hidden index 5), because two copies that were wrong in the
  // same way would still be equal.
  EXPECT_EQ(fromB[5], 187005.0f);
}

TEST(EncoderFrameView, Refusals) {
  const auto big = filled({1, 1024, 188});
  struct Case {
    std::function<void()> body;
    std::string message;
  };
  // Constructor and copyFrame refusals share the table, since each body builds its view inside
  // errorText. The messages are compared whole, including the shape or index they quote.
  const std::vector<Case> cases = {
      {[&] {
         EncoderFrameView(filled({1, 1024}), 10, 1024);
       },
       "Invalid encoder output shape: [1, 1024]"},
      {[&] {
         EncoderFrameView(filled({2, 1024, 4}), 4, 1024);
       },
       "Unsupported batch dimension: 2"},
      {[&] { EncoderFrameView(big, 188, 512); }, "Encoder hidden size mismatch: [1, 1024, 188], expected 512"},
      {[&] { EncoderFrameView(big, 0, 1024); }, "Encoder output has no frames"},
      {[&] {
         EncoderFrameView(filled({1, 1024, 4}, mlrt::DataType::float16), 4, 1024);
       },
       "Unsupported encoder output type: float16"},
      {[&] {
         // A length shorter than the array's 188 frames is accepted, and from then on it is the
         // limit: index 100 exists in the array but is refused.
         const EncoderFrameView view(big, 100, 1024);
         EXPECT_EQ(view.count, 100);
         std::vector<float> out(1024);
         view.copyFrame(100, out.data(), 1);
       },
       "Encoder frame index out of range: 100"},
      {[&] {
         // With a step of 2^40 the second element would already land far outside these 2048
         // floats, so the refusal has to come before anything is written there.
         std::vector<float> out(1024 * 2);
         EncoderFrameView(big, 188, 1024).copyFrame(0, out.data(), std::int64_t{1} << 40);
       },
       "Destination stride exceeds supported range"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.body), c.message);
}

TEST(TdtModelInference, PrepareDecoderStep) {
  const TdtModelInference inference;
  // The hidden values lie on the last axis here; the result always has them on the middle one, in
  // the same order.
  auto flat = filled({1, 1, 640});
  auto prepared = inference.prepareDecoderStep(*flat);
  EXPECT_EQ(prepared->shape(), (mlrt::Shape{1, 640, 1}));
  EXPECT_EQ(prepared->toFloats(), flat->toFloats());

  auto tall = filled({1, 640, 1});
  auto destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, mlrt::DataType::float32, true);
  // A destination that is passed in is filled and returned as the same pointer, so a caller can
  // reuse one array for every step.
  EXPECT_EQ(inference.prepareDecoderStep(*tall, destination), destination);
  EXPECT_EQ(destination->toFloats(), tall->toFloats());

  struct Case {
    std::function<void()> body;
    std::string message;
  };
  // The hidden axis is the one of size 640, and the remaining one must be 1: [1, 320, 2] has 640
  // elements but no such axis, while [1, 2, 640] has it with two time steps. The last case shows
  // that a supplied destination needs the exact shape, not merely the right element count.
  const std::vector<Case> cases = {
      {[&] { inference.prepareDecoderStep(*filled({640})); }, "Invalid decoder projection rank: [640]"},
      {[&] {
         inference.prepareDecoderStep(*filled({2, 640, 1}));
       },
       "Unsupported decoder batch dimension: 2"},
      {[&] {
         inference.prepareDecoderStep(*filled({1, 640, 1}, mlrt::DataType::float16));
       },
       "Unsupported decoder projection type: float16"},
      {[&] {
         inference.prepareDecoderStep(*filled({1, 320, 2}));
       },
       "Decoder projection hidden size mismatch: [1, 320, 2]"},
      {[&] {
         inference.prepareDecoderStep(*filled({1, 2, 640}));
       },
       "Decoder projection time axis must be 1: [1, 2, 640]"},
      {[&] {
         inference.prepareDecoderStep(*tall, filled({1, 1, 640}));
       },
       "Prepared decoder step shape mismatch: 1x1x640"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.body), c.message);
}

TEST(ReusableJointInputProvider, NamesItsTwoArrays) {
  auto e = filled({1, 1024, 1}), d = filled({1, 640, 1});
  const ReusableJointInputProvider provider(e, d);
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
  // Pointer equality: the provider hands back the arrays it was given, not copies.
  EXPECT_EQ(provider.multiArray("encoder_step"), e);
  EXPECT_EQ(provider.multiArray("decoder_step"), d);
  // An unknown name gives an empty result instead of throwing.
  EXPECT_FALSE(provider.featureValue("encoder_output"));
}
