// The vocabulary-boosting files a user or a model hub supplies: a BPE
// "tokenizer.json", a custom vocabulary in its JSON form and in its text form.
// Each either loads or throws its own documented error; a loaded tokenizer
// encodes any text to ids it knows, and a vocabulary's terms are never empty
// and survive a trip through their JSON form.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/EncodingError.hpp"
#include "vocalith/vocabulary/BpeTokenizer.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

namespace {

void tokenizer(const fs::path& folder, std::string_view input) {
  murmelo::fuzz::writeFile(folder / "tokenizer.json", input);
  try {
    const auto bpe = vocalith::BpeTokenizer::load(folder);
    std::unordered_set<std::int64_t> known;
    for (const auto& [piece, id] : bpe->vocab()) known.insert(id);
    for (const auto& [piece, id] : bpe->addedTokens()) known.insert(id);
    for (std::string_view text :
         {std::string_view("hello world"), std::string_view("\xe2\x96\x81 \xc3\xa9t\xc3\xa9"), input.substr(0, 64)}) {
      const auto ids = bpe->encode(text);
      if (ids.empty()) fault("a text encoded to nothing");
      for (std::int64_t id : ids) {
        // 0 stands in for a symbol when the tokenizer has no "<unk>".
        if (!known.contains(id) && id != 0) fault("an id the tokenizer does not have");
      }
    }
  } catch (const vocalith::BpeTokenizer::Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const fs::filesystem_error&) {
  }
}

void vocabulary(const fs::path& folder, std::string_view input) {
  const fs::path json = folder / "vocabulary.json";
  murmelo::fuzz::writeFile(json, input);
  try {
    const auto context = vocalith::CustomVocabularyContext::load(json);
    for (const auto& term : context.terms()) {
      if (term.text().empty()) fault("a term that cleaned to nothing was kept");
      try {
        if (!(vocalith::CustomVocabularyTerm::fromJson(term.toJson()) == term))
          fault("a term changed in its JSON form");
      } catch (const vocalith::EncodingError&) {
      }
    }
  } catch (const vocalith::DecodingError&) {
  } catch (const fs::filesystem_error&) {
  }

  const fs::path text = folder / "vocabulary.txt";
  murmelo::fuzz::writeFile(text, input);
  try {
    const auto context = vocalith::CustomVocabularyContext::loadTextFile(text);
    for (const auto& term : context.terms())
      if (term.text().empty()) fault("the text form kept an empty term");
  } catch (const fs::filesystem_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = murmelo::fuzz::scratchFolder();
  const std::string_view input = murmelo::fuzz::text(data, size);
  tokenizer(folder, input);
  vocabulary(folder, input);
  return 0;
}
