// The convert and mel commands of vocalith-tool, run as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "AudioFixtures.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

using namespace vocalith;
using namespace vocalith::audiotest;

namespace {

const std::filesystem::path kTool = VOCALITH_TOOL;

struct Run {
  int status;
  std::string err;
};

// Runs the tool through the shell, discards its standard output and captures its error text in one
// file that each call overwrites, so calls must not overlap. WEXITSTATUS extracts the exit code
// from the wait status that system returns.
Run runTool(const std::string& arguments) {
  const auto errFile = fixtureDir() / "tool-stderr.txt";
  const int rc = std::system((quoted(kTool) + " " + arguments + " 2>" + quoted(errFile) + " >/dev/null").c_str());
  std::ifstream in(errFile);
  return {WEXITSTATUS(rc), std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

}  // namespace

TEST(AudioToolCommandsTest, ConvertAndMelWriteRawFloats) {
  // Encoding the speech at 44.1 kHz makes the tool both decode a compressed file and resample it.
  const auto input = makeFixture("tool-input.flac", "ffmpeg -v error -i " + quoted(speechWav()) + " -ar 44100 {out}");
  const auto samplesOut = fixtureDir() / "tool.f32";
  const auto melOut = fixtureDir() / "tool.mel";

  auto run = runTool("convert " + quoted(input) + " " + quoted(samplesOut));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto samples = AudioConverter().resampleAudioFile(input);
  // Exact equality is intended: the command must write the same floats that the library returns
  // for this file.
  EXPECT_EQ(readFloatFile(samplesOut), samples);

  run = runTool("mel " + quoted(input) + " " + quoted(melOut));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto features = AudioMelSpectrogram().compute(samples);
  EXPECT_EQ(readFloatFile(melOut), features.features);
  // The mel command reports the shape on standard error, 128 rows by the number of columns.
  EXPECT_NE(run.err.find("128 x " + std::to_string(features.columnCount)), std::string::npos) << run.err;
}

TEST(AudioToolCommandsTest, BadInputIsOneLineAndStatusOne) {
  const auto text = fixtureDir() / "not-audio.txt";
  writeBytes(text, "hello\n");
  for (const char* command : {"convert", "mel"}) {
    SCOPED_TRACE(command);
    for (const auto& input : {text, fixtureDir() / "missing.wav"}) {
      const auto run = runTool(std::string(command) + " " + quoted(input) + " " + quoted(fixtureDir() / "x.out"));
      EXPECT_EQ(run.status, 1);
      // Exactly one newline means the whole failure fits on one line, and that line must also name
      // the input path.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find(input.string()), std::string::npos) << run.err;
    }
  }
}
