// Long-audio chunking: window geometry, what each window reads, progress,
// and the merge of neighbouring windows' tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "asr/FixtureModels.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/ChunkProcessor.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fx = vocalith::asrfixture;
using ::testing::ElementsAre;
using Entry = ChunkProcessor::TokenEntry;
using List = ChunkProcessor::TokenList;

namespace {

// A sample source that remembers every read.
struct RecordingSource final : AudioSampleSource {
  // Takes the samples by value and moves them into the inner source, so the recorder owns its data
  // and adds nothing but the log.
  explicit RecordingSource(std::vector<float> samples) : inner(std::move(samples)) {}
  std::int64_t sampleCount() const override { return inner.sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    // Logged before forwarding, in call order, so the list shows exactly which ranges were asked
    // for.
    reads.emplace_back(offset, count);
    inner.copySamples(destination, offset, count);
  }
  ArrayAudioSampleSource inner;
  // Pairs of (offset, count); mutable because copySamples is const in the interface yet has to
  // append here.
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads;
};

// The defaults serve tests that only need geometry or mergeChunks, which get by without samples.
// The 2.0 is the overlap in seconds: at 16000 samples per second it gives the 32000 checked below.
ChunkProcessor processor(std::shared_ptr<const AudioSampleSource> source = nullptr, std::int64_t total = 0) {
  return ChunkProcessor{std::move(source), total, AppLogger("ChunkProcessor"), 2.0, 1280};
}

// Entries from (token, timestamp) pairs.
List entries(std::initializer_list<std::pair<std::int64_t, std::int64_t>> pairs) {
  List out;
  // Every entry gets the same confidence, so a test that cares which window a token came from has
  // to set its own.
  for (const auto& [token, timestamp] : pairs) out.push_back({token, timestamp, 0.5f, 1});
  return out;
}

// Drops the confidence and the last field, so merge results are compared by token and timestamp
// alone.
std::vector<std::pair<std::int64_t, std::int64_t>> pairsOf(const List& list) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Entry& e : list) out.emplace_back(e.token, e.timestamp);
  return out;
}

}  // namespace

// The stride is the window less the overlap: 238080 - 32000 = 206080. Window and stride are both
// whole multiples of 1280 (186 and 161).
TEST(ChunkProcessor, WindowGeometry) {
  const ChunkProcessor p = processor();
  EXPECT_EQ(p.windowSamples(), 238080);
  EXPECT_EQ(p.overlapSamples(), 32000);
  EXPECT_EQ(p.strideSamples(), 206080);
  ChunkProcessor wide = processor();
  wide.overlapSeconds = 100;  // capped at half a window
  // 100 seconds would be 1600000 samples, more than a whole window, and would leave no positive
  // stride; half of 238080 is 119040.
  EXPECT_EQ(wide.overlapSamples(), 119040);
}

// Runs whole utterances through process() and checks the reads, the progress reports and the
// merged result together. Each window after the first starts reading 1280 samples before its
// stride position: 206080 - 1280 = 204800, and 2 * 206080 - 1280 = 410880. A full later window
// therefore reads 238080 + 1280 = 239360 samples, while the last one stops at the end of the
// audio: 500000 - 410880 = 89120.
TEST(ChunkProcessor, WindowsReadsAndProgress) {
  AsrManager manager;
  manager.initialize(FixtureModels::shared().models());
  struct Case {
    std::int64_t total;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    // Each value is a window's end over the total: 238080 / 500000 = 0.47616, then (206080 +
    // 238080) / 500000 = 0.88832. The last window reports nothing, so there is one value fewer
    // than there are reads.
    std::vector<double> progress;
  };
  const Case cases[] = {
      {240001, {{0, 238080}, {204800, 35201}}, {238080.0 / 240001.0}},
      {500000, {{0, 238080}, {204800, 239360}, {410880, 89120}}, {0.47616, 0.88832}},
  };
  for (const Case& c : cases) {
    // The word count follows the length by integer division: 240001 samples give 187 blocks of
    // 1280 and (187 - 6) / 6 = 30 words; 500000 give 390 blocks and 64 words.
    const fx::Utterance u = fx::speak(fx::words(static_cast<std::size_t>((c.total / 1280 - 6) / 6)), 2, c.total);
    ASSERT_EQ(static_cast<std::int64_t>(u.samples.size()), c.total);
    auto source = std::make_shared<RecordingSource>(u.samples);
    std::vector<double> progress;
    const ASRResult result =
        processor(source, c.total).process(manager, std::chrono::steady_clock::now(), [&](double f) {
          progress.push_back(f);
        });
    EXPECT_EQ(source->reads, c.reads);
    // Pointwise also compares the lengths, so an extra report for the final window would fail
    // here.
    EXPECT_THAT(progress, ::testing::Pointwise(::testing::DoubleNear(1e-12), c.progress));
    EXPECT_EQ(result.text, u.text);
    // These two must be ASSERTs: the loop below dereferences the optional and indexes it by the
    // expected token count.
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), u.frames.size());
    for (std::size_t i = 0; i < u.frames.size(); ++i) {
      // Start times count from the beginning of the audio, not of the window, at 0.08 s (1280 /
      // 16000) per frame.
      EXPECT_NEAR((*result.tokenTimings)[i].startTime, static_cast<double>(u.frames[i]) * 0.08, 1e-9) << i;
    }
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.total) / 16000.0);
  }
}

TEST(ChunkProcessor, MergesOfNeighbouringWindows) {
  const ChunkProcessor p = processor();
  struct Case {
    const char* name;
    List earlier, later;
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  };
  // In the first case tokens 12 to 15 match one frame apart, so the earlier window supplies
  // everything up to 15 and the later one the rest. In the second, 99 and 98 break up the runs;
  // they fill gaps where the earlier window has no token and are kept, while 17, after the last
  // match, gives way to 18. In "midpoint" the shared span runs from frame 175 to the end of frame
  // 181, so the cut is at 178.5: 11 and 20 both go.
  const Case cases[] = {
      {"contiguous run",
       entries({{10, 150}, {11, 155}, {12, 160}, {13, 165}, {14, 170}, {15, 178}}),
       entries({{12, 161}, {13, 166}, {14, 171}, {15, 179}, {16, 185}, {17, 190}}),
       {{10, 150}, {11, 155}, {12, 160}, {13, 165}, {14, 170}, {15, 178}, {16, 185}, {17, 190}}},
      {"aligned matches",
       entries({{10, 150}, {11, 155}, {12, 160}, {13, 165}, {14, 170}, {15, 175}, {16, 180}, {17, 185}}),
       entries({{11, 156}, {12, 161}, {99, 163}, {13, 166}, {14, 171}, {98, 173}, {15, 176}, {16, 181}, {18, 190}}),
       {{10, 150}, {11, 155}, {12, 160}, {99, 163}, {13, 165}, {14, 170}, {98, 173}, {15, 175}, {16, 180}, {18, 190}}},
      {"midpoint", entries({{10, 150}, {11, 181}}), entries({{20, 175}, {21, 186}}), {{10, 150}, {21, 186}}},
      {"no overlap", entries({{1, 10}, {2, 20}}), entries({{3, 21}, {4, 30}}), {{1, 10}, {2, 20}, {3, 21}, {4, 30}}},
      {"empty later", entries({{1, 10}}), {}, {{1, 10}}},
      {"empty earlier", {}, entries({{1, 10}}), {{1, 10}}},
      // Nothing matches: the midpoint (frame 9) decides, and a token starting
      // exactly there comes from the later window.
      {"midpoint tie", entries({{1, 5}, {2, 10}}), entries({{20, 7}, {21, 9}, {22, 30}}), {{1, 5}, {21, 9}, {22, 30}}},
      // Three tokens in the earlier overlap: one matching pair suffices.
      {"one pair",
       entries({{1, 10}, {5, 11}, {2, 12}}),
       entries({{1, 10}, {6, 11}, {2, 12}}),
       {{1, 10}, {6, 11}, {2, 12}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairsOf(p.mergeChunks(c.earlier, c.later)), c.merged) << c.name;

  // Matched tokens keep the earlier window's confidence.
  List earlier = entries({{1, 10}, {2, 12}});
  // One frame later than the earlier window's tokens, yet still a match, so the merged first token
  // could come from either side.
  List later = entries({{1, 11}, {2, 13}, {3, 20}});
  earlier[0].confidence = 0.9f;
  later[0].confidence = 0.1f;
  EXPECT_EQ(p.mergeChunks(earlier, later)[0].confidence, 0.9f);
}

TEST(ChunkProcessor, EnoughContiguousMatchesDependOnTheOverlap) {
  // Eight earlier tokens in the overlap need a run of four; a run of three
  // falls back to the aligned matches. Between two matched pairs one token
  // on each side: the earlier window's wins.
  const ChunkProcessor p = processor();
  // Token 50 stands where the earlier window has 4, which cuts the common run to 1, 2, 3. Aligned
  // matching still pairs 5 and 6, five pairs in all. After the last pair the later window takes
  // over, so 7 and 8 are dropped and 9 follows.
  const List earlier = entries({{1, 100}, {2, 101}, {3, 102}, {4, 103}, {5, 104}, {6, 105}, {7, 106}, {8, 107}});
  const List later = entries({{1, 100}, {2, 101}, {3, 102}, {50, 103}, {5, 104}, {6, 105}, {9, 130}});
  // Rebuilds the indexed form the two static matchers take: position in the list, the entry, and
  // its start and end in seconds, one frame of 0.08 s long.
  const auto indexed = [](const List& list) {
    std::vector<ChunkProcessor::IndexedToken> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      out.push_back({static_cast<std::int64_t>(i), list[i], static_cast<double>(list[i].timestamp) * 0.08,
                     static_cast<double>(list[i].timestamp) * 0.08 + 0.08});
    }
    return out;
  };
  EXPECT_EQ(ChunkProcessor::findLongestContiguousMatch(indexed(earlier), indexed(later), 1.0).size(), 3u);
  EXPECT_EQ(ChunkProcessor::findAlignedMatches(indexed(earlier), indexed(later), 1.0).size(), 5u);
  EXPECT_EQ(pairsOf(p.mergeChunks(earlier, later)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{
                {1, 100}, {2, 101}, {3, 102}, {4, 103}, {5, 104}, {6, 105}, {9, 130}}));
}
