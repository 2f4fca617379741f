// The file names of every model family and, per repository, the set of files
// that must be present for a cached copy to count as complete. A bundle is a
// compiled model folder whose name ends in ".mlmodelc". Required sets hold
// names relative to the repository's cache folder; they are built once and
// never change.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vocalith/foundation/Repo.hpp"

namespace vocalith {

// Gives the code that fetches, checks and loads models one spelling of each bundle and companion
// file, grouped in one nested struct per model family. Names are compile-time constants or come
// from static functions, so nothing here is instantiated and no call has to come before another. A
// caller either takes a family's set directly or goes through the repository lookup, which can
// narrow the choice by a variant string. SortformerConfig is only declared, which is enough for a
// reference and a return type; code that calls defaultConfig needs its full definition.
struct SortformerConfig;

// Where a bundle has two constants, the one ending in File is the plain one plus ".mlmodelc":
// "wespeaker_v2" gives "wespeaker_v2.mlmodelc". Both are separate literals, so a rename must
// change both. The transparent comparator of FileSet lets find and count take a string_view
// without building a string, but inserting one of these constants needs an explicit std::string.
struct ModelNames {
  using FileSet = std::set<std::string, std::less<>>;

  // The set of files a cached repository must hold. The variant selects a
  // bundle (sortformer), a model path (lseend), a synthesis bundle (kokoro) or
  // the offline diarizer ("offline", exactly); other repositories ignore it.
  static FileSet requiredModels(Repo repo, std::optional<std::string_view> variant = std::nullopt);

  struct Diarizer {
    static constexpr std::string_view segmentation = "pyannote_segmentation";
    static constexpr std::string_view embedding = "wespeaker_v2";
    static constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
    static constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
    // Returns a reference to a shared set; a caller that wants to add or drop names must copy it
    // first.
    static const FileSet& requiredModels();
  };

  // The repository lookup reaches this family through the variant "offline". The names are
  // unrelated to Diarizer's, so the constants of the two families can't stand in for each other.
  struct OfflineDiarizer {
    static constexpr std::string_view segmentation = "Segmentation";
    static constexpr std::string_view fbank = "FBank";
    static constexpr std::string_view embedding = "Embedding";
    static constexpr std::string_view pldaRho = "PldaRho";
    static constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
    static constexpr std::string_view fbankFile = "FBank.mlmodelc";
    static constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
    static constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
    // Plain JSON and not a bundle, so it has no constant without the extension.
    static constexpr std::string_view pldaParametersFile = "plda-parameters.json";
    static const FileSet& requiredModels();
  };

  // The vocabulary here is "parakeet_vocab.json", while the CTC, Japanese, Chinese and ParakeetEOU
  // families use "vocab.json". Take the constant from the family being loaded, or the lookup asks
  // for a name the folder doesn't have.
  struct ASR {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view decoder = "Decoder";
    static constexpr std::string_view joint = "JointDecision";
    static constexpr std::string_view ctcHead = "CtcHead";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view jointFile = "JointDecision.mlmodelc";
    static constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
    static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
    static const FileSet& requiredModels();
    // For models whose encoder is fused into the preprocessor bundle.
    static const FileSet& requiredModelsFused();
  };

  struct CTC {
    static constexpr std::string_view melSpectrogram = "MelSpectrogram";
    static constexpr std::string_view audioEncoder = "AudioEncoder";
    static constexpr std::string_view melSpectrogramFile = "MelSpectrogram.mlmodelc";
    static constexpr std::string_view audioEncoderFile = "AudioEncoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const FileSet& requiredModels();
  };

  // The two encoders differ in version as well as precision: v2 goes with int8, v1 with fp32.
  // Swapping only the precision part of one name doesn't give the other.
  struct CTCZhCn {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoderInt8 = "Encoder-v2-int8";
    static constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
    static constexpr std::string_view decoder = "Decoder";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderInt8File = "Encoder-v2-int8.mlmodelc";
    static constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const FileSet& requiredModels();
  };

  // The preprocessor, encoder and vocabulary have the same file names as in TDTJa, so of the
  // shared kinds of file only the decoder's name tells the two families apart.
  struct CTCJa {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view decoder = "CtcDecoder";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "CtcDecoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const FileSet& requiredModels();
  };

  // Decoder and joint carry "v2" without a separator, and the joint is "Jointerv2", not the
  // "JointDecision" of ASR.
  struct TDTJa {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view decoder = "Decoderv2";
    static constexpr std::string_view joint = "Jointerv2";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
    static constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const FileSet& requiredModels();
  };

  struct VAD {
    // The version's dots look like an extension to std::filesystem. Calling
    // replace_extension(".mlmodelc") on this name would drop the last ".0" and give
    // "silero-vad-unified-256ms-v6.0.mlmodelc", so use the full file name below.
    static constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
    static constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    static const FileSet& requiredModels();
  };

  // These names are lower case. On a case-sensitive file system "decoder.mlmodelc" and the
  // "Decoder.mlmodelc" of ASR are different folders.
  struct ParakeetEOU {
    static constexpr std::string_view encoder = "streaming_encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint_decision";
    static constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint_decision.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const FileSet& requiredModels();
  };

  struct NemotronStreaming {
    static constexpr std::string_view preprocessor = "preprocessor";
    static constexpr std::string_view encoder = "encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint";
    static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "encoder.mlmodelc";  // full precision, not required
    // Lies one level down, in the folder "encoder", unlike the full-precision bundle beside that
    // folder. A check that compares only top-level names won't find it; join the whole string to
    // the cache folder.
    static constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint.mlmodelc";
    static constexpr std::string_view tokenizerFile = "tokenizer.json";
    static constexpr std::string_view metadataFile = "metadata.json";
    static const FileSet& requiredModels();
  };

  struct Sortformer {
    enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
    // The count is part of the return type, so a new enumerator needs the 6 raised here too.
    static const std::array<Variant, 6>& allVariants();
    static std::string_view baseName(Variant variant);
    // A plain Variant matches this overload exactly and gives a name directly; an optional one, or
    // std::nullopt, goes to the overload below, whose result must be tested before use.
    static std::string_view bundleName(Variant variant);
    // The bundle of a configuration's variant; none without one.
    static std::optional<std::string_view> bundleName(std::optional<Variant> variant);
    static constexpr Variant defaultVariant = Variant::fastV2_1;
    // A literal of its own, not computed from defaultVariant. Changing the default means changing
    // both lines.
    static constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
    // Being a set, it holds a name once even if several variants were to share a bundle, so its
    // size need not equal the number of variants.
    static const FileSet& allBundles();
    // A copy of the variant's preset configuration.
    static SortformerConfig defaultConfig(Variant variant);
    // True when the configuration has the variant's model geometry: the same
    // chunk input length in mel frames, queue length and speaker-cache length.
    static bool isCompatible(Variant variant, const SortformerConfig& config);
  };

  struct LSEEND {
    enum class Variant { ami, callhome, dihard2, dihard3 };
    static const std::array<Variant, 4>& allVariants();
    // "AMI", "CALLHOME", "DIHARD II", "DIHARD III": the raw value, identifier and description.
    static std::string_view rawValue(Variant variant);
    // Takes the spelling with capitals and spaces, such as "DIHARD III", not the enumerator's name
    // "dihard3". The result is optional, so test it before use.
    static std::optional<Variant> fromRawValue(std::string_view rawValue);
    // The last part of the path only, without folder or extension; modelPath puts the folder in
    // front.
    static std::string_view stem(Variant variant);
    // Raw value + "/" + stem: one folder level, with a space in the DIHARD names.
    static std::string modelPath(Variant variant);
    // For a stem S, dihard3 gives "DIHARD III/S.mlmodelc". The space is fine in a file path but
    // must be percent-encoded in a URL.
    static std::string modelFile(Variant variant);     // model path + ".mlmodelc"
    // Shares folder and stem with the model, so the pair differs only in its ending: "DIHARD
    // III/S.json" for the same S.
    static std::string metadataFile(Variant variant);  // model path + ".json"
    // [model file, metadata file].
    static std::array<std::string, 2> files(Variant variant);
    static constexpr Variant defaultVariant = Variant::dihard3;
    static std::array<std::string, 2> defaultFiles();
    static const FileSet& allFiles();
  };

  // Only full file names are given here; there are no constants without the extension as in most
  // other families.
  struct Qwen3ASR {
    static constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
    static constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
    static constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
    static constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
    // One letter away from embeddingFile, but this is a raw ".bin" file and the other a compiled
    // bundle. Mixing them up still compiles.
    static constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
    static constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
    static constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
    static constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
    static const FileSet& requiredModels();
    static const FileSet& alternateModels();
  };

  struct PocketTTS {
    static constexpr std::string_view condStep = "cond_step";
    static constexpr std::string_view flowlmStep = "flowlm_step";
    static constexpr std::string_view flowDecoder = "flow_decoder";
    // Only the decoder's name carries "_v2"; the encoder's doesn't, so neither can be formed from
    // the other by swapping the word.
    static constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
    static constexpr std::string_view mimiEncoder = "mimi_encoder";
    static constexpr std::string_view condStepFile = "cond_step.mlmodelc";
    static constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
    static constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
    static constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
    static constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
    // A test for the ".mlmodelc" ending would miss this entry, so compare the whole name.
    static constexpr std::string_view constantsFile = "constants_bin";  // no extension
    static const FileSet& requiredModels();
    static const FileSet& encoderModels();
  };

  struct MultilingualG2P {
    static constexpr std::string_view encoder = "MultilingualG2PEncoder";
    static constexpr std::string_view decoder = "MultilingualG2PDecoder";
    static constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
    static const FileSet& requiredModels();
  };

  struct G2P {
    static constexpr std::string_view encoder = "G2PEncoder";
    static constexpr std::string_view decoder = "G2PDecoder";
    // The exception to the naming pattern: its file ends in ".json", so appending ".mlmodelc" to
    // this name would be wrong.
    static constexpr std::string_view vocabulary = "g2p_vocab";
    static constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "g2p_vocab.json";
    static const FileSet& requiredModels();
  };

  // The two sizes of the synthesis model.
  struct TTS {
    enum class Variant { fiveSecond, fifteenSecond };
    // The extent of 2 must grow with the enum, as in Sortformer.
    static const std::array<Variant, 2>& allVariants();
    static std::string_view fileName(Variant variant);
    static int durationSeconds(Variant variant);
    static constexpr Variant defaultVariant = Variant::fifteenSecond;
    // The "15s" in the name goes with fifteenSecond above. Nothing ties the two constants
    // together, so change them as a pair.
    static constexpr std::string_view defaultFile = "kokoro_21_15s.mlmodelc";
    static const FileSet& allFiles();
  };
};

}  // namespace vocalith
