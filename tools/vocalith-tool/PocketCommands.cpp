// vocalith-tool pocket-speak TEXT [--voice NAME | --voice-file F] [--seed N] [--temperature T] [--post]
//                             [--stream] [--out FILE] [--models DIR]
// vocalith-tool pocket-clone AUDIO OUT [--models DIR]
#include <fmt/core.h>

#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "CommandLine.hpp"
#include "vocalith/foundation/AudioWAV.hpp"
#include "vocalith/tts/pocket/PocketTtsManager.hpp"

namespace {

// Speaks text with the PocketTTS models, or clones a voice from a recording into a file that
// pocket-speak can take through --voice-file. Speaking has two paths, streamed frames or one whole
// result, and each can use a named voice or loaded voice data. Both paths end in the bytes of a
// WAV, which are written once synthesis is complete.
constexpr std::string_view kSpeakUsage =
    "usage: vocalith-tool pocket-speak TEXT [--voice NAME | --voice-file F] [--seed N]\n"
    "                                  [--temperature T] [--post] [--stream] [--out FILE]\n"
    "                                  [--models DIR]\n"
    "  speaks TEXT with the PocketTTS models (fetched into DIR/Models/pocket-tts, default\n"
    "  the speech-synthesis cache, when missing) and writes the WAV to FILE (default\n"
    "  speech.wav). --voice-file takes a saved voice; --stream prints one line per frame\n"
    "  (chunk, frame, samples) as it arrives.\n";

constexpr std::string_view kCloneUsage =
    "usage: vocalith-tool pocket-clone AUDIO OUT [--models DIR]\n"
    "  clones a voice from 1 to 30 seconds of AUDIO and saves it to OUT\n";

// Replaces whatever the file held before.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers every step: a failed open or write leaves the stream in a failed state, and
  // the flush pushes out buffered bytes so that a late write error shows here too.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

namespace vocalith_tool {

int pocketSpeak(Arguments args) {
  std::optional<std::string> text, voice, voiceFile;
  std::optional<std::filesystem::path> models;
  std::optional<std::uint64_t> seed;
  float temperature = vocalith::PocketTtsConstants::defaultTemperature;
  bool post = false, stream = false;
  std::string out = "speech.wav";
  CommandLine line{std::string(kSpeakUsage)};
  line.value("--voice", voice)
      .value("--voice-file", voiceFile)
      .value("--seed", seed)
      .value("--temperature", temperature)
      .value("--out", out)
      .value("--models", models)
      .flag("--post", post)
      .flag("--stream", stream)
      .positional(text);
  if (!line.read(args)) return line.status();
  // Written as a negated comparison so that NaN is refused as well; a test for temperature < 0
  // would let it through.
  if (!text || (voice && voiceFile) || !(temperature >= 0)) return line.usage();

  return reportingFailures("vocalith-tool pocket-speak", [&] {
    vocalith::PocketTtsManager manager(vocalith::PocketTtsConstants::defaultVoice, models);
    manager.initialize();
    std::optional<vocalith::PocketTtsVoiceData> voiceData;
    // Needs the manager, so the file is read only after initialize().
    if (voiceFile) voiceData = manager.loadVoice(*voiceFile);
    std::vector<std::uint8_t> wav;
    if (stream) {
      // The two voice options exclude each other, so voice data present means no name was given.
      // Without either, the empty name is passed on to the manager.
      auto frames = voiceData ? manager.synthesizeStreamingWithVoiceData(*text, *voiceData, temperature, seed)
                              : manager.synthesizeStreaming(*text, voice, temperature, seed);
      std::vector<float> samples;
      while (const auto frame = frames.next()) {
        // chunkIndex counts from 0 and is shown from 1: the first of three chunks prints as 1/3.
        // The frame index is printed as it stands.
        fmt::print("chunk {}/{} frame {}: {} samples\n", frame->chunkIndex + 1, frame->chunkCount, frame->frameIndex,
                   frame->samples.size());
        // Output to a pipe or file is buffered in blocks, so without the flush the lines would not
        // appear as the frames arrive.
        std::fflush(stdout);
        // The WAV is built from all samples at once, so they are gathered until the stream ends.
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
      }
      // Frames come as decoded: no post-filter in stream mode.
      wav = vocalith::AudioWAV::data(samples, vocalith::PocketTtsConstants::sampleRate);
    } else {
      // The lambda is called on the spot, which lets both branches initialize one const result.
      const auto result = voiceData ? [&] {
        // Voice data goes through the synthesizer with the manager's store.
        return vocalith::PocketTtsSynthesizer::withModelStore(manager.modelStore(), [&] {
          return vocalith::PocketTtsSynthesizer::synthesizeWithVoiceData(*text, *voiceData, seed, post, temperature);
        });
      }()
                                    : manager.synthesizeDetailed(*text, voice, post, temperature, seed);
      wav = result.audio;
      // The cast keeps the fraction of a second: 36000 samples at a rate of 24000 would show as
      // 1.50 s. The end-of-speech step is added only when the result has one.
      fmt::print("{} frames, {:.2f} s{}\n", result.frameCount,
                 static_cast<double>(result.samples.size()) / vocalith::PocketTtsConstants::sampleRate,
                 result.eosStep ? fmt::format(", end of speech at step {}", *result.eosStep) : std::string());
    }
    writeFile(out, wav);
    fmt::print("wrote {} ({} bytes)\n", out, wav.size());
    return 0;
  });
}

int pocketClone(Arguments args) {
  std::optional<std::string> audio, out;
  std::optional<std::filesystem::path> models;
  CommandLine line{std::string(kCloneUsage)};
  line.value("--models", models).positional(audio).positional(out);
  if (!line.read(args)) return line.status();
  if (!audio || !out) return line.usage();
  return reportingFailures("vocalith-tool pocket-clone", [&] {
    vocalith::PocketTtsManager manager(vocalith::PocketTtsConstants::defaultVoice, models);
    // Clones and saves in one call; the returned voice is used only to report its length.
    const auto voice = manager.cloneVoiceAndSave(*audio, *out);
    fmt::print("cloned {} rows into {}\n", voice.promptLength, *out);
    return 0;
  });
}

}  // namespace vocalith_tool
