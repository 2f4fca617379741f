// Voices cloned from a recording of 1 to 30 seconds: the recording at 24 kHz
// mono, padded to whole 80 ms frames, through the Mimi encoder once; its
// "conditioning" rows (at most 250) are the voice. Voice files hold the rows
// as raw little-endian float32 values, 4096 bytes a row, nothing else.
// Functions without state: any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/tts/pocket/PocketTtsResources.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct PocketTtsVoiceCloner {
  static constexpr int sampleRate = 24000;
  static constexpr int samplesPerFrame = 1920;
  static constexpr int maxPromptFrames = 250;
  static constexpr double minDuration = 1.0;
  static constexpr double maxDuration = 30.0;
  // The largest voice file read: twice the most rows, so that one a little
  // over is refused by its row count.
  static constexpr std::uint64_t maxVoiceFileBytes = 2 * maxPromptFrames * 4096;

  // The package's default subsystem, category "PocketTtsVoiceCloner".
  static const AppLogger& logger();

  // The whole file as mono samples at 24 kHz; any failure is
  // processingFailed "Failed to load audio file: " + its description.
  static std::vector<float> loadAudio(const std::filesystem::path& url);
  // 1 to 30 s of samples into a voice (processingFailed otherwise, and when
  // the encoder's "conditioning" is missing, of rank below 3 or not 1024 wide).
  static PocketTtsVoiceData encode(std::span<const float> samples, const mlrt::Model& encoder);
  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& url, const mlrt::Model& encoder);
  static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const mlrt::Model& encoder);

  // Writes the voice file aside and renames it over `url`, so an existing
  // file survives a failure. Throws the file system's error.
  static void save(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
  // Throws the file system's error naming the file (also for one that is not
  // a regular file or holds more than maxVoiceFileBytes), processingFailed for
  // a size that is not 1 to 250 whole rows (1 to 3 trailing bytes are ignored).
  static PocketTtsVoiceData load(const std::filesystem::path& url);
};

}  // namespace vocalith
