/*
 * Checks how the decoder's starting state is read from a manifest and its tensor files, and how
 * decoding a frame updates that state. The state tests write files under a fresh constants_bin and
 * pass the repository to loadMimiInitialState. The frame test then hands the loaded state to
 * decodeMimiFrame, which changes it in place, so the order of calls on one state matters. Failures
 * come in two types: PocketTTSError for bad manifest content or too little audio, and
 * filesystem_error for a file that cannot be read whole.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "PocketFixture.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "support/HostileFiles.hpp"
#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using P = PocketTtsSynthesizer;

// Bundles are cached on disk by name alone. A second call with the same name but another samples
// or half value would get the first bundle back, so each variant needs its own name.
std::shared_ptr<mlrt::Model> decoder(const std::string& name, std::int64_t samples, bool half) {
  const fs::path bundle = ttstest::scratchDir() / "mimi" / (name + ".mlmodelc");
  if (!fs::exists(bundle)) pocketfixture::writeMimiDecoder(bundle, samples, half);
  return mlrt::Model::load(bundle);
}

class MimiDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter outlives the fixture objects, giving each test in the process its own
    // directory, so no test sees state files left by another.
    static int serial = 0;
    repository_ = ttstest::scratchDir() / ("mimi-repo-" + std::to_string(serial++));
    // write() opens files but creates no directories, so both levels must exist beforehand.
    fs::create_directories(repository_ / "constants_bin" / "mimi_init_state");
  }
  void write(const std::string& relative, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a loader opens the file. Writing again replaces the old content.
    std::ofstream(repository_ / "constants_bin" / relative, std::ios::binary) << bytes;
  }
  // Gives the raw in-memory bytes of the floats, four per value, so floats({1, 2}) is 8 bytes.
  static std::string floats(std::initializer_list<float> values) {
    return std::string(reinterpret_cast<const char*>(std::data(values)), values.size() * sizeof(float));
  }
  void writeFullState() { pocketfixture::writeMimiState(repository_); }
  fs::path repository_;
};

TEST_F(MimiDecoderTest, InitialStateFromTheManifest) {
  write("manifest.json", R"({"mimi_init_state": {
      "attn1_end_offset": {"shape": [1], "bytes": 4},
      "conv0_prev": {"shape": [1, 3], "bytes": 400},
      "empty": {"shape": [2, 0], "bytes": 8},
      "unread": {"shape": [2], "bytes": 0},
      "fractional": {"shape": [1, 2.5], "bytes": 4},
      "sizeless": {"shape": [1]}}})");
  write("mimi_init_state/attn1_end_offset.bin", floats({7}));
  write("mimi_init_state/conv0_prev.bin", floats({1, 2}));  // shorter than its figure
  const P::MimiState state = P::loadMimiInitialState(repository_);
  EXPECT_EQ(state.tensors.at("attn1_end_offset")->toFloats(), std::vector<float>{7});
  // The manifest has no attn0_offset; the loader adds it by itself as a single zero.
  EXPECT_EQ(state.tensors.at("attn0_offset")->toFloats(), std::vector<float>{0});
  // Shape [1, 3] needs 12 bytes, the manifest claims 400 and the file holds 8. The shape decides
  // the size, and the part the file lacks stays zero.
  EXPECT_EQ(state.tensors.at("conv0_prev")->toFloats(), (std::vector<float>{1, 2, 0}));
  // Neither this entry nor "unread" has a file: no elements or a byte count of 0 still yields a
  // tensor, zero-filled where it has elements.
  EXPECT_EQ(state.tensors.at("empty")->shape(), (mlrt::Shape{2, 0}));
  EXPECT_EQ(state.tensors.at("unread")->toFloats(), (std::vector<float>{0, 0}));
  // An entry with a non-integer dimension or without "bytes" is skipped silently, and the rest of
  // the manifest still loads.
  EXPECT_FALSE(state.tensors.count("fractional"));
  EXPECT_FALSE(state.tensors.count("sizeless"));

  // A manifest of another shape names the file and what is wrong with it.
  const struct {
    const char* manifest;
    const char* reason;
  } shapes[] = {
      {"[1, 2]", "the document is not an object"},
      {R"({"other": {}})", "\"mimi_init_state\" is missing"},
      {R"({"mimi_init_state": [1]})", "\"mimi_init_state\" is not an object"},
  };
  for (const auto& c : shapes) {
    write("manifest.json", c.manifest);
    try {
      P::loadMimiInitialState(repository_);
      ADD_FAILURE() << c.manifest;
    } catch (const PocketTTSError& e) {
      EXPECT_EQ(e.description(), "Processing failed: Failed to parse mimi_init_state from manifest.json: " +
                                     (repository_ / "constants_bin" / "manifest.json").string() + ": " + c.reason);
    }
  }
}

TEST_F(MimiDecoderTest, StateFilesThatCannotBeReadWholeAreRefusedAtOnceByName) {
  const fs::path manifest = repository_ / "constants_bin" / "manifest.json";
  const fs::path tensor = repository_ / "constants_bin" / "mimi_init_state" / "conv0_prev.bin";
  // The exception must carry the path of the very file that failed. A PocketTTSError would not be
  // caught here and would fail the test.
  const auto refused = [&](const fs::path& file, const char* kindName) {
    try {
      P::loadMimiInitialState(repository_);
      ADD_FAILURE() << kindName << " was read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), file) << kindName;
    }
  };
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    testsupport::placeHostileFile(manifest, kind, 16u << 20);
    refused(manifest, kindName);
  }
  // The loader reads the manifest first, so a valid one has to be back before a bad tensor file
  // can be reached.
  write("manifest.json", R"({"mimi_init_state": {"conv0_prev": {"shape": [1, 3], "bytes": 12}}})");
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    testsupport::placeHostileFile(tensor, kind, 3 * 8 + 64);
    refused(tensor, kindName);
  }
}

TEST_F(MimiDecoderTest, FramesMoveTheStateOnAndGiveTheirSamples) {
  writeFullState();
  std::vector<float> latent(32);
  for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>(i);
  for (const bool half : {false, true}) {
    // Reloaded for each model, because the two decodes below advance the state; a carried-over one
    // would give 8 instead of 6 in the second round.
    P::MimiState state = P::loadMimiInitialState(repository_);
    const auto model = decoder(half ? "half" : "plain", 1920, half);
    std::vector<float> samples = P::decodeMimiFrame(latent, state, *model);
    ASSERT_EQ(samples.size(), 1920u);
    // The last sample should equal the last latent value, 0.01 * 31 = 0.31, with a wider tolerance
    // for the half variant.
    EXPECT_NEAR(samples[1919], 0.31f, half ? 1e-3 : 1e-7);
    EXPECT_EQ(state.tensors.at("conv0_first")->toFloats(), (std::vector<float>{1, 2}));
    EXPECT_EQ(state.tensors.at("conv0_prev")->toFloats(), (std::vector<float>{2, 3}));
    EXPECT_EQ(state.tensors.at("attn0_end_offset")->toFloats(), std::vector<float>{6});
    // The second call starts from the state the first one left, so the offset goes from 6 to 7,
    // one per frame.
    P::decodeMimiFrame(latent, state, *model);
    EXPECT_EQ(state.tensors.at("attn0_end_offset")->toFloats(), std::vector<float>{7});
  }
  // Longer audio: its first 1920 values; shorter: a failure.
  P::MimiState state = P::loadMimiInitialState(repository_);
  // 1984 samples are cut to 1920. The temporary model pointer lives until the end of the full
  // expression, which covers the decode.
  EXPECT_EQ(P::decodeMimiFrame(latent, state, *decoder("long", 1920 + 64, false)).size(), 1920u);
  try {
    // 1888 is 32 samples short of a frame; the result is an error, not a padded frame.
    P::decodeMimiFrame(latent, state, *decoder("short", 1888, false));
    ADD_FAILURE();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.description(), "Processing failed: Missing Mimi audio output");
  }
}

}  // namespace
}  // namespace vocalith
