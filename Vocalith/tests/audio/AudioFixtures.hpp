// Audio fixtures made on the fly with espeak-ng, sox and ffmpeg, and the
// reference conversions the tests compare against.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vocalith::audiotest {

// A scratch folder for this test process, removed when the process ends.
const std::filesystem::path& fixtureDir();

// Runs a shell command; fails the test (and throws) when it exits non-zero.
void runCommand(const std::string& command);

std::string quoted(const std::filesystem::path& path);

// A fixture made by `command`, where "{out}" stands for the file's quoted
// path; made once per build tree and command, and shared.
std::filesystem::path makeFixture(const std::string& name, const std::string& command);

// A short spoken sentence: 22,050 Hz mono 16-bit WAV from espeak-ng.
std::filesystem::path speechWav();

// What `ffmpeg -ac 1 -ar <rate> -f f32le` makes of a file. `mix` replaces
// -ac 1 with an explicit filter (for equal-weight mixes).
std::vector<float> ffmpegReference(const std::filesystem::path& path, int rate = 16000, const std::string& mix = "");

// The equal-weight mono mix filter for `channels` channels.
std::string equalMixFilter(int channels);

// Signal-to-noise ratio in dB of `actual` against `expected` over their
// common length.
double snrDb(const std::vector<float>& expected, const std::vector<float>& actual);

std::vector<float> readFloatFile(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vocalith::audiotest
