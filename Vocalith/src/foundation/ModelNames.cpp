/*
 * Gives the file names each model repository must hold and turns model variants into bundle names.
 * A lookup enters at requiredModels(repo, variant), which picks the family's set and returns a
 * copy the caller may change; the accessors behind it hand out references to shared statics. Where
 * a family has variants, its name functions feed both the set of all variants and the text a
 * caller passes back in as the variant. What that text must look like depends on the family: a
 * full file name for some, a path without extension for another.
 */
#include "vocalith/foundation/ModelNames.hpp"

#include <initializer_list>

#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith {
namespace {

using FileSet = ModelNames::FileSet;

FileSet setOf(std::initializer_list<std::string_view> names) {
  FileSet set;
  for (std::string_view name : names) set.emplace(name);
  return set;
}

// Takes pointers because an initializer_list cannot hold references and sets held by value would
// be copied. The pointers must not be null. A name found in several sets comes out once.
FileSet unionOf(std::initializer_list<const FileSet*> sets) {
  FileSet out;
  for (const FileSet* set : sets) out.insert(set->begin(), set->end());
  return out;
}

}  // namespace

// The fixed sets are function-local statics: built once, thread-safe, then read-only.

const FileSet& ModelNames::Diarizer::requiredModels() {
  static const FileSet set = setOf({segmentationFile, embeddingFile});
  return set;
}

const FileSet& ModelNames::OfflineDiarizer::requiredModels() {
  static const FileSet set = setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParametersFile});
  return set;
}

// The vocabulary belongs to the set: a cache whose first download stopped
// before it arrived counts as incomplete and is repaired by the next load.
const FileSet& ModelNames::ASR::requiredModels() {
  static const FileSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile, vocabularyFile});
  return set;
}

// The same as requiredModels() without the encoder, so a folder with no separate encoder file
// still satisfies it.
const FileSet& ModelNames::ASR::requiredModelsFused() {
  static const FileSet set = setOf({preprocessorFile, decoderFile, jointFile, vocabularyFile});
  return set;
}

const FileSet& ModelNames::CTC::requiredModels() {
  static const FileSet set = setOf({melSpectrogramFile, audioEncoderFile});
  return set;
}

// Names both the int8 and the fp32 encoder, so the set asks for the two together, whichever
// precision is going to be used.
const FileSet& ModelNames::CTCZhCn::requiredModels() {
  static const FileSet set = setOf({preprocessorFile, encoderInt8File, encoderFp32File, decoderFile});
  return set;
}

const FileSet& ModelNames::CTCJa::requiredModels() {
  static const FileSet set = setOf({preprocessorFile, encoderFile, decoderFile});
  return set;
}

const FileSet& ModelNames::TDTJa::requiredModels() {
  static const FileSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

const FileSet& ModelNames::VAD::requiredModels() {
  static const FileSet set = setOf({sileroVadFile});
  return set;
}

const FileSet& ModelNames::ParakeetEOU::requiredModels() {
  static const FileSet set = setOf({encoderFile, decoderFile, jointFile, vocabularyFile});
  return set;
}

const FileSet& ModelNames::NemotronStreaming::requiredModels() {
  static const FileSet set =
      setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizerFile, metadataFile});
  return set;
}

const FileSet& ModelNames::Qwen3ASR::requiredModels() {
  static const FileSet set = setOf({audioEncoderFile, decoderStatefulFile, embeddingsFile});
  return set;
}

// Differs from requiredModels() in one entry: embeddingFile stands here, embeddingsFile there. The
// lookup by repository returns only the other set, so code that wants this one has to ask for it
// directly.
const FileSet& ModelNames::Qwen3ASR::alternateModels() {
  static const FileSet set = setOf({audioEncoderFile, embeddingFile, decoderStatefulFile});
  return set;
}

const FileSet& ModelNames::PocketTTS::requiredModels() {
  static const FileSet set = setOf({condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsFile});
  return set;
}

// Kept apart from requiredModels(), and the lookup by repository does not add it, so a caller that
// needs the encoder must request this set as well.
const FileSet& ModelNames::PocketTTS::encoderModels() {
  static const FileSet set = setOf({mimiEncoderFile});
  return set;
}

const FileSet& ModelNames::MultilingualG2P::requiredModels() {
  static const FileSet set = setOf({encoderFile, decoderFile});
  return set;
}

const FileSet& ModelNames::G2P::requiredModels() {
  static const FileSet set = setOf({encoderFile, decoderFile, vocabularyFile});
  return set;
}

// Sortformer

const std::array<ModelNames::Sortformer::Variant, 6>& ModelNames::Sortformer::allVariants() {
  static constexpr std::array<Variant, 6> all = {Variant::fastV2,        Variant::fastV2_1,
                                                 Variant::balancedV2,    Variant::balancedV2_1,
                                                 Variant::highContextV2, Variant::highContextV2_1};
  return all;
}

std::string_view ModelNames::Sortformer::baseName(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so that a
  // compiler which checks switches can report a newly added variant that has no name yet.
  return {};
}

// Each text is baseName() plus ".mlmodelc", written out in full because the returned view must
// point to static storage; a string joined here would be gone after the return. Change both tables
// together.
std::string_view ModelNames::Sortformer::bundleName(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "Sortformer_v2.mlmodelc";
    case Variant::fastV2_1: return "Sortformer_v2.1.mlmodelc";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2.mlmodelc";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1.mlmodelc";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2.mlmodelc";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1.mlmodelc";
  }
  return {};
}

// Passes "no variant" through, so the result can go straight to requiredModels(), where none
// selects all bundles.
std::optional<std::string_view> ModelNames::Sortformer::bundleName(std::optional<Variant> variant) {
  if (!variant) return std::nullopt;
  return bundleName(*variant);
}

const FileSet& ModelNames::Sortformer::allBundles() {
  static const FileSet set = [] {
    FileSet s;
    for (Variant v : allVariants()) s.emplace(bundleName(v));
    return s;
  }();
  return set;
}

SortformerConfig ModelNames::Sortformer::defaultConfig(Variant variant) { return SortformerConfig::preset(variant); }

// Compares only the input size and the two buffer lengths; settings such as the thresholds may
// differ freely. For example, the balancedV2 preset does not fit fastV2: its fifoLen is 188
// against 40, although spkcacheLen is 188 in both.
bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
  const SortformerConfig& preset = SortformerConfig::preset(variant);
  return preset.chunkInputMelFrames() == config.chunkInputMelFrames() && preset.fifoLen == config.fifoLen &&
         preset.spkcacheLen == config.spkcacheLen;
}

// LS-EEND

const std::array<ModelNames::LSEEND::Variant, 4>& ModelNames::LSEEND::allVariants() {
  static constexpr std::array<Variant, 4> all = {Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
  return all;
}

std::string_view ModelNames::LSEEND::rawValue(Variant variant) {
  switch (variant) {
    case Variant::ami: return "AMI";
    case Variant::callhome: return "CALLHOME";
    case Variant::dihard2: return "DIHARD II";
    case Variant::dihard3: return "DIHARD III";
  }
  return {};
}

// The comparison is exact, with case and spaces: "DIHARD II" is found, "dihard2" gives none.
std::optional<ModelNames::LSEEND::Variant> ModelNames::LSEEND::fromRawValue(std::string_view raw) {
  for (Variant v : allVariants()) {
    if (rawValue(v) == raw) return v;
  }
  return std::nullopt;
}

// Needs a table of its own because the stems shorten the names: "DIHARD II" becomes "dih2", which
// cannot be derived from rawValue().
std::string_view ModelNames::LSEEND::stem(Variant variant) {
  switch (variant) {
    case Variant::ami: return "ls_eend_ami_step";
    case Variant::callhome: return "ls_eend_callhome_step";
    case Variant::dihard2: return "ls_eend_dih2_step";
    case Variant::dihard3: return "ls_eend_dih3_step";
  }
  return {};
}

// The folder is the raw value, space included, and no extension is added: dihard2 gives "DIHARD
// II/ls_eend_dih2_step". This is the form requiredModels() expects as the variant of this family.
std::string ModelNames::LSEEND::modelPath(Variant variant) {
  return std::string(rawValue(variant)) + "/" + std::string(stem(variant));
}

std::string ModelNames::LSEEND::modelFile(Variant variant) { return modelPath(variant) + ".mlmodelc"; }

std::string ModelNames::LSEEND::metadataFile(Variant variant) { return modelPath(variant) + ".json"; }

// The order is fixed, model bundle first and metadata second, for callers that read the array by
// index.
std::array<std::string, 2> ModelNames::LSEEND::files(Variant variant) {
  return {modelFile(variant), metadataFile(variant)};
}

std::array<std::string, 2> ModelNames::LSEEND::defaultFiles() { return files(defaultVariant); }

const FileSet& ModelNames::LSEEND::allFiles() {
  static const FileSet set = [] {
    FileSet s;
    for (Variant v : allVariants()) {
      // files(v) returns a temporary array that lives until the inner loop ends, so its strings
      // can be moved out. Four variants with two files each give eight names.
      for (std::string& f : files(v)) s.insert(std::move(f));
    }
    return s;
  }();
  return set;
}

// TTS

const std::array<ModelNames::TTS::Variant, 2>& ModelNames::TTS::allVariants() {
  static constexpr std::array<Variant, 2> all = {Variant::fiveSecond, Variant::fifteenSecond};
  return all;
}

// Everything other than fiveSecond is treated as fifteen seconds, here and in durationSeconds(),
// so a third variant would need a change in both.
std::string_view ModelNames::TTS::fileName(Variant variant) {
  return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int ModelNames::TTS::durationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }

const FileSet& ModelNames::TTS::allFiles() {
  static const FileSet set = setOf({fileName(Variant::fiveSecond), fileName(Variant::fifteenSecond)});
  return set;
}

// The required set of a repository.

FileSet ModelNames::requiredModels(Repo repo, std::optional<std::string_view> variant) {
  using C = Repo::Case;
  switch (repo.value()) {
    case C::vad: return VAD::requiredModels();
    case C::parakeet:
    case C::parakeetV2: return ASR::requiredModels();
    case C::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case C::parakeetCtc110m:
    case C::parakeetCtc06b: return CTC::requiredModels();
    case C::parakeetCtcZhCn: return CTCZhCn::requiredModels();
    case C::parakeetCtcJa: return CTCJa::requiredModels();
    case C::parakeetTdtJa: return TDTJa::requiredModels();
    case C::parakeetEou160:
    case C::parakeetEou320:
    case C::parakeetEou1280: return ParakeetEOU::requiredModels();
    case C::nemotronStreaming1120:
    case C::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case C::diarizer:
      // An absent variant compares unequal to "offline", so none and every other text select the
      // online set.
      return variant == std::string_view("offline") ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case C::kokoro: {
      // A variant replaces both synthesis bundles by the one file it names, extension included.
      // The set is a named local because unionOf() takes its address.
      const FileSet synthesis = variant ? setOf({*variant}) : TTS::allFiles();
      // Both grapheme-to-phoneme sets are added whatever the variant, so choosing one synthesis
      // bundle never drops them.
      return unionOf({&synthesis, &G2P::requiredModels(), &MultilingualG2P::requiredModels()});
    }
    // The variant is used as the file name just as given, so it needs its ".mlmodelc" ending, as
    // bundleName() returns it; baseName() would not do.
    case C::sortformer: return variant ? setOf({*variant}) : Sortformer::allBundles();
    case C::lseend: {
      if (!variant) return LSEEND::allFiles();
      // Here the variant comes without extension, because two files are derived from it:
      // "AMI/ls_eend_ami_step" asks for that path with ".mlmodelc" and with ".json".
      const std::string path(*variant);
      return FileSet{path + ".mlmodelc", path + ".json"};
    }
    case C::pocketTts: return PocketTTS::requiredModels();
    case C::qwen3Asr:
    case C::qwen3AsrInt8: return Qwen3ASR::requiredModels();
    case C::multilingualG2p: return MultilingualG2P::requiredModels();
  }
  return {};
}

}  // namespace vocalith
