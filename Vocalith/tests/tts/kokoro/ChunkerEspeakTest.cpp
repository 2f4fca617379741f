// The chunker on a real English lexicon: 500 words spelled by espeak-ng in
// IPA, brought onto the Kokoro vocabulary with normalizeIpaTokens, and a text
// of 5,000 of them chunked within the budget of the 15-second model.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tts/PeerPrograms.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/PhonemeNormalization.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

namespace vocalith {
namespace {

using Strings = std::vector<std::string>;

// 500 common English words, one spelling each.
constexpr const char* kWords =
    "about above accept across act add afraid after again against age ago agree air all allow almost "
    "alone along already also always among amount and angry animal another answer any appear apple area "
    "arm army around arrive art ask attack aunt autumn away baby back bad bag ball bank base basket bath "
    "bear beautiful because become bed bee before begin behind believe bell belong below bench best "
    "better between bicycle big bird birth bitter black blade blood blow blue board boat body boil bone "
    "book born borrow both bottle bottom bowl box boy brain branch brave bread break breakfast breath "
    "bridge bright bring brother brown brush build burn bus business busy butter button buy cake call "
    "calm camera camp candle cap captain car card care carry case castle catch cattle cause center chain "
    "chair chance change cheap cheese chicken child choose church circle city class clean clear climb "
    "clock close cloth cloud coal coast coat cold color comb come common company compare complete cook "
    "copy corn corner cost cotton count country course cover cow crack cream crime cross crowd cry cup "
    "curtain cut damage dance danger dark daughter day dead deal dear death decide deep degree desk "
    "destroy detail develop die different difficult dinner direction dirty discover dish doctor door "
    "double doubt down drain drawer dream dress drink drive drop dry duck dust early earth east easy eat "
    "edge effect egg eight either electric empty end enemy engine enjoy enough enter equal evening event "
    "every exact example except exchange excite exercise expect expert eye face fact fail fair fall "
    "false family famous far farm fast fat father fault fear feather feed feel female fence field fight "
    "fill film final find fine finger finish fire firm fish fix flag flame flat flight floor flower fly "
    "fold follow food foot force forest forget fork form forward frame free fresh friend front fruit "
    "full fun funny garden gate gather general gentle get gift girl give glass glove go goat gold good "
    "govern grain grass gray great green grey ground group grow guard guess guide gun hair half hall "
    "hammer hand handle hang happen happy harbor hard harm hat hate have head health hear heart heat "
    "heavy help here hide high hill history hold hole holiday home honest hook hope horn horse hospital "
    "hot hour house how hunger hurry husband ice idea ill important inch increase ink insect inside "
    "instrument iron island jacket job join joke journey judge juice jump just keep kettle key kick kill "
    "kind king kiss kitchen knee knife knock know lady lake lamp land language large last late laugh law "
    "lazy lead leaf learn leather leave left leg lemon length letter level library lie life lift light "
    "like limit line lion lip liquid list listen little live lock long look loose lose loud love low "
    "machine magic mail main make male man manage many map mark market marry master match matter meal "
    "measure meat medicine meet melt memory metal middle milk mind minute mirror miss mix model moment "
    "money monkey";

// Splits at any run of whitespace, so it serves both the word list and the line-by-line output of
// espeak-ng.
Strings splitWords(const std::string& text) {
  std::istringstream in(text);
  Strings out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A text of `count` words drawn from `words`: sentences of 3 to 40 words with
// commas now and then, a few long sentences of clauses, and one run of 300
// words without any mark, which only the chunk builder can cut.
std::string makeText(const Strings& words, std::size_t count) {
  // The seed is fixed, and the standard defines the sequence of mt19937. Taking the remainder
  // instead of a library distribution, whose results differ between implementations, keeps the
  // text the same everywhere.
  std::mt19937 random(20240611);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::string text;
  std::size_t written = 0;
  int sentence = 0;
  while (written < count) {
    std::size_t length = 3 + pick(38);
    // Hits sentences 5, 22, 39 and so on, with 120 to 179 words each.
    if (sentence % 17 == 5) length = 120 + pick(60);  // clauses beyond the budget
    if (sentence == 40) length = 300;
    // Shortens the last sentence so that the text has exactly `count` words, which the test relies
    // on.
    length = std::min(length, count - written);
    for (std::size_t i = 0; i < length; ++i) {
      std::string w = words[pick(words.size())];
      // Works because the listed words begin with a lower-case ASCII letter. The capital makes the
      // chunker find the word through its lookup key and not by its spelling.
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (!text.empty()) text += ' ';
      text += w;
      // The order matters: a number is drawn only where a comma is allowed, about one time in
      // nine. The last word of a sentence gets none, as the full stop follows it.
      if (sentence != 40 && i + 1 < length && pick(9) == 0) text += ',';
    }
    // Every fifth sentence ends in a line break, so flattening is exercised as well.
    text += sentence % 5 == 4 ? ".\n" : ".";
    written += length;
    ++sentence;
  }
  return text;
}

TEST(ChunkerEspeakTest, FiveThousandWordsOfAnEspeakLexiconChunkWithinTheBudget) {
  const auto espeak = ttstest::findProgram("espeak-ng");
  if (!espeak) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it)";
  const Strings words = splitWords(kWords);
  // A repeated word would share one map entry and leave fewer than 500 in the lexicon.
  ASSERT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 500u);
  const auto list = ttstest::scratchDir() / "chunker-words.txt";
  {
    // The stream closes at the end of this block, so the list is completely written before
    // espeak-ng reads it.
    std::ofstream out(list);
    for (const std::string& w : words) out << w << "\n";
  }
  // Debian's espeak-ng writes tie bars only when asked with --tie.
  const Strings ipa =
      splitWords(ttstest::runProgram({espeak->string(), "-q", "--ipa", "--tie", "-v", "en-us", "-f", list.string()}));
  // Words and spellings are paired by position. If espeak-ng split or joined one, all pairs after
  // it would be wrong, and the differing counts reveal that.
  ASSERT_EQ(ipa.size(), words.size());

  const KokoroChunker::VocabularySet vocabulary = kokorotest::fixtureVocabulary();
  PhonemeLexicon::Map entries;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Splitting by user-perceived characters keeps a combining mark with its letter, and the
    // normalisation then maps the pieces onto the vocabulary.
    entries[words[i]] = normalizeIpaTokens(userPerceivedCharacters(ipa[i]), vocabulary);
    // A word without tokens would be missing from the chunks, and the comparison at the end could
    // no longer hold.
    ASSERT_FALSE(entries[words[i]].empty()) << words[i] << " /" << ipa[i] << "/";
  }
  const KokoroChunker::Lexicon lexicon(entries);

  const std::string text = makeText(words, 5000);
  constexpr std::int64_t capacity = 256;
  // 256 - 14 = 242 tokens.
  const std::int64_t budget = KokoroChunker::tokenBudget(capacity, false);
  const std::vector<TextChunk> chunks =
      KokoroChunker::chunk(text, lexicon, {}, nullptr, capacity, false, vocabulary, {}, std::nullopt);

  // What the chunks must hold between them: every word's tokens, one space
  // between two words, each mark right after what precedes it.
  Strings expected, textWords;
  // True while the last atom was a word. A space is expected between two words alone: "a b, c"
  // gives a, space, b, comma, c.
  bool afterWord = false;
  for (const auto& atom : KokoroChunker::atomize(text)) {
    if (atom.kind.kind == KokoroChunker::AtomKind::Case::punctuation) {
      expected.push_back(atom.kind.payload);
      afterWord = false;
      continue;
    }
    if (afterWord) expected.emplace_back(" ");
    // The payload keeps its capital letter while the map holds lower-case keys. at() throws for a
    // word outside the lexicon instead of adding an empty entry.
    const Strings& tokens = entries.at(KokoroChunker::lookupKey(atom.kind.payload));
    expected.insert(expected.end(), tokens.begin(), tokens.end());
    textWords.push_back(atom.kind.payload);
    afterWord = true;
  }
  ASSERT_EQ(textWords.size(), 5000u);

  Strings joined, chunkWords;
  // The builder drops the space at a cut between two words, so it has to be put back when the
  // chunks are joined. Where a mark stands on either side of the cut there was no space to lose.
  bool previousEndsInWord = false;
  std::size_t aboveBudget = 0;
  for (const TextChunk& chunk : chunks) {
    ASSERT_FALSE(chunk.phonemes.empty());
    EXPECT_NE(chunk.phonemes.back(), " ");
    const auto size = static_cast<std::int64_t>(chunk.phonemes.size());
    // The one excuse for going over the budget is a single word that is longer than it. The check
    // after the loop then shows that no word of this lexicon needs it.
    if (size > budget) {
      ++aboveBudget;
      EXPECT_EQ(chunk.words.size(), 1u) << chunk.text;
    }
    // The first atom is compared with the first word: they are equal when the chunk opens with a
    // word and differ when it opens with a mark.
    const bool startsWithWord = chunk.atoms.front() == chunk.words.front();
    if (previousEndsInWord && startsWithWord) joined.emplace_back(" ");
    joined.insert(joined.end(), chunk.phonemes.begin(), chunk.phonemes.end());
    chunkWords.insert(chunkWords.end(), chunk.words.begin(), chunk.words.end());
    previousEndsInWord = chunk.atoms.back() == chunk.words.back();
  }
  EXPECT_EQ(aboveBudget, 0u);
  EXPECT_EQ(chunkWords, textWords);
  EXPECT_EQ(joined.size(), expected.size());
  // Compared as a bool, because EXPECT_EQ would print both lists, thousands of tokens long. The
  // sizes are compared before it and give a first hint.
  EXPECT_TRUE(joined == expected) << "the chunks' tokens differ from the words' tokens";
  // The long sentences needed more than one chunk each, so the text did not fit a handful.
  EXPECT_GT(chunks.size(), 5000u * 5 / static_cast<std::size_t>(budget));
}

}  // namespace
}  // namespace vocalith
