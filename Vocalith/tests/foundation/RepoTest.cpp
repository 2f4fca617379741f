/*
 * Holds a table with the expected names of each model repository and compares the Repo type
 * against it. The table is written out by hand instead of being computed, so a changed name in
 * Repo shows up as a failure. The first test walks the table and Repo::allCases() side by side by
 * index, which makes row order part of the check. The other two cover lookups with near-miss texts
 * and use of Repo as a hash key.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "vocalith/foundation/Repo.hpp"

using vocalith::Repo;

namespace {

// One expected row per repository. The fields cannot be derived from one another by a single rule,
// so each is spelled out: most folder names drop "-coreml", for instance, but the one for
// parakeetCtc110m keeps it.
struct Row {
  Repo repo;
  const char* caseName;
  // Includes the variant after a slash where there is one, so it stays unique even when several
  // cases share a remote repository.
  const char* name;
  // Not always the last part of the name: nemotronStreaming1120 is named ".../1120ms", while its
  // sub-path is "nemotron_coreml_1120ms".
  const char* subPath;  // nullptr: none
  // Shared between variants: the three parakeetEou cases differ in name and sub-path but have the
  // same remote repository.
  const char* remote;
  // May contain a slash, as in "parakeet-eou-streaming/160ms", and then stands for nested folders.
  const char* folder;
};

// Every case, in declaration order.
const Row kRows[] = {
    {Repo::vad, "vad", "silero-vad-coreml", nullptr, "Vocalithlabs/silero-vad-coreml", "silero-vad"},
    {Repo::parakeet, "parakeet", "parakeet-tdt-0.6b-v3-coreml", nullptr, "Vocalithlabs/parakeet-tdt-0.6b-v3-coreml",
     "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeetV2", "parakeet-tdt-0.6b-v2-coreml", nullptr, "Vocalithlabs/parakeet-tdt-0.6b-v2-coreml",
     "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeetCtc110m", "parakeet-ctc-110m-coreml", nullptr,
     "Vocalithlabs/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeetCtc06b", "parakeet-ctc-0.6b-coreml", nullptr,
     "Vocalithlabs/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "parakeetCtcZhCn", "parakeet-ctc-0.6b-zh-cn-coreml", nullptr,
     "Vocalithlabs/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-zh-cn"},
    {Repo::parakeetCtcJa, "parakeetCtcJa", "parakeet-ctc-0.6b-ja-coreml", nullptr,
     "Vocalithlabs/parakeet-ctc-0.6b-ja-coreml", "parakeet-ctc-ja"},
    {Repo::parakeetTdtJa, "parakeetTdtJa", "parakeet-tdt-0.6b-ja-coreml", nullptr,
     "Vocalithlabs/parakeet-tdt-0.6b-ja-coreml", "parakeet-tdt-ja"},
    {Repo::parakeetEou160, "parakeetEou160", "parakeet-realtime-eou-120m-coreml/160ms", "160ms",
     "Vocalithlabs/parakeet-realtime-eou-120m-coreml", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeetEou320", "parakeet-realtime-eou-120m-coreml/320ms", "320ms",
     "Vocalithlabs/parakeet-realtime-eou-120m-coreml", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeetEou1280", "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms",
     "Vocalithlabs/parakeet-realtime-eou-120m-coreml", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming1120, "nemotronStreaming1120", "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron_coreml_1120ms", "Vocalithlabs/nemotron-speech-streaming-en-0.6b-coreml", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotronStreaming560", "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron_coreml_560ms", "Vocalithlabs/nemotron-speech-streaming-en-0.6b-coreml", "nemotron-streaming/560ms"},
    {Repo::diarizer, "diarizer", "speaker-diarization-coreml", nullptr, "Vocalithlabs/speaker-diarization-coreml",
     "speaker-diarization"},
    {Repo::kokoro, "kokoro", "kokoro-82m-coreml", nullptr, "Vocalithlabs/kokoro-82m-coreml", "kokoro"},
    {Repo::sortformer, "sortformer", "diar-streaming-sortformer-coreml", nullptr,
     "Vocalithlabs/diar-streaming-sortformer-coreml", "sortformer"},
    {Repo::lseend, "lseend", "ls-eend-coreml", nullptr, "Vocalithlabs/ls-eend-coreml", "ls-eend"},
    {Repo::pocketTts, "pocketTts", "pocket-tts-coreml", nullptr, "Vocalithlabs/pocket-tts-coreml", "pocket-tts"},
    {Repo::qwen3Asr, "qwen3Asr", "qwen3-asr-0.6b-coreml/f32", "f32", "Vocalithlabs/qwen3-asr-0.6b-coreml",
     "qwen3-asr-0.6b/f32"},
    {Repo::qwen3AsrInt8, "qwen3AsrInt8", "qwen3-asr-0.6b-coreml/int8", "int8", "Vocalithlabs/qwen3-asr-0.6b-coreml",
     "qwen3-asr-0.6b/int8"},
    {Repo::multilingualG2p, "multilingualG2p", "charsiu-g2p-byt5-coreml", nullptr,
     "Vocalithlabs/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeetTdtCtc110m", "parakeet-tdt-ctc-110m-coreml", nullptr,
     "Vocalithlabs/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m"},
};

}  // namespace

TEST(Repo, EveryCaseHasItsNamesInDeclarationOrder) {
  // These two size checks must stop the test on failure, because the loop uses one index for both
  // lists. They also catch a case added to Repo without a row here.
  ASSERT_EQ(std::size(kRows), Repo::caseCount);
  ASSERT_EQ(Repo::allCases().size(), Repo::caseCount);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    // Adds the case name to any failure below, since the same line runs for every row.
    SCOPED_TRACE(row.caseName);
    EXPECT_EQ(Repo::allCases()[i], row.repo);
    EXPECT_EQ(row.repo.caseName(), row.caseName);
    EXPECT_EQ(row.repo.name(), row.name);
    // The raw value is the owner prefix plus the full name, variant included:
    // "Vocalithlabs/qwen3-asr-0.6b-coreml/f32". The remote repository checked next leaves the
    // variant out.
    EXPECT_EQ(row.repo.rawValue(), std::string("Vocalithlabs/") + row.name);
    EXPECT_EQ(row.repo.remoteRepository(), row.remote);
    if (row.subPath) {
      // Wrapping the pointer in a string_view compares the characters; the null test before it is
      // required, as a string_view must not be built from nullptr.
      EXPECT_EQ(row.repo.subPath(), std::string_view(row.subPath));
    } else {
      EXPECT_FALSE(row.repo.subPath().has_value());
    }
    EXPECT_EQ(row.repo.folderName(), row.folder);
    // Both lookups must lead back to the same case, which also shows that no two cases share a raw
    // value or a case name.
    EXPECT_EQ(Repo::fromRawValue(row.repo.rawValue()), row.repo);
    EXPECT_EQ(Repo::fromCaseName(row.caseName), row.repo);
  }
}

// Lookup does no trimming, case folding or prefix completion. The rejected texts are near misses:
// no owner, wrong letter case, a trailing slash, a leading space, a folder name, a case name and
// an empty text. The remote name of the parakeetEou variants is refused too, because without
// "/160ms" or the like it does not say which one is meant.
TEST(Repo, RawValueMustMatchExactly) {
  for (const char* raw : {"silero-vad-coreml", "vocalithlabs/silero-vad-coreml", "Vocalithlabs/Silero-vad-coreml",
                          "Vocalithlabs/silero-vad-coreml/", " Vocalithlabs/silero-vad-coreml",
                          "Vocalithlabs/silero-vad", "Vocalithlabs/parakeet-realtime-eou-120m-coreml", "vad", ""}) {
    EXPECT_FALSE(Repo::fromRawValue(raw).has_value()) << raw;
  }
  EXPECT_EQ(Repo::fromRawValue("Vocalithlabs/silero-vad-coreml"), Repo::vad);
  // The variant suffix is part of the text and selects between the two qwen3 cases.
  EXPECT_EQ(Repo::fromRawValue("Vocalithlabs/qwen3-asr-0.6b-coreml/int8"), Repo::qwen3AsrInt8);
}

TEST(Repo, HashesByCase) {
  // The set keeps one of each group of equal elements, so reaching the full count proves that the
  // cases are all distinct under both hash and equality.
  std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(set.size(), Repo::caseCount);
  EXPECT_EQ(set.count(Repo::parakeet), 1u);
}
