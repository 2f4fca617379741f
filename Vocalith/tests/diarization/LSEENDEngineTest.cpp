// The LS-EEND engine and its streaming session on the fixture step model: the
// compiled-model cache and its fingerprint, states and missing outputs, the
// model's delay, previews, finalisation, pieces of any size and the
// streaming simulation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utime.h>

#include <fstream>
#include <thread>

#include "diarization/LSEENDFixtures.hpp"
#include "mlrt/ModelError.hpp"
#include "support/HostileFiles.hpp"
#include "support/LogCapture.hpp"
#include "support/PythonPeer.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/diarization/LSEENDStreamingSession.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Turn = diarfixture::Turn;

// Two voices (tones 0 and 2) taking 1.5 s turns after 0.5 s of silence.
std::vector<float> engineTwoVoices(double seconds) {
  std::vector<Turn> turns;
  int i = 0;
  // For 2.05 s this gives voice 0 the turn 0.5-2.0 s and voice 2 the turn 2.0-2.05 s, cut off by
  // std::min.
  for (double t = 0.5; t < seconds; t += 1.5, ++i) turns.push_back({i % 2 == 0 ? 0 : 2, t, std::min(seconds, t + 1.5)});
  return lfx::speak(turns, seconds);
}

// An empty result means that f did not throw, so a comparison with the expected text catches a
// missing exception as well.
std::string engineFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sets the access and modification times, in seconds since 1970, and leaves the contents alone, so
// a test can change a fingerprint through the time only.
void touch(const fs::path& file, long seconds) {
  const struct utimbuf times { seconds, seconds };
  ::utime(file.c_str(), &times);
}

}  // namespace

TEST(LSEENDEngine, LoadsAndDerivesItsValues) {
  LogCapture log;
  const auto engine = lseendEngine();
  EXPECT_EQ(engine->targetSampleRate(), 8000);
  EXPECT_DOUBLE_EQ(engine->modelFrameHz(), 10.0);
  // The first row needs 688 samples, and 688 / 8000 Hz is 0.086 s.
  EXPECT_DOUBLE_EQ(engine->streamingLatencySeconds(), 0.086);
  EXPECT_EQ(engine->decodeMaxSpeakers(), 6);
  EXPECT_THAT(log.messages("LSEENDInference"),
              Contains("Loaded LS-EEND variant DIHARD II @ " + lseendDescriptor().modelURL.string()));
  const LSEENDModelState state = engine->makeInitialState();
  EXPECT_EQ(state.arrays()[0]->shape(), (mlrt::Shape{1, 4}));
  EXPECT_EQ(state.arrays()[5]->shape(), (mlrt::Shape{1, 6}));
  for (const auto& array : state.arrays()) EXPECT_EQ(array->toFloats(), std::vector<float>(array->count(), 0.0f));
  // The copy must hold arrays of its own with equal values; shared arrays would let a change to
  // one state reach the other.
  const LSEENDModelState copy = state.copy();
  EXPECT_NE(copy.arrays()[0], state.arrays()[0]);
  EXPECT_EQ(copy.arrays()[3]->toFloats(), state.arrays()[3]->toFloats());

  // A description outside the limits is refused at load, naming the key.
  const fs::path bad = scratchRoot() / "lseend-bad";
  fs::create_directories(bad);
  std::string json = lfx::metadataJson();
  // The 14 characters replaced are exactly the key, colon, space and digit. The error expected
  // below names full_output_dim rather than the edited max_nspks, because the two values are
  // checked against each other.
  json.replace(json.find("\"max_nspks\": 6"), 14, "\"max_nspks\": 7");
  std::ofstream(bad / "bad.json") << json;
  LSEENDModelDescriptor descriptor = lseendDescriptor();
  descriptor.metadataURL = bad / "bad.json";
  EXPECT_THAT(engineFailure([&] { LSEENDInferenceHelper::load(descriptor, mlrt::ComputeUnits::cpuOnly); }),
              StartsWith("Invalid LS-EEND metadata: \"full_output_dim\""));
  // A description that is no regular file, or larger than any real one, is refused at once, naming it.
  for (const HostileCase& hostile : kHostileFiles) {
    SCOPED_TRACE(hostile.name);
    // Each case is placed at the same path, so the descriptor needs no change. The size passed is
    // 16 × 1048576 = 16777216 bytes.
    placeHostileFile(bad / "bad.json", hostile.kind, 16u << 20);
    EXPECT_THAT(engineFailure([&] { LSEENDInferenceHelper::load(descriptor, mlrt::ComputeUnits::cpuOnly); }),
                HasSubstr((bad / "bad.json").string()));
  }
}

TEST(LSEENDEngine, MissingOutputs) {
  struct Case {
    std::string missing;
    std::string text;
  };
  for (const Case& c : {Case{"top_buffer_out", "Missing CoreML feature: top_buffer_out"},
                        Case{"full_logits", "Missing CoreML feature: full_logits"}}) {
    // Building the engine succeeds with an output absent; the error comes only when a step asks
    // for it. The two cases cover a state output and the logits.
    const auto engine = lseendEngine({.missingOutput = c.missing});
    // One input row is 15 stacked frames of 23 mel bands, 345 values.
    const std::vector<float> frame(345, 0.0f);
    EXPECT_EQ(engineFailure([&] { engine->predictStep(frame, engine->makeInitialState(), 1, 1); }), c.text);
  }
}

TEST(LSEENDEngine, CompiledModelCache) {
  // Moves the cache into the scratch folder for the length of this test, so it has to stand before
  // the first call that looks for the cache.
  ScopedEnvironment caches("XDG_CACHE_HOME", (scratchRoot() / "caches").string());
  const fs::path cacheFolder = scratchRoot() / "caches" / "LS-EENDCompiledModels";
  // A compiled model loads as it is: no cache folder.
  lseendEngine();
  EXPECT_FALSE(fs::exists(cacheFolder));

  const fs::path packages = scratchRoot() / "lseend-packages";
  lfx::writeVariant(packages, "AMI/ls_eend_ami_step", {}, true);
  const fs::path package = packages / "AMI" / "ls_eend_ami_step.mlpackage";
  LSEENDModelDescriptor descriptor{LSEENDVariant::ami, package, packages / "AMI" / "ls_eend_ami_step.json"};
  const fs::path first = LSEENDInferenceHelper::compiledModelURL(package);
  EXPECT_EQ(first.parent_path(), cacheFolder);
  // The fingerprint is part of the folder name, so a changed package gets a different entry
  // instead of matching a stale one.
  EXPECT_EQ(first.filename(), "ls_eend_ami_step-" + LSEENDInferenceHelper::modelFingerprint(package) + ".mlmodelc");
  // Kept to show later that nothing was compiled again: a second compilation would rewrite
  // model.mil and move its time.
  const auto written = fs::last_write_time(first / "model.mil");
  // Loaded twice: compiled once.
  LSEENDInferenceHelper::load(descriptor, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), first);
  EXPECT_EQ(fs::last_write_time(first / "model.mil"), written);

  // Hidden files do not count; a touched file gives a new entry.
  std::ofstream(package / ".DS_Store") << "x";
  EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), first);
  // Only the time changes here, not the contents, and that alone is enough for a new fingerprint.
  touch(package / "Manifest.json", 1700000000);
  const fs::path second = LSEENDInferenceHelper::compiledModelURL(package);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(second / "model.mil"));
  EXPECT_TRUE(fs::exists(first));  // the old entry stays

  // A single file that is not a package gets the runtime's error.
  std::ofstream(packages / "single.mlmodel") << "not a package";
  // The error is the runtime's own type, so a caller that catches only LS-EEND errors would not
  // see it.
  EXPECT_THROW(LSEENDInferenceHelper::compiledModelURL(packages / "single.mlmodel"), mlrt::ModelError);
}

TEST(LSEENDEngine, FingerprintIsTheStartOfSha256OverItsLines) {
  const fs::path packages = scratchRoot() / "lseend-fingerprint";
  lfx::writeVariant(packages, "AMI/ls_eend_ami_step", {}, true);
  const fs::path package = packages / "AMI" / "ls_eend_ami_step.mlpackage";
  // A fixed time makes the line predictable: 2001-01-01 is 978307200 s after 1970, and 1000000000
  // - 978307200 = 21692800.
  touch(package / "Manifest.json", 1000000000);
  const std::string lines = LSEENDInferenceHelper::fingerprintLines(package);
  EXPECT_THAT(lines, HasSubstr("Manifest.json|regular|"));
  EXPECT_THAT(lines, HasSubstr("|21692800\n"));  // 2001-09-09 01:46:40 UTC, seconds after 2001-01-01
  EXPECT_THAT(lines, HasSubstr("Data|directory|"));
  // Binary mode keeps the bytes as they were hashed, and the temporary stream closes at the end of
  // this statement, so sha256sum reads a complete file.
  std::ofstream(packages / "lines.txt", std::ios::binary) << lines;
  const auto sha = findProgram("sha256sum");
  if (!sha) GTEST_SKIP() << "sha256sum is not installed";
  const std::string sum = runProgram({sha->string(), (packages / "lines.txt").string()});
  // sha256sum prints 64 hex digits before the file name; the fingerprint is the first 16 of them,
  // the first 8 bytes of the hash.
  EXPECT_EQ(LSEENDInferenceHelper::modelFingerprint(package), sum.substr(0, 16));
  // A single file hashes one line under its own name.
  EXPECT_THAT(LSEENDInferenceHelper::fingerprintLines(package / "Manifest.json"), StartsWith("Manifest.json|regular|"));
}

TEST(LSEENDSession, DelayPreviewAndFinalisation) {
  const auto engine = lseendEngine({.convDelay = 2});
  // A session takes only the model's own rate and does not convert; infer() is the call that
  // resamples.
  EXPECT_EQ(engineFailure([&] { engine->makeStreamingSession(16000); }),
            "Unsupported LS-EEND audio input: Stateful LS-EEND streaming expects 8000 Hz audio, received 16000 Hz.");
  const auto session = engine->makeStreamingSession(8000);
  EXPECT_EQ(session->pushAudio({}), std::nullopt);
  // 688 samples make one row: taken in, not answered yet, only previewed.
  const std::vector<float> audio = engineTwoVoices(4.0);
  auto update = session->pushAudio(std::span<const float>(audio).first(688));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->logits.rows(), 0);
  EXPECT_EQ(update->previewStartFrame, 0);
  EXPECT_EQ(update->previewProbabilities.rows(), 1);
  EXPECT_EQ(update->previewProbabilities.columns(), 4);
  EXPECT_EQ(session->totalFeatureFrames(), 1);
  EXPECT_EQ(session->emittedFrames(), 0);
  // Row 3 is complete at 3 × 800 + 688 = 3088 samples, exactly what has been pushed by now. Of the
  // four rows, 0 and 1 are committed and 2 and 3 are previewed. Row 0, a preview in the first
  // update, comes again here as a committed row.
  update = session->pushAudio(std::span<const float>(audio).subspan(688, 2400));  // rows 1-3
  ASSERT_TRUE(update);
  EXPECT_EQ(update->startFrame, 0);
  EXPECT_EQ(update->logits.rows(), 2);
  EXPECT_EQ(update->previewStartFrame, 2);
  EXPECT_EQ(update->previewLogits.rows(), 2);
  EXPECT_EQ(update->totalEmittedFrames, 2);

  update = session->pushAudio(std::span<const float>(audio).subspan(3088));
  // Replaces the update of the last push; the flush commits the rows still behind the delay, so no
  // preview remains.
  update = session->finalize();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->previewLogits.rows(), 0);
  EXPECT_EQ(session->emittedFrames(), 40);  // 4 s at 10 Hz
  EXPECT_EQ(session->totalFeatureFrames(), 40);
  // Finalizing again is harmless and gives nothing, while pushing more audio throws. The collected
  // result can still be read afterwards.
  EXPECT_EQ(session->finalize(), std::nullopt);
  EXPECT_EQ(engineFailure([&] { session->pushAudio(audio); }),
            "Unsupported LS-EEND audio input: Streaming session already finalized.");
  const LSEENDInferenceResult result = session->inferenceResult();
  EXPECT_EQ(result.logits.rows(), 40);
  EXPECT_EQ(result.fullLogits.columns(), 6);
  EXPECT_DOUBLE_EQ(result.durationSeconds, 4.0);
  // Slot 0 speaks 0.5-2.0 s, slot 2 from 2.0 s.
  EXPECT_GT(result.probabilities(10, 0), 0.9f);
  // A row is 0.1 s: row 10 is at 1.0 s in slot 0's turn, row 30 at 3.0 s in slot 2's, and row 2 at
  // 0.2 s in the opening silence.
  EXPECT_LT(result.probabilities(10, 2), 0.1f);
  EXPECT_GT(result.probabilities(30, 2), 0.9f);
  EXPECT_LT(result.probabilities(2, 0), 0.1f);
}

TEST(LSEENDSession, PiecesOfAnySizeGiveOnePushsResult) {
  for (const int delay : {0, 2}) {
    const auto engine = lseendEngine({.convDelay = delay});
    const std::vector<float> audio = engineTwoVoices(3.0);
    const LSEENDInferenceResult whole = engine->infer(audio, 8000);
    EXPECT_EQ(whole.logits.rows(), 30);
    // One sample at a time completes a row only rarely, 17 does not divide the row length of 800,
    // and 800 is one row per push.
    for (std::size_t piece : {std::size_t{1}, std::size_t{17}, std::size_t{800}}) {
      const auto session = engine->makeStreamingSession(8000);
      std::int64_t committed = 0;
      for (std::size_t at = 0; at < audio.size(); at += piece) {
        if (const auto u =
                session->pushAudio(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)))) {
          // Committed rows must follow on without a gap or an overlap, whatever the piece size.
          EXPECT_EQ(u->startFrame, committed);
          committed += u->logits.rows();
        }
      }
      session->finalize();
      // The full logits are compared without a tolerance: how the audio is cut up must not change
      // a single value.
      EXPECT_EQ(session->inferenceResult().fullLogits, whole.fullLogits) << delay << " " << piece;
    }
    // Another rate is converted first.
    EXPECT_EQ(engine->infer(std::vector<float>(16000, 0.0f), 16000).logits.rows(), 10);
    // The rate 0.5 appears as 0 in the message, so it has become a whole number by the time it is
    // reported.
    EXPECT_EQ(engineFailure([&] { engine->infer(audio, 0.5); }),
              "Unsupported LS-EEND audio input: Invalid sample rate 0.");
  }
}

TEST(LSEENDSession, StreamingSimulation) {
  const auto engine = lseendEngine({.convDelay = 2});
  const fs::path file = scratchRoot() / "lseend-simulation.wav";
  diarfixture::writeWav(file, engineTwoVoices(2.05), 8000);
  const LSEENDStreamingSimulationResult run = engine->simulateStreaming(file, 0.5);
  // 2.05 s in steps of 0.5 s is four full pieces and one of 0.05 s. That last piece ends at sample
  // 16400, before row 20 is complete at 16688, yet it still has its own update.
  ASSERT_EQ(run.updates.size(), 6u);  // five pieces and the flush
  EXPECT_EQ(run.updates[0].chunkIndex, 1);
  EXPECT_DOUBLE_EQ(run.updates[0].bufferSeconds, 0.5);
  EXPECT_EQ(run.updates[0].numFramesEmitted, 3);  // rows 0-4 taken in, two of them still behind the delay
  EXPECT_DOUBLE_EQ(run.updates[4].bufferSeconds, 2.05);
  EXPECT_TRUE(run.updates[5].flush);
  EXPECT_EQ(run.updates[5].chunkIndex, 6);
  // The 16400 samples are 20.5 rows, and the half row counts as one. After the pieces 20 rows are
  // in and 18 are out, so the flush adds three: two from behind the delay and the final partial
  // one.
  EXPECT_EQ(run.updates[5].totalFramesEmitted, 21);  // round(2.05 × 10)
  EXPECT_EQ(run.result.logits.rows(), 21);
  std::int64_t sum = 0;
  for (const auto& u : run.updates) sum += u.numFramesEmitted;
  EXPECT_EQ(sum, 21);
}
