// A rescoring scene for tests: transcript words with their times (one token
// each, 8 frames of 80 ms apart by 4), and a log-probability matrix of what
// the audio says: each word itself, unless a chosen text is said over it
// (and the words after it that the text spans). The fixture tokens of a said
// text are likely, one frame each, spread over its words' frames; every
// other frame is a blank.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/foundation/TokenTiming.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace vocalith::vocabtest {

inline const CtcTokenizer& fixtureTokenizer() {
  static const CtcTokenizer tokenizer = CtcTokenizer::load(defaultSet());
  return tokenizer;
}

struct Said {
  std::string text;      // what the audio says
  std::size_t word;      // from the first frame of this transcript word on
  std::size_t span = 1;  // over this many words
};

struct RescorerScene {
  static constexpr double frameDuration = 0.08;
  static constexpr std::int64_t firstFrame = 4;
  static constexpr std::int64_t wordFrames = 8;
  static constexpr std::int64_t wordStride = 12;
  static constexpr std::size_t width = 1025;  // the fixture vocabulary and the blank
  static constexpr float unlikely = -18.0f;
  static constexpr float likely = -0.05f;

  std::vector<std::string> words;
  std::vector<Said> said;

  static std::int64_t startFrame(std::size_t word) { return firstFrame + wordStride * static_cast<std::int64_t>(word); }

  std::string transcript() const {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
  }

  std::vector<TokenTiming> tokenTimings() const {
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const double start = static_cast<double>(startFrame(i)) * frameDuration;
      timings.push_back({"\u2581" + words[i], 0, start, start + wordFrames * frameDuration, 0.9f});
    }
    return timings;
  }

  LogProbMatrix logProbs() const {
    const auto rows = static_cast<std::size_t>(startFrame(words.size()) + 20);
    LogProbMatrix m(rows, std::vector<float>(width, unlikely));
    for (auto& row : m) row[width - 1] = -0.01f;
    std::vector<Said> audio = said;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool covered =
          std::any_of(said.begin(), said.end(), [&](const Said& s) { return i >= s.word && i < s.word + s.span; });
      if (!covered) audio.push_back({words[i], i});
    }
    for (const Said& s : audio) {
      const std::vector<std::int64_t> ids = fixtureTokenizer().encode(s.text);
      const std::int64_t frames = startFrame(s.word + s.span - 1) + wordFrames - startFrame(s.word);
      const std::int64_t step = std::max<std::int64_t>(1, frames / static_cast<std::int64_t>(ids.size()));
      for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto frame = static_cast<std::size_t>(startFrame(s.word) + static_cast<std::int64_t>(k) * step);
        m[frame][width - 1] = unlikely;
        m[frame][static_cast<std::size_t>(ids[k])] = likely;
      }
    }
    return m;
  }
};

// Terms with aliases ("text: alias, alias") and their fixture CTC ids.
inline CustomVocabularyContext sceneVocabulary(const std::vector<std::string>& entries) {
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& entry : entries) {
    const std::size_t colon = entry.find(':');
    const std::string text = entry.substr(0, colon);
    std::optional<std::vector<std::string>> aliases;
    if (colon != std::string::npos) {
      aliases.emplace();
      std::string rest = entry.substr(colon + 1);
      std::size_t start = 0;
      while (start <= rest.size()) {
        const std::size_t comma = rest.find(',', start);
        std::string alias = rest.substr(start, comma == std::string::npos ? rest.npos : comma - start);
        alias.erase(0, alias.find_first_not_of(' '));
        if (!alias.empty()) aliases->push_back(alias);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    terms.emplace_back(text, std::nullopt, aliases, std::nullopt, fixtureTokenizer().encode(text));
  }
  return vocabularyOf(std::move(terms));
}

inline VocabularyRescorer sceneRescorer(CustomVocabularyContext vocabulary, bool wordCentric = false,
                                        bool withTree = true, bool debug = false, bool withTokenizer = true) {
  std::optional<BKTree> tree;
  if (wordCentric && withTree) tree.emplace(vocabulary.terms());
  return VocabularyRescorer(CtcKeywordSpotter(defaultModels(), 1024), std::move(vocabulary),
                            withTokenizer ? std::optional<CtcTokenizer>(fixtureTokenizer()) : std::nullopt, debug,
                            wordCentric, std::move(tree), 3);
}

}  // namespace vocalith::vocabtest
