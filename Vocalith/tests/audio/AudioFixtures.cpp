/*
 * Supplies the audio tests with input files, reference samples and an error measure. makeFixture
 * turns a shell command into a file cached in the build tree, with runCommand doing the work or
 * throwing, and ffmpegReference combines it with readFloatFile to get expected samples as floats.
 * fixtureDir is a separate scratch folder for each process, deleted when the registered test
 * environment is torn down, while the cached fixtures stay for later runs.
 */
#include "AudioFixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "unilog/Log.hpp"

namespace vocalith::audiotest {
namespace {

// Keeps the test run's log entries out of the user's log and removes the
// fixture folder at the end.
class AudioTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    unilog::Config config = unilog::defaultConfig();
    config.directory = fixtureDir() / "log";
    config.journal = false;
    unilog::configure(config);
  }
  void TearDown() override {
    // Passing ec makes filesystem errors come back as a value instead of an exception during
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(fixtureDir(), ec);
  }
};

// Registered during static initialisation, before main can run the tests. GoogleTest owns the
// pointer from here on, so nothing in this code deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AudioTestEnvironment);

}  // namespace

const std::filesystem::path& fixtureDir() {
  // Made on first use and then kept. The process id in the name keeps test processes that run side
  // by side apart.
  static const std::filesystem::path dir = [] {
    auto base = std::filesystem::temp_directory_path() / ("vocalith-audio-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    return base;
  }();
  return dir;
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    // A single-quoted shell word cannot contain a single quote, so the word is closed, an escaped
    // quote added and a new word opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void runCommand(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) {
    ADD_FAILURE() << "command failed (" << rc << "): " << command;
    // ADD_FAILURE only records the failure. The throw stops the caller from going on to use a file
    // that was not made.
    throw std::runtime_error("command failed: " + command);
  }
}

namespace {

std::string fnv1a(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  // The multiplication wraps modulo 2^64 by design. Reading the text as unsigned char keeps bytes
  // above 127 from being sign-extended before the xor.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Generated fixtures are kept in the build tree, named after their command,
// so every test process and later runs share them.
const std::filesystem::path& cacheDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::path(MURMELO_BINARY_DIR) / "test-fixtures" / "vocalith-audio";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

std::filesystem::path makeFixture(const std::string& name, const std::string& command) {
  const std::filesystem::path plain(name);
  // The hash makes a changed command miss the old file. It is taken before {out} is replaced, so
  // it does not depend on the process id in the partial name.
  const std::string stem = plain.stem().string() + "-" + fnv1a(command).substr(0, 12);
  const auto path = cacheDir() / (stem + plain.extension().string());
  if (std::filesystem::exists(path)) return path;
  // Made under a name of its own, then moved into place: processes that race
  // for the same fixture each make a whole one.
  const auto partial = cacheDir() / (stem + ".partial-" + std::to_string(::getpid()) + plain.extension().string());
  std::string cmd = command;
  for (size_t at = cmd.find("{out}"); at != std::string::npos; at = cmd.find("{out}")) {
    cmd.replace(at, 5, quoted(partial));
  }
  runCommand(cmd);
  // Within one folder, rename puts the whole file in place in one step. If runCommand throws, this
  // is not reached and nothing appears under the final name.
  std::filesystem::rename(partial, path);
  return path;
}

std::filesystem::path speechWav() {
  return makeFixture("speech.wav",
                     "espeak-ng -w {out} 'The quick brown fox jumps over the lazy dog. Dictation turns speech into "
                     "text, one sentence at a time.'");
}

std::string equalMixFilter(int channels) {
  std::ostringstream out;
  out.precision(9);
  out << "pan=mono|c0=";
  // Two channels give pan=mono|c0=0.5*c0+0.5*c1.
  for (int c = 0; c < channels; ++c) out << (c ? "+" : "") << 1.0 / channels << "*c" << c;
  return out.str();
}

std::vector<float> ffmpegReference(const std::filesystem::path& path, int rate, const std::string& mix) {
  const std::string channels = mix.empty() ? "-ac 1" : "-af '" + mix + "'";
  const auto reference =
      makeFixture(path.stem().string() + ".reference", "ffmpeg -v error -nostdin -i " + quoted(path) + " " + channels +
                                                           " -ar " + std::to_string(rate) + " -f f32le -y {out}");
  return readFloatFile(reference);
}

double snrDb(const std::vector<float>& expected, const std::vector<float>& actual) {
  const size_t n = std::min(expected.size(), actual.size());
  double signal = 0;
  double noise = 0;
  for (size_t i = 0; i < n; ++i) {
    signal += static_cast<double>(expected[i]) * expected[i];
    const double d = static_cast<double>(expected[i]) - actual[i];
    noise += d * d;
  }
  // Reached for identical samples and also when the common length is zero, so callers have to
  // compare the lengths themselves.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

std::vector<float> readFloatFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete last sample: 402 bytes give 100 floats.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vocalith::audiotest
