// vocalith-tool pocket-speak TEXT [--voice NAME | --voice-file F] [--seed N] [--temperature T] [--post]
//                             [--stream] [--out FILE] [--models DIR]
// vocalith-tool pocket-clone AUDIO OUT [--models DIR]
#include <fmt/core.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "Commands.hpp"
#include "vocalith/foundation/AudioWAV.hpp"
#include "vocalith/tts/pocket/PocketTtsManager.hpp"

namespace {

int speakUsage() {
  fmt::print(stderr,
             "usage: vocalith-tool pocket-speak TEXT [--voice NAME | --voice-file F] [--seed N]\n"
             "                                  [--temperature T] [--post] [--stream] [--out FILE]\n"
             "                                  [--models DIR]\n"
             "  speaks TEXT with the PocketTTS models (fetched into DIR/Models/pocket-tts, default\n"
             "  the speech-synthesis cache, when missing) and writes the WAV to FILE (default\n"
             "  speech.wav). --voice-file takes a saved voice; --stream prints one line per frame\n"
             "  (chunk, frame, samples) as it arrives.\n");
  return 2;
}

int cloneUsage() {
  fmt::print(stderr,
             "usage: vocalith-tool pocket-clone AUDIO OUT [--models DIR]\n"
             "  clones a voice from 1 to 30 seconds of AUDIO and saves it to OUT\n");
  return 2;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

namespace vocalith_tool {

int pocketSpeak(Arguments args) {
  std::optional<std::string> text, voice, voiceFile, models;
  std::optional<std::uint64_t> seed;
  float temperature = vocalith::PocketTtsConstants::defaultTemperature;
  bool post = false, stream = false;
  std::string out = "speech.wav";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--voice" && hasValue) {
      voice = std::string(args[++i]);
    } else if (arg == "--voice-file" && hasValue) {
      voiceFile = std::string(args[++i]);
    } else if (arg == "--seed" && hasValue) {
      std::uint64_t value = 0;
      if (!parseNumber(args[++i], value)) return speakUsage();
      seed = value;
    } else if (arg == "--temperature" && hasValue) {
      if (!parseNumber(args[++i], temperature) || !(temperature >= 0)) return speakUsage();
    } else if (arg == "--out" && hasValue) {
      out = std::string(args[++i]);
    } else if (arg == "--models" && hasValue) {
      models = std::string(args[++i]);
    } else if (arg == "--post") {
      post = true;
    } else if (arg == "--stream") {
      stream = true;
    } else if (!text && !arg.starts_with("--")) {
      text = std::string(arg);
    } else {
      return speakUsage();
    }
  }
  if (!text || (voice && voiceFile)) return speakUsage();

  try {
    vocalith::PocketTtsManager manager(vocalith::PocketTtsConstants::defaultVoice,
                                       models ? std::optional<std::filesystem::path>(*models) : std::nullopt);
    manager.initialize();
    std::optional<vocalith::PocketTtsVoiceData> voiceData;
    if (voiceFile) voiceData = manager.loadVoice(*voiceFile);
    std::vector<std::uint8_t> wav;
    if (stream) {
      auto frames = voiceData ? manager.synthesizeStreamingWithVoiceData(*text, *voiceData, temperature, seed)
                              : manager.synthesizeStreaming(*text, voice, temperature, seed);
      std::vector<float> samples;
      while (const auto frame = frames.next()) {
        fmt::print("chunk {}/{} frame {}: {} samples\n", frame->chunkIndex + 1, frame->chunkCount, frame->frameIndex,
                   frame->samples.size());
        std::fflush(stdout);
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
      }
      // Frames come as decoded: no post-filter in stream mode.
      wav = vocalith::AudioWAV::data(samples, vocalith::PocketTtsConstants::sampleRate);
    } else {
      const auto result = voiceData ? [&] {
        // Voice data goes through the synthesizer with the manager's store.
        return vocalith::PocketTtsSynthesizer::withModelStore(manager.modelStore(), [&] {
          return vocalith::PocketTtsSynthesizer::synthesizeWithVoiceData(*text, *voiceData, seed, post, temperature);
        });
      }()
                                    : manager.synthesizeDetailed(*text, voice, post, temperature, seed);
      wav = result.audio;
      fmt::print("{} frames, {:.2f} s{}\n", result.frameCount,
                 static_cast<double>(result.samples.size()) / vocalith::PocketTtsConstants::sampleRate,
                 result.eosStep ? fmt::format(", end of speech at step {}", *result.eosStep) : std::string());
    }
    writeFile(out, wav);
    fmt::print("wrote {} ({} bytes)\n", out, wav.size());
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool pocket-speak: {}\n", e.what());
    return 1;
  }
  return 0;
}

int pocketClone(Arguments args) {
  std::vector<std::string> positional;
  std::optional<std::string> models;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--models" && i + 1 < args.size()) {
      models = std::string(args[++i]);
    } else if (args[i].starts_with("--")) {
      return cloneUsage();
    } else {
      positional.emplace_back(args[i]);
    }
  }
  if (positional.size() != 2) return cloneUsage();
  try {
    vocalith::PocketTtsManager manager(vocalith::PocketTtsConstants::defaultVoice,
                                       models ? std::optional<std::filesystem::path>(*models) : std::nullopt);
    const auto voice = manager.cloneVoiceAndSave(positional[0], positional[1]);
    fmt::print("cloned {} rows into {}\n", voice.promptLength, positional[1]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool pocket-clone: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vocalith_tool
