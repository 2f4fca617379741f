#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/SortformerConfig.hpp"

using vocalith::ModelNames;
using vocalith::Repo;
using vocalith::SortformerConfig;
using FileSet = ModelNames::FileSet;

namespace {

const FileSet kAsr = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                      "parakeet_vocab.json"};
const FileSet kCtc = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
const FileSet kEou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
const FileSet kNemotron = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc",
                           "decoder.mlmodelc",      "joint.mlmodelc",
                           "tokenizer.json",        "metadata.json"};
const FileSet kDiarizer = {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
const FileSet kOffline = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                          "plda-parameters.json"};
const FileSet kG2P = {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json", "MultilingualG2PEncoder.mlmodelc",
                      "MultilingualG2PDecoder.mlmodelc"};
const FileSet kQwen = {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                       "qwen3_asr_embeddings.bin"};
const FileSet kSortformerAll = {"Sortformer_v2.mlmodelc",           "Sortformer_v2.1.mlmodelc",
                                "SortformerNvidiaLow_v2.mlmodelc",  "SortformerNvidiaLow_v2.1.mlmodelc",
                                "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"};
const FileSet kLseendAll = {"AMI/ls_eend_ami_step.mlmodelc",           "AMI/ls_eend_ami_step.json",
                            "CALLHOME/ls_eend_callhome_step.mlmodelc", "CALLHOME/ls_eend_callhome_step.json",
                            "DIHARD II/ls_eend_dih2_step.mlmodelc",    "DIHARD II/ls_eend_dih2_step.json",
                            "DIHARD III/ls_eend_dih3_step.mlmodelc",   "DIHARD III/ls_eend_dih3_step.json"};

FileSet plus(FileSet a, const FileSet& b) {
  a.insert(b.begin(), b.end());
  return a;
}

}  // namespace

TEST(ModelNames, RequiredModelsPerRepositoryAndVariant) {
  const struct {
    Repo repo;
    std::optional<std::string_view> variant;
    FileSet expected;
  } cases[] = {
      {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
      {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
      {Repo::parakeet, std::nullopt, kAsr},
      {Repo::parakeetV2, "offline", kAsr},
      {Repo::parakeetTdtCtc110m,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"}},
      {Repo::parakeetCtc110m, std::nullopt, kCtc},
      {Repo::parakeetCtc06b, std::nullopt, kCtc},
      {Repo::parakeetCtcZhCn,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}},
      {Repo::parakeetCtcJa, std::nullopt, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "CtcDecoder.mlmodelc"}},
      {Repo::parakeetTdtJa,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {Repo::parakeetEou160, std::nullopt, kEou},
      {Repo::parakeetEou320, std::nullopt, kEou},
      {Repo::parakeetEou1280, "x", kEou},
      {Repo::nemotronStreaming1120, std::nullopt, kNemotron},
      {Repo::nemotronStreaming560, std::nullopt, kNemotron},
      {Repo::diarizer, std::nullopt, kDiarizer},
      {Repo::diarizer, "offline", kOffline},
      {Repo::diarizer, "Offline", kDiarizer},
      {Repo::diarizer, "offline ", kDiarizer},
      {Repo::diarizer, "", kDiarizer},
      {Repo::kokoro, std::nullopt, plus({"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, kG2P)},
      {Repo::kokoro, "kokoro_21_5s.mlmodelc", plus({"kokoro_21_5s.mlmodelc"}, kG2P)},
      {Repo::kokoro, "custom.mlmodelc", plus({"custom.mlmodelc"}, kG2P)},
      {Repo::sortformer, std::nullopt, kSortformerAll},
      {Repo::sortformer, "Sortformer_v2.mlmodelc", {"Sortformer_v2.mlmodelc"}},
      {Repo::sortformer, "not-a-variant", {"not-a-variant"}},
      {Repo::lseend, std::nullopt, kLseendAll},
      {Repo::lseend, "AMI/ls_eend_ami_step", {"AMI/ls_eend_ami_step.mlmodelc", "AMI/ls_eend_ami_step.json"}},
      {Repo::pocketTts,
       std::nullopt,
       {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
        "constants_bin"}},
      {Repo::qwen3Asr, std::nullopt, kQwen},
      {Repo::qwen3AsrInt8, std::nullopt, kQwen},
      {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
  };
  std::set<Repo::Case> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repo.caseName()) + " / " + std::string(c.variant.value_or("<none>")));
    EXPECT_EQ(ModelNames::requiredModels(c.repo, c.variant), c.expected);
    covered.insert(c.repo.value());
  }
  EXPECT_EQ(covered.size(), Repo::caseCount);
  EXPECT_EQ(ModelNames::requiredModels(Repo::kokoro).size(), 7u);
  EXPECT_EQ(ModelNames::requiredModels(Repo::kokoro, "kokoro_21_5s.mlmodelc").size(), 6u);
  EXPECT_EQ(ModelNames::requiredModels(Repo::lseend).size(), 8u);
  EXPECT_FALSE(ModelNames::requiredModels(Repo::nemotronStreaming1120).contains("encoder.mlmodelc"));
}

TEST(ModelNames, FamilySetsBesideTheRequiredOnes) {
  EXPECT_EQ(ModelNames::Qwen3ASR::alternateModels(),
            (FileSet{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_embedding.mlmodelc",
                     "qwen3_asr_decoder_stateful.mlmodelc"}));
  EXPECT_EQ(ModelNames::PocketTTS::encoderModels(), FileSet{"mimi_encoder.mlmodelc"});
  EXPECT_EQ(ModelNames::TTS::allFiles(), (FileSet{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}));
  EXPECT_EQ(ModelNames::TTS::defaultFile, ModelNames::TTS::fileName(ModelNames::TTS::defaultVariant));
  EXPECT_EQ(ModelNames::TTS::durationSeconds(ModelNames::TTS::Variant::fiveSecond), 5);
  EXPECT_EQ(ModelNames::TTS::durationSeconds(ModelNames::TTS::Variant::fifteenSecond), 15);
}

TEST(ModelNames, FixedSetsAreTheSameWhenFirstBuiltOnManyThreads) {
  std::vector<std::thread> threads;
  std::vector<const FileSet*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &ModelNames::LSEEND::allFiles(); });
  for (auto& t : threads) t.join();
  for (const FileSet* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], kLseendAll);
}

TEST(ModelNamesLSEEND, VariantsAndFiles) {
  using L = ModelNames::LSEEND;
  const struct {
    L::Variant variant;
    const char* raw;
    const char* path;
  } cases[] = {{L::Variant::ami, "AMI", "AMI/ls_eend_ami_step"},
               {L::Variant::callhome, "CALLHOME", "CALLHOME/ls_eend_callhome_step"},
               {L::Variant::dihard2, "DIHARD II", "DIHARD II/ls_eend_dih2_step"},
               {L::Variant::dihard3, "DIHARD III", "DIHARD III/ls_eend_dih3_step"}};
  for (const auto& c : cases) {
    EXPECT_EQ(L::rawValue(c.variant), c.raw);
    EXPECT_EQ(L::fromRawValue(c.raw), c.variant);
    EXPECT_EQ(L::modelPath(c.variant), c.path);
    EXPECT_EQ(L::files(c.variant),
              (std::array<std::string, 2>{std::string(c.path) + ".mlmodelc", std::string(c.path) + ".json"}));
  }
  for (const char* bad : {"dihard iii", "DIHARD", "ami", "DIHARD III ", ""}) {
    EXPECT_FALSE(L::fromRawValue(bad).has_value()) << bad;
  }
  EXPECT_EQ(L::defaultFiles(), L::files(L::Variant::dihard3));
}

TEST(ModelNamesSortformer, VariantsBundlesAndPresets) {
  using S = ModelNames::Sortformer;
  using V = S::Variant;
  const struct {
    V variant;
    const char* base;
    int chunkLen, rightContext, fifoLen, period;
  } cases[] = {
      {V::fastV2, "Sortformer_v2", 6, 7, 40, 31},
      {V::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
      {V::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
      {V::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
      {V::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
      {V::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
  };
  ASSERT_EQ(S::allVariants().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base);
    EXPECT_EQ(S::allVariants()[i], c.variant);
    EXPECT_EQ(S::baseName(c.variant), c.base);
    EXPECT_EQ(S::bundleName(c.variant), std::string(c.base) + ".mlmodelc");
    const SortformerConfig config = S::defaultConfig(c.variant);
    EXPECT_EQ(config.modelVariant, c.variant);
    EXPECT_EQ(config.subsamplingFactor, 8);
    EXPECT_EQ(config.chunkLen, c.chunkLen);
    EXPECT_EQ(config.chunkLeftContext, 1);
    EXPECT_EQ(config.chunkRightContext, c.rightContext);
    EXPECT_EQ(config.fifoLen, c.fifoLen);
    EXPECT_EQ(config.spkcacheLen, 188);
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.period);
    EXPECT_TRUE(S::isCompatible(c.variant, config));
  }
  EXPECT_EQ(S::defaultVariant, V::fastV2_1);
  EXPECT_EQ(S::defaultBundle, "Sortformer_v2.1.mlmodelc");
  EXPECT_EQ(S::bundleName(std::optional<V>()), std::nullopt);
  EXPECT_EQ(S::bundleName(std::optional<V>(V::balancedV2)), "SortformerNvidiaLow_v2.mlmodelc");
  EXPECT_EQ(SortformerConfig::preset(V::highContextV2).chunkInputMelFrames(), 3048);
  EXPECT_EQ(SortformerConfig::preset(V::fastV2).chunkInputMelFrames(), 112);
}

TEST(ModelNamesSortformer, CompatibilityComparesOnlyTheModelGeometry) {
  using S = ModelNames::Sortformer;
  using V = S::Variant;
  EXPECT_TRUE(S::isCompatible(V::fastV2, S::defaultConfig(V::fastV2_1)));
  EXPECT_TRUE(S::isCompatible(V::balancedV2_1, S::defaultConfig(V::balancedV2)));
  EXPECT_FALSE(S::isCompatible(V::fastV2, S::defaultConfig(V::balancedV2)));  // queue length differs
  EXPECT_FALSE(S::isCompatible(V::fastV2, S::defaultConfig(V::highContextV2)));

  SortformerConfig shifted = S::defaultConfig(V::fastV2);
  shifted.chunkLen = 5;
  shifted.chunkRightContext = 8;  // same chunk input length, other split
  shifted.silenceThreshold = 0.9f;
  shifted.modelVariant.reset();
  EXPECT_TRUE(S::isCompatible(V::fastV2, shifted));
  shifted.spkcacheLen = 187;
  EXPECT_FALSE(S::isCompatible(V::fastV2, shifted));
}
