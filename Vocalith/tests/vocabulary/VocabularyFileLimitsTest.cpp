// The vocabulary files are read whole only when they are regular files within
// their reader's limit: a FIFO, a link to /dev/zero or a file over the limit
// is an error that names the file, at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VocabularyFixtures.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/vocabulary/ARPALanguageModel.hpp"
#include "vocalith/vocabulary/BpeTokenizer.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;

TEST(VocabularyFileLimits, HostileFilesAreRefusedAtOnceNamingThem) {
  const fs::path folder = vocabtest::scratchRoot() / "hostile";
  const HostileReader readers[] = {
      {"BPE tokenizer", folder / "tokenizer.json", 64u << 20, [&] { BpeTokenizer::load(folder); }},
      {"CTC vocabulary", folder / "vocab.json", 16u << 20, [&] { CtcModels::loadVocabulary(folder); }},
      {"custom vocabulary", folder / "terms.json", 16u << 20,
       [&] { CustomVocabularyContext::load(folder / "terms.json"); }},
      {"custom vocabulary text", folder / "terms.txt", 16u << 20,
       [&] { CustomVocabularyContext::loadTextFile(folder / "terms.txt"); }},
      {"ARPA model", folder / "model.arpa", 1u << 30, [&] { ARPALanguageModel::load(folder / "model.arpa"); }},
  };
  expectEachRefusesHostileFilesNamingThem(readers);
}
