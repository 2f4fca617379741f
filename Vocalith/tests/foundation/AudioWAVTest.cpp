#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "vocalith/foundation/AudioWAV.hpp"

using vocalith::AudioWAV;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(static_cast<std::int16_t>(u16(b, at)));
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

TEST(AudioWAV, BytesOfAKnownInput) {
  const float samples[] = {0.5f, -0.25f};
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F', 'F', 40,   0,    0, 0, 'W',  'A',  'V',  'E',   // chunk size 4 + 36
      'f',  'm',  't', ' ', 16,   0,    0, 0, 1,    0,    1,    0,     // PCM, mono
      0xc0, 0x5d, 0,   0,   0x80, 0xbb, 0, 0, 2,    0,    16,   0,     // 24000 Hz, 48000 bytes/s
      'd',  'a',  't', 'a', 4,    0,    0, 0, 0xff, 0x7f, 0x01, 0xc0,  // 32767, -16383
  };
  EXPECT_EQ(AudioWAV::data(samples, 24000), expected);
}

TEST(AudioWAV, HeaderAndSamplesPerInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> samples;
    double rate;
    std::uint32_t headerRate, byteRate;
    std::vector<std::int16_t> stored;
  } cases[] = {
      {"empty", {}, 16000, 16000, 32000, {}},
      {"silence is not normalised", {0, 0, -0.0f}, 16000, 16000, 32000, {0, 0, 0}},
      {"quiet input is raised to full scale", {0.1f, -0.05f}, 16000, 16000, 32000, {32767, -16383}},
      {"loud input is lowered to full scale", {2.0f, -4.0f, 1.0f}, 8000, 8000, 16000, {16383, -32767, 8191}},
      {"fractional rate", {1.0f}, 22050.9, 22050, 44100, {32767}},
      {"not a number later is full scale", {0.5f, nan, -0.5f}, 16000, 16000, 32000, {32767, 32767, -32767}},
      {"not a number first keeps the samples",
       {nan, 0.5f, -2.0f, 1.5f},
       16000,
       16000,
       32000,
       {32767, 16383, -32767, 32767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> wav = AudioWAV::data(c.samples, c.rate);
    ASSERT_EQ(wav.size(), 44 + 2 * c.samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 36 + 2 * c.samples.size());
    EXPECT_EQ(u32(wav, 24), c.headerRate);
    EXPECT_EQ(u32(wav, 28), c.byteRate);
    EXPECT_EQ(u32(wav, 40), 2 * c.samples.size());
    EXPECT_EQ(samplesOf(wav), c.stored);
  }
}

TEST(AudioWAV, RejectsRatesTheHeaderCannotHold) {
  const float one[] = {1.0f};
  for (double rate : {-1.0, std::nan(""), 2147483648.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(AudioWAV::data(one, rate), std::invalid_argument) << rate;
  }
  EXPECT_EQ(u32(AudioWAV::data(one, 2147483647.9), 28), 4294967294u);
}

TEST(AudioWAV, ReadBackBySox) {
  if (run("command -v soxi").empty()) GTEST_SKIP() << "soxi is not installed (scripts/setup installs sox)";
  std::vector<float> samples(2205);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto path = std::filesystem::temp_directory_path() / ("audiowav-" + std::to_string(::getpid()) + ".wav");
  {
    const auto wav = AudioWAV::data(samples, 22050.9);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  const std::string file = " '" + path.string() + "' 2>&1";
  EXPECT_EQ(run("soxi -r" + file), "22050\n");
  EXPECT_EQ(run("soxi -c" + file), "1\n");
  EXPECT_EQ(run("soxi -b" + file), "16\n");
  EXPECT_EQ(run("soxi -s" + file), "2205\n");
  EXPECT_EQ(run("soxi -e" + file), "Signed Integer PCM\n");
  // The loudest sample reaches full scale.
  EXPECT_NE(run("sox" + file.substr(0, file.size() - 5) + " -n stat 2>&1").find("Maximum amplitude:     0.999969"),
            std::string::npos);
  std::filesystem::remove(path);
}
