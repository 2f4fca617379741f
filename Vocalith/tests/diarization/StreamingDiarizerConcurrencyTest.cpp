// The streaming diarizers called from several threads at once: one lock
// serialises each diarizer's calls, and the timeline they hand out may be
// read meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diarization/LSEENDFixtures.hpp"
#include "diarization/SortformerFixtures.hpp"
#include "vocalith/diarization/LSEENDDiarizer.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"

using namespace vocalith;
using namespace vocalith::diartest;

namespace {

// Feeders push pieces while a reader walks the timeline and the counters;
// every fed frame is accounted for in the end.
void hammer(Diarizer& diarizer, const std::vector<float>& audio, std::size_t piece) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const auto timeline = diarizer.timeline();
      for (const auto& [slot, speaker] : timeline->speakers()) (void)speaker->speechFrameCount();
      (void)timeline->numFrames();
      (void)diarizer.numFramesProcessed();
    }
  });
  std::vector<std::thread> feeders;
  std::atomic<std::size_t> next{0};
  for (int t = 0; t < 3; ++t) {
    feeders.emplace_back([&] {
      for (std::size_t at = next.fetch_add(piece); at < audio.size(); at = next.fetch_add(piece)) {
        diarizer.addAudio(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
        diarizer.process();
      }
    });
  }
  for (auto& f : feeders) f.join();
  done = true;
  reader.join();
}

}  // namespace

TEST(StreamingDiarizerConcurrency, SortformerAndLSEEND) {
  {
    SortformerDiarizer sortformer;
    sortformer.initialize(sortformerModels());
    const auto audio = sfx::speak(diarfixture::alternating(0, 2, 1.5, 6.0), 6.0);
    hammer(sortformer, audio, 1600);
    sortformer.finalizeStream();
    EXPECT_EQ(sortformer.timeline()->numFinalizedFrames(), sortformer.numFramesProcessed());
    EXPECT_GE(sortformer.numFramesProcessed(), 70);
  }
  {
    LSEENDDiarizer lseend(mlrt::ComputeUnits::cpuOnly);
    lseend.initialize(lseendEngine({.convDelay = 2}));
    const auto audio = lfx::speak({{0, 0.5, 2.0}, {2, 2.0, 4.0}}, 4.0);
    hammer(lseend, audio, 800);
    lseend.finalizeSession();
    EXPECT_EQ(lseend.numFramesProcessed(), 40);
    EXPECT_EQ(lseend.timeline()->numFinalizedFrames(), 40);
  }
}
