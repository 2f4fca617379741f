// The chunk builder: one segment's atoms become chunks within the token
// budget, with phonetic overrides and the custom lexicon applied.
#include "foundation/UnicodeText.hpp"
#include "tts/kokoro/ChunkerText.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/PhonemeNormalization.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

namespace vocalith {
namespace {

// Splits one segment into chunks by walking its atoms once and filling a running chunk until the
// next atom would pass the token budget. A word's phonemes come from the first source that yields
// usable tokens: a phonetic override, the custom lexicon, then the general lookup. The word
// counter and override cursor belong to the caller and carry on from one segment to the next, so
// segments have to be processed in text order with the same two variables.
constexpr std::string_view kSpaceToken = " ";
constexpr std::size_t kListedInvalidTokens = 12;

std::string joinedWith(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Tries three sources and stops at the first with a result: the tokens already in the vocabulary,
// the same tokens normalised, then the normalised scalar tokens. An empty return sends the caller
// on to the lexicons.
std::vector<std::string> KokoroChunker::validOverrideTokens(const TtsPhoneticOverride& override,
                                                            const VocabularySet& vocabularyTokens) {
  if (std::vector<std::string> known = chunkertext::filtered(override.tokens, vocabularyTokens); !known.empty()) {
    return known;
  }
  if (std::vector<std::string> normalized = normalizeIpaTokens(override.tokens, vocabularyTokens);
      !normalized.empty()) {
    return normalized;
  }
  if (!override.scalarTokens.empty()) return normalizeIpaTokens(override.scalarTokens, vocabularyTokens);
  return {};
}

void KokoroChunker::flushChunk(RunningChunk& running, std::vector<TextChunk>& chunks) {
  if (running.currentPhonemes.empty()) return;  // a chunk is never empty
  // A space at the end would separate nothing. The count goes down with it so that it still
  // matches the list.
  if (running.currentPhonemes.back() == kSpaceToken) {
    running.currentPhonemes.pop_back();
    running.currentTokenCount -= 1;
  }
  std::string text;
  // The text is rebuilt from the atoms that were taken, so words and marks that gave no tokens are
  // missing from it too.
  for (const std::string& atom : running.currentAtoms) text = joinSegmentText(text, atom);
  TextChunk chunk;
  chunk.words = running.currentWords;
  chunk.atoms = running.currentAtoms;
  chunk.phonemes = running.currentPhonemes;
  chunk.totalFrames = 0;
  chunk.pauseAfterMs = 0;
  chunk.text = std::string(unicode::trimWhiteSpace(text));
  chunks.push_back(std::move(chunk));
  // clear() keeps the capacity, so the next chunk's lists start with room.
  running.currentWords.clear();
  running.currentAtoms.clear();
  running.currentPhonemes.clear();
  running.currentTokenCount = 0;
  // Cleared so that the next chunk does not open with a space token.
  running.needsSpace = false;
}

std::vector<TextChunk> KokoroChunker::buildChunks(std::string_view segment, const Lexicon& lexicon,
                                                  const Lexicon& caseSensitiveLexicon,
                                                  const TtsCustomLexicon* customLexicon,
                                                  const VocabularySet& vocabularyTokens, std::int64_t tokenBudget,
                                                  std::int64_t& wordCounter,
                                                  const std::vector<TtsPhoneticOverride>& overrides,
                                                  std::int64_t& overrideCursor, const Language& language) {
  const std::vector<AtomToken> atoms = atomize(segment);
  // Returns before either counter is touched.
  if (atoms.empty()) return {};
  std::vector<TextChunk> chunks;
  RunningChunk running;
  MissingWords missingWords;
  std::set<std::string> warnedCustomWords;
  const auto overrideCount = static_cast<std::int64_t>(overrides.size());

  const auto take = [&](std::vector<std::string> tokens, const std::string& word) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    // The separating space counts towards the budget. With a budget of 10 and 7 tokens held, a
    // word of 2 fits exactly, while a word of 3 needs 11 and starts a new chunk. A word is never
    // split: on an empty chunk it is taken whole, even when it alone exceeds the budget.
    if (running.currentTokenCount + n + (running.needsSpace ? 1 : 0) > tokenBudget &&
        !running.currentPhonemes.empty()) {
      flushChunk(running, chunks);
    }
    // Tested again because a flush above resets it.
    if (running.needsSpace) {
      running.currentPhonemes.emplace_back(kSpaceToken);
      running.currentTokenCount += 1;
    }
    running.currentPhonemes.insert(running.currentPhonemes.end(), std::make_move_iterator(tokens.begin()),
                                   std::make_move_iterator(tokens.end()));
    running.currentTokenCount += n;
    running.currentWords.push_back(word);
    running.currentAtoms.push_back(word);
    running.needsSpace = true;
    wordCounter += 1;
  };

  for (const AtomToken& atom : atoms) {
    const std::string& s = atom.kind.payload;
    if (atom.kind.kind == AtomKind::Case::punctuation) {
      const std::string* token = chunkertext::vocabularyForm(vocabularyTokens, s);
      // A mark outside the vocabulary leaves the running chunk as it was, so the words around it
      // still get a space between them.
      if (!token) continue;
      // A mark that no longer fits opens the next chunk instead of closing this one.
      if (running.currentTokenCount + 1 > tokenBudget && !running.currentPhonemes.empty()) {
        flushChunk(running, chunks);
      }
      running.currentPhonemes.push_back(*token);
      running.currentTokenCount += 1;
      running.currentAtoms.push_back(s);
      // No space token follows a mark: for "yes, no" the comma's token is directly followed by the
      // phonemes of "no".
      running.needsSpace = false;
      continue;
    }

    const std::string key = lookupKey(s);
    if (key.empty()) {
      // Such an atom still counts as a word, which keeps later override indices aligned. An
      // override aimed at it turns stale at the next word.
      wordCounter += 1;
      continue;
    }

    bool taken = false;
    // The cursor only moves forward, so overrides have to be sorted by word index. At word 5, with
    // overrides for 2, 5 and 8, the first is skipped as stale, the second is used and the third
    // waits.
    while (overrideCursor < overrideCount) {
      const TtsPhoneticOverride& override = overrides[static_cast<std::size_t>(overrideCursor)];
      if (override.wordIndex < wordCounter) {
        logger().warning("Skipping stale phonetic override for word: {} (index {})", unilog::Private{override.word},
                         override.wordIndex);
        overrideCursor += 1;
        continue;
      }
      if (override.wordIndex > wordCounter) break;  // it waits for its word
      // Used up before its tokens are checked, so a failed override is not tried again. Of two
      // overrides for one index the first counts and the second becomes stale.
      overrideCursor += 1;
      std::vector<std::string> tokens = validOverrideTokens(override, vocabularyTokens);
      if (!tokens.empty()) {
        take(std::move(tokens), s);
        taken = true;
      } else {
        logger().warning(
            "Phonetic override for word index {} (word: {}) produced no valid tokens; falling back to lexicon",
            override.wordIndex, unilog::Private{override.word});
      }
      break;
    }
    if (taken) continue;

    if (const std::vector<std::string>* entry = customLexicon ? customLexicon->phonemes(s) : nullptr) {
      std::vector<std::string> valid = chunkertext::filtered(*entry, vocabularyTokens);
      if (!valid.empty()) {
        take(std::move(valid), s);
        continue;
      }
      // The insert succeeds once per spelling, so a repeated word warns once per call. The word
      // then falls through to the general lookup.
      if (warnedCustomWords.insert(s).second) {
        std::vector<std::string> invalid;
        for (const std::string& token : *entry) {
          if (invalid.size() == kListedInvalidTokens) break;
          if (!chunkertext::vocabularyForm(vocabularyTokens, token)) invalid.push_back(token);
        }
        const std::string listed = joinedWith(invalid, " ");
        // No usable tokens and no invalid ones either means that the entry itself is empty.
        if (listed.empty()) {
          logger().warning("Custom lexicon entry for '{}' produced no usable phoneme tokens.", unilog::Private{s});
        } else {
          logger().warning(
              "Custom lexicon entry for '{}' has no tokens in Kokoro vocabulary (first invalid: {}). "
              "Ensure your custom phonemes match the Kokoro vocabulary.",
              unilog::Private{s}, listed);
        }
      }
    }

    std::optional<std::vector<std::string>> tokens =
        wordPhonemes(s, key, lexicon, caseSensitiveLexicon, vocabularyTokens, missingWords, language);
    if (!tokens || tokens->empty()) {
      // A word without phonemes is left out of the chunk but still counted, for the same alignment
      // with the overrides.
      wordCounter += 1;
      continue;
    }
    take(std::move(*tokens), s);
  }
  // Emits what is left over; flushChunk does nothing when no phonemes are waiting.
  flushChunk(running, chunks);

  // wordPhonemes is handed this collection for every lookup, so the segment gets a single warning
  // at its end.
  if (!missingWords.empty()) {
    logger().warning(
        "Missing phoneme entries for: {}",
        unilog::Private{joinedWith(std::vector<std::string>(missingWords.begin(), missingWords.end()), ", ")});
  }
  return chunks;
}

}  // namespace vocalith
