// Shared pieces of the vocabulary tests: the fixture CTC model sets (written
// once per program), terms with their fixture token ids, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CtcFixture.hpp"
#include "support/ScratchFolder.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith::vocabtest {

namespace fx = vocalith::ctcfixture;

// The words every fixture set can say: each token of them has a tone.
inline const std::vector<std::string>& spokenWords() {
  static const std::vector<std::string> words = {"gradient", "tensor", "hello", "world", "learning"};
  return words;
}

inline fx::Options fixtureOptions() {
  fx::Options options;
  options.toneTokens = fx::toneTokensFor(fx::defaultModel(), spokenWords());
  return options;
}

// A scratch folder for this program, removed at exit.
inline const std::filesystem::path& scratchRoot() { return testsupport::scratchFolder("vocalith-vocab"); }

// A model set written once per program under the given name.
inline std::filesystem::path fixtureSet(const std::string& name, const std::function<void(fx::Options&)>& adjust = {}) {
  static std::map<std::string, std::filesystem::path> written;
  if (const auto it = written.find(name); it != written.end()) return it->second;
  fx::Options options = fixtureOptions();
  if (adjust) adjust(options);
  const std::filesystem::path folder = scratchRoot() / "sets" / name;
  fx::writeModelSet(folder, options);
  written[name] = folder;
  return folder;
}

inline std::filesystem::path defaultSet() { return fixtureSet("default"); }

inline const CtcModels& defaultModels() {
  static const CtcModels models = CtcModels::loadDirect(defaultSet(), CtcModelVariant::ctc110m);
  return models;
}

// A term with its fixture CTC ids.
inline CustomVocabularyTerm fixtureTerm(const std::string& text) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, fx::defaultModel().encodeWord(text));
}

inline CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength);
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The error `body` throws, as type E; a failure when it throws nothing or something else.
template <typename E>
E expectThrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  throw std::runtime_error("no error");
}

}  // namespace vocalith::vocabtest
