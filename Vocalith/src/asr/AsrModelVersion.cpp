/*
 * Answers each question about a model family from one constant table, so that a family's
 * repository, sizes and traits stand together in a single row. Every accessor goes through the
 * same lookup and reads one field.
 */
#include "vocalith/asr/AsrModelVersion.hpp"

namespace vocalith {
namespace {

struct Row {
  std::string_view caseName;
  Repo repo;
  std::int64_t blankId;
  std::int64_t encoderHiddenSize;
  std::int64_t decoderLayers;
  // Set when the preprocessor does the encoder's work too, so the family has no encoder bundle.
  bool fused;
  bool ctcOnly;
};

// In declaration order of AsrModelVersion::Case. The Japanese TDT family takes
// its own repository (whose decoder and joint bundles are named differently).
constexpr Row kRows[] = {
    {"v2", Repo::parakeetV2, 1024, 1024, 2, false, false},
    {"v3", Repo::parakeet, 8192, 1024, 2, false, false},
    {"tdtCtc110m", Repo::parakeetTdtCtc110m, 1024, 512, 1, true, false},
    {"ctcZhCn", Repo::parakeetCtcZhCn, 7000, 1024, 2, false, true},
    {"ctcJa", Repo::parakeetCtcJa, 3072, 1024, 2, false, true},
    {"tdtJa", Repo::parakeetTdtJa, 3072, 1024, 2, false, false},
};

// The case's numeric value is the index itself, so a row out of place would quietly give one
// family the repository and sizes of another.
const Row& row(AsrModelVersion v) { return kRows[static_cast<std::size_t>(v.value())]; }

}  // namespace

std::string_view AsrModelVersion::caseName() const { return row(*this).caseName; }
Repo AsrModelVersion::repo() const { return row(*this).repo; }
std::int64_t AsrModelVersion::blankId() const { return row(*this).blankId; }
std::int64_t AsrModelVersion::encoderHiddenSize() const { return row(*this).encoderHiddenSize; }
std::int64_t AsrModelVersion::decoderLayers() const { return row(*this).decoderLayers; }
bool AsrModelVersion::hasFusedEncoder() const { return row(*this).fused; }
bool AsrModelVersion::isCtcOnly() const { return row(*this).ctcOnly; }

}  // namespace vocalith
