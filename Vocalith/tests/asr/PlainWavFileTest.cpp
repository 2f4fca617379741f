// Long WAV files of plain PCM are read without the audio decoders: whatever
// the header's layout, the transcript must be exactly the one of the same
// samples in a lossless compressed file (which goes through the decoders),
// and layouts the recognizer does not read itself must still work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "asr/FixtureModels.hpp"
#include "asr/ScriptedModels.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/audio/AudioSourceError.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;

namespace {

void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct Layout {
  std::string label;
  std::uint32_t rate = 16000;
  std::uint32_t channels = 1;
  enum class Encoding { int16, float32, int16Extensible, uint8 } encoding = Encoding::int16;
  bool listChunkFirst = false;  // an odd-sized chunk before "fmt "
  bool openDataSize = false;    // a streaming writer's 0xFFFFFFFF
};

// The samples (16-bit values, so that every layout holds them exactly) as a
// WAV file of the given layout, channels all alike.
void writeWav(const fs::path& path, const std::vector<float>& samples, const Layout& layout) {
  std::string data;
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    for (std::uint32_t c = 0; c < layout.channels; ++c) {
      switch (layout.encoding) {
        case Layout::Encoding::int16:
        case Layout::Encoding::int16Extensible: put(data, static_cast<std::uint16_t>(v), 2); break;
        case Layout::Encoding::float32: {
          const float f = static_cast<float>(v) / 32768.0f;
          std::uint32_t bits;
          std::memcpy(&bits, &f, 4);
          put(data, bits, 4);
          break;
        }
        case Layout::Encoding::uint8: data.push_back(static_cast<char>((v >> 8) + 128)); break;
      }
    }
  }
  const std::uint32_t bytesPerSample =
      layout.encoding == Layout::Encoding::float32 ? 4 : (layout.encoding == Layout::Encoding::uint8 ? 1 : 2);
  const bool extensible = layout.encoding == Layout::Encoding::int16Extensible;
  std::string fmt;
  put(fmt, extensible ? 0xFFFE : (layout.encoding == Layout::Encoding::float32 ? 3 : 1), 2);
  put(fmt, layout.channels, 2);
  put(fmt, layout.rate, 4);
  put(fmt, layout.rate * layout.channels * bytesPerSample, 4);
  put(fmt, layout.channels * bytesPerSample, 2);
  put(fmt, bytesPerSample * 8, 2);
  if (extensible) {
    put(fmt, 22, 2);
    put(fmt, bytesPerSample * 8, 2);
    put(fmt, layout.channels == 1 ? 4 : 3, 4);
    fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  }
  std::string body = "WAVE";
  if (layout.listChunkFirst) {
    body += "LIST";
    put(body, 5, 4);
    body += std::string("INFO\0", 5) + '\0';  // padded to an even size
  }
  body += "fmt ";
  put(body, static_cast<std::uint32_t>(fmt.size()), 4);
  body += fmt + "data";
  put(body, layout.openDataSize ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()), 4);
  body += data;
  std::string file = "RIFF";
  put(file, static_cast<std::uint32_t>(body.size()), 4);
  std::ofstream(path, std::ios::binary) << file << body;
}

class PlainWavFileTest : public ::testing::Test {
 protected:
  PlainWavFileTest() : tmpdir_("TMPDIR", (folder_ / "tmp").string()) { fs::create_directories(folder_ / "tmp"); }

  std::unique_ptr<AsrManager> makeManager() {
    auto manager = std::make_unique<AsrManager>(ASRConfig::defaultConfig());
    manager->initialize(FixtureModels::shared().models());
    return manager;
  }

  TempFolder folder_;
  ScopedEnvironment tmpdir_;
};

TEST_F(PlainWavFileTest, EveryLayoutGivesTheTranscriptOfTheSameSamplesThroughTheDecoders) {
  // Over the streaming threshold, so that the disk-backed path reads them.
  const fx::Utterance u = fx::speak(fx::words(80), 2, 560000);
  auto manager = makeManager();
  const fs::path reference = folder_ / "reference.wav";
  writeWav(reference, u.samples, {"reference"});
  const fs::path flac = folder_ / "reference.flac";
  const std::string command = "ffmpeg -v error -nostdin -y -i '" + reference.string() + "' '" + flac.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const ASRResult expected = manager->transcribe(flac, AudioSource::system);
  ASSERT_TRUE(expected.tokenTimings);
  ASSERT_EQ(expected.text, u.text);

  const std::vector<Layout> layouts = {
      {"16-bit"},
      {"float", 16000, 1, Layout::Encoding::float32},
      {"extensible", 16000, 1, Layout::Encoding::int16Extensible},
      {"chunk before fmt", 16000, 1, Layout::Encoding::int16, true},
      {"stereo (decoders)", 16000, 2},
      {"open data size (decoders)", 16000, 1, Layout::Encoding::int16, false, true},
  };
  for (const Layout& layout : layouts) {
    const fs::path file = folder_ / (layout.label + ".wav");
    writeWav(file, u.samples, layout);
    const ASRResult result = manager->transcribe(file, AudioSource::system);
    EXPECT_EQ(result.text, expected.text) << layout.label;
    ASSERT_TRUE(result.tokenTimings) << layout.label;
    ASSERT_EQ(result.tokenTimings->size(), expected.tokenTimings->size()) << layout.label;
    for (std::size_t i = 0; i < result.tokenTimings->size(); ++i) {
      EXPECT_EQ((*result.tokenTimings)[i].startTime, (*expected.tokenTimings)[i].startTime) << layout.label << " " << i;
      EXPECT_EQ((*result.tokenTimings)[i].confidence, (*expected.tokenTimings)[i].confidence)
          << layout.label << " " << i;
    }
    EXPECT_EQ(result.duration, expected.duration) << layout.label;
  }
  // Other rates and sample sizes go through the decoders: heard, if not
  // exactly (8 bits are coarser).
  for (const Layout& layout : {Layout{"8-bit", 16000, 1, Layout::Encoding::uint8}, Layout{"22 kHz", 22050}}) {
    const fs::path file = folder_ / (layout.label + ".wav");
    std::vector<float> samples = u.samples;
    if (layout.rate != 16000) {
      // The same tones at the other rate: resampling brings them back.
      samples.clear();
      for (std::size_t i = 0; i < u.samples.size() * layout.rate / 16000; ++i)
        samples.push_back(u.samples[std::min(u.samples.size() - 1, i * 16000 / layout.rate)]);
    }
    writeWav(file, samples, layout);
    EXPECT_EQ(manager->transcribe(file, AudioSource::system).text, u.text) << layout.label;
  }
  for (const auto& entry : fs::directory_iterator(folder_ / "tmp"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("vocalith-streaming-")) << entry.path();
}

// The recognizer's own reading keeps the disk-backed path's contract: a
// temporary sample file that needs the temporary folder.
TEST_F(PlainWavFileTest, PlainFilesNeedTheTemporaryFolderToo) {
  const fx::Utterance u = fx::speak(fx::words(80), 2, 560000);
  const fs::path file = folder_ / "long.wav";
  writeWav(file, u.samples, {"long"});
  auto manager = makeManager();
  ScopedEnvironment missing("TMPDIR", (folder_ / "missing").string());
  EXPECT_THROW(manager->transcribe(file, AudioSource::system), AudioSourceError);
}

}  // namespace
