// Voice cloning: recording lengths, padding, the encoder's output, voice
// files; and a spoken recording cloned and saved through the manager.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "PocketFixture.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "support/HostileFiles.hpp"
#include "support/LogCapture.hpp"
#include "tts/PeerPrograms.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsManager.hpp"
#include "vocalith/tts/pocket/PocketTtsVoiceCloner.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Cloner = PocketTtsVoiceCloner;

std::shared_ptr<mlrt::Model> encoder() {
  // The bundle is written and loaded on the first call, and later calls share the same model.
  static const std::shared_ptr<mlrt::Model> model = [] {
    const fs::path bundle = ttstest::scratchDir() / "cloner" / "mimi_encoder.mlmodelc";
    pocketfixture::writeMimiEncoder(bundle);
    return mlrt::Model::load(bundle);
  }();
  return model;
}

// An encoder whose "conditioning" is `shape` of float32 (or float16) zeros,
// whatever the audio.
std::shared_ptr<mlrt::Model> fixedEncoder(const std::string& name, const mlrt::Shape& shape, bool half = false) {
  // The name becomes the bundle's folder, so models of different shapes need different names to
  // avoid overwriting each other.
  const fs::path bundle = ttstest::scratchDir() / "cloner" / (name + ".mlmodelc");
  mlrt::BundleWriter w;
  auto audio = w.input("audio", mlrt::ScalarType::fp32, {1, 1, -1}, {1, 1, 1920});
  auto total = w.op("reduce_sum", {{"x", audio}, {"axes", {0, 1, 2}}, {"keep_dims", false}}, "total");
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  auto zeros = w.constant(
      "zeros", mlrt::Tensor::floats(std::vector<float>(static_cast<std::size_t>(count), 0.5f), mlrt::Shape(shape)));
  // The audio's sum is multiplied by 0 and added to the constant. The output thus depends on the
  // input formally, yet keeps its fixed values for any finite audio.
  auto out = w.op("add", {{"x", zeros}, {"y", w.op("mul", {{"x", total}, {"y", 0.0f}}, "nothing")}},
                  half ? "wide" : "conditioning");
  // The sum is called "wide" in this case, which leaves the name "conditioning" to the cast; the
  // output has that name either way.
  if (half) out = w.op("cast", {{"x", out}, {"dtype", "fp16"}}, "conditioning");
  w.output(out);
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

// Returns the text of a PocketTTSError, or "no error" if the body finishes. Any other exception
// passes through and fails the calling test.
std::string description(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    return e.description();
  }
  return "no error";
}

TEST(VoiceClonerTest, RecordingLengthsAndPadding) {
  testsupport::LogCapture log;
  // Samples come at 24 kHz and are padded up to whole frames of 1920: 24000 / 1920 is 12.5, so 13
  // frames or 24960 samples. Thirty seconds make 375 frames, of which 250 are kept. The limits
  // compare sample counts, while the messages round to a tenth of a second, so 23999 samples are
  // refused as "1.0s".
  const struct {
    std::size_t samples;
    std::string error;  // empty: accepted
    std::int64_t rows;
    std::vector<std::string> lines;
  } cases[] = {
      {23999, "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)", 0, {}},
      {24000, "", 13, {"Encoding 24960 samples (1.0s)", "Encoded 13 frames, using 13"}},
      {36000, "", 19, {"Encoding 36480 samples (1.5s)", "Encoded 19 frames, using 19"}},
      {30 * 24000, "", 250, {"Encoding 720000 samples (30.0s)", "Encoded 375 frames, using 250"}},
      {30 * 24000 + 1, "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)", 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples);
    // The value tells a sample's place within its frame, so a row that started at the wrong sample
    // would show.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1920) / 1920.0f;
    // Clears the lines of the case before, since the messages are compared as a whole list below.
    log.reset();
    if (!c.error.empty()) {
      EXPECT_EQ(description([&] { Cloner::encode(samples, *encoder()); }), c.error) << c.samples;
      continue;
    }
    const PocketTtsVoiceData voice = Cloner::encode(samples, *encoder());
    EXPECT_EQ(voice.promptLength, c.rows) << c.samples;
    // Stops the test on a wrong size, because the next check indexes into the prompt.
    ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.rows) * 1024u);
    // Row r is the first 1024 samples of frame r; the padding is zeros.
    EXPECT_EQ(voice.audioPrompt[1023], 1023.0f / 1920.0f);
    EXPECT_EQ(log.messages("PocketTtsVoiceCloner"), c.lines);
  }
  // The padding of 1.5 s: frame 18 holds samples 34560 ... 35999, then zeros.
  const PocketTtsVoiceData padded = Cloner::encode(std::vector<float>(36000, 1.0f), *encoder());
  // This is sample 34560 + 1023 = 35583, still within the recording.
  EXPECT_EQ(padded.audioPrompt[18 * 1024 + 1023], 1.0f);
  // The 100 samples after 13 full frames open a fourteenth, so row 13 holds ones at 0 to 99 and
  // zeros from 100 on.
  const PocketTtsVoiceData shortTail = Cloner::encode(std::vector<float>(13 * 1920 + 100, 1.0f), *encoder());
  EXPECT_EQ(shortTail.audioPrompt[13 * 1024 + 99], 1.0f);
  EXPECT_EQ(shortTail.audioPrompt[13 * 1024 + 100], 0.0f);
}

TEST(VoiceClonerTest, TheEncoderOutput) {
  // One second is the shortest recording accepted, so encode gets past the length check and
  // reaches the model's output.
  const std::vector<float> second(24000, 0.1f);
  // float16 rows are widened.
  const PocketTtsVoiceData half = Cloner::encode(second, *fixedEncoder("half", {1, 3, 1024}, true));
  EXPECT_EQ(half.promptLength, 3);
  // 0.5 is the constant that fixedEncoder builds in. float16 holds it exactly, so widening must
  // give back the same value.
  EXPECT_EQ(half.audioPrompt.back(), 0.5f);
  // The first shape lacks the leading dimension of 1. The second has it, but 3 rows of 512 give
  // 1536 values where 3 rows of 1024 are needed.
  const struct {
    std::string name;
    mlrt::Shape shape;
    std::string error;
  } broken[] = {
      {"flat", {3, 1024}, "Processing failed: Failed to get conditioning output from encoder"},
      {"narrow", {1, 3, 512}, "Processing failed: Conditioning extraction mismatch: got 1536, expected 3072"},
  };
  for (const auto& c : broken)
    EXPECT_EQ(description([&] { Cloner::encode(second, *fixedEncoder(c.name, c.shape)); }), c.error) << c.name;
}

TEST(VoiceClonerTest, VoiceFiles) {
  testsupport::LogCapture log;
  const fs::path dir = ttstest::scratchDir() / "voices";
  fs::create_directories(dir);
  PocketTtsVoiceData voice{std::vector<float>(2 * 1024), 2};
  // The values all differ and are exact in a float, so a shifted or reordered row would be
  // noticed.
  for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) voice.audioPrompt[i] = 0.5f - static_cast<float>(i);
  Cloner::save(voice, dir / "two.bin");
  // The file is the bare floats, 2 * 1024 * 4 bytes, without a header. The number of rows is
  // therefore not stored, and load works it out from the size.
  EXPECT_EQ(fs::file_size(dir / "two.bin"), 8192u);
  EXPECT_EQ(log.messages("PocketTtsVoiceCloner").back(), "Saved voice to two.bin (8 KB)");
  const PocketTtsVoiceData back = Cloner::load(dir / "two.bin");
  EXPECT_EQ(back.audioPrompt, voice.audioPrompt);
  EXPECT_EQ(back.promptLength, 2);
  EXPECT_EQ(log.messages("PocketTtsVoiceCloner").back(), "Loaded voice from two.bin: 2 frames (8 KB)");

  // One row takes 4096 bytes. 4100 bytes are 1025 floats, which do not fill whole rows, whereas
  // 4098 bytes are 1024 floats and two spare bytes, which are ignored. An empty file is refused
  // even though 0 divides evenly.
  const struct {
    std::size_t bytes;
    std::string error;  // empty: one row
  } sizes[] = {
      {4096 * 251, "Processing failed: Voice file too large: 251 frames (max 250)"},
      {4100, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {4098, ""},
      {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
  };
  for (const auto& c : sizes) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // load opens it.
    std::ofstream(dir / "sized.bin", std::ios::binary | std::ios::trunc) << std::string(c.bytes, '\0');
    if (c.error.empty()) {
      EXPECT_EQ(Cloner::load(dir / "sized.bin").promptLength, 1);
    } else {
      EXPECT_EQ(description([&] { Cloner::load(dir / "sized.bin"); }), c.error) << c.bytes;
    }
  }
  // A file that cannot be opened is reported as a filesystem_error, not as a PocketTTSError like
  // the bad sizes above.
  EXPECT_THROW(Cloner::load(dir / "absent.bin"), fs::filesystem_error);
  // Not a regular file, or far too large: refused at once, by name.
  for (const auto& [kindName, kind] : testsupport::kHostileFiles) {
    const fs::path file = dir / "unreadable.bin";
    testsupport::placeHostileFile(file, kind, Cloner::maxVoiceFileBytes);
    try {
      Cloner::load(file);
      ADD_FAILURE() << kindName << " was read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), file);
      // The 2000 KiB limit is twice what 250 rows take (1000 KiB). That is why the file of 251
      // rows above got past it and was refused for its frame count instead.
      EXPECT_NE(std::string(e.what()).find(kind == testsupport::HostileFile::oversized
                                               ? "cannot read voice file: larger than 2000 KiB, the most it may hold"
                                               : "cannot read voice file: not a regular file"),
                std::string::npos)
          << e.what();
    }
  }

  // A WAV file without samples.
  const char header[] = "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\xc0\x5d\0\0\x80\xbb\0\0\x02\0\x10\0data\0\0\0\0";
  // The explicit length keeps the zero bytes inside the header, and the - 1 drops the one that
  // ends the literal.
  std::ofstream(dir / "empty.wav", std::ios::binary) << std::string(header, sizeof header - 1);
  // The prefix appears twice because loadAudio puts the inner error's description into its own
  // message.
  EXPECT_EQ(description([&] { Cloner::loadAudio(dir / "empty.wav"); }),
            "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
}

class VoiceCloningManagerTest : public kokorotest::KokoroTest {
 protected:
  // The fixture's model files are written here, inside the test's own root, before the manager is
  // made.
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }
};

// A spoken recording (espeak-ng, resampled to 24 kHz by sox) cloned by a
// manager that was never initialised, saved and loaded back byte for byte.
TEST_F(VoiceCloningManagerTest, ASpokenRecordingBecomesAVoice) {
  const auto espeak = ttstest::findProgram("espeak-ng");
  const auto sox = ttstest::findProgram("sox");
  if (!espeak || !sox) GTEST_SKIP() << "espeak-ng or sox is not installed (scripts/setup installs them)";
  pocketfixture::RepositoryOptions options;
  options.withEncoder = true;
  pocketfixture::writeRepository(repository(), options);
  const fs::path spoken = root_ / "spoken.wav", resampled = root_ / "spoken24k.wav";
  ttstest::runProgram({espeak->string(), "-w", spoken.string(),
                       "The quick brown fox jumps over the lazy dog, and then it runs far away into the woods."});
  ttstest::runProgram({sox->string(), spoken.string(), "-r", "24000", "-c", "1", resampled.string()});

  PocketTtsManager manager;
  // Cloning is not available at first. The clone call below makes it so by itself, without
  // initialize.
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  const fs::path saved = root_ / "fox.voice";
  const PocketTtsVoiceData voice = manager.cloneVoiceAndSave(resampled, saved);
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  // One second, the shortest recording accepted, already gives 13 rows.
  EXPECT_GT(voice.promptLength, 12);
  EXPECT_LE(voice.promptLength, 250);
  const PocketTtsVoiceData loaded = manager.loadVoice(saved);
  EXPECT_EQ(loaded.promptLength, voice.promptLength);
  // Compares bytes instead of floats, so even a changed sign of a zero would count as a
  // difference.
  EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * 4), 0);
  manager.saveVoice(loaded, root_ / "again.voice");
  EXPECT_EQ(readFile(root_ / "again.voice"), readFile(saved));
  // The cloned voice speaks.
  manager.initialize();
  // Speaks with the voice read back from the file, not the one that cloning returned, which shows
  // that the file holds what synthesis needs.
  EXPECT_GT(manager.synthesizeWithVoiceData("Hello there.", loaded).size(), 44u);
  // A save that fails leaves the voice file as it was.
  EXPECT_ANY_THROW(manager.cloneVoiceAndSave(resampled, root_ / "missing" / "folder" / "x.voice"));
  // again.voice was found equal to the saved file earlier, so it serves as the copy to compare
  // with.
  EXPECT_EQ(readFile(saved), readFile(root_ / "again.voice"));
}

}  // namespace
}  // namespace vocalith
