// The batch recognizer on the fixture model set: samples, buffers, the
// single-window and chunked paths, decoder states per source and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "asr/FixtureModels.hpp"
#include "asr/ScriptedModels.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/FeatureProviderFactory.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/runtime/MLArrayCache.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fx = vocalith::asrfixture;
using ::testing::ElementsAreArray;

namespace {

// One encoder frame is 1,280 samples at 16,000 per second, so 1280 / 16000 = 0.08 s.
constexpr double kFrameSeconds = 0.08;

// Checks a result against what the fixture words should decode to.
void expectUtterance(const ASRResult& result, const fx::Utterance& u, double tolerance = 0.002) {
  EXPECT_EQ(result.text, u.text);
  // A fatal assertion leaves only this helper, not the calling test; it is here to keep the loop
  // below from reading a missing or shorter list.
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), u.tokenIds.size());
  float sum = 0;
  for (std::size_t i = 0; i < u.tokenIds.size(); ++i) {
    const TokenTiming& t = (*result.tokenTimings)[i];
    EXPECT_EQ(t.tokenId, u.tokenIds[i]) << i;
    EXPECT_NEAR(t.startTime, static_cast<double>(u.frames[i]) * kFrameSeconds, 1e-9) << i;
    EXPECT_NEAR(t.endTime, t.startTime + 4 * kFrameSeconds, 1e-9) << i;  // duration bin 4
    // The prediction network may shift a probability by up to 0.001, so confidences get a
    // tolerance while times must match to rounding error.
    EXPECT_NEAR(t.confidence, u.confidences[i], tolerance) << i;
    sum += u.confidences[i];
  }
  // The overall confidence is the mean over the tokens. Without tokens there is no mean to take,
  // and the division would be by zero.
  if (!u.tokenIds.empty()) {
    EXPECT_NEAR(result.confidence, sum / static_cast<float>(u.tokenIds.size()), tolerance);
  }
}

class AsrManagerTest : public ::testing::Test {
 protected:
  // The set is handed out as const and shared by the tests; one that needs a changed set copies it
  // first and alters the copy.
  static const AsrModels& models() { return FixtureModels::shared().models(); }

  // Each call gives a fresh manager whose decoder states have not been used, so a test does not
  // see what an earlier one decoded.
  std::unique_ptr<AsrManager> makeManager(ASRConfig config = ASRConfig::defaultConfig()) {
    auto manager = std::make_unique<AsrManager>(std::move(config));
    manager->initialize(models());
    return manager;
  }
};

}  // namespace

TEST_F(AsrManagerTest, TranscribesSamplesOfOneWindow) {
  auto manager = makeManager();
  // Probability is amplitude / 0.5, so the three words should come out near 0.9, 0.7 and 1.0. Two
  // lead frames and three times six frames make 20 frames or 25,600 samples, above the one-second
  // minimum and well inside one window.
  const fx::Utterance u = fx::speak({{9}, {10, 0.35f}, {11, 0.5f}});
  const ASRResult result = manager->transcribe(u.samples, AudioSource::microphone);
  EXPECT_EQ(result.text, "hello world.");
  expectUtterance(result, u);
  // The timing holds the piece with a plain space in place of the word-start mark, while the full
  // text has no leading space.
  EXPECT_EQ((*result.tokenTimings)[0].token, " hello");
  EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(u.samples.size()) / 16000.0);
  EXPECT_GT(result.processingTime, 0.0);
  EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(AsrManagerTest, LengthLimitsAndMissingModels) {
  AsrManager bare;
  EXPECT_FALSE(bare.isAvailable());
  const std::vector<float> second(16000, 0.0f);
  const auto kindOf = [](const std::function<void()>& body) {
    try {
      body();
    } catch (const ASRError& e) {
      return e.kind();
    }
    return ASRError::Kind::modelLoadFailed;  // stands for "no error"
  };
  EXPECT_EQ(kindOf([&] { bare.transcribe(second, AudioSource::microphone); }), ASRError::Kind::notInitialized);
  EXPECT_EQ(kindOf([&] { bare.initializeDecoderState(AudioSource::system); }), ASRError::Kind::notInitialized);
  bare.resetState();  // states can be reset without models

  auto manager = makeManager();
  EXPECT_TRUE(manager->isAvailable());
  // The limit is exact: 15,999 samples are refused, while the 16,000 of one full second are
  // accepted below.
  EXPECT_EQ(kindOf([&] { manager->transcribe(std::vector<float>(15999, 0.0f), AudioSource::microphone); }),
            ASRError::Kind::invalidAudioData);
  const ASRResult silence = manager->transcribe(second, AudioSource::microphone);
  EXPECT_EQ(silence.text, "");
  // With no tokens to average, the confidence is a fixed 0.1 rather than 0 or NaN, and the timings
  // are an empty list rather than unset.
  EXPECT_FLOAT_EQ(silence.confidence, 0.1f);
  EXPECT_DOUBLE_EQ(silence.duration, 1.0);
  ASSERT_TRUE(silence.tokenTimings);
  EXPECT_TRUE(silence.tokenTimings->empty());

  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_FALSE(manager->asrModels());
  EXPECT_EQ(kindOf([&] { manager->transcribe(second, AudioSource::microphone); }), ASRError::Kind::notInitialized);
  // Cleanup drops the models but keeps the vocabulary, so ids can still be turned into text
  // afterwards.
  EXPECT_EQ(manager->vocabulary()->size(), static_cast<std::size_t>(fx::kTones));
  EXPECT_EQ(manager->convertTokensToText({fx::tokenId(9)}), "hello");
}

// A v3 set needs both encoder and decoder. The tdtCtc110m family has its encoder fused into the
// preprocessor, so it is available without a separate one, and having one does no harm.
TEST_F(AsrManagerTest, AvailabilityFollowsTheFrontEnd) {
  struct Case {
    AsrModelVersion version;
    bool encoder, decoder;
    bool expected;
  };
  const Case cases[] = {
      {AsrModelVersion::v3, true, true, true},         {AsrModelVersion::v3, false, true, false},
      {AsrModelVersion::v3, true, false, false},       {AsrModelVersion::tdtCtc110m, false, true, true},
      {AsrModelVersion::tdtCtc110m, true, true, true},
  };
  for (const Case& c : cases) {
    // Resetting the members of this copy drops its own references; the shared set keeps its
    // encoder and decoder.
    AsrModels set = models();
    set.version = c.version;
    if (!c.encoder) set.encoder.reset();
    if (!c.decoder) set.decoder.reset();
    AsrManager manager;
    manager.initialize(set);
    EXPECT_EQ(manager.isAvailable(), c.expected) << c.version.caseName() << " " << c.encoder << c.decoder;
  }
}

TEST_F(AsrManagerTest, EveryTranscriptionStartsFromThePrimedState) {
  auto manager = makeManager();
  const fx::Utterance u = fx::speak(fx::words(6));
  const ASRResult first = manager->transcribe(u.samples, AudioSource::microphone);
  const ASRResult second = manager->transcribe(u.samples, AudioSource::microphone);
  const ASRResult third = manager->transcribe(u.samples, AudioSource::microphone);
  expectUtterance(first, u);
  // Processing time differs from run to run, so it is levelled before the records are compared
  // whole. Equality down to the confidences shows that nothing of one transcription leaks into the
  // next, because leftover decoder state would shift them.
  EXPECT_EQ(second, [&] {
    ASRResult r = third;
    r.processingTime = second.processingTime;
    return r;
  }());
  // The first one decoded from a zeroed, unprimed state.
  EXPECT_NE(first.tokenTimings->front().confidence, second.tokenTimings->front().confidence);

  const TdtDecoderState primed = manager->decoderState(AudioSource::microphone);
  // Priming leaves the LSTM state non-zero but carries no last token, predictor output or time
  // jump.
  EXPECT_FALSE(primed.lastToken || primed.predictorOutput || primed.timeJump);
  EXPECT_NE(primed.hiddenState->value(0), 0.0);
  // States are kept per source: the work on the microphone must leave the system state at zero.
  const TdtDecoderState untouched = manager->decoderState(AudioSource::system);
  EXPECT_EQ(untouched.hiddenState->value(0), 0.0);
}

TEST_F(AsrManagerTest, ConcurrentTranscriptionsOfOneSourceDoNotInterleave) {
  auto manager = makeManager();
  const fx::Utterance u = fx::speak(fx::words(8));
  // Both sources are used once before the reference is taken. A first run decodes from an unprimed
  // state and gives slightly different confidences, which would make the comparison below fail
  // without any interleaving.
  manager->transcribe(u.samples, AudioSource::microphone);
  manager->transcribe(u.samples, AudioSource::system);
  const ASRResult reference = manager->transcribe(u.samples, AudioSource::microphone);

  std::vector<ASRResult> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Four threads compete for the microphone state while two use the system state, so both
    // contention on one source and work across sources are covered.
    const AudioSource source = i < 4 ? AudioSource::microphone : AudioSource::system;
    // The index and source are copied into each thread because the loop changes them; the results
    // vector already has its final size, so each thread writes its own element and nothing
    // reallocates.
    threads.emplace_back([&, i, source] { results[i] = manager->transcribe(u.samples, source); });
  }
  for (auto& t : threads) t.join();
  for (const ASRResult& r : results) {
    EXPECT_EQ(r.text, reference.text);
    EXPECT_EQ(r.tokenTimings, reference.tokenTimings);  // confidences show the decoder state used
  }
}

TEST_F(AsrManagerTest, LongSamplesAreChunkedAndReportProgress) {
  auto manager = makeManager();
  AsyncStream<double> progress = manager->transcriptionProgressStream();
  // 64 words take 2 + 64 * 6 = 386 frames, or 494,080 samples, and silence fills the rest up to
  // 500,000. That is past the 240,000 samples of one window, so the chunked path runs.
  const fx::Utterance u = fx::speak(fx::words(64), 2, 500000);
  ASSERT_EQ(u.samples.size(), 500000u);
  const ASRResult result = manager->transcribe(u.samples, AudioSource::system);
  expectUtterance(result, u);
  EXPECT_DOUBLE_EQ(result.duration, 31.25);

  // The loop ends because a completed chunked transcription also finishes the stream.
  std::vector<double> values;
  while (auto v = progress.next()) values.push_back(*v);
  // Progress is the position reached over the total: 238,080 samples are 186 whole frames (about
  // 0.476), 444,160 are 347 (about 0.888). The last window reports 1.0 instead of its own
  // position.
  EXPECT_THAT(values, ::testing::ElementsAre(0.0, 238080.0 / 500000.0, 444160.0 / 500000.0, 1.0));
  // The next demand makes a fresh stream.
  AsyncStream<double> next = manager->transcriptionProgressStream();
  EXPECT_EQ(next.next(), 0.0);
}

TEST_F(AsrManagerTest, ShortTranscriptionsLeaveTheProgressStreamAlone) {
  auto manager = makeManager();
  AsyncStream<double> progress = manager->transcriptionProgressStream();
  EXPECT_EQ(progress.next(), 0.0);
  // Exactly 240,000 samples, 15 s, still fit one window and so do not take the chunked path.
  const fx::Utterance exact = fx::speak(fx::words(10), 2, 240000);
  ASSERT_EQ(exact.samples.size(), 240000u);
  expectUtterance(manager->transcribe(exact.samples, AudioSource::microphone), exact);
  // The initial 0.0 was taken above, so a timeout here means that the single-window path sent
  // nothing and left the stream open.
  EXPECT_FALSE(progress.waitFor(std::chrono::milliseconds(20)));

  // One sample more takes the chunked path, which ends the stream.
  std::vector<float> longer = exact.samples;
  longer.push_back(0.0f);
  expectUtterance(manager->transcribe(longer, AudioSource::microphone), exact);
  std::vector<double> values;
  while (auto v = progress.next()) values.push_back(*v);
  // No leading 0.0, as it was already read before the short transcription. The first window covers
  // 238,080 of 240,001 samples, about 0.992, and the rest needs a second one.
  EXPECT_THAT(values, ::testing::ElementsAre(238080.0 / 240001.0, 1.0));
}

TEST_F(AsrManagerTest, FailedLongTranscriptionFailsTheStream) {
  auto manager = makeManager();
  AsyncStream<double> progress = manager->transcriptionProgressStream();
  std::stop_source stop;
  // The stop is requested before the call, and 300,000 samples exceed one window, so the
  // cancellation happens on the path that owns the progress stream.
  stop.request_stop();
  EXPECT_THROW(manager->transcribe(std::vector<float>(300000, 0.0f), AudioSource::system, stop.get_token()),
               CancellationError);
  // The error arrives after the values already queued: first the initial 0.0, then the same error
  // the caller got. A later demand gets a new stream and not the failed one.
  EXPECT_EQ(progress.next(), 0.0);
  EXPECT_THROW(progress.next(), CancellationError);
  EXPECT_EQ(manager->transcriptionProgressStream().next(), 0.0);
}

TEST_F(AsrManagerTest, TranscribesBuffersInAnyFormat) {
  auto manager = makeManager();
  const fx::Utterance u = fx::speak(fx::words(5, 3));

  AudioPcmBuffer target(*AudioFormat::standard(16000), static_cast<std::uint32_t>(u.samples.size()));
  std::copy(u.samples.begin(), u.samples.end(), target.floatChannelData(0));
  // The constructor sets only the capacity; the frame length says how many samples are valid and
  // must be set after filling.
  target.setFrameLength(static_cast<std::uint32_t>(u.samples.size()));
  expectUtterance(manager->transcribe(target, AudioSource::microphone), u);

  // 48 kHz stereo 16-bit interleaved: converted to 16 kHz mono first.
  const auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 2, true);
  // Three frames at 48 kHz last as long as one at 16 kHz, so each sample is repeated three times
  // and the tones keep their pitch and length.
  const auto frames = static_cast<std::uint32_t>(u.samples.size() * 3);
  AudioPcmBuffer stereo(format, frames);
  std::int16_t* data = stereo.int16ChannelData(0);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The same tones at three times the rate.
    const float s = u.samples[i / 3];
    // Interleaved data has both channels in one block, with frame i at 2i and 2i + 1. Equal
    // channels keep the signal the same when it is mixed down to mono.
    data[2 * i] = data[2 * i + 1] = static_cast<std::int16_t>(std::lround(s * 32767.0f));
  }
  stereo.setFrameLength(frames);
  const ASRResult converted = manager->transcribe(stereo, AudioSource::microphone);
  // Only the text is compared, since repeating samples and resampling need not preserve exact
  // frames and confidences.
  EXPECT_EQ(converted.text, u.text);
}

TEST_F(AsrManagerTest, StreamingWindowsCarryTheStateAndDropRepeats) {
  auto manager = makeManager();
  // Streaming calls carry on from the state they find, so it is primed explicitly before the first
  // window.
  manager->initializeDecoderState(AudioSource::microphone);

  const fx::Utterance first = fx::speak(fx::words(4));  // words 0-3 at frames 2, 8, 14, 20
  const auto one = manager->transcribeStreamingChunk(first.samples, AudioSource::microphone, {}, false);
  EXPECT_EQ(one.tokenIds, first.tokenIds);
  EXPECT_EQ(one.timestamps, first.frames);
  // Two lead frames and four words of six frames each make 26. The last token starts at frame 20
  // and lasts four, and two blank steps of one frame lead to 26, which agrees with the time jump
  // of 0 left over.
  EXPECT_EQ(one.encoderSequenceLength, 26);  // the first window is rounded up to whole frames
  EXPECT_EQ(manager->decoderState(AudioSource::microphone).timeJump, 0);
  EXPECT_EQ(manager->decoderState(AudioSource::microphone).lastToken, first.tokenIds.back());

  // A carried time jump of 0 starts the next window at frame 25: words 2-5
  // there, of which 2 and 3 repeat the end of the previous tokens.
  const fx::Utterance second = fx::speak(fx::words(4, 2), 25);
  const auto two = manager->transcribeStreamingChunk(second.samples, AudioSource::microphone, one.tokenIds, true);
  EXPECT_EQ(two.tokenIds, (std::vector<std::int64_t>{fx::tokenId(4), fx::tokenId(5)}));
  // The second window has its words at frames 25, 31, 37 and 43. The first two repeat tokens 2 and
  // 3 and are dropped along with their timestamps and confidences; the others keep their own
  // frames.
  EXPECT_EQ(two.timestamps, (std::vector<std::int64_t>{37, 43}));
  EXPECT_EQ(two.confidences.size(), 2u);
  // The final flag was set on this window, so no time jump is left for a following one, unlike
  // after the first window.
  EXPECT_FALSE(manager->decoderState(AudioSource::microphone).timeJump);
}

TEST_F(AsrManagerTest, HiddenSizeFollowsTheModelFamily) {
  ASRConfig config = ASRConfig::defaultConfig();
  // The frame width comes from the model family, not from this setting, so a mismatched value must
  // not change how the 1024-wide encoder output is read.
  config.encoderHiddenSize = 512;  // a v3 set is decoded with 1024 all the same
  auto manager = makeManager(config);
  const fx::Utterance u = fx::speak(fx::words(3));
  expectUtterance(manager->transcribe(u.samples, AudioSource::microphone), u);
}

TEST_F(AsrManagerTest, PipelineInputsAndRefusals) {
  auto manager = makeManager();
  const std::vector<float> window(240000, 0.0f);
  auto input = manager->preparePreprocessorInput(window);
  // Without an explicit length the whole window counts as audio; with one, the signal keeps its
  // full shape and only audio_length changes.
  EXPECT_EQ(input->multiArray("audio_length")->value(0), 240000.0);
  EXPECT_EQ(input->multiArray("audio_signal")->shape(), (mlrt::Shape{1, 240000}));
  // A caller that prepares the input itself must hand the signal array back to the cache;
  // executeMLInference does so on its own, as the counts below show.
  MLArrayCache::shared().returnArray(input->multiArray("audio_signal"));
  input = manager->preparePreprocessorInput(window, 16640);
  EXPECT_EQ(input->multiArray("audio_length")->value(0), 16640.0);
  MLArrayCache::shared().returnArray(input->multiArray("audio_signal"));

  // Only the real frames are decoded: a word at frame 14 lies beyond 16,640 samples.
  fx::Utterance late = fx::speak({{4}}, 14, 240000);
  // Two layers, matching the decoder of the fixture set.
  TdtDecoderState state(2);
  EXPECT_TRUE(
      manager->executeMLInference(late.samples, 16640, std::nullopt, state, 0, false, 0).hypothesis.ySequence.empty());
  // Clears what the first run left, so that the second one starts from its own beginning.
  state.reset();
  EXPECT_EQ(
      manager->executeMLInference(late.samples, std::nullopt, std::nullopt, state, 0, false, 0).hypothesis.ySequence,
      late.tokenIds);

  // Counts the window-sized float arrays resting in the cache. A missing key means that none has
  // been returned yet and counts as zero.
  const auto cachedWindows = [] {
    const auto cache = MLArrayCache::shared().cache();
    const auto it = cache.find({{1, 240000}, mlrt::DataType::float32});
    return it == cache.end() ? std::size_t{0} : it->second.size();
  };

  // A CTC-only family fails after the front end ran; the window goes back to the cache.
  AsrModels ctc = models();
  ctc.version = AsrModelVersion::ctcJa;
  AsrManager ctcManager;
  ctcManager.initialize(ctc);
  // Taken after the runs above have returned their windows. A failing call that kept its window
  // would leave the count lower than this.
  const std::size_t before = cachedWindows();
  try {
    ctcManager.executeMLInference(window, std::nullopt, std::nullopt, state, 0, true, 0);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(
        e.what(),
        "ASR processing failed: CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager instead.");
  }
  EXPECT_EQ(cachedWindows(), before);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(manager->executeMLInference(window, std::nullopt, std::nullopt, state, 0, true, 0, stop.get_token()),
               CancellationError);
  // Cancellation must give the window back just as the model error does.
  EXPECT_EQ(cachedWindows(), before);
}

// Outputs that make no sense (a negative length, a token the vocabulary does
// not have, a NaN from weights that hold one) are errors naming the output,
// not an empty transcript.
TEST_F(AsrManagerTest, OutputsThatMakeNoSenseAreErrorsNamingTheOutput) {
  TempFolder folder;
  const auto load = [&](const std::string& name, fx::Options options, AsrModelVersion version) {
    // The case name goes into the path because two of the sets share the v3 folder name and would
    // otherwise overwrite each other.
    const std::filesystem::path set = folder / name / std::string(version.localFolderName());
    fx::writeModelSet(set, options);
    AsrModels models;
    models.preprocessor = mlrt::Model::load(set / "Preprocessor.mlmodelc");
    // A fused set has no encoder bundle, so the member stays empty and encoder output is expected
    // from the preprocessor.
    if (!options.fusedFrontEnd) models.encoder = mlrt::Model::load(set / "Encoder.mlmodelc");
    models.decoder = mlrt::Model::load(set / "Decoder.mlmodelc");
    models.joint = mlrt::Model::load(set / "JointDecision.mlmodelc");
    models.vocabulary = AsrModels::loadVocabulary(set, version);
    models.version = version;
    return models;
  };
  // The same damage in a set of the fused front end (tdtCtc110m).
  const auto fused = [](fx::Options options) {
    // Takes the options by value, so the damage flag already set is kept and only the shape of the
    // set changes.
    options.fusedFrontEnd = true;
    options.encoderHidden = 512;
    options.decoderLayers = 1;
    options.blankId = 1024;
    return options;
  };
  fx::Options negative;
  negative.negativeLength = true;
  fx::Options nan;
  nan.nanEncoderWeight = true;
  AsrModels partial = models();
  // The first spoken word has a name here and the second has none, so decoding gets past token 0
  // and the error must name token 1.
  partial.vocabulary = {{0, "\u2581a"}, {fx::tokenId(0), "\u2581the"}};
  AsrModels empty = models();
  empty.vocabulary = {};
  // One id far past the others: the ids below it are not named either.
  AsrModels huge = models();
  // Comparing ids with the highest known one would let every fixture token through, and a table up
  // to that id would need a hundred billion entries. Each id has to be looked up by itself.
  huge.vocabulary = {{99999999999, "\u2581x"}};
  // The three vocabulary cases are altered copies of the shared set, so their errors point to its
  // folder and not to the temporary one.
  const std::string set = "the vocabulary of the model set in " + FixtureModels::shared().familyFolder().string();
  ASRConfig fusedConfig = ASRConfig::defaultConfig();
  // The blank id must match the one the fused set was written with; the default is 8192, which is
  // not the blank of that set.
  fusedConfig.tdtConfig.blankId = 1024;

  struct Case {
    const char* name;
    AsrModels models;
    ASRConfig config;
    // Only the start of the message, since the negative number and the element index that follow
    // depend on the run's data.
    std::string message;
  };
  const Case cases[] = {
      {"negative mel_length", load("mel", negative, AsrModelVersion::v3), ASRConfig::defaultConfig(),
       "Preprocessor output mel_length is -"},
      {"negative encoder_length", load("fused", fused(negative), AsrModelVersion::tdtCtc110m), fusedConfig,
       "Encoder output encoder_length is -"},
      {"a NaN weight in the encoder", load("nan", nan, AsrModelVersion::v3), ASRConfig::defaultConfig(),
       "Encoder.mlmodelc gave nan in its output encoder (element "},
      {"a NaN weight in the fused front end", load("fusedNan", fused(nan), AsrModelVersion::tdtCtc110m), fusedConfig,
       "Preprocessor.mlmodelc gave nan in its output encoder (element "},
      {"tokens past the vocabulary", partial, ASRConfig::defaultConfig(),
       "Joint decision output token_id gives token " + std::to_string(fx::tokenId(1)) + ", which " + set +
           " does not name"},
      {"a vocabulary without tokens", empty, ASRConfig::defaultConfig(),
       "Joint decision output token_id gives token " + std::to_string(fx::tokenId(0)) + ", which " + set +
           " does not name"},
      {"a vocabulary of one huge id", huge, ASRConfig::defaultConfig(),
       "Joint decision output token_id gives token " + std::to_string(fx::tokenId(0)) + ", which " + set +
           " does not name"},
  };
  const fx::Utterance u = fx::speak(fx::words(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsrManager manager(c.config);
    manager.initialize(c.models);
    try {
      const ASRResult result = manager.transcribe(u.samples, AudioSource::microphone);
      // An empty or partial transcript is just the outcome these cases forbid, so it is printed
      // when no error comes.
      ADD_FAILURE() << "transcribed as \"" << result.text << "\"";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.message));
    }
  }
}

TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOutputThenItsInput) {
  auto manager = makeManager();
  const std::vector<float> window(240000, 0.0f);
  // The explicit length of 1,280 differs from the window size, so it can be recognised later as
  // the value taken from this input.
  const mlrt::FeatureProviderPtr input = manager->preparePreprocessorInput(window, 1280);
  const mlrt::FeatureProviderPtr output = models().preprocessor->prediction(*input);
  // The fixture encoder takes exactly the preprocessor's outputs: no copy.
  EXPECT_EQ(AsrManager::makeEncoderInput(*models().encoder, output, input), output);

  TempFolder folder;
  // Builds an encoder that declares the usual inputs plus the given ones. Its identity operation
  // only makes it a complete model: it is never run, as the declared inputs are what matters. The
  // file name uses the number of extra inputs, so two calls with equally many would write to the
  // same bundle.
  const auto encoderDeclaring = [&](const std::vector<std::string>& extra) {
    mlrt::BundleWriter w;
    // 240,000 samples are 187.5 frames, rounded up to 188.
    auto mel = w.input("mel", mlrt::ScalarType::fp32, {1, fx::kTones, 188});
    w.input("mel_length", mlrt::ScalarType::int32, {1});
    for (const std::string& name : extra) w.input(name, mlrt::ScalarType::int32, {1});
    w.output(w.op("identity", {{"x", mel}}, "encoder"));
    const auto bundle = folder / ("Encoder" + std::to_string(extra.size()) + ".mlmodelc");
    w.write(bundle);
    return mlrt::Model::load(bundle);
  };
  // The preprocessor does not output audio_length, so it is taken from the preprocessor's own
  // input, while mel is the same array and not a copy.
  const auto combined = AsrManager::makeEncoderInput(*encoderDeclaring({"audio_length"}), output, input);
  EXPECT_EQ(combined->featureNames(), (std::set<std::string>{"audio_length", "mel", "mel_length"}));
  EXPECT_EQ(combined->multiArray("audio_length")->value(0), 1280.0);
  EXPECT_EQ(combined->multiArray("mel"), output->multiArray("mel"));
  try {
    // Here audio_length can be found in the fallback but speaker is in neither place. The error
    // names the missing input and lists both sources in sorted order.
    AsrManager::makeEncoderInput(*encoderDeclaring({"audio_length", "speaker"}), output, input);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(),
              "Missing required encoder input: speaker. Available inputs: mel, mel_length, "
              "fallback inputs: audio_length, audio_signal");
  }
  // Returned only after the last use of the input, because the cache may then hand the array out
  // again.
  MLArrayCache::shared().returnArray(input->multiArray("audio_signal"));

  const auto a = mlrt::MultiArray::make({1}, mlrt::DataType::int32),
             b = mlrt::MultiArray::make({1}, mlrt::DataType::int32);
  // When a name occurs twice, the later entry wins.
  EXPECT_EQ(makeFeatureProvider({{"x", a}, {"x", b}})->multiArray("x"), b);
}

TEST_F(AsrManagerTest, ResettingDecoderStates) {
  auto manager = makeManager();
  // Without a source, both states are reset and primed, which needs the models.
  manager->resetDecoderState();
  // A zeroed state reads 0.0 at the first hidden value, while one primed by the prediction network
  // does not.
  const auto primed = [&](AudioSource s) { return manager->decoderState(s).hiddenState->value(0) != 0.0; };
  EXPECT_TRUE(primed(AudioSource::microphone));
  EXPECT_TRUE(primed(AudioSource::system));
  // Zeroes both states without priming them, which is why it also works on a manager that has no
  // models.
  manager->resetState();
  EXPECT_FALSE(primed(AudioSource::microphone));
  EXPECT_FALSE(primed(AudioSource::system));
  // With a source given, only that one is primed again and the other stays at zero.
  manager->resetDecoderState(AudioSource::system);
  EXPECT_FALSE(primed(AudioSource::microphone));
  EXPECT_TRUE(primed(AudioSource::system));
  EXPECT_TRUE(manager->isAvailable());  // models and vocabulary are untouched
}
