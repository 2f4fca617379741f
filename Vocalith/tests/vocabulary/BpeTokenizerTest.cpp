// The BPE tokenizer: what its loader accepts and refuses, how merge strings
// read, and how texts become symbols and ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/vocabulary/BpeTokenizer.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;

namespace {

using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

// Returns the folder and not the file, because both loaders take a folder and look for
// tokenizer.json inside it.
std::filesystem::path tokenizerFolder(const std::string& name, const std::string& json) {
  const auto folder = scratchRoot() / "tokenizers" / name;
  writeFile(folder / "tokenizer.json", json);
  return folder;
}

// A tokenizer file with the given vocabulary (token → id), merges and added tokens.
std::string tokenizerFile(const nlohmann::json& vocab, const nlohmann::json& merges,
                          const nlohmann::json& added = nlohmann::json::array()) {
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, and into an array otherwise. The callers' braces for vocabularies, merges and added
  // tokens rest on this rule.
  return nlohmann::json{{"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
      .dump();
}

// Builds the tokenizer without any JSON, so the encoding tests do not depend on the loader. The
// order of the merges is their priority.
BpeTokenizer tokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                       std::vector<std::pair<std::string, std::string>> merges,
                       std::unordered_map<std::string, std::int64_t> added = {}) {
  return BpeTokenizer(std::move(vocab), std::move(merges), std::move(added));
}

}  // namespace

TEST(BpeTokenizerLoad, RefusesFilesItCannotUse) {
  struct Case {
    std::string name;
    std::string json;
    std::string description;
  };
  // The type is compared with its case, so "bpe" is refused. A field of the wrong shape is
  // reported like an absent one: a single id given as a string makes the whole vocabulary count as
  // missing, and so do merges written as pairs instead of strings.
  const std::vector<Case> cases = {
      {"array", "[]", "Invalid JSON: Root is not a dictionary"},
      {"no-model", R"({"added_tokens": []})", "Missing required field: model"},
      {"model-string", R"({"model": "BPE"})", "Missing required field: model"},
      {"no-type", R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
      {"unigram", R"({"model": {"type": "Unigram", "vocab": {}, "merges": []}})",
       "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
      {"lowercase-bpe", R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
       "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
      {"vocab-array", R"({"model": {"type": "BPE", "vocab": [], "merges": []}})",
       "Missing required field: model.vocab"},
      {"vocab-string-id", R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})",
       "Missing required field: model.vocab"},
      {"no-merges", R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
      {"merge-pairs", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
       "Missing required field: model.merges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = tokenizerFolder(c.name, c.json);
    // The same folder is loaded twice, here directly and below through the CTC tokenizer, so the
    // two descriptions can be compared word for word.
    const auto e = expectThrown<BpeTokenizer::Error>([&] { BpeTokenizer::load(folder); });
    EXPECT_EQ(e.description(), c.description);
    // Through the CTC tokenizer the same error arrives wrapped.
    const auto wrapped = expectThrown<CtcTokenizer::Error>([&] { CtcTokenizer::load(folder); });
    EXPECT_EQ(wrapped.kind(), CtcTokenizer::ErrorKind::initializationFailed);
    // The wrapper only puts a prefix in front, and the inner description stays readable in full.
    EXPECT_EQ(wrapped.description(), "Failed to initialize HuggingFace tokenizer: " + c.description);
  }
  // The folder is created but left empty, so it is the file that is missing and not the folder.
  const auto missing = scratchRoot() / "tokenizers" / "none";
  std::filesystem::create_directories(missing);
  // The two loaders word this case differently: BpeTokenizer names the path of the file,
  // CtcTokenizer the folder, and without the prefix for a failed initialisation.
  EXPECT_EQ(expectThrown<BpeTokenizer::Error>([&] { BpeTokenizer::load(missing); }).description(),
            "tokenizer.json not found at " + (missing / "tokenizer.json").string());
  EXPECT_EQ(expectThrown<CtcTokenizer::Error>([&] { CtcTokenizer::load(missing); }).description(),
            "tokenizer.json not found at " + missing.string());
  // Text that is not JSON: the reader's own error, wrapped by the CTC tokenizer.
  const auto broken = tokenizerFolder("broken", "{\"model\": ");
  // The parser's exception leaves BpeTokenizer::load unchanged, so a caller that catches only
  // BpeTokenizer::Error does not catch it.
  expectThrown<nlohmann::json::parse_error>([&] { BpeTokenizer::load(broken); });
  // Only the kind is compared, as the wording of the inner error belongs to the JSON library.
  EXPECT_EQ(expectThrown<CtcTokenizer::Error>([&] { CtcTokenizer::load(broken); }).kind(),
            CtcTokenizer::ErrorKind::initializationFailed);
}

TEST(BpeTokenizerLoad, ReadsMergeStringsAndAddedTokens) {
  // Of the eight merge strings four survive. "ab", "", "j " and the blank one have no second piece
  // and are dropped without an error, while " c d" loses its leading space.
  const auto folder = tokenizerFolder(
      "merges", tokenizerFile({{"a", 1}, {"b", 2}}, {"a b", "ab", "", " c d", "e  f", "g h i", "j ", "   "},
                              {{{"content", "<unk>"}, {"id", 0}},
                               {{"content", "x"}, {"id", 9}},
                               {{"content", "x"}, {"id", 10}},
                               {{"content", 5}, {"id", 11}},
                               {{"content", "y"}, {"id", "12"}}}));
  const auto t = BpeTokenizer::load(folder);
  using Merge = std::pair<std::string, std::string>;
  // One split after the first run of non-spaces; the rest (spaces included) is the second piece.
  EXPECT_THAT(t->merges(), ElementsAre(Merge{"a", "b"}, Merge{"c", "d"}, Merge{"e", " f"}, Merge{"g", "h i"}));
  // "x" occurs twice and the later id, 10, wins. The entries with a number as content or a string
  // as id are dropped one by one, and the others stay.
  EXPECT_EQ(t->addedTokens(), (std::unordered_map<std::string, std::int64_t>{{"<unk>", 0}, {"x", 10}}));
  EXPECT_EQ(t->vocab().at("b"), 2);
  // added_tokens that is not a list of objects counts as empty.
  const auto loose = BpeTokenizer::load(
      tokenizerFolder("loose", tokenizerFile({{"a", 1}}, nlohmann::json::array(), {{{"content", "x"}, {"id", 3}}, 7})));
  // Unlike an object with a wrong field, the bare 7 voids the whole list, so the valid "x" beside
  // it is gone too.
  EXPECT_TRUE(loose->addedTokens().empty());
}

TEST(BpeTokenizerEncode, SymbolsAndIds) {
  // Kept as a std::string so that the cases can join it with letters to form whole symbols.
  const std::string m(BpeTokenizer::wordStartMarker);
  struct Case {
    std::string name;
    BpeTokenizer tokenizer;
    std::string text;
    Strings symbols;
    Ids ids;
  };
  // The text starts as the marker plus one symbol per character, then merges apply by their
  // position in the list. For "abc" the pair (a, b) comes first and gives "ab", "c"; (b, c) then
  // finds no "b" and merging stops. "aaaaa" pairs up from the left to "aa", "aa", "a", where no
  // two single "a" are adjacent any more. Ids are looked up in the added tokens, then the
  // vocabulary, then as <unk> in that same order, and end at 0, which is why the marker is 0 in
  // several cases.
  const std::vector<Case> cases = {
      {"empty text is the marker alone", tokenizer({{m, 4}}, {}), "", {m}, {4}},
      {"lowercase, spaces become markers",
       tokenizer({{m + "hello", 1}, {m + "world", 2}}, {{"l", "l"},
                                                        {"h", "e"},
                                                        {"he", "ll"},
                                                        {"hell", "o"},
                                                        {m, "hello"},
                                                        {"o", "r"},
                                                        {"w", "or"},
                                                        {"wor", "l"},
                                                        {"worl", "d"},
                                                        {m, "world"}}),
       "Hello World",
       {m + "hello", m + "world"},
       {1, 2}},
      {"lowest position first, then stop",
       tokenizer({{"ab", 1}, {"c", 2}}, {{"a", "b"}, {"b", "c"}}),
       "abc",
       {m, "ab", "c"},
       {0, 1, 2}},
      {"every occurrence of the best pair merges in one pass",
       tokenizer({{"aa", 1}, {"a", 2}}, {{"a", "a"}}),
       "aaaaa",
       {m, "aa", "aa", "a"},
       {0, 1, 1, 2}},
      {"added tokens win over the vocabulary", tokenizer({{"x", 1}}, {}, {{"x", 7}}), "x", {m, "x"}, {0, 7}},
      {"unknown symbols take <unk> from the added tokens",
       tokenizer({{"<unk>", 3}}, {}, {{"<unk>", 5}}),
       "q",
       {m, "q"},
       {5, 5}},
      {"then <unk> from the vocabulary", tokenizer({{"<unk>", 3}}, {}), "q", {m, "q"}, {3, 3}},
      {"then 0", tokenizer({{m, 9}}, {}), "q", {m, "q"}, {9, 0}},
      {"NFKC after lowercasing; tabs stay as symbols",
       tokenizer({}, {}),
       "\uFB01\tI",
       {m, "f", "i", "\t", "i"},
       {0, 0, 0, 0, 0}},
      {"a no-break space becomes a space, then a marker",
       tokenizer({}, {}),
       "a\u00a0b",
       {m, "a", m, "b"},
       {0, 0, 0, 0}},
      {"user-perceived characters are symbols", tokenizer({}, {}), "e\u0301", {m, "\u00e9"}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked ahead of the ids, so that a failure shows whether the splitting or only the lookup
    // went wrong.
    EXPECT_EQ(c.tokenizer.symbols(c.text), c.symbols);
    // Each symbol gives exactly one id, unknown ones included, so both lists have the same length.
    EXPECT_EQ(c.tokenizer.encode(c.text), c.ids);
  }
}
