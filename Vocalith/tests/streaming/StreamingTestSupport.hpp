// Shared by the streaming tests: a private folder per test, audio buffers
// from samples, and the fixture bundles written once per test binary.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "StreamingFixture.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"

namespace vocalith::streamingtest {

namespace fx = vocalith::streamingfixture;

// Not named like the package's own temporary files ("vocalith-streaming-…"),
// whose sweep would take it for a stale one.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("streaming-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// 16 kHz mono float32 samples as the engines receive them.
inline AudioPcmBuffer buffer(std::span<const float> samples) {
  AudioPcmBuffer out(*AudioFormat::standard(16000, 1), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), out.floatChannelData(0));
  out.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return out;
}

inline AudioPcmBuffer silence(std::int64_t samples) {
  return buffer(std::vector<float>(static_cast<std::size_t>(samples), 0.0f));
}

inline std::vector<float> tone(fx::Tone t, std::int64_t samples) { return fx::render({{t, samples}}); }

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Fixture bundles are written once per process into one folder and copied
// where a test needs them.
class FixtureCache {
 public:
  static const std::filesystem::path& eou(StreamingChunkSize size) {
    return folder("eou-" + std::string(size.subPath()), [&](const std::filesystem::path& f) {
      fx::EouOptions options;
      options.chunkSize = size;
      fx::writeEouBundle(f, options);
    });
  }
  static const std::filesystem::path& nemotron(const std::string& name, const fx::NemotronOptions& options) {
    return folder("nemotron-" + name, [&](const std::filesystem::path& f) { fx::writeNemotronBundle(f, options); });
  }
  template <typename Write>
  static const std::filesystem::path& folder(const std::string& name, Write&& write) {
    static std::mutex mutex;
    static std::map<std::string, std::filesystem::path> written;
    std::lock_guard lock(mutex);
    if (auto it = written.find(name); it != written.end()) return it->second;
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("streaming-fixtures-" + std::to_string(::getpid()));
    static const struct Cleanup {
      ~Cleanup() { std::filesystem::remove_all(root); }
    } cleanup;
    const std::filesystem::path f = root / name;
    std::filesystem::remove_all(f);
    write(f);
    return written.emplace(name, f).first->second;
  }
};

inline void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace vocalith::streamingtest
