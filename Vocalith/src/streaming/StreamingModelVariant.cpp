/*
 * Maps each model variant to its names, engine family, download repo and chunk size, and builds
 * the streaming manager that fits it. One static table holds these facts; the accessors look up
 * their row there, and the raw-value parsers search by comparing against the same strings.
 * createManager turns the row's chunk size into a concrete manager, so a new variant needs an
 * enumerator, an entry in allCases() and a table row that agree.
 */
#include "vocalith/streaming/StreamingModelVariant.hpp"

#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

namespace vocalith {
namespace {

using Family = StreamingModelVariant::EngineFamily;

struct Row {
  std::string_view rawValue;
  std::string_view displayName;
  Family::Case family;
  Repo repo;
  // Each row sets exactly one of eou and nemotron, and createManager relies on it: it tests
  // nemotron and, when that is empty, dereferences eou without a further check.
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
};

// In case order.
const Row& row(StreamingModelVariant variant) {
  static const Row rows[] = {
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::Case::parakeetEou, Repo::parakeetEou160,
       StreamingChunkSize::ms160, std::nullopt},
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::Case::parakeetEou, Repo::parakeetEou320,
       StreamingChunkSize::ms320, std::nullopt},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::Case::parakeetEou, Repo::parakeetEou1280,
       StreamingChunkSize::ms1280, std::nullopt},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::Case::nemotron, Repo::nemotronStreaming560, std::nullopt,
       NemotronChunkSize::ms560},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::Case::nemotron, Repo::nemotronStreaming1120, std::nullopt,
       NemotronChunkSize::ms1120},
  };
  // The enumerator's numeric value is the index, with no search by name. A row moved or inserted
  // out of step would silently give a variant the repo and chunk size of its neighbour.
  return rows[static_cast<std::size_t>(variant.value())];
}

constexpr std::int64_t kEouDebounceMs = 1280;

}  // namespace

std::string_view StreamingModelVariant::EngineFamily::rawValue() const {
  return value_ == Case::parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view text) {
  // The match is exact and case-sensitive: "nemotron" gives the family, while "Nemotron" or an
  // empty text gives nullopt.
  for (Case c : {Case::parakeetEou, Case::nemotron}) {
    if (EngineFamily(c).rawValue() == text) return EngineFamily(c);
  }
  return std::nullopt;
}

const std::array<StreamingModelVariant, 5>& StreamingModelVariant::allCases() {
  static constexpr std::array<StreamingModelVariant, 5> cases{parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms,
                                                              nemotron560ms, nemotron1120ms};
  return cases;
}

// Goes through allCases(), so a variant left out of that array cannot be parsed even if it has a
// table row.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view text) {
  for (StreamingModelVariant v : allCases()) {
    if (v.rawValue() == text) return v;
  }
  return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const { return row(*this).rawValue; }
std::string_view StreamingModelVariant::displayName() const { return row(*this).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
  return EngineFamily(row(*this).family);
}
Repo StreamingModelVariant::repo() const { return row(*this).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return row(*this).eou; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const { return row(*this).nemotron; }

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<mlrt::ModelConfiguration>& configuration) const {
  // Without a configuration from the caller, the managers get a default-constructed one.
  const mlrt::ModelConfiguration chosen = configuration.value_or(mlrt::ModelConfiguration{});
  if (const auto nemotron = nemotronChunkSize()) {
    return std::make_unique<StreamingNemotronAsrManager>(chosen, *nemotron);
  }
  return std::make_unique<StreamingEouAsrManager>(chosen, *eouChunkSize(), kEouDebounceMs, /*debugFeatures=*/false);
}

}  // namespace vocalith
