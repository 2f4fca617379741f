// Audio files through the recognizer: read whole, or converted into a
// disk-backed sample source above the streaming threshold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "asr/FixtureModels.hpp"
#include "asr/ScriptedModels.hpp"
#include "support/FlacHeader.hpp"
#include "support/HostileFiles.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/audio/AudioSourceError.hpp"
#include "vocalith/foundation/CancellationError.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;

namespace {

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The utterance as a file of the given extension (wav written directly,
// the others encoded from it by ffmpeg).
fs::path writeAudio(const TempFolder& folder, const fx::Utterance& u, const std::string& name,
                    const std::string& extension) {
  const fs::path wav = folder / (name + ".wav");
  fx::writeWav(wav, u.samples);
  if (extension == "wav") return wav;
  const fs::path out = folder / (name + "." + extension);
  const std::string codec = extension == "mp3" ? " -codec:a libmp3lame -b:a 128k" : "";
  const std::string command = "ffmpeg -v error -nostdin -y -i " + quoted(wav) + codec + " " + quoted(out);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
  return out;
}

std::vector<std::string> temporarySampleFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("vocalith-streaming-")) found.push_back(entry.path().string());
  }
  return found;
}

class AsrManagerFileTest : public ::testing::Test {
 protected:
  AsrManagerFileTest() : tmpdir_("TMPDIR", (folder_ / "tmp").string()) { fs::create_directories(folder_ / "tmp"); }

  std::unique_ptr<AsrManager> makeManager(ASRConfig config = ASRConfig::defaultConfig()) {
    auto manager = std::make_unique<AsrManager>(std::move(config));
    manager->initialize(FixtureModels::shared().models());
    return manager;
  }

  TempFolder folder_;
  ScopedEnvironment tmpdir_;
};

// Lossless files give back exactly the spoken frames; mp3 may move a word by
// a frame and change a confidence slightly.
void expectHeard(const ASRResult& result, const fx::Utterance& u, bool lossy, const std::string& label) {
  EXPECT_EQ(result.text, u.text) << label;
  ASSERT_TRUE(result.tokenTimings) << label;
  ASSERT_EQ(result.tokenTimings->size(), u.tokenIds.size()) << label;
  for (std::size_t i = 0; i < u.tokenIds.size(); ++i) {
    const TokenTiming& t = (*result.tokenTimings)[i];
    EXPECT_EQ(t.tokenId, u.tokenIds[i]) << label << " " << i;
    EXPECT_NEAR(t.startTime, static_cast<double>(u.frames[i]) * 0.08, lossy ? 0.081 : 1e-9) << label << " " << i;
    EXPECT_NEAR(t.confidence, u.confidences[i], lossy ? 0.1 : 0.002) << label << " " << i;
  }
  EXPECT_NEAR(result.duration, static_cast<double>(u.samples.size()) / 16000.0, lossy ? 0.1 : 1e-9) << label;
}

}  // namespace

TEST_F(AsrManagerFileTest, FilesOfEveryLengthAndFormat) {
  auto manager = makeManager();
  struct Length {
    const char* name;
    std::int64_t samples;
  };
  // Short, exactly one window, just over one window, and long enough for the
  // disk-backed path (above 480,000 samples).
  const Length lengths[] = {{"short", 48000}, {"window", 240000}, {"over", 245760}, {"long", 560000}};
  for (const Length& length : lengths) {
    const fx::Utterance u =
        fx::speak(fx::words(static_cast<std::size_t>((length.samples / 1280 - 8) / 6)), 2, length.samples);
    ASSERT_EQ(static_cast<std::int64_t>(u.samples.size()), length.samples);
    for (const std::string extension : {"wav", "flac", "mp3"}) {
      const fs::path file = writeAudio(folder_, u, length.name, extension);
      const std::string label = std::string(length.name) + "." + extension;
      expectHeard(manager->transcribe(file, AudioSource::system), u, extension == "mp3", label);
    }
  }
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());
}

TEST_F(AsrManagerFileTest, StreamingThresholdChoosesThePath) {
  const fx::Utterance u = fx::speak(fx::words(60), 2, 480000);
  const fs::path file = writeAudio(folder_, u, "thirty", "wav");
  ASRConfig config = ASRConfig::defaultConfig();
  auto byDefault = makeManager(config);
  config.streamingThreshold = 479999;
  auto lowerThreshold = makeManager(config);
  config.streamingEnabled = false;
  auto neverStreaming = makeManager(config);
  // The disk-backed path needs the temporary folder: without one it fails,
  // which shows which path a file takes.
  ScopedEnvironment noTemporaryFolder("TMPDIR", (folder_ / "missing").string());
  EXPECT_EQ(byDefault->transcribe(file, AudioSource::system).text, u.text);  // 480,000: read whole
  EXPECT_THROW(lowerThreshold->transcribe(file, AudioSource::system), AudioSourceError);
  // Every file read whole; a long one is still decoded window by window.
  EXPECT_EQ(neverStreaming->transcribe(file, AudioSource::system).text, u.text);

  // A header without the length, or with a wrong one, does not let long audio
  // into memory: what it holds decides.
  const fs::path flac = writeAudio(folder_, u, "thirty", "flac");
  for (const std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{16000}}) {
    SCOPED_TRACE(declared);
    const fs::path file = folder_ / ("thirty-" + std::to_string(declared) + ".flac");
    fs::copy_file(flac, file, fs::copy_options::overwrite_existing);
    setFlacTotalSamples(file, declared);
    EXPECT_EQ(byDefault->transcribe(file, AudioSource::system).text, u.text);
    EXPECT_THROW(lowerThreshold->transcribe(file, AudioSource::system), AudioSourceError);
    ScopedEnvironment temporaryFolder("TMPDIR", (folder_ / "tmp").string());
    EXPECT_EQ(lowerThreshold->transcribe(file, AudioSource::system).text, u.text);
  }
}

// An audio "file" that is a FIFO or a device would hold the recognizer for
// good (nothing writes to the FIFO, /dev/zero never ends): refused at once,
// on either path, naming it.
TEST_F(AsrManagerFileTest, AudioThatIsNoRegularFileIsRefusedAtOnce) {
  ASRConfig config = ASRConfig::defaultConfig();
  auto streaming = makeManager(config);
  config.streamingEnabled = false;
  auto whole = makeManager(config);
  for (const HostileCase& hostile : kHostileFiles) {
    if (hostile.kind == HostileFile::oversized) continue;  // audio is read as a stream, however long
    for (AsrManager* manager : {streaming.get(), whole.get()}) {
      SCOPED_TRACE(std::string(hostile.name) + (manager == whole.get() ? ", read whole" : ", streaming enabled"));
      const fs::path file = folder_ / "speech.wav";
      placeHostileFile(file, hostile.kind);
      EXPECT_EQ(failureOf([&] { manager->transcribe(file, AudioSource::microphone); }),
                "Cannot open audio file " + file.string() + ": not a regular file");
    }
  }
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());
}

TEST_F(AsrManagerFileTest, DiskBackedPathCleansUp) {
  auto manager = makeManager();
  const fx::Utterance half = fx::speak({{3}}, 1, 8000);
  const fs::path shortFile = writeAudio(folder_, half, "half", "wav");
  try {
    manager->transcribeDiskBacked(shortFile, AudioSource::system);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());

  // A disk-backed transcription always goes through the chunker, even for a
  // short file, and primes the source's state afterwards.
  const fx::Utterance u = fx::speak(fx::words(4));
  const ASRResult result = manager->transcribeDiskBacked(writeAudio(folder_, u, "four", "flac"), AudioSource::system);
  expectHeard(result, u, false, "disk-backed");
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());
  EXPECT_NE(manager->decoderState(AudioSource::system).hiddenState->value(0), 0.0);

  AsrManager bare;
  EXPECT_THROW(bare.transcribeDiskBacked(shortFile, AudioSource::system), ASRError);
}

// A caller's own progress: the fraction after every window but the last, then
// 1.0, whichever path the file takes; the shared stream hears nothing.
TEST_F(AsrManagerFileTest, ProgressGoesToTheCallerAlone) {
  auto manager = makeManager();
  AsyncStream<double> shared = manager->transcriptionProgressStream();
  EXPECT_EQ(shared.next(), 0.0);
  struct Case {
    const char* name;
    std::int64_t samples;
    std::vector<double> progress;
  };
  const Case cases[] = {
      {"short", 48000, {1.0}},
      {"in-memory", 500000 - 20000, {238080.0 / 480000, 444160.0 / 480000, 1.0}},  // at the threshold: read whole
      {"disk-backed", 500000, {238080.0 / 500000, 444160.0 / 500000, 1.0}},
  };
  for (const Case& c : cases) {
    const fx::Utterance u = fx::speak(fx::words(static_cast<std::size_t>((c.samples / 1280 - 8) / 6)), 2, c.samples);
    const fs::path file = writeAudio(folder_, u, c.name, "wav");
    std::vector<double> seen;
    const ASRResult result =
        manager->transcribe(file, AudioSource::system, {}, [&](double fraction) { seen.push_back(fraction); });
    expectHeard(result, u, false, c.name);
    EXPECT_THAT(seen, ::testing::Pointwise(::testing::DoubleNear(1e-12), c.progress)) << c.name;
  }
  EXPECT_FALSE(shared.waitFor(std::chrono::milliseconds(20)));
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());
}

TEST_F(AsrManagerFileTest, StopRequestEndsAFileTranscription) {
  auto manager = makeManager();
  const fx::Utterance u = fx::speak(fx::words(100), 2, 700000);
  for (const std::string extension : {"wav", "flac"}) {
    const fs::path file = writeAudio(folder_, u, "long", extension);
    // Stopped after the first window: nothing more is reported.
    std::stop_source stop;
    std::vector<double> seen;
    EXPECT_THROW(manager->transcribe(file, AudioSource::system, stop.get_token(),
                                     [&](double fraction) {
                                       seen.push_back(fraction);
                                       stop.request_stop();
                                     }),
                 CancellationError)
        << extension;
    EXPECT_EQ(seen.size(), 1u) << extension;
    EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty()) << extension;
  }
  // Stopped before it began: a long file is not even converted.
  std::stop_source stopped;
  stopped.request_stop();
  LogCapture log;
  for (const fs::path& file : {writeAudio(folder_, fx::speak(fx::words(4)), "short", "wav"),
                               writeAudio(folder_, u, "long", "wav"), writeAudio(folder_, u, "long", "flac")}) {
    EXPECT_THROW(manager->transcribe(file, AudioSource::system, stopped.get_token(), [](double) {}), CancellationError)
        << file;
  }
  for (const std::string& line : log.messages("AudioSourceFactory")) {
    EXPECT_FALSE(line.starts_with("Streaming audio total samples=")) << line;
  }
  EXPECT_TRUE(temporarySampleFiles(folder_ / "tmp").empty());
  // The recognizer goes on serving.
  expectHeard(manager->transcribe(writeAudio(folder_, u, "again", "wav"), AudioSource::system, {}, [](double) {}), u,
              false, "after a stop");
}

// A recognizer that starts removes the sample files that processes which have
// ended left behind (a killed transcription's), and no one else's.
TEST_F(AsrManagerFileTest, AStartingRecognizerSweepsTheFilesOfEndedProcesses) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path left = folder_ / "tmp" / ("vocalith-streaming-" + std::to_string(ended) + "-0A.raw");
  const fs::path own = folder_ / "tmp" / ("vocalith-streaming-" + std::to_string(::getpid()) + "-0B.raw");
  for (const fs::path& file : {left, own}) std::ofstream(file) << "samples";
  AsrManager manager;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(own));
  fs::remove(own);
}
