/*
 * Keeps the names, remote addresses and cache folders of the model repositories. A case's numeric
 * value is its index into the constant row table and into a second table of joined texts, which is
 * built on first use. The accessors return views into these tables, so the views stay valid while
 * the program runs normally.
 */
#include "vocalith/foundation/Repo.hpp"

#include <string>
#include <utility>

namespace vocalith {
namespace {

constexpr std::string_view kOwner = "Vocalithlabs";

struct Row {
  std::string_view caseName;
  // May carry a subfolder after a slash, as in "qwen3-asr-0.6b-coreml/f32"; only the part before
  // the slash names the remote repository.
  std::string_view name;
  // Cannot be derived from the name: "nemotron-speech-streaming-en-0.6b-coreml/1120ms" has its
  // files under "nemotron_coreml_1120ms".
  std::optional<std::string_view> subPath;
  std::optional<std::string_view> fixedFolder;  // none: the name without "-coreml"
};

// In declaration order of Repo::Case.
constexpr Row kRows[Repo::caseCount] = {
    {"vad", "silero-vad-coreml", {}, {}},
    {"parakeet", "parakeet-tdt-0.6b-v3-coreml", {}, {}},
    {"parakeetV2", "parakeet-tdt-0.6b-v2-coreml", {}, {}},
    {"parakeetCtc110m", "parakeet-ctc-110m-coreml", {}, "parakeet-ctc-110m-coreml"},
    {"parakeetCtc06b", "parakeet-ctc-0.6b-coreml", {}, "parakeet-ctc-0.6b-coreml"},
    {"parakeetCtcZhCn", "parakeet-ctc-0.6b-zh-cn-coreml", {}, "parakeet-ctc-zh-cn"},
    {"parakeetCtcJa", "parakeet-ctc-0.6b-ja-coreml", {}, "parakeet-ctc-ja"},
    {"parakeetTdtJa", "parakeet-tdt-0.6b-ja-coreml", {}, "parakeet-tdt-ja"},
    {"parakeetEou160", "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"parakeetEou320", "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"parakeetEou1280", "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    // The model files of the streaming encoders lie in folders named unlike the cases.
    {"nemotronStreaming1120", "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {"nemotronStreaming560", "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {"diarizer", "speaker-diarization-coreml", {}, {}},
    {"kokoro", "kokoro-82m-coreml", {}, "kokoro"},
    {"sortformer", "diar-streaming-sortformer-coreml", {}, "sortformer"},
    {"lseend", "ls-eend-coreml", {}, {}},
    {"pocketTts", "pocket-tts-coreml", {}, {}},
    {"qwen3Asr", "qwen3-asr-0.6b-coreml/f32", "f32", {}},
    {"qwen3AsrInt8", "qwen3-asr-0.6b-coreml/int8", "int8", {}},
    {"multilingualG2p", "charsiu-g2p-byt5-coreml", {}, {}},
    {"parakeetTdtCtc110m", "parakeet-tdt-ctc-110m-coreml", {}, "parakeet-tdt-ctc-110m"},
};

// Removes every occurrence, not just one at the end, because a subfolder may follow. In
// "qwen3-asr-0.6b-coreml/f32" the hit is at 14, so 14 characters are kept, the search goes on at
// 21 and "/f32" is appended: "qwen3-asr-0.6b/f32".
std::string withoutCoremlSuffixes(std::string_view name) {
  constexpr std::string_view suffix = "-coreml";
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = name.find(suffix, pos);
    if (hit == std::string_view::npos) break;
    out.append(name.substr(pos, hit - pos));
    pos = hit + suffix.size();
  }
  out.append(name.substr(pos));
  return out;
}

// The texts derived from the table, built once.
struct Derived {
  std::string rawValue;
  std::string remoteRepository;
  std::string folderName;
};

const std::array<Derived, Repo::caseCount>& derived() {
  static const std::array<Derived, Repo::caseCount> table = [] {
    std::array<Derived, Repo::caseCount> t;
    for (std::size_t i = 0; i < Repo::caseCount; ++i) {
      const Row& row = kRows[i];
      t[i].rawValue = std::string(kOwner) + "/" + std::string(row.name);
      // Without a slash, find() returns npos and substr() keeps the whole name. The three
      // parakeetEou cases are cut to the same repository and differ only in their subfolder.
      t[i].remoteRepository = std::string(kOwner) + "/" + std::string(row.name.substr(0, row.name.find('/')));
      // A fixed folder is taken as it stands, even with "-coreml" in it, as for parakeetCtc110m.
      t[i].folderName = row.fixedFolder ? std::string(*row.fixedFolder) : withoutCoremlSuffixes(row.name);
    }
    return t;
  }();
  return table;
}

// There is no range check: the enumerators must count up from 0 without gaps, in the order of the
// rows.
std::size_t indexOf(Repo repo) { return static_cast<std::size_t>(repo.value()); }

}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
  // Casts each index from 0 to caseCount - 1 to a case, so a new case appears here once caseCount
  // is raised; its row has to be added too.
  static constexpr std::array<Repo, caseCount> cases = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Repo, caseCount>{Repo(static_cast<Case>(I))...};
  }
  (std::make_index_sequence<caseCount>{});
  return cases;
}

// The raw value includes the owner and any subfolder, and must match exactly; a bare name() is not
// found.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (Repo repo : allCases()) {
    if (repo.rawValue() == rawValue) return repo;
  }
  return std::nullopt;
}

std::optional<Repo> Repo::fromCaseName(std::string_view caseName) {
  for (Repo repo : allCases()) {
    if (repo.caseName() == caseName) return repo;
  }
  return std::nullopt;
}

std::string_view Repo::rawValue() const { return derived()[indexOf(*this)].rawValue; }
std::string_view Repo::name() const { return kRows[indexOf(*this)].name; }
std::string_view Repo::remoteRepository() const { return derived()[indexOf(*this)].remoteRepository; }
std::optional<std::string_view> Repo::subPath() const { return kRows[indexOf(*this)].subPath; }
std::string_view Repo::folderName() const { return derived()[indexOf(*this)].folderName; }
std::string_view Repo::caseName() const { return kRows[indexOf(*this)].caseName; }

}  // namespace vocalith
