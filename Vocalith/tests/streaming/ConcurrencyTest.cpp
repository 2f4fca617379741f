// The engines and the voice-activity detector are serialised components:
// operations from several threads take turns and give what one thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "StreamingTestSupport.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/VadManager.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using fx::Tone;

// Two threads share one object in each test, and the outcome must equal that of a single thread.
// Here one thread feeds audio while another polls the transcript; the second test runs whole
// recordings through one detector from four threads and compares them with results computed
// beforehand.
TEST(ConcurrencyTest, AnEngineFedOnOneThreadAndReadOnAnother) {
  const auto size = StreamingChunkSize::ms1280;
  StreamingEouAsrManager manager({}, size);
  manager.loadModels(FixtureCache::eou(size));
  // Each piece is 20480 samples, one whole window at this size, so every word gets a chunk of its
  // own.
  const std::vector<float> audio = fx::render({{Tone::alpha, 20480},
                                               {Tone::bravo, 20480},
                                               {std::nullopt, 20480},
                                               {Tone::charlie, 20480},
                                               {Tone::delta, 20480}});
  std::atomic<bool> done = false;
  std::thread reader([&] {
    std::size_t longest = 0;
    while (!done) {
      const std::string text = manager.getPartialTranscript();
      EXPECT_GE(text.size(), longest);  // the transcript only grows while feeding
      longest = std::max(longest, text.size());
      (void)manager.pendingSampleCount();
    }
  });
  // 20480 / 1600 = 12.8, so the first chunk runs on the 13th feed; the reader can also get in
  // between the append and the processing.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, audio.size() - at);
    manager.appendAudio(buffer(std::span(audio).subspan(at, n)));
    manager.processBufferedAudio();
  }
  // The reader must stop before finish(), which empties the transcript and would break its growth
  // check.
  done = true;
  reader.join();
  EXPECT_EQ(manager.finish(), "alpha bravo charlie delta");
}

TEST(ConcurrencyTest, TwoRecordingsThroughOneDetector) {
  const auto& folder = FixtureCache::folder(
      "vad-concurrency", [](const std::filesystem::path& f) { fx::writeVadBundle(f / "vad.mlmodelc"); });
  VadManager manager(VadConfig{}, mlrt::Model::load(folder / "vad.mlmodelc"));
  const std::vector<float> first = fx::render({{Tone::alpha, 40000}, {std::nullopt, 20000}});
  const std::vector<float> second = fx::render({{std::nullopt, 30000}, {Tone::echo, 30000, 0.1f}});
  const auto expectedFirst = manager.processSamples(first);
  const auto expectedSecond = manager.processSamples(second);
  // The output state is compared too, because the fixture's hidden state goes up by one per chunk
  // and so shows a chunk counted in the wrong recording.
  const auto same = [](const std::vector<VadResult>& a, const std::vector<VadResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].probability != b[i].probability || !(a[i].outputState == b[i].outputState)) return false;
    }
    return true;
  };
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Neighbouring threads start on different recordings and swap each round: of the 20 calls,
        // ten use each one.
        const bool odd = (t + round) % 2 == 1;
        if (!same(manager.processSamples(odd ? second : first), odd ? expectedSecond : expectedFirst)) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vocalith
