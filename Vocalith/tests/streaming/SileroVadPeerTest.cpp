// The Silero voice-activity network converted into the unified bundle
// (tools/vad-bundle/silero-unified, with onnx2mlrt) agrees with the same ONNX
// run in onnxruntime-node under the same eight-step rule, chunk by chunk,
// on espeak-ng speech with silences made by sox; and its offline segments
// fall on the spoken parts. Skipped, with the reason, where the peers are
// not installed (scripts/setup installs them).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "OnnxPeer.hpp"
#include "StreamingTestSupport.hpp"
#include "vocalith/streaming/VadManager.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
namespace fs = std::filesystem;
namespace peers = mlrt::peers;

std::vector<float> readRaw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  return samples;
}

// What the tests need beyond the ONNX peers, or an empty text.
std::string missingSpeechTools() {
  if (peers::run({"espeak-ng", "--version"}) != 0) return "espeak-ng is not installed (scripts/setup installs it)";
  if (peers::run({"sox", "--version"}) != 0) return "sox is not installed (scripts/setup installs it)";
  return {};
}

struct Recording {
  std::vector<float> samples;
  std::vector<std::pair<double, double>> spoken;  // seconds where the voice is heard
};

// Silence, a phrase, a longer silence, another phrase, silence: the
// silences from sox, the phrases from espeak-ng, all 16 kHz mono float.
Recording speechWithSilences(const fs::path& dir) {
  Recording r;
  const auto raw = [&](std::vector<std::string> command, const std::string& name) {
    std::string output;
    if (peers::run(command, &output) != 0) throw std::runtime_error(command[0] + " failed: " + output);
    return readRaw(dir / name);
  };
  const auto silence = [&](double seconds) {
    return raw({"sox", "-n", "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw",
                (dir / "silence.raw").string(), "trim", "0", std::to_string(seconds)},
               "silence.raw");
  };
  const auto phrase = [&](const std::string& text) {
    std::string output;
    if (peers::run({"espeak-ng", "-w", (dir / "phrase.wav").string(), text}, &output) != 0)
      throw std::runtime_error("espeak-ng failed: " + output);
    return raw({"sox", (dir / "phrase.wav").string(), "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point",
                "-t", "raw", (dir / "phrase.raw").string()},
               "phrase.raw");
  };
  const auto append = [&](const std::vector<float>& part, bool voice) {
    const std::size_t at = r.samples.size();
    r.samples.insert(r.samples.end(), part.begin(), part.end());
    if (!voice) return;
    // The spoken part: from the first to the last sample that is heard.
    std::size_t first = part.size(), last = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (std::fabs(part[i]) > 0.02f) {
        first = std::min(first, i);
        last = i;
      }
    }
    r.spoken.emplace_back(static_cast<double>(at + first) / 16000, static_cast<double>(at + last + 1) / 16000);
  };
  append(silence(1.2), false);
  append(phrase("The weather will be sunny and warm for most of the afternoon."), true);
  append(silence(2.5), false);
  append(phrase("Please remember to bring the blue folder to the meeting tomorrow."), true);
  append(silence(1.5), false);
  return r;
}

TEST(SileroVadPeerTest, UnifiedBundleAgreesWithOnnxRuntimeAndFindsTheSpokenParts) {
  if (const std::string missing = peers::missingSilero(); !missing.empty()) GTEST_SKIP() << missing;
  if (const std::string missing = missingSpeechTools(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder dir;
  const Recording recording = speechWithSilences(dir.path());
  ASSERT_EQ(recording.spoken.size(), 2u);

  // The converted bundle, where the package's loader finds it in a models folder.
  const fs::path bundle = dir / "base" / "Models" / "silero-vad" / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  std::string output;
  ASSERT_EQ(peers::run({"/usr/bin/python3", std::string(VOCALITH_VAD_BUNDLE_TOOLS) + "/silero-unified",
                        peers::sileroModel().string(), bundle.string()},
                       &output),
            0)
      << output;
  auto manager = VadManager::load(VadConfig{}, dir / "base");
  const std::vector<VadResult> results = manager->processSamples(recording.samples);

  // The same network in onnxruntime-node with the same chunks and steps.
  {
    std::ofstream out(dir / "samples.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(recording.samples.data()),
              static_cast<std::streamsize>(recording.samples.size() * sizeof(float)));
  }
  const fs::path peerModules = peers::sileroModel().parent_path().parent_path() / "onnxruntime" / "node_modules";
  ASSERT_EQ(peers::run({"env", "NODE_PATH=" + peerModules.string(), "node",
                        std::string(VOCALITH_VAD_BUNDLE_TOOLS) + "/silero_eight_step.js", "--model",
                        peers::sileroModel().string(), "--samples", (dir / "samples.f32").string(), "--out",
                        (dir / "peer.json").string()},
                       &output),
            0)
      << output;
  const auto peer = nlohmann::json::parse(std::ifstream(dir / "peer.json"));
  const auto probabilities = peer["probabilities"].get<std::vector<float>>();
  ASSERT_EQ(probabilities.size(), results.size());
  double worst = 0, worstHidden = 0, worstCell = 0, loudest = 0, quietest = 1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(results[i].probability) - probabilities[i]));
    const auto hidden = peer["hidden"][i].get<std::vector<float>>();
    const auto cell = peer["cell"][i].get<std::vector<float>>();
    for (std::size_t j = 0; j < 128; ++j) {
      worstHidden =
          std::max(worstHidden, std::fabs(static_cast<double>(results[i].outputState.hiddenState[j]) - hidden[j]));
      worstCell = std::max(worstCell, std::fabs(static_cast<double>(results[i].outputState.cellState[j]) - cell[j]) /
                                          std::max(1.0, std::fabs(static_cast<double>(cell[j]))));
    }
    loudest = std::max(loudest, static_cast<double>(probabilities[i]));
    quietest = std::min(quietest, static_cast<double>(probabilities[i]));
  }
  RecordProperty("worst_probability_difference", std::to_string(worst));
  RecordProperty("worst_hidden_difference", std::to_string(worstHidden));
  RecordProperty("worst_cell_difference", std::to_string(worstCell));
  EXPECT_LE(worst, 1e-4);
  // The state carried from chunk to chunk too; the cell values grow large,
  // so theirs is measured relative to their size.
  EXPECT_LE(worstHidden, 1e-4);
  EXPECT_LE(worstCell, 1e-4);
  // Speech and silence were both heard: not a comparison of two flat lines.
  EXPECT_GT(loudest, 0.9);
  EXPECT_LT(quietest, 0.1);

  // The offline segments fall within half a second of the spoken parts.
  const auto segments = manager->segmentSpeech(results, static_cast<std::int64_t>(recording.samples.size()), {});
  ASSERT_EQ(segments.size(), recording.spoken.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_NEAR(segments[i].startTime, recording.spoken[i].first, 0.5) << "segment " << i;
    EXPECT_NEAR(segments[i].endTime, recording.spoken[i].second, 0.5) << "segment " << i;
  }
}

}  // namespace
}  // namespace vocalith
