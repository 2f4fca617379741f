// The offline diarizer end to end on the fixture repository: samples, a
// sample source and audio files give the known speakers and times; timings,
// failures and their order, the export, overlapping runs; and the pipeline's
// clustering steps on hand-made values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "offline_diarization/OfflineFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/RunProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/EncodingError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"

using namespace vocalith;
using namespace vocalith::offlinetest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The audio is synthesized once, on the first call, and the function hands out a reference to it
// that stays valid for the rest of the process. Initialization of a local static is thread-safe,
// which matters because the overlapping-runs test calls this from three threads at once.
const std::vector<float>& conversationAudio() {
  static const std::vector<float> audio = ofx::speak(ofx::conversation(), ofx::conversationSeconds());
  return audio;
}

// A manager must be given its models before it can process, so the helper does both steps and
// returns it by value. Tests that need their own model set build the manager by hand instead.
OfflineDiarizerManager preparedManager(OfflineDiarizerConfig config = {}) {
  OfflineDiarizerManager manager(std::move(config));
  manager.initialize(fixtureModels());
  return manager;
}

// The conversation's segments: alternating speakers, each edge within one frame.
void expectConversation(const DiarizationResult& result, const std::string& what) {
  // Results are judged against the script the audio was synthesized from, so samples, sources,
  // files and repeated runs share one truth. `what` names the run in the failure output.
  const auto expected = ofx::conversationSegments();
  const auto& segments = result.segments();
  // The size must be asserted, not just expected, because the loop indexes `expected` by the
  // position in `segments`. The assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(segments.size(), expected.size()) << what;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_NEAR(segments[i].startTimeSeconds(), expected[i].start, frameSeconds()) << what << " segment " << i;
    EXPECT_NEAR(segments[i].endTimeSeconds(), expected[i].end, frameSeconds()) << what << " segment " << i;
    // Speaker ids are not compared with fixed names. A segment whose scripted voice is the first
    // voice must carry the id of segment 0, and one of the other voice the id of segment 1. This
    // works because the voices alternate, so segments 0 and 1 stand for the two speakers, and the
    // check after the loop makes sure that their ids differ.
    EXPECT_EQ(segments[i].speakerId(), segments[expected[i].voice == expected[0].voice ? 0 : 1].speakerId()) << what;
  }
  EXPECT_NE(segments[0].speakerId(), segments[1].speakerId()) << what;
  ASSERT_TRUE(result.speakerDatabase()) << what;
  EXPECT_EQ(result.speakerDatabase()->size(), 2u) << what;
  EXPECT_EQ(result.speakerDatabase()->begin()->second.size(), 256u) << what;
}

// Turning the exception into its text lets a test compare the exact message in one line. When
// nothing is thrown the result is "no error", so the comparison fails with a readable text.
std::string pipelineFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Temporary sample files are recognized by their name prefix alone. The callers point TMPDIR at a
// folder of their own, so what is found here comes from the run under test.
std::vector<fs::path> streamingFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("vocalith-streaming-")) files.push_back(entry.path());
  return files;
}

}  // namespace

// Both entry points must give the same conversation. The log capture is set up before the manager
// so that the lines of both runs land in it, and both results are kept for the timing checks
// further down.
TEST(OfflinePipelineEndToEnd, SamplesAndASourceGiveTheKnownSpeakers) {
  LogCapture log;
  auto manager = preparedManager();
  const DiarizationResult fromSamples = manager.process(conversationAudio());
  expectConversation(fromSamples, "samples");
  // The 1.5 is the loading time that the caller reports for a source it has opened itself. The
  // pipeline does not measure it but passes it into the timings, where the loop below looks for
  // exactly this value; the run on plain samples has 0.
  const DiarizationResult fromSource = manager.process(ArrayAudioSampleSource(conversationAudio()), 1.5);
  expectConversation(fromSource, "source");

  const auto lines = log.messages("OfflineDiarizer");
  EXPECT_THAT(lines, Contains(MatchesRegex("Segmentation completed in [0-9.e-]+s \\(async\\)")));
  EXPECT_THAT(lines, Contains(MatchesRegex("Embedding extraction produced [0-9]+ vectors in [0-9.e-]+s \\(async\\)")));
  EXPECT_THAT(lines, Contains("Clustering will use 19/19 embeddings (NaN filtered)"));
  EXPECT_THAT(lines, Contains(MatchesRegex("Clustering completed in [0-9.e-]+s with 2 centroids \\(assignment "
                                           "histogram: \\[0: [0-9]+, 1: [0-9]+\\]\\)")));

  // Timings: the stages overlap, so post-processing is clamped and inference may exceed the run.
  for (const auto& [result, loading] : {std::pair{&fromSamples, 0.0}, std::pair{&fromSource, 1.5}}) {
    ASSERT_TRUE(result->timings());
    const PipelineTimings& t = *result->timings();
    // The values 0.25 and 1.5 have exact binary forms and are handed through unchanged, so they
    // can be compared without a tolerance. The measured times can only be bounded from below.
    EXPECT_EQ(t.modelCompilationSeconds(), 0.25);
    EXPECT_EQ(t.audioLoadingSeconds(), loading);
    EXPECT_GT(t.segmentationSeconds(), 0);
    EXPECT_GT(t.embeddingExtractionSeconds(), 0);
    EXPECT_GE(t.speakerClusteringSeconds(), 0);
    EXPECT_GE(t.postProcessingSeconds(), 0);
    // Inference is the sum of segmentation, embedding extraction and clustering, without
    // compilation, loading or post-processing. The total then adds those three. The comparison
    // allows a few units in the last place because the order of the additions may differ.
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(),
                     t.segmentationSeconds() + t.embeddingExtractionSeconds() + t.speakerClusteringSeconds());
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(), 0.25 + loading + t.segmentationSeconds() +
                                                     t.embeddingExtractionSeconds() + t.speakerClusteringSeconds() +
                                                     t.postProcessingSeconds());
  }
}

TEST(OfflinePipelineEndToEnd, AudioFilesGoThroughATemporarySourceThatIsAlwaysRemoved) {
  const fs::path folder = scratchRoot() / "files";
  const fs::path temporary = scratchRoot() / "tmp";
  fs::create_directories(folder);
  fs::create_directories(temporary);
  // TMPDIR is redirected before a manager exists and stays so for the whole test, which makes an
  // empty `temporary` folder proof that nothing was left behind.
  ScopedEnvironment tmp("TMPDIR", temporary.string().c_str());
  const fs::path wav = folder / "conversation.wav";
  ofx::writeWav(wav, conversationAudio());
  std::vector<fs::path> files = {wav};
  for (const auto& [name, codec] :
       {std::pair{"conversation.mp3", "libmp3lame -b:a 128k"}, std::pair{"conversation.flac", "flac"}}) {
    // The command goes through a shell because the codec text may hold several arguments, as in
    // "libmp3lame -b:a 128k". It is left unquoted so that the shell splits it, while the paths are
    // quoted.
    const auto made = runProcess(
        {"/bin/sh", "-c",
         fmt::format("ffmpeg -v error -y -i '{}' -c:a {} '{}'", wav.string(), codec, (folder / name).string())},
        folder);
    // An ffmpeg without the encoder is a limit of the machine, not of the diarizer. The skip
    // leaves the whole test, so the failure and cancellation checks further down do not run
    // either.
    if (made.status != 0) GTEST_SKIP() << "ffmpeg cannot write " << name << ": " << made.err;
    files.push_back(folder / name);
  }
  auto manager = preparedManager();
  for (const fs::path& file : files) {
    const DiarizationResult result = manager.process(file);
    expectConversation(result, file.filename().string());
    // For a file the pipeline does the loading itself, so the time is measured and must be above
    // zero, unlike the runs on samples or on a source.
    EXPECT_GT(result.timings()->audioLoadingSeconds(), 0) << file;
    EXPECT_TRUE(streamingFiles(temporary).empty()) << file;
  }
  // A run that fails after the conversion removes the temporary file too.
  OfflineDiarizerConfig failing;
  // The folder "missing" is never created, so opening the export file fails. The export comes
  // after clustering, which places this failure at the very end of a run that has long since
  // converted its audio.
  failing.exportSettings.embeddingsPath = (folder / "missing" / "export.json").string();
  auto failingManager = preparedManager(failing);
  EXPECT_THROW(failingManager.process(wav), std::system_error);
  EXPECT_TRUE(streamingFiles(temporary).empty());
  // So does a cancelled one.
  std::stop_source stop;
  // The stop is requested before the call, so the run is cancelled at the first point that looks
  // at the token. The manager is the one that has just processed the files.
  stop.request_stop();
  EXPECT_THROW(manager.process(wav, stop.get_token()), CancellationError);
  EXPECT_TRUE(streamingFiles(temporary).empty());
  // A file that cannot be converted never starts the pipeline.
  EXPECT_THROW(manager.process(folder / "absent.wav"), vocalith::Error);
}

TEST(OfflinePipelineEndToEnd, NoSpeechFromEitherStageWritesNoExport) {
  // The path lies in a folder that exists, so a missing file later on means that the export was
  // not attempted, not that it could not be written.
  const fs::path exportFile = scratchRoot() / "no-speech.json";
  OfflineDiarizerConfig config;
  config.exportSettings.embeddingsPath = exportFile.string();
  auto manager = preparedManager(config);
  LogCapture log;
  // No samples: the segmentation says so.
  EXPECT_EQ(pipelineFailure([&] { manager.process(std::vector<float>{}); }), "No speech detected in audio");
  // Silence: both stages run, no mask yields an embedding.
  EXPECT_EQ(pipelineFailure([&] { manager.process(std::vector<float>(16000 * 12, 0.0f)); }),
            "No speech detected in audio");
  // The message of the two failures is the same, so the log line is what shows that silence got as
  // far as the embedding stage. Twelve seconds are 192000 samples, more than one 160000-sample
  // window.
  EXPECT_THAT(log.messages("OfflineEmbedding"), Contains("Embedding extractor produced no valid speaker masks"));
  // This check has to come before the last run, which succeeds with the same configuration and
  // writes the file.
  EXPECT_FALSE(fs::exists(exportFile));
  // A failed run leaves the manager prepared.
  expectConversation(manager.process(conversationAudio()), "after failures");
}

TEST(OfflinePipelineEndToEnd, ConcurrentStagesReportAFailureOnceBothHaveEnded) {
  const auto models = fixtureModels();
  // The embedding stage refuses a filter bank without its output; segmentation still covers the recording.
  const auto noFeatures = tinyModel("fbank-no-features", [](mlrt::BundleWriter& w) {
    // The model accepts the expected input and runs, but names its output "features" where the
    // pipeline looks for "fbank_features". The stage therefore fails on reading the result, not on
    // loading the model.
    auto audio = w.input("audio", mlrt::ScalarType::fp32, {1, 1, 160000});
    w.output(w.op("mul", {{"x", audio}, {"y", 1.0f}}, "features"));
  });
  OfflineDiarizerManager embeddingFails;
  // Only the filter bank is exchanged. Segmentation keeps its working model, so an error can come
  // from the embedding side alone.
  embeddingFails.initialize(OfflineDiarizerModels(models.segmentationModel, noFeatures, models.embeddingModel,
                                                  models.pldaRhoModel, models.pldaPsi, 0));
  LogCapture log;
  EXPECT_EQ(pipelineFailure([&] { embeddingFails.process(conversationAudio()); }),
            "Processing failed: FBANK model missing `fbank_features` multiarray output");
  // The timing line is written when segmentation finishes, and it is already in the log when the
  // call returns, so the failure of one stage was held back until the other had ended. Twelve
  // windows at 2 s steps mean a recording of more than 22 and at most 24 seconds.
  EXPECT_THAT(log.messages("OfflineSegmentation"), Contains(StartsWith("Segmentation timings: windows=12 ")));

  // A failing segmentation ends the stream with its error.
  const auto deep = tinyModel("segmentation-deep", [](mlrt::BundleWriter& w) {
    // The 160000 samples of a window are reshaped to 20000 frames of 8 classes with an extra axis
    // in front. The data is complete, but four dimensions are not a layout that the segmentation
    // accepts, so it throws on its first batch of 12 windows.
    auto audio = w.input("audio", mlrt::ScalarType::fp32, {-1, 1, 160000}, {2, 1, 160000});
    auto scores = w.op("reshape", {{"x", audio}, {"shape", {-1, 1, 20000, 8}}}, "segments");
    w.output(scores);
    w.setShapeRange("audio", {{1, 32}, {1, 1}, {160000, 160000}});
  });
  OfflineDiarizerManager segmentationFails;
  segmentationFails.initialize(
      OfflineDiarizerModels(deep, models.fbankModel, models.embeddingModel, models.pldaRhoModel, models.pldaPsi, 0));
  EXPECT_EQ(pipelineFailure([&] { segmentationFails.process(conversationAudio()); }),
            "Processing failed: Unexpected segmentation output shape [12, 1, 20000, 8]");
}

TEST(OfflinePipelineEndToEnd, ConcurrentRunsOnAPreparedManager) {
  const auto manager = std::make_shared<OfflineDiarizerManager>(preparedManager());
  // The vector gets its full size before the threads start, because they hold references to its
  // elements and growing it would move them. An empty optional later shows a run that delivered
  // nothing.
  std::vector<std::optional<DiarizationResult>> results(3);
  std::vector<std::thread> runs;
  // The threads share one manager through their own copies of the pointer, and each writes only to
  // its own slot, so no lock is needed here. The slots are read after the joins.
  for (auto& slot : results) runs.emplace_back([&slot, manager] { slot = manager->process(conversationAudio()); });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    expectConversation(*r, "overlapping run");
  }
}

// A recording that counts its reads and trips a stop source once any read
// reaches past `tripAt` samples, as a caller would mid-run.
class TrippingSource final : public AudioSampleSource {
 public:
  // Tripping depends on the position read and not on time, so the moment of cancellation is the
  // same on a fast and on a slow machine.
  TrippingSource(std::vector<float> samples, std::int64_t tripAt) : inner_(std::move(samples)), tripAt_(tripAt) {}
  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  // The interface makes reading const, and both pipeline stages may read at the same time. The
  // counters are therefore mutable atomics, and the stop source is mutable because requesting a
  // stop is not a const operation.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    reads_.fetch_add(1);
    const std::int64_t end = offset + count;
    std::int64_t seen = furthest_.load();
    // This keeps the maximum of the ends seen by competing readers. A failed exchange reloads
    // `seen`, so the loop ends either when this end is stored or when another thread has stored
    // one at least as large; a plain store could move the mark backwards.
    while (end > seen && !furthest_.compare_exchange_weak(seen, end)) {
    }
    // The comparison is strict, so a read that ends exactly at `tripAt` does not trip. Further
    // requests after the first have no effect. The read still delivers its samples, so the
    // pipeline has to notice the token itself.
    if (end > tripAt_) stop_.request_stop();
    inner_.copySamples(destination, offset, count);
  }
  std::stop_token token() const { return stop_.get_token(); }
  std::int64_t reads() const { return reads_.load(); }
  std::int64_t furthest() const { return furthest_.load(); }

 private:
  ArrayAudioSampleSource inner_;
  std::int64_t tripAt_;
  mutable std::stop_source stop_;
  mutable std::atomic<std::int64_t> reads_{0};
  mutable std::atomic<std::int64_t> furthest_{0};
};

TEST(OfflinePipelineConcurrency, CancellingStopsBothStagesAndExportsNothing) {
  // Ten minutes of the conversation; the segmentation reads 32 windows (64 s
  // of steps) per batch, so tripping past 200 s lands in its fourth batch.
  std::vector<float> audio;
  for (int i = 0; i < 26; ++i) audio.insert(audio.end(), conversationAudio().begin(), conversationAudio().end());
  const auto total = static_cast<std::int64_t>(audio.size());
  const fs::path exportFile = scratchRoot() / "cancelled.json";
  OfflineDiarizerConfig config;
  config.exportSettings.embeddingsPath = exportFile.string();
  auto manager = preparedManager(config);

  // The limit is 200 s, or 3200000 samples. With 10 s windows every 2 s, the last window of
  // segmentation's third batch starts at 190 s and ends exactly at the limit, which does not trip;
  // the fourth batch starts at 192 s and reads to 202 s at once.
  TrippingSource source(audio, 200 * 16000);
  EXPECT_THROW(manager.process(source, 0, source.token()), CancellationError);
  // Both threads have ended with the call: nothing reads any more.
  const std::int64_t readsAtReturn = source.reads();
  // The pause gives a thread that had outlived the call time to read again, which would raise the
  // count taken at the return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source.reads(), readsAtReturn);
  // Neither stage went on through the recording: at most the segmentation's
  // batch in progress (64 s of steps and a 10 s window) was read past the trip.
  EXPECT_LT(source.furthest(), (200 + 64 + 10) * 16000);
  EXPECT_LT(source.furthest(), total / 2);
  EXPECT_FALSE(fs::exists(exportFile));

  // A token tripped before the call: nothing runs, nothing is read.
  std::stop_source early;
  early.request_stop();
  // Here `tripAt` is the length of the ten-minute recording, far past the end of this short one,
  // so the source cannot trip by itself. The cancellation can only come from `early`.
  TrippingSource untouched(conversationAudio(), total);
  EXPECT_THROW(manager.process(untouched, 0, early.get_token()), CancellationError);
  EXPECT_EQ(untouched.reads(), 0);
  // A token that never trips changes nothing, and the manager stays usable.
  std::stop_source idle;
  expectConversation(manager.process(conversationAudio(), idle.get_token()), "after a cancelled run");
  EXPECT_TRUE(fs::exists(exportFile));
}

TEST(OfflinePipelineEndToEnd, SpeakerCountBounds) {
  OfflineDiarizerConfig config;
  // The audio holds two voices, so one speaker id is the result of the constraint and not of the
  // clustering alone. Bounds of 2 to 4 include the true count and must leave the normal outcome as
  // it is.
  auto one = preparedManager(config.withExactSpeakers(1)).process(conversationAudio());
  std::set<std::string> speakers;
  for (const auto& s : one.segments()) speakers.insert(s.speakerId());
  EXPECT_EQ(speakers.size(), 1u);
  expectConversation(preparedManager(config.withSpeakerBounds(2, 4)).process(conversationAudio()), "bounds 2...4");
}

TEST(OfflinePipelineEndToEnd, ExportsEveryEmbeddingWithItsCluster) {
  const fs::path file = scratchRoot() / "export.json";
  // If the export appended to the old text instead of replacing it, the file would begin with
  // words and the parser below would throw.
  std::ofstream(file) << "an older, longer file that the export replaces entirely";
  OfflineDiarizerConfig config;
  config.exportSettings.embeddingsPath = file.string();
  LogCapture log;
  expectConversation(preparedManager(config).process(conversationAudio()), "with export");
  std::ifstream in(file);
  // The ordered variant of the JSON type keeps the keys as they stand in the file. The default one
  // sorts them, and the check of the key order would then say nothing about the export.
  const auto document = nlohmann::ordered_json::parse(in);
  ASSERT_TRUE(document.is_array());
  ASSERT_GT(document.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                            "endTime", "embedding256", "rho128", "cluster"}));
  std::set<int> clusters;
  for (const auto& e : document) {
    EXPECT_EQ(e["embedding256"].size(), 256u);
    EXPECT_EQ(e["rho128"].size(), 128u);
    clusters.insert(e["cluster"].get<int>());
  }
  EXPECT_EQ(clusters, (std::set<int>{0, 1}));
  EXPECT_THAT(log.messages("OfflineDiarizer"),
              Contains(fmt::format("Exported {} embeddings to {}", document.size(), file.string())));
}

TEST(OfflineEmbeddingExport, NumbersInTheShortestFormOfTheirTypeAndNothingNonFinite) {
  TimedEmbedding e;
  e.chunkIndex = 2;
  e.speakerIndex = 1;
  e.startFrame = 3;
  e.endFrame = 40;
  e.startTime = 1.25;
  e.endTime = 0.1;
  // Floats must be written as floats: widened to double, 0.1f would come out as
  // 0.10000000149011612 instead of 0.1. The doubles of `rho128` need up to 16 digits, as
  // 0.3333333333333333 shows.
  e.embedding256 = {0.1f, -2.0f, 1e-20f};
  e.rho128 = {0.1, 1.0 / 3.0};
  // Two embeddings meet a single assignment. The first takes cluster 1, and the second, which has
  // none, is written with -1 instead of being dropped.
  EXPECT_EQ(OfflineDiarizerManager::exportJson({e, e}, {1}),
            "[{\"chunkIndex\":2,\"speakerIndex\":1,\"startFrame\":3,\"endFrame\":40,\"startTime\":1.25,"
            "\"endTime\":0.1,\"embedding256\":[0.1,-2,1e-20],\"rho128\":[0.1,0.3333333333333333],\"cluster\":1},"
            "{\"chunkIndex\":2,\"speakerIndex\":1,\"startFrame\":3,\"endFrame\":40,\"startTime\":1.25,"
            "\"endTime\":0.1,\"embedding256\":[0.1,-2,1e-20],\"rho128\":[0.1,0.3333333333333333],\"cluster\":-1}]");
  EXPECT_EQ(OfflineDiarizerManager::exportJson({}, {}), "[]");
  for (const auto& change : std::vector<std::function<void(TimedEmbedding&)>>{
           [](auto& x) { x.embedding256[1] = std::nanf(""); },
           [](auto& x) { x.rho128[0] = INFINITY; },
           [](auto& x) { x.endTime = -INFINITY; },
       }) {
    // The changes spoil a float vector, a double vector and a plain number in turn. The bad entry
    // comes second, behind a good one, so checking only the first would not be enough.
    TimedEmbedding bad = e;
    change(bad);
    EXPECT_THROW(OfflineDiarizerManager::exportJson({e, bad}, {0, 1}), EncodingError);
  }
}

TEST(OfflinePipelineSteps, FiniteFilterAssignmentsAndTheAssignmentMatrix) {
  const auto embedding = [](std::vector<float> v) {
    TimedEmbedding e;
    e.embedding256 = std::move(v);
    return e;
  };
  const float nan = std::nanf("");
  // The result holds positions in the original list, not the embeddings, so that later steps can
  // map back. One NaN or infinite component is enough to leave an embedding out.
  EXPECT_EQ(OfflineDiarizerManager::finiteEmbeddingIndices(
                {embedding({1, 0}), embedding({nan, 0}), embedding({0, INFINITY}), embedding({0, 1})}),
            (std::vector<std::size_t>{0, 3}));
  // With no finite embedding at all, every one is clustered.
  EXPECT_EQ(OfflineDiarizerManager::finiteEmbeddingIndices({embedding({nan}), embedding({INFINITY})}),
            (std::vector<std::size_t>{0, 1}));

  const std::vector<std::vector<double>> centroids = {{2, 0}, {0, 3}};
  // The centroids have lengths 2 and 3 on purpose. For {1, 1} a plain dot product would give 2
  // against 3 and pick centroid 1, but the expected answer is 0. The zero vector also goes to 0,
  // and vectors with a NaN or an infinity get -1.
  EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 0.1}, {0.1, 1}, {NAN, 0}, {0, 0}, {1, 1}, {0, INFINITY}},
                                                     centroids),
            (std::vector<std::int64_t>{0, 1, -1, 0, 0, -1}));
  // Without centroids a finite embedding still gets cluster 0, so a caller must not take an
  // assignment as proof that a centroid with that index exists.
  EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 0}}, {}), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(OfflineDiarizerManager::assignEmbeddings({}, centroids).empty());

  SegmentationOutput segmentation;
  segmentation.numChunks = 2;
  segmentation.numSpeakers = 3;
  const auto at = [](std::int64_t chunk, std::int64_t speaker) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    return e;
  };
  const auto matrix = OfflineDiarizerManager::buildAssignmentMatrix(
      segmentation, {at(0, 0), at(0, 2), at(5, 0), at(1, 7), at(1, 1), at(0, 2), at(1, 0)}, {1, 0, 1, 1, -1, 1, 2}, 2);
  // Out of the grid, a non-finite embedding's -1 and a centroid index past the last change nothing;
  // a later embedding of the same pair overwrites.
  EXPECT_EQ(matrix, (std::vector<std::vector<std::int64_t>>{{1, -2, 1}, {-2, -2, -2}}));
}

TEST(OfflinePipelineSteps, Centroids) {
  const std::vector<std::vector<double>> embeddings = {{1, 0}, {3, 0}, {0, 2}};
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  // The point {9, 9} is far from the embeddings, so it can only come from the adjusted output.
  // With `wasAdjusted` set, its centroids are returned as they are and the labels are ignored.
  adjusted.centroids = {{9, 9}};
  EXPECT_EQ(OfflineDiarizerManager::computeCentroids(embeddings, adjusted, {0, 0, 1}, embeddings),
            (std::vector<std::vector<double>>{{9, 9}}));

  VBxOutput soft;
  soft.pi = {0.7, 1e-8, 0.3};
  // Rows are embeddings and columns are clusters. Cluster 0 weighs the first embedding with 1 and
  // the second with 0.5, giving (1·1 + 0.5·3) / 1.5, about 1.667. Cluster 2 takes only the third
  // embedding and moves up to index 1, because the dropped cluster leaves no gap.
  soft.gamma = {{1, 0, 0}, {0.5, 0, 0}, {0, 0, 1}};
  const auto fromGamma = OfflineDiarizerManager::computeCentroids(embeddings, soft, {0, 0, 1}, embeddings);
  ASSERT_EQ(fromGamma.size(), 2u);  // the cluster with a prior of at most 1e-7 gives none
  EXPECT_NEAR(fromGamma[0][0], (1 + 1.5) / 1.5, 1e-12);
  EXPECT_EQ(fromGamma[1], (std::vector<double>{0, 2}));

  VBxOutput hard;
  // With neither priors nor responsibilities the labels decide. Centroids come in ascending label
  // order and not in order of appearance: label 2 gives {3, 0} first, then label 5 the mean of {1,
  // 0} and {0, 2}, which is {0.5, 1}.
  EXPECT_EQ(OfflineDiarizerManager::computeCentroids(embeddings, hard, {5, 2, 5}, embeddings),
            (std::vector<std::vector<double>>{{3, 0}, {0.5, 1}}));
  // Labels that do not fit the embeddings: the mean of all.
  EXPECT_EQ(OfflineDiarizerManager::computeCentroids(embeddings, hard, {0}, embeddings),
            (std::vector<std::vector<double>>{{4.0 / 3.0, 2.0 / 3.0}}));
  EXPECT_TRUE(OfflineDiarizerManager::computeCentroids({}, hard, {}, {}).empty());
}

// An offline diarizer that starts removes the sample files that processes
// which have ended left behind (a killed run's), and no one else's.
TEST(OfflinePipelineEndToEnd, AStartingDiarizerSweepsTheFilesOfEndedProcesses) {
  const fs::path tmp = scratchRoot() / "sweep-tmp";
  fs::create_directories(tmp);
  ScopedEnvironment tmpdir("TMPDIR", tmp.string());
  // The child exists only to supply the id of a process that has ended. It leaves with _exit so
  // that it runs none of the test program's exit handlers and flushes no copied buffers. Waiting
  // for it matters too, since an unreaped child still holds its process id.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The process id in the name is what ties a file to its owner. The two files differ in owner,
  // not in age or content, so the sweep can tell them apart only by whether that process still
  // runs.
  const fs::path left = tmp / ("vocalith-streaming-" + std::to_string(ended) + "-0A.raw");
  const fs::path own = tmp / ("vocalith-streaming-" + std::to_string(::getpid()) + "-0B.raw");
  for (const fs::path& file : {left, own}) std::ofstream(file) << "samples";
  // Construction alone must do the sweep; no models are loaded and nothing is processed.
  const OfflineDiarizerManager manager;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(own));
  fs::remove_all(tmp);
}
